/*
 * Checks how up to four 32-bit token ids pack into one n-gram key, and how count_ngrams and
 * unique_ngrams walk a document for a list of n-gram sizes, against a map-based reference. Token i
 * lands at bit 32*i, so windows longer than four keep only their first four tokens, and trailing
 * zero tokens give the same key as the shorter window. Further tests pin the capacity each
 * container reserves before counting, the per-document order of batch results, and the
 * per-instance seeding of the key hash.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <random>
#include <vector>

#include "ngrams.h"

namespace vornik::pre_processor {
namespace {

// Reference key from the two 64-bit halves: low = t0 + t1 * 2^32, high = t2 + t3 * 2^32.
NgramKey reference_key(const std::vector<TokenId>& window) {
  // Unused positions stay zero, so a window shorter than four packs like the same window padded
  // with zero tokens, and tokens past the fourth are ignored.
  std::uint64_t t[4] = {0, 0, 0, 0};
  for (std::size_t i = 0; i < window.size() && i < 4; ++i) t[i] = window[i];
  // 4294967296 is 2^32, so each half holds two tokens, e.g. {1, 2} gives low = 1 + 2 * 2^32 and
  // high = 0.
  return make_ngram_key(t[0] + t[1] * 4294967296ull, t[2] + t[3] * 4294967296ull);
}

std::map<NgramKey, std::uint64_t> reference_counts(const std::vector<TokenId>& tokens,
                                                   const std::vector<std::size_t>& sizes) {
  std::map<NgramKey, std::uint64_t> counts;
  for (std::size_t n : sizes) {
    // Size 0 adds nothing, and a size longer than the document never enters the inner loop because
    // s + n <= size already fails at s = 0.
    if (n == 0) continue;
    // A repeated size in the list counts every window once per repeat, which the {2, 2} table case
    // relies on.
    for (std::size_t s = 0; s + n <= tokens.size(); ++s)
      ++counts[reference_key(std::vector<TokenId>(tokens.begin() + s, tokens.begin() + s + n))];
  }
  return counts;
}

// The copy into an ordered map makes comparisons independent of the hash table's iteration order.
std::map<NgramKey, std::uint64_t> sorted(const NgramCounts& counts) { return {counts.begin(), counts.end()}; }

NgramKey key_of(std::vector<TokenId> window) { return pack_ngram_key(window); }

TEST(NgramKey, PackingAndHalves) {
  struct Case {
    std::vector<TokenId> window;
    std::uint64_t low, high;
  };
  // Windows of five or six tokens pack exactly like their first four, and four all-ones tokens
  // fill both halves completely.
  const Case cases[] = {
      {{}, 0, 0},
      {{7}, 7, 0},
      {{1, 2}, 1 + (2ull << 32), 0},
      {{1, 2, 3}, 1 + (2ull << 32), 3},
      {{1, 2, 3, 4}, 1 + (2ull << 32), 3 + (4ull << 32)},
      {{1, 2, 3, 4, 5, 6}, 1 + (2ull << 32), 3 + (4ull << 32)},
      {{0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu}, ~0ull, ~0ull},
      {{199997, 0, 0}, 199997, 0},
  };
  for (const Case& c : cases) {
    const NgramKey key = key_of(c.window);
    EXPECT_EQ(ngram_key_low(key), c.low);
    EXPECT_EQ(ngram_key_high(key), c.high);
  }
  // 8589934593 is 2 * 2^32 + 1, the whole key of {1, 2} read as one integer.
  EXPECT_EQ(key_of({1, 2}), NgramKey{8589934593ull});
}

TEST(NgramKey, SharedKeysAndOrder) {
  EXPECT_EQ(key_of({5, 0}), key_of({5, 0, 0}));
  EXPECT_EQ(key_of({5, 0}), key_of({5, 0, 0, 0}));
  EXPECT_EQ(key_of({5, 6}), key_of({5, 6, 0}));
  std::vector<NgramKey> keys{key_of({1, 1, 1}), key_of({5, 1}), key_of({9, 0})};
  // Keys order as whole integers, so the high half wins: {9, 0} = 9 < {5, 1} = 2^32 + 5 < {1, 1,
  // 1} = 2^64 + 2^32 + 1.
  std::sort(keys.begin(), keys.end());
  EXPECT_EQ(keys, (std::vector<NgramKey>{key_of({9, 0}), key_of({5, 1}), key_of({1, 1, 1})}));
  EXPECT_EQ(key_of({9, 0}), NgramKey{9});
  EXPECT_EQ(key_of({5, 1}), (NgramKey{1} << 32) + 5);
  EXPECT_EQ(key_of({1, 1, 1}), (NgramKey{1} << 64) + (NgramKey{1} << 32) + 1);
  // The fourth token decides first.
  EXPECT_LT(key_of({9, 9, 9, 1}), key_of({0, 0, 0, 2}));
}

TEST(NgramKey, Unpack) {
  struct Case {
    std::vector<TokenId> window, expected;
  };
  // Unpacking stops at the first zero token, so {3, 0, 5} comes back as {3}, {0, 4} as empty, and
  // a zero token can never be recovered.
  const Case cases[] = {
      {{3, 0, 5}, {3}},
      {{0, 4}, {}},
      {{1, 2, 3, 4}, {1, 2, 3, 4}},
      {{1, 2, 3, 4, 5}, {1, 2, 3, 4}},
      {{7}, {7}},
      {{7, 8, 0, 9}, {7, 8}},
      {{}, {}},
  };
  for (const Case& c : cases) EXPECT_EQ(unpack_ngram_key(key_of(c.window)), c.expected);
}

TEST(CountNgrams, Table) {
  struct Case {
    std::vector<TokenId> tokens;
    std::vector<std::size_t> sizes;
    std::map<NgramKey, std::uint64_t> expected;
  };
  // First case traced: sizes 2 and 3 on {7, 0, 0} give windows {7, 0}, {0, 0} and {7, 0, 0}; the
  // first and last both pack to key 7, so key 7 counts 2 and key 0 counts 1.
  const Case cases[] = {
      {{7, 0, 0}, {2, 3}, {{7, 2}, {0, 1}}},
      {{1, 2}, {3, 2}, {{key_of({1, 2}), 1}}},
      {{1, 2, 3}, {2, 2}, {{key_of({1, 2}), 2}, {key_of({2, 3}), 2}}},
      {{1, 2, 3}, {0, 2}, {{key_of({1, 2}), 1}, {key_of({2, 3}), 1}}},
      {{4, 5, 4}, {1}, {{4, 2}, {5, 1}}},
      {{1, 2, 3, 4, 5, 6}, {5}, {{key_of({1, 2, 3, 4}), 1}, {key_of({2, 3, 4, 5}), 1}}},
      // a 5-gram shares the key of the 4-gram at the same start: both count
      {{1, 2, 3, 4, 5}, {4, 5}, {{key_of({1, 2, 3, 4}), 2}, {key_of({2, 3, 4, 5}), 1}}},
      {{1}, {2, 3, 4}, {}},
      {{}, {2, 3, 4}, {}},
      {{1, 2, 3}, {}, {}},
      {{1, 2, 3}, {0}, {}},
      {{1, 2, 3}, {0, 7}, {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(sorted(count_ngrams(c.tokens, c.sizes)), c.expected);
    // unique_ngrams must yield exactly the keys that count_ngrams counts, whatever their counts.
    NgramSet set = unique_ngrams(c.tokens, c.sizes);
    std::vector<NgramKey> keys(set.begin(), set.end()), expected_keys;
    std::sort(keys.begin(), keys.end());
    for (const auto& [key, count] : c.expected) expected_keys.push_back(key);
    EXPECT_EQ(keys, expected_keys);
  }
}

TEST(CountNgrams, NoStorageWithoutNgrams) {
  const std::vector<std::vector<TokenId>> documents{{}, {1}, {1, 2, 3}};
  const std::vector<std::vector<std::size_t>> size_lists{{2, 3, 4}, {}, {0}, {9}};
  for (const auto& tokens : documents)
    for (const auto& sizes : size_lists) {
      // Only combinations with no window at all are checked, e.g. one token with sizes {2, 3, 4},
      // or any document with size list {0}.
      if (ngram_window_count(tokens.size(), sizes) != 0) continue;
      // With no windows the count map is left unallocated.
      EXPECT_EQ(count_ngrams(tokens, sizes).capacity(), 0u);
      // the set is always created, with room for 16 keys
      EXPECT_GE(unique_ngrams(tokens, sizes).capacity(), 16u);
    }
}

TEST(CountNgrams, PreSizing) {
  struct Case {
    std::size_t len;
    std::vector<std::size_t> sizes;
    std::uint64_t windows, count_capacity, unique_capacity;
  };
  const std::vector<std::size_t> d{2, 3, 4};
  // In these rows the count room is the window count times 0.6 below 100 tokens, 0.4 below 1000
  // and 0.25 from there, and the set room is half the window count, each at least 16.
  const Case cases[] = {
      {5, d, 9, 16, 16},             // 0.6 * 9 = 5.4, raised to 16
      {30, d, 84, 50, 42},           // 0.6 * 84 = 50.4
      {99, d, 291, 174, 145},        // last length with factor 0.6
      {100, d, 294, 117, 147},       // factor 0.4: 117.6
      {999, d, 2991, 1196, 1495},
      {1000, d, 2994, 748, 1497},    // factor 0.25: 748.5
      {2, {3, 2}, 1, 16, 16},
      {10, {0, 11, 1}, 10, 16, 16},  // 0 and 11 add no windows
      {0, d, 0, 16, 16},
      // window counts saturate instead of wrapping; the room stays bounded by
      // the distinct keys of the document
      {std::size_t{1} << 62, {1, 1, 1, 1, 1}, ~0ull, 1ull << 62, 1ull << 62},
      // 2^24 + 3 windows become 2^24 + 4 as a 32-bit float: 4194305, where
      // double arithmetic would give 4194304.
      {16777220, {2}, 16777219, 4194305, 8388609},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ngram_window_count(c.len, c.sizes), c.windows) << c.len;
    EXPECT_EQ(count_ngrams_capacity(c.len, c.sizes), c.count_capacity) << c.len;
    EXPECT_EQ(unique_ngrams_capacity(c.len, c.sizes), c.unique_capacity) << c.len;
  }
  const std::vector<TokenId> five{1, 2, 3, 4, 5};
  const NgramCounts counts = count_ngrams(five, d);
  EXPECT_EQ(counts.size(), 9u);
  // The nine windows of 1..5 for sizes 2, 3 and 4 are all distinct keys, so nothing merges.
  EXPECT_GE(counts.capacity(), 16u);
}

// A stored size list with many repeats cannot ask for more room than the
// document has distinct keys.
TEST(CountNgrams, RepeatedSizesDoNotInflateReservation) {
  const std::vector<std::size_t> repeated(2000, 2);
  // Here 2000 copies of size 2 still reserve only 999, the number of bigram start positions in
  // 1000 tokens, and sizes 4 and up reserve 997, the 4-gram start positions, since longer windows
  // share the 4-gram key at the same start.
  EXPECT_EQ(count_ngrams_capacity(1000, repeated), 999u);
  EXPECT_EQ(unique_ngrams_capacity(1000, repeated), 999u);
  std::vector<std::size_t> long_sizes;
  for (std::size_t n = 4; n < 2000; ++n) long_sizes.push_back(n);
  EXPECT_EQ(unique_ngrams_capacity(1000, long_sizes), 997u);
  std::vector<TokenId> tokens(1000);
  // Tokens cycle through 0..16, so only 17 distinct bigrams exist.
  for (std::size_t i = 0; i < tokens.size(); ++i) tokens[i] = static_cast<TokenId>(i % 17);
  const NgramCounts counts = count_ngrams(tokens, repeated);
  EXPECT_EQ(counts.size(), 17u);
  std::uint64_t total = 0;
  for (const auto& [key, count] : counts) total += count;
  // 999 bigram windows, each counted once per repeat of size 2.
  EXPECT_EQ(total, 999u * 2000u);
}

TEST(CountNgrams, MatchesReferenceOnRandomDocuments) {
  std::mt19937_64 rng(7);
  for (int round = 0; round < 400; ++round) {
    // small alphabets (with 0) force shared keys and repeats
    const TokenId alphabet = round % 3 == 0 ? 3 : (round % 3 == 1 ? 50 : 200000);
    // Lengths 0 to 299 include empty documents and documents shorter than every size.
    std::vector<TokenId> tokens(rng() % 300);
    for (auto& t : tokens) t = static_cast<TokenId>(rng() % alphabet);
    std::vector<std::size_t> sizes(rng() % 6);
    // Sizes 0 to 7 cover size 0, sizes above four that share keys, and sizes longer than short
    // documents.
    for (auto& n : sizes) n = rng() % 8;
    const auto expected = reference_counts(tokens, sizes);
    ASSERT_EQ(sorted(count_ngrams(tokens, sizes)), expected);
    const NgramSet set = unique_ngrams(tokens, sizes);
    ASSERT_EQ(set.size(), expected.size());
    for (const auto& [key, count] : expected) ASSERT_TRUE(set.contains(key));
  }
}

TEST(CountNgrams, BatchKeepsChunkOrder) {
  const std::vector<TokenSequence> chunk{{1, 2, 3}, {}, {4, 4, 4, 4}, {9}};
  const std::vector<std::size_t> sizes{2, 3, 4};
  const std::vector<NgramCounts> result = count_ngrams_batch(chunk, sizes);
  // Empty documents still get an entry, so result index i always matches chunk index i.
  ASSERT_EQ(result.size(), chunk.size());
  for (std::size_t i = 0; i < chunk.size(); ++i)
    EXPECT_EQ(sorted(result[i]), reference_counts(chunk[i], sizes)) << i;
}

TEST(NgramKeyHash, SeedsDifferPerContainer) {
  const NgramKeyHash a, b;
  int same = 0;
  // Two default-constructed hashes agreeing on fewer than 4 of 64 keys shows each instance picks
  // its own seed.
  for (std::uint64_t k = 1; k <= 64; ++k) same += a(NgramKey{k}) == b(NgramKey{k});
  EXPECT_LT(same, 4);
  // Seeded: equal seeds agree.
  EXPECT_EQ(NgramKeyHash(5)(key_of({1, 2, 3})), NgramKeyHash(5)(key_of({1, 2, 3})));
}

}  // namespace
}  // namespace vornik::pre_processor
