// The o200k_base vocabulary, used in place from the blob embedded in the module.
//
// The blob (written at build time by tools/embed_vocabulary.py) holds the token
// byte strings in rank order, precomputed open-addressing hash tables from byte
// string to rank and a direct table for two-byte strings, so the first use only
// checks the header and copies the blob (12 MB, a few milliseconds) onto huge
// pages, where random lookups rarely miss the TLB; nothing is parsed.
//
// rank() is O(length of the key). Merging asks mostly for strings that are no
// token or for frequent tokens; a Bloom filter rejects nearly all of the former
// and a small table of the 32,768 lowest ranks answers the latter, both within
// a core's L2 cache. Only the remaining lookups reach the full table (expected
// probe count close to 1), whose entries hold the key's first 8 bytes so a
// short key is settled by one entry. The Vocabulary is immutable; every member
// is safe to call from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "support/platform.h"

namespace vornik::pre_processor::o200k {

inline constexpr std::uint32_t kNoRank = 0xFFFF'FFFFu;

namespace detail {
inline std::uint64_t load64(const unsigned char* p) {
  std::uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}
inline std::uint32_t load32(const unsigned char* p) {
  std::uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}
// The n (1..7) bytes at p as a little-endian word, zero-padded, without reading
// past p + n.
inline std::uint64_t load_tail(const unsigned char* p, std::size_t n) {
  if (n >= 4) {
    const std::uint64_t lo = load32(p);
    const std::uint64_t hi = load32(p + n - 4);
    return lo | (hi << (8 * (n - 4)));
  }
  return std::uint64_t{p[0]} | (std::uint64_t{p[n / 2]} << (8 * (n / 2))) |
         (std::uint64_t{p[n - 1]} << (8 * (n - 1)));
}
// Whether the n bytes at a and b are equal; cheap for the short keys of a
// vocabulary, reading nothing outside either range.
inline bool same_bytes(const unsigned char* a, const unsigned char* b, std::size_t n) {
  if (n == 0) return true;
  if (n < 8) return load_tail(a, n) == load_tail(b, n);
  if (n <= 16) return load64(a) == load64(b) && load64(a + n - 8) == load64(b + n - 8);
  return std::memcmp(a, b, n) == 0;
}
}  // namespace detail

// The key hash of the embedded table; tools/embed_vocabulary.py computes the
// same function, so the two must change together.
inline std::uint64_t key_hash(const unsigned char* p, std::size_t n) {
  std::uint64_t h = static_cast<std::uint64_t>(n) * 0x9E3779B97F4A7C15ull;
  while (n >= 8) {
    h = (h ^ detail::load64(p)) * 0xBF58476D1CE4E5B9ull;
    h ^= h >> 31;
    p += 8;
    n -= 8;
  }
  if (n != 0) {
    h = (h ^ detail::load_tail(p, n)) * 0xBF58476D1CE4E5B9ull;
    h ^= h >> 31;
  }
  h *= 0x94D049BB133111EBull;
  return h ^ (h >> 29);
}

class Vocabulary {
 public:
  // The embedded vocabulary; checks the blob once per process (thread-safe).
  static const Vocabulary& embedded();

  std::uint32_t size() const { return count_; }
  std::size_t max_token_length() const { return max_length_; }

  // Rank of the byte string [p, p + n), or kNoRank when it is not a token.
  std::uint32_t rank(const unsigned char* p, std::size_t n) const {
    if (n == 2) return pair_rank(p[0], p[1]);
    if (n > max_length_ || n == 0) return kNoRank;
    return rank_hashed(p, n, key_hash(p, n));
  }

