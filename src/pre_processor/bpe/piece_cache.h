// A bounded cache from pre-split pieces to their token IDs, shared by every
// thread of the process and kept across calls.
//
// Most pieces of real text recur (a 20 MB corpus of code, prose and ~150
// languages has 4.8 million pieces but only 240,000 distinct ones), so after a
// piece is merged once its IDs are looked up instead of merged again.
//
// Layout: 2-way set-associative, one 64-byte cache line per entry, both entries
// of a set in one 128-byte block. An entry holds a piece of up to kMaxKey bytes
// and up to kMaxTokens IDs; longer pieces and pieces of more tokens are not
// cached. The table's memory is fixed when it is made (a power of two of
// entries within the byte bound) and reserved untouched: pages are only
// committed as entries land on them.
//
// Eviction: a store into a full set replaces the entry chosen by one bit of the
// piece's hash, so a lookup never writes and hits cost no cache-line traffic
// between cores.
//
// Thread safety: lock-free. Each entry is guarded by a sequence counter: a
// writer claims an entry by moving its counter from even to odd (if another
// writer holds it, the store is skipped, as a cache may), writes, and releases
// it with the next even value; a reader copies the entry and keeps the copy only
// if the counter was even and unchanged around the copy. So a lookup gives
// either a complete entry that some store wrote or a miss, never a mix.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace vornik::pre_processor::o200k {

class PieceCache {
 public:
  static constexpr std::size_t kMaxKey = 24;
  static constexpr std::size_t kMaxTokens = 6;

  // A cache of at most `max_bytes` of table (at least two entries).
  explicit PieceCache(std::size_t max_bytes);
  ~PieceCache();
  PieceCache(const PieceCache&) = delete;
  PieceCache& operator=(const PieceCache&) = delete;

  // Appends the IDs of the piece [p, p + n) with key_hash `hash` to `out` and
  // returns true when the piece is cached.
  bool find(const unsigned char* p, std::size_t n, std::uint64_t hash, std::vector<std::uint32_t>& out) const;

  // Remembers the IDs of a piece of 1..kMaxKey bytes (longer pieces and more
  // than kMaxTokens IDs are ignored).
  void store(const unsigned char* p, std::size_t n, std::uint64_t hash, const std::uint32_t* ids,
             std::size_t count);

  // Requests the lines that find(…, hash, …) will read.
  void prefetch(std::uint64_t hash) const {
    const Entry* s = set(hash);
    __builtin_prefetch(s);
    __builtin_prefetch(s + 1);
  }

  std::size_t capacity() const { return std::size_t{2} << set_bits_; }
  std::size_t bytes() const { return capacity() * sizeof(Entry); }

 private:
  // Words: 0 sequence counter; 1 hash with the key length and ID count in its
  // low 16 bits (0: empty); 2..4 key, zero-padded; 5..7 IDs.
  struct alignas(64) Entry {
    std::atomic<std::uint64_t> word[8];
  };
  static_assert(sizeof(Entry) == 64);

  Entry* set(std::uint64_t hash) const { return entries_ + 2 * ((hash >> 20) & set_mask_); }

  void* raw_ = nullptr;
  Entry* entries_ = nullptr;
  unsigned set_bits_ = 0;
  std::uint64_t set_mask_ = 0;
};

// The process's cache, made on first use with a 64 MiB bound.
PieceCache& shared_piece_cache();

}  // namespace vornik::pre_processor::o200k
