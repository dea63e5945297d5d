// A bounded cache from pre-split pieces to their token IDs, shared by every
// thread of the process and kept across calls.
//
// Most pieces of real text recur (a 20 MB corpus of code, prose and ~150
// languages has 4.8 million pieces but only 240,000 distinct ones), so after a
// piece is merged once its IDs are looked up instead of merged again.
//
// Layout: three tables of sets side by side in memory. Pieces of up to 16
// bytes and 4 IDs (most pieces) go to 4-way sets of 32-byte entries, two cache
// lines a set (at most 1/4 of the memory); other pieces of up to 24 bytes and
// 9 IDs to 2-way sets of one-line entries (at most 1/8); pieces of 25 to 64
// bytes and up to 18 IDs to 2-way sets of two-line entries (at most 1/8).
// Longer pieces and pieces of more IDs are not cached. The memory is fixed
// and committed when the cache is made: a power of two of sets per table
// within the byte bound; the process's cache, bound 64 MiB, holds 16 MiB of
// 524,288 entries for short pieces, 8 MiB of 131,072 and 8 MiB of 65,536 for
// the others.
//
// Eviction: a store into a full set replaces the entry chosen by bits of the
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

#include "support/platform.h"

namespace vornik::pre_processor::o200k {

class PieceCache {
 public:
  static constexpr std::size_t kMaxKey = 64;

  // A cache of at most `max_bytes` of table (at least two entries of each
  // size).
  explicit PieceCache(std::size_t max_bytes);
  ~PieceCache();
  PieceCache(const PieceCache&) = delete;
  PieceCache& operator=(const PieceCache&) = delete;

  // Appends the IDs of the piece [p, p + n) with key_hash `hash` to `out` and
  // returns true when the piece is cached.
  bool find(const unsigned char* p, std::size_t n, std::uint64_t hash, std::vector<std::uint32_t>& out) const {
    if (n <= Tiny::kMaxKey) {
      bool elsewhere = false;
      return tiny_.find(p, n, hash, out, elsewhere) || (elsewhere && short_.find(p, n, hash, out));
    }
    return n <= Short::kMaxKey ? short_.find(p, n, hash, out) : long_.find(p, n, hash, out);
  }

  // Remembers the IDs of a piece of 1..kMaxKey bytes (longer pieces, more IDs
  // than max_tokens(n) and IDs from 2**21 on are ignored).
  void store(const unsigned char* p, std::size_t n, std::uint64_t hash, const std::uint32_t* ids,
             std::size_t count) {
    if (n <= Tiny::kMaxKey && tiny_.store(p, n, hash, ids, count)) return;
    if (n <= Short::kMaxKey)
      short_.store(p, n, hash, ids, count);
    else
      long_.store(p, n, hash, ids, count);
  }

  // The most IDs kept for a piece of n bytes.
  static constexpr std::size_t max_tokens(std::size_t n) {
    return n <= Short::kMaxKey ? Short::kMaxTokens : Long::kMaxTokens;
  }

  // Requests the lines that find(…, hash, …) will read first.
  void prefetch(std::size_t n, std::uint64_t hash) const {
    if (n <= Tiny::kMaxKey)
      tiny_.prefetch(hash);
    else if (n <= Short::kMaxKey)
      short_.prefetch(hash);
    else
      long_.prefetch(hash);
  }

  // Entries of pieces of up to 16 bytes and 4 IDs, of other pieces of up to 24
  // bytes, and of pieces of 25 to 64 bytes.
  std::size_t tiny_capacity() const { return tiny_.capacity(); }
  std::size_t short_capacity() const { return short_.capacity(); }
  std::size_t long_capacity() const { return long_.capacity(); }
  std::size_t bytes() const { return tiny_.bytes() + short_.bytes() + long_.bytes(); }

 private:
  // Every table keeps IDs in fields of this many bits.
  static constexpr unsigned kIdBits = 21;
  static constexpr std::uint64_t kIdMask = (std::uint64_t{1} << kIdBits) - 1;