  // rank() for a key of 1..max_token_length() bytes whose key_hash is known.
  std::uint32_t rank_hashed(const unsigned char* p, std::size_t n, std::uint64_t hash) const {
    if (!maybe_token(hash)) return kNoRank;
    const std::uint32_t want = static_cast<std::uint32_t>(n) << 24;
    // Frequent tokens first.
    const std::uint32_t prefix4 = n >= 4 ? detail::load32(p) : static_cast<std::uint32_t>(detail::load_tail(p, n));
    for (std::size_t slot = static_cast<std::size_t>(hash >> hot_shift_);; slot = (slot + 1) & hot_mask_) {
      const unsigned char* e = hot_ + 8 * slot;
      const std::uint32_t meta = detail::load32(e);
      if (meta == kEmpty) break;
      if ((meta & 0xFF00'0000u) == want && detail::load32(e + 4) == prefix4) {
        const std::uint32_t r = meta & 0x00FF'FFFFu;
        if (n <= 4 || detail::same_bytes(bytes_ + offset(r) + 4, p + 4, n - 4)) return r;
      }
    }
    const std::uint64_t prefix = n >= 8 ? detail::load64(p) : detail::load_tail(p, n);
    for (std::size_t slot = static_cast<std::size_t>(hash >> shift_);; slot = (slot + 1) & mask_) {
      const unsigned char* e = table_ + 16 * slot;
      const std::uint32_t meta = detail::load32(e + 8);
      if (meta == kEmpty) return kNoRank;
      if ((meta & 0xFF00'0000u) == want && detail::load64(e) == prefix &&
          (n <= 8 || detail::same_bytes(bytes_ + detail::load32(e + 12) + 8, p + 8, n - 8)))
        return meta & 0x00FF'FFFFu;
    }
  }

  // Requests the table lines that rank_hashed(hash) will read; false when the
  // filter rules the key out, so that there is nothing to read.
  bool prefetch(std::uint64_t hash) const {
    if (!maybe_token(hash)) return false;
    platform::prefetch(hot_ + 8 * static_cast<std::size_t>(hash >> hot_shift_));
    platform::prefetch(table_ + 16 * static_cast<std::size_t>(hash >> shift_));
    return true;
  }

  std::uint32_t byte_rank(unsigned char b) const { return byte_rank_[b]; }
  std::uint32_t pair_rank(unsigned char a, unsigned char b) const {
    return detail::load32(pair_rank_ + 4 * (std::size_t{a} << 8 | b));
  }

  // Byte string of a token; id must be below size().
  std::string_view token(std::uint32_t id) const {
    const std::uint32_t begin = offset(id);
    return {reinterpret_cast<const char*>(bytes_) + begin, offset(id + 1) - begin};
  }
  std::size_t token_length(std::uint32_t id) const { return offset(id + 1) - offset(id); }

  // Appends the bytes of ids[0..count) at `out`, which must have room for their
  // total length plus 16 bytes (short tokens are copied 16 bytes at a time).
  // Returns the end of the written bytes. ids must be below size().
  char* copy_tokens(const std::uint32_t* ids, std::size_t count, char* out) const {
    for (std::size_t i = 0; i < count; ++i) {
      const std::uint32_t begin = offset(ids[i]);
      const std::uint32_t len = offset(ids[i] + 1) - begin;
      if (len <= 16)
        std::memcpy(out, bytes_ + begin, 16);
      else
        std::memcpy(out, bytes_ + begin, len);
      out += len;
    }
    return out;
  }

 private:
  Vocabulary(const unsigned char* begin, const unsigned char* end);

  std::uint32_t offset(std::uint32_t i) const { return detail::load32(offsets_ + 4 * std::size_t{i}); }
  static constexpr std::uint32_t kEmpty = 0xFFFF'FFFFu;

  // False when the key with this hash is certainly no token.
  bool maybe_token(std::uint64_t hash) const {
    std::uint64_t g = (hash ^ (hash >> 32)) * 0xD6E8FEB86659FD93ull;
    g ^= g >> 32;
    const auto bit = [&](std::uint64_t b) {
      b &= bloom_mask_;
      return (bloom_[b >> 3] >> (b & 7)) & 1u;
    };
    return (bit(g) & bit(g >> 21) & bit(g >> 42)) != 0;
  }

  std::uint32_t count_ = 0;
  std::size_t max_length_ = 0;
  unsigned shift_ = 64;
  std::size_t mask_ = 0;
  unsigned hot_shift_ = 64;
  std::size_t hot_mask_ = 0;
  std::uint64_t bloom_mask_ = 0;
  std::uint32_t byte_rank_[256] = {};
  const unsigned char* pair_rank_ = nullptr;
  const unsigned char* offsets_ = nullptr;
  const unsigned char* bloom_ = nullptr;
  const unsigned char* hot_ = nullptr;
  const unsigned char* table_ = nullptr;
  const unsigned char* bytes_ = nullptr;
};

}  // namespace vornik::pre_processor::o200k
