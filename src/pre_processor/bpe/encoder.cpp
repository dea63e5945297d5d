#include "bpe/encoder.h"

#include "bpe/byte_pair.h"
#include "bpe/pre_split.h"

namespace vornik::pre_processor::o200k {

void encode(const Vocabulary& vocab, std::string_view text, std::vector<std::uint32_t>& out) {
  encode(vocab, text, out, &shared_piece_cache());
}

void encode(const Vocabulary& vocab, std::string_view text, std::vector<std::uint32_t>& out, PieceCache* cache) {
  // Most texts need fewer tokens than a quarter of their bytes.
  out.reserve(out.size() + text.size() / 4 + 1);
  PieceEncoder(vocab, cache).encode_text(text, out);
}

}  // namespace vornik::pre_processor::o200k
