#include "bpe/vocabulary.h"

#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "support/platform.h"

extern "C" const unsigned char vornik_vocabulary_begin[], vornik_vocabulary_end[];

namespace vornik::pre_processor::o200k {
namespace {

// The blob is produced by the build from the hash-checked vocabulary file, so a
// malformed one is a build fault, not an input error.
[[noreturn]] void corrupt(const char* what) {
  std::fprintf(stderr, "vornik: embedded o200k_base vocabulary is corrupt (%s)\n", what);
  std::abort();
}

}  // namespace

Vocabulary::Vocabulary(const unsigned char* begin, const unsigned char* end) {
  const std::size_t size = static_cast<std::size_t>(end - begin);
  if (size < 1056 + 4 * 65536 || std::memcmp(begin, "VOCB", 4) != 0) corrupt("header");
  if (detail::load32(begin + 4) != 4) corrupt("format");
  count_ = detail::load32(begin + 8);
  const std::uint32_t bits = detail::load32(begin + 12);
  const std::uint32_t hot_bits = detail::load32(begin + 16);
  const std::uint32_t bloom_bits = detail::load32(begin + 24);
  if (count_ == 0 || count_ >= (1u << 24) || bits == 0 || bits > 30 || hot_bits == 0 || hot_bits > 30 ||
      bloom_bits < 3 || bloom_bits > 40)
    corrupt("sizes");
  for (int b = 0; b < 256; ++b) byte_rank_[b] = detail::load32(begin + 32 + 4 * b);
  std::size_t at = 1056;
  pair_rank_ = begin + at;
  at += 4 * 65536;
  offsets_ = begin + at;
  at += 4 * (std::size_t{count_} + 1);
  at = (at + 63) & ~std::size_t{63};
  bloom_ = begin + at;
  at += (std::size_t{1} << bloom_bits) / 8;
  hot_ = begin + at;
  at += 8 * (std::size_t{1} << hot_bits);
  table_ = begin + at;
  at += 16 * (std::size_t{1} << bits);
  bytes_ = begin + at;
  if (at > size) corrupt("table");
  hot_shift_ = 64 - hot_bits;
  hot_mask_ = (std::size_t{1} << hot_bits) - 1;
  bloom_mask_ = (std::uint64_t{1} << bloom_bits) - 1;
  shift_ = 64 - bits;
  mask_ = (std::size_t{1} << bits) - 1;
  if (size - at < 16 || std::size_t{offset(count_)} != size - at - 16) corrupt("bytes");
  for (std::uint32_t i = 0; i < count_; ++i) {
    const std::size_t len = offset(i + 1) - offset(i);
    if (len == 0 || offset(i + 1) < offset(i)) corrupt("offsets");
    if (len > max_length_) max_length_ = len;
  }
  for (int b = 0; b < 256; ++b)
    if (byte_rank_[b] >= count_) corrupt("byte ranks");
}

namespace {

// The blob, copied once into memory on huge pages when the system gives them:
// lookups land anywhere in its 8 MiB hash table, and on the 4 KiB pages of the
// module's image most of them missed the TLB. Kept for the life of the
// process; the image itself is used when no memory can be had.
const unsigned char* blob_on_huge_pages(std::size_t size) {
  const std::size_t align = platform::kHugePage;
  void* block = std::malloc(size + align);
  if (block == nullptr) return vornik_vocabulary_begin;
  auto* at = reinterpret_cast<unsigned char*>((reinterpret_cast<std::uintptr_t>(block) + align - 1) &
                                              ~std::uintptr_t{align - 1});
  platform::advise_huge_pages(at, size);
  std::memcpy(at, vornik_vocabulary_begin, size);
  return at;
}

}  // namespace

const Vocabulary& Vocabulary::embedded() {
  static const Vocabulary vocabulary = [] {
    const auto size = static_cast<std::size_t>(vornik_vocabulary_end - vornik_vocabulary_begin);
    const unsigned char* begin = blob_on_huge_pages(size);
    return Vocabulary(begin, begin + size);
  }();
  return vocabulary;
}

}  // namespace vornik::pre_processor::o200k
