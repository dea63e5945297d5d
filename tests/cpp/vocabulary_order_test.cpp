#include "vectorizer/vocabulary_order.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <utility>
#include <vector>


namespace vornik::pre_processor {
namespace {

using Entry = std::pair<std::size_t, NgramKey>;  // (column, key)

// The reference order: every entry, sorted by column, then key.
std::vector<Entry> sorted_entries(const Vocabulary& vocab) {
  std::vector<Entry> entries;
  for (const auto& [key, column] : vocab) entries.emplace_back(column, key);
  std::sort(entries.begin(), entries.end());
  return entries;
}

void expect_column_order(const Vocabulary& vocab) {
  const VocabularyByColumn by_column(vocab);
  const std::vector<Entry> expected = sorted_entries(vocab);
  ASSERT_EQ(by_column.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    ASSERT_EQ(by_column.column(i), expected[i].first) << "entry " << i;
    ASSERT_TRUE(by_column.key(i) == expected[i].second) << "entry " << i;
  }
}

enum class Columns { Permutation, Repeated, Gaps, OneTooFew };

// n random keys of every width; columns a shuffled permutation of 0..n-1, or
// columns that fail to be one in the way named.
Vocabulary make_vocabulary(std::mt19937_64& rng, std::size_t n, Columns columns) {
  std::vector<std::size_t> cols(n);
  for (std::size_t i = 0; i < n; ++i) cols[i] = i;
  std::shuffle(cols.begin(), cols.end(), rng);
  if (n > 0) {
    switch (columns) {
      case Columns::Permutation:
        break;
      case Columns::Repeated:  // about a third repeated, the rest in order
        for (std::size_t i = 0; i < n; i += 3) cols[i] = cols[(i + 1) % n];
        break;
      case Columns::Gaps:  // distinct, but some at or past n
        for (std::size_t i = 0; i < n; i += 5) cols[i] += n + (i % 2 == 0 ? 0 : std::size_t{1} << 40);
        break;
      case Columns::OneTooFew:  // one repeat: n - 1 distinct columns, one left unused
        cols[rng() % n] = cols[(rng() % n)];
        break;
    }
  }
  Vocabulary vocab;
  std::size_t next = 0;
  while (vocab.size() < n) {
    const int shape = static_cast<int>(rng() % 3);
    const NgramKey key = make_ngram_key(shape == 0 ? rng() % 5000 : rng(), shape == 2 ? rng() : 0);
    if (vocab.emplace(key, cols[next]).second) ++next;
  }
  return vocab;
}

// Sizes on both sides of the point where the walk moves to the worker pool
// (2^17 entries) and well past it; every column pattern, for each.
TEST(VocabularyByColumn, MatchesASortOfEveryEntry) {
  std::mt19937_64 rng(8);
  for (std::size_t n : {0u, 1u, 2u, 63u, 64u, 65u, 1000u, 131071u, 131072u, 300007u}) {
    for (Columns columns : {Columns::Permutation, Columns::Repeated, Columns::Gaps, Columns::OneTooFew}) {
      SCOPED_TRACE(testing::Message() << "n " << n << " columns " << static_cast<int>(columns));
      expect_column_order(make_vocabulary(rng, n, columns));
      if (testing::Test::HasFatalFailure()) return;
    }
  }
}

// Cut into ranges of slots at arbitrary points, the walk visits every entry
// exactly once, with its column, whatever the cuts.
TEST(VocabularySlots, RangesVisitEveryEntryOnce) {
  std::mt19937_64 rng(21);
  for (std::size_t n : {0u, 1u, 17u, 5000u, 200000u}) {
    SCOPED_TRACE(n);
    const Vocabulary vocab = make_vocabulary(rng, n, Columns::Permutation);
    const std::size_t slots = vocab.slot_count();
    EXPECT_EQ(slots == 0, n == 0);
    for (std::size_t pieces : {1u, 2u, 7u, 1000u}) {
      std::vector<std::size_t> cuts = {0, slots};
      for (std::size_t p = 1; p < pieces && slots > 0; ++p) cuts.push_back(rng() % (slots + 1));
      std::sort(cuts.begin(), cuts.end());
      std::vector<Entry> seen;
      for (std::size_t c = 0; c + 1 < cuts.size(); ++c) {
        vocab.for_each_in_slots(cuts[c], cuts[c + 1],
                          [&](NgramKey key, std::size_t column) { seen.emplace_back(column, key); });
      }
      std::sort(seen.begin(), seen.end());
      EXPECT_TRUE(seen == sorted_entries(vocab)) << pieces << " pieces";
    }
  }
}

}  // namespace
}  // namespace vornik::pre_processor