  // 4-way sets of 32-byte entries for pieces of up to 16 bytes and 4 IDs, the
  // first ID below 2**18 and the others below 2**21. Words: 0 the sequence
  // counter in its low 32 bits, then the key length (5 bits, 0: empty), the ID
  // count (3 bits; 0 marks a piece kept in the table of short pieces) and the
  // first ID; 1 the other IDs, 21 bits each; 2 and 3 the key, zero-padded.
  class Tiny {
   public:
    static constexpr std::size_t kMaxKey = 16;
    static constexpr std::size_t kMaxTokens = 4;
    static constexpr std::size_t kWays = 4;

    void init(void* memory, unsigned set_bits) {
      entries_ = static_cast<Entry*>(memory);
      set_bits_ = set_bits;
      set_mask_ = (std::uint64_t{1} << set_bits) - 1;
    }
    static std::size_t bytes_for(unsigned set_bits) { return (kWays << set_bits) * sizeof(Entry); }
    std::size_t capacity() const { return kWays << set_bits_; }
    std::size_t bytes() const { return bytes_for(set_bits_); }

    // Sets `elsewhere` when the piece is marked as kept in the other table.
    bool find(const unsigned char* p, std::size_t n, std::uint64_t hash, std::vector<std::uint32_t>& out,
              bool& elsewhere) const;
    // False when the piece's IDs do not fit this table (too many, or too large
    // a one): it then keeps a mark for the piece, and the caller stores it in
    // the other table. A set busy with another writer skips the store.
    bool store(const unsigned char* p, std::size_t n, std::uint64_t hash, const std::uint32_t* ids,
               std::size_t count);
    void prefetch(std::uint64_t hash) const {
      platform::prefetch(set(hash));
      platform::prefetch(set(hash) + 2);
    }

   private:
    struct alignas(32) Entry {
      std::atomic<std::uint64_t> word[4];
    };
    static_assert(sizeof(Entry) == 32);

    Entry* set(std::uint64_t hash) const { return entries_ + kWays * ((hash >> 20) & set_mask_); }

    Entry* entries_ = nullptr;
    unsigned set_bits_ = 0;
    std::uint64_t set_mask_ = 0;
  };

  // One table of 2-way sets of Words-word entries. Words: 0 sequence counter;
  // 1 hash with the key length and ID count in its low 16 bits (0: empty);
  // then the key, zero-padded; then the IDs, three a word (IDs from 2**21 on
  // are not kept).
  template <std::size_t KeyWords, std::size_t IdWords>
  class Table {
   public:
    static constexpr std::size_t kMaxKey = 8 * KeyWords;
    static constexpr std::size_t kMaxTokens = 3 * IdWords;
    static constexpr std::size_t kWords = 2 + KeyWords + IdWords;

    void init(void* memory, unsigned set_bits) {
      entries_ = static_cast<Entry*>(memory);
      set_bits_ = set_bits;
      set_mask_ = (std::uint64_t{1} << set_bits) - 1;
    }
    static std::size_t bytes_for(unsigned set_bits) { return (std::size_t{2} << set_bits) * sizeof(Entry); }
    std::size_t capacity() const { return std::size_t{2} << set_bits_; }
    std::size_t bytes() const { return bytes_for(set_bits_); }

    bool find(const unsigned char* p, std::size_t n, std::uint64_t hash, std::vector<std::uint32_t>& out) const;
    void store(const unsigned char* p, std::size_t n, std::uint64_t hash, const std::uint32_t* ids,
               std::size_t count);
    void prefetch(std::uint64_t hash) const { platform::prefetch(set(hash)); }

   private:
    struct alignas(64) Entry {
      std::atomic<std::uint64_t> word[kWords];
    };
    static_assert(sizeof(Entry) % 64 == 0);

    Entry* set(std::uint64_t hash) const { return entries_ + 2 * ((hash >> 20) & set_mask_); }

    Entry* entries_ = nullptr;
    unsigned set_bits_ = 0;
    std::uint64_t set_mask_ = 0;
  };
  using Short = Table<3, 3>;  // one cache line an entry
  using Long = Table<8, 6>;   // two

  void* raw_ = nullptr;
  Tiny tiny_;
  Short short_;
  Long long_;
};

// The process's cache, made on first use with a 64 MiB bound.
PieceCache& shared_piece_cache();

}  // namespace vornik::pre_processor::o200k
