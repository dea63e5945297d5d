// N-grams of token IDs as 128-bit keys, and the per-document counting routines.
//
// An NgramKey packs up to four token IDs into one unsigned 128-bit number: the
// first token in bits 0-31, the second in 32-63, the third in 64-95, the fourth
// in 96-127; missing positions are 0. The key does not record n, so (a, 0) and
// (a, 0, 0) share the key a, and a window longer than four tokens keeps only its
// first four. Keys compare and sort as numbers: the fourth token decides first.
//
// count_ngrams / unique_ngrams enumerate, for every entry n of `sizes` in list
// order (repeats included; 0 and n > len skipped), the windows tokens[s, s+n) for
// s = 0..len-n. Both run in O(number of windows) and allocate one container,
// pre-sized from the number of windows; count_ngrams allocates nothing at all
// when the document yields no n-gram.
//
// NgramCounts / NgramSet are Swiss tables whose hash keys are drawn afresh for
// every container (and every process), so their iteration order is arbitrary:
// consumers sum, look up or sort, never depend on it.
//
// All functions are pure and thread-safe; each call builds a container of its own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>

#include "support/hash_table_allocator.h"
#include "tokenizer.h"

namespace vornik::pre_processor {

// (__extension__: a GCC/Clang built-in type, fine under -Wpedantic.)
__extension__ typedef unsigned __int128 NgramKey;

// The most tokens one key holds.
inline constexpr std::size_t DEFAULT_MAX_NGRAM = 4;

inline constexpr NgramKey make_ngram_key(std::uint64_t low, std::uint64_t high) {
  return (static_cast<NgramKey>(high) << 64) | low;
}
inline constexpr std::uint64_t ngram_key_low(NgramKey key) { return static_cast<std::uint64_t>(key); }
inline constexpr std::uint64_t ngram_key_high(NgramKey key) { return static_cast<std::uint64_t>(key >> 64); }

// Key of the first min(window.size(), 4) tokens; an empty window gives 0.
inline NgramKey pack_ngram_key(std::span<const TokenId> window) {
  NgramKey key = 0;
  const std::size_t n = window.size() < DEFAULT_MAX_NGRAM ? window.size() : DEFAULT_MAX_NGRAM;
  for (std::size_t i = 0; i < n; ++i) key |= static_cast<NgramKey>(window[i]) << (32 * i);
  return key;
}

// The words t0..t3 of `key` up to (not including) the first zero word. Only for
// showing vocabulary entries: an n-gram that holds token 0 does not read back.
std::vector<TokenId> unpack_ngram_key(NgramKey key);

// Seeded hash of a key. A default-constructed hasher draws a new seed (from a
// per-process random value and a counter), so every container hashes differently.
class NgramKeyHash {
 public:
  NgramKeyHash();
  explicit NgramKeyHash(std::uint64_t seed) : seed_(seed) {}
  std::size_t operator()(NgramKey key) const {
    const NgramKey product =
        static_cast<NgramKey>(ngram_key_low(key) ^ seed_) * (ngram_key_high(key) ^ kMix);
    return static_cast<std::size_t>(static_cast<std::uint64_t>(product) ^ static_cast<std::uint64_t>(product >> 64));
  }

 private:
  static constexpr std::uint64_t kMix = 0x9E3779B97F4A7C15ull;
  std::uint64_t seed_;
};

using NgramCounts = absl::flat_hash_map<NgramKey, std::uint64_t, NgramKeyHash, std::equal_to<NgramKey>,
                                        HashTableAllocator<std::pair<const NgramKey, std::uint64_t>>>;
using NgramSet = absl::flat_hash_set<NgramKey, NgramKeyHash, std::equal_to<NgramKey>, HashTableAllocator<NgramKey>>;

// Number of windows over the entries of `sizes` with 1 <= n <= len.
std::uint64_t ngram_window_count(std::size_t len, std::span<const std::size_t> sizes);

// Room count_ngrams reserves for a document of `len` tokens: 0.6, 0.4 or 0.25
// (len < 100, < 1000, >= 1000) times the window count, in single precision,
// at least 16, and never more than the distinct keys the document can yield.
std::uint64_t count_ngrams_capacity(std::size_t len, std::span<const std::size_t> sizes);

// Room unique_ngrams reserves: max(windows / 2, 16), with the same upper limit.
std::uint64_t unique_ngrams_capacity(std::size_t len, std::span<const std::size_t> sizes);

NgramCounts count_ngrams(std::span<const TokenId> tokens, std::span<const std::size_t> sizes);

NgramSet unique_ngrams(std::span<const TokenId> tokens, std::span<const std::size_t> sizes);

// count_ngrams for each sequence of one work chunk, in chunk order.
std::vector<NgramCounts> count_ngrams_batch(std::span<const TokenSequence> chunk,
                                            std::span<const std::size_t> sizes);

}  // namespace vornik::pre_processor
