// Reads arbitrary bytes as an archive. A refusal must carry the archive error;
// whatever is accepted must be accepted again behind 16 prepended bytes, and
// must write an archive that reads back as the same vectorizer.
#include <bit>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

#include "vectorizer/archive_form.h"

using namespace vornik::pre_processor;

namespace {

bool same(const TfidfVectorizer& a, const TfidfVectorizer& b) {
  const VectorizerParams& pa = a.count_vectorizer.params;
  const VectorizerParams& pb = b.count_vectorizer.params;
  return pa.ngram_range == pb.ngram_range &&
         std::bit_cast<std::uint32_t>(pa.min_df) == std::bit_cast<std::uint32_t>(pb.min_df) &&
         std::bit_cast<std::uint32_t>(pa.max_df) == std::bit_cast<std::uint32_t>(pb.max_df) &&
         pa.sublinear_tf == pb.sublinear_tf && a.count_vectorizer.vocab == b.count_vectorizer.vocab &&
         a.idf.size() == b.idf.size() &&
         (a.idf.empty() || std::memcmp(a.idf.data(), b.idf.data(), 4 * a.idf.size()) == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto read = from_archive_bytes(std::span<const std::uint8_t>(data, size));
  if (!read) {
    if (read.error().kind != ErrorKind::Format || read.error().message != kArchiveReadError) __builtin_trap();
    return 0;
  }
  std::vector<std::uint8_t> shifted(16 + size, 0);
  if (size != 0) std::memcpy(shifted.data() + 16, data, size);
  auto read_shifted = from_archive_bytes(shifted);
  if (!read_shifted || !same(*read, *read_shifted)) __builtin_trap();

  auto written = to_archive_bytes(*read);
  if (!written) __builtin_trap();
  auto again = from_archive_bytes(written->span());
  if (!again || !same(*read, *again)) __builtin_trap();
  return 0;
}
