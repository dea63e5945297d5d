// Reads arbitrary bytes in the legacy form. A refusal must carry the legacy
// message; an accepted input must read the same with a byte appended, and
// (when its sizes and columns fit the archive's 32 bits) survive the archive.
#include <bit>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <vector>

#include "same_vectorizer.h"
#include "vectorizer/archive_form.h"
#include "vectorizer/legacy_form.h"

using namespace vornik::pre_processor;

namespace {

bool fits_32_bits(const TfidfVectorizer& v) {
  for (std::size_t size : v.count_vectorizer.params.ngram_range) {
    if (size > 0xFFFFFFFFu) return false;
  }
  for (const auto& entry : v.count_vectorizer.vocab) {
    if (entry.second > 0xFFFFFFFFu) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto read = from_legacy_bytes(std::span<const std::uint8_t>(data, size));
  if (!read) {
    const std::string prefix = std::string(kLegacyFormMessage) + ": ";
    if (read.error().kind != ErrorKind::Format || read.error().message.rfind(prefix, 0) != 0) __builtin_trap();
    return 0;
  }
  std::vector<std::uint8_t> longer(data, data + size);
  longer.push_back(0xFF);
  auto read_longer = from_legacy_bytes(longer);
  if (!read_longer || !same_vectorizer(*read, *read_longer)) __builtin_trap();

  if (fits_32_bits(*read)) {
    auto archive = to_archive_bytes(*read);
    if (!archive) __builtin_trap();
    auto back = from_archive_bytes(archive->span());
    if (!back || !same_vectorizer(*read, *back)) __builtin_trap();
  }
  return 0;
}
