#include "bpe/encoder.h"

#include "bpe/byte_pair.h"
#include "bpe/pre_split.h"

namespace vornik::pre_processor::o200k {

void encode(const Vocabulary& vocab, std::string_view text, std::vector<std::uint32_t>& out) {
  // Most texts need fewer tokens than a quarter of their bytes.
  out.reserve(out.size() + text.size() / 4 + 1);
  PieceEncoder pieces(vocab);
  for_each_piece(text, [&](std::string_view piece) { pieces.encode(piece, out); });
}

}  // namespace vornik::pre_processor::o200k
