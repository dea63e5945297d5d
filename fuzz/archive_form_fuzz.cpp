// Reads arbitrary bytes as an archive. A refusal must carry the archive error;
// whatever is accepted must be accepted again behind 16 prepended bytes, and
// must write an archive that reads back as the same vectorizer.
#include <bit>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

#include "same_vectorizer.h"
#include "vectorizer/archive_form.h"

using namespace vornik::pre_processor;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto read = from_archive_bytes(std::span<const std::uint8_t>(data, size));
  if (!read) {
    if (read.error().kind != ErrorKind::Format || read.error().message != kArchiveReadError) __builtin_trap();
    return 0;
  }
  std::vector<std::uint8_t> shifted(16 + size, 0);
  if (size != 0) std::memcpy(shifted.data() + 16, data, size);
  auto read_shifted = from_archive_bytes(shifted);
  if (!read_shifted || !same_vectorizer(*read, *read_shifted)) __builtin_trap();

  auto written = to_archive_bytes(*read);
  if (!written) __builtin_trap();
  auto again = from_archive_bytes(written->span());
  if (!again || !same_vectorizer(*read, *again)) __builtin_trap();
  return 0;
}
