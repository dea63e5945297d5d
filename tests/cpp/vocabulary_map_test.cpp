/*
 * Checks the Vocabulary hash map against std::map as a reference model, using seeded
 * std::mt19937_64 generators so every run draws the same keys. Each test drives both maps through
 * the same operations (emplace, insert_or_assign, from_entries, copies, moves, reserve), then
 * expect_same compares size, iteration, find, at and contains. assigned() gives the reference for
 * entry lists that repeat keys. Further tests cover probing that wraps around a table held at its
 * fullest, the empty map, and walking the table in ranges of slots.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <random>
#include <stdexcept>
#include <utility>
#include <vector>

#include "vectorizer/vocabulary_map.h"

using namespace vornik::pre_processor;

namespace {

using Reference = std::map<NgramKey, std::size_t>;

// Keys of the shapes fitting produces (bigrams with hi = 0, small IDs) and
// arbitrary 128-bit ones.
NgramKey random_key(std::mt19937_64& rng) {
  // Each of the four key shapes is drawn with equal chance.
  switch (rng() % 4) {
    case 0:
      // Only 64 distinct keys, so emplace and insert_or_assign often meet a key already present.
      return make_ngram_key(rng() % 64, 0);  // few distinct: many repeats
    case 1:
      // Shifting binds tighter than |, so this packs two IDs below 200000 into the low and high 32
      // bits of the first word.
      return make_ngram_key((rng() % 200000) | (rng() % 200000) << 32, 0);
    case 2:
      return make_ngram_key(rng(), rng() % 200000);
    default:
      return make_ngram_key(rng(), rng());
  }
}

// Fails on the first mismatch, so a broken map stops the test instead of flooding the output.
void expect_same(const Vocabulary& map, const Reference& want) {
  ASSERT_EQ(map.size(), want.size());
  ASSERT_EQ(map.empty(), want.empty());
  Reference seen;
  for (const auto& [key, column] : map) {
    // emplace returns false for a key already in seen, which means the iteration visited that key
    // twice.
    ASSERT_TRUE(seen.emplace(key, column).second) << "a key iterated twice";
  }
  ASSERT_EQ(seen, want);
  for (const auto& [key, column] : want) {
    const auto it = map.find(key);
    ASSERT_NE(it, map.end());
    ASSERT_EQ(it->first, key);
    ASSERT_EQ(it->second, column);
    ASSERT_EQ(map.at(key), column);
    ASSERT_TRUE(map.contains(key));
  }
}

// The map as a sequence of insert_or_assign calls would leave it.
Reference assigned(const std::vector<Vocabulary::value_type>& entries) {
  Reference want;
  // operator[] overwrites, so for a repeated key the later column wins.
  for (const auto& [key, column] : entries) want[key] = column;
  return want;
}

}  // namespace

TEST(VocabularyMap, AgreesWithAnOrderedMapUnderRandomInserts) {
  std::mt19937_64 rng(7);
  // The counts include 0, for a map never written to, and grow to 200000 so the table has to grow
  // many times.
  for (const std::size_t ops : {0u, 1u, 13u, 14u, 15u, 100u, 5000u, 200000u}) {
    SCOPED_TRACE(ops);
    Vocabulary map;
    Reference want;
    for (std::size_t i = 0; i < ops; ++i) {
      const NgramKey key = random_key(rng);
      const std::size_t column = rng() % 1000;
      // emplace keeps an existing column while insert_or_assign replaces it; mixing both checks
      // that each keeps its own rule.
      if (rng() % 2 == 0) {
        const auto [it, inserted] = map.emplace(key, column);
        const bool expected = want.emplace(key, column).second;
        ASSERT_EQ(inserted, expected);
        ASSERT_EQ(it->first, key);
        // On a repeated key the iterator must point at the column already stored, not at the new
        // one.
        ASSERT_EQ(it->second, want.at(key));
      } else {
        map.insert_or_assign(key, column);
        want[key] = column;
      }
      // Runs at i = 0, 997, 1994, and so on; such a key can still be present (shapes 2 and 3 may
      // set bit 63), so the answer is checked against the reference rather than assumed false.
      if (i % 997 == 0) {
        const NgramKey absent = make_ngram_key(rng(), rng() | 1ull << 63);
        ASSERT_EQ(map.find(absent) == map.end(), want.count(absent) == 0);
      }
    }
    expect_same(map, want);
    // Keys that are not there: the probe must stop, whatever the fill.
    for (int i = 0; i < 2000; ++i) {
      const NgramKey key = random_key(rng);
      ASSERT_EQ(map.contains(key), want.count(key) == 1);
    }
  }
}

// A table kept at its fullest (3/4 of 16, 32, ... slots) makes probes run
// past the last slot and on from slot 0.
TEST(VocabularyMap, ProbesWrapPastTheLastSlotAtFullLoad) {
  std::mt19937_64 rng(11);
  for (const std::size_t capacity : {16u, 32u, 64u, 1024u}) {
    for (int round = 0; round < 50; ++round) {
      Vocabulary map;
      Reference want;
      // Stops at three quarters of capacity, e.g. 16 - 4 = 12 entries for 16 slots.
      while (want.size() < capacity - capacity / 4) {
        const NgramKey key = make_ngram_key(rng(), rng() % 3);
        // The column is the entry count before this insert, so the columns run 0, 1, 2, and so on.
        map.insert_or_assign(key, want.size());
        want.emplace(key, want.size());
      }
      expect_same(map, want);
      // Only high words 0 to 2 were inserted, so a key with high word 7 is never present and each
      // probe must end at an empty slot.
      for (int i = 0; i < 64; ++i) ASSERT_FALSE(map.contains(make_ngram_key(rng(), 7)));
      const std::vector<Vocabulary::value_type> entries(want.begin(), want.end());
      // Rebuilding the same content through from_entries must give an equal map.
      expect_same(Vocabulary::from_entries(entries.size(), [&](std::size_t i) { return entries[i]; }), want);
    }
  }
}

TEST(VocabularyMap, EmptyMapAnswersEverything) {
  const Vocabulary map;
  EXPECT_TRUE(map.empty());
  EXPECT_EQ(map.begin(), map.end());
  EXPECT_EQ(map.find(0), map.end());
  EXPECT_FALSE(map.contains(make_ngram_key(1, 2)));
  // at on a missing key throws std::out_of_range, as std::map::at does.
  EXPECT_THROW((void)map.at(0), std::out_of_range);
  map.prefetch(0);
  EXPECT_EQ(map, Vocabulary());
  // With a count of 0, from_entries must still give a map equal to a default-constructed one.
  EXPECT_EQ(map, Vocabulary::from_entries(0, [](std::size_t) { return Vocabulary::value_type{0, 0}; }));
}

// Large counts go to the pool; a repeated key must still end with its last
// column, as a sequence of inserts would leave it.
TEST(VocabularyMap, FromEntriesEqualsInsertingInOrder) {
  std::mt19937_64 rng(3);
  struct Case {
    const char* name;
    std::size_t count;
    int repeats;  // 0: distinct keys; 1: one key repeated at the end; 2: many repeats
  };
  for (const Case& c : {Case{"small distinct", 1000, 0}, Case{"large distinct", 300000, 0},
                        Case{"large, last entry repeats the first", 300000, 1},
                        Case{"large, many repeats", 300000, 2}, Case{"small, many repeats", 5000, 2}}) {
    SCOPED_TRACE(c.name);
    std::vector<Vocabulary::value_type> entries;
    for (std::size_t i = 0; i < c.count; ++i) {
      // With many repeats the keys come from count / 4 values, e.g. 75000 for 300000 entries, so
      // most keys recur and the last column must win.
      const NgramKey key = c.repeats == 2 ? make_ngram_key(rng() % (c.count / 4), 0) : make_ngram_key(rng(), rng());
      entries.emplace_back(key, i);
    }
    // The first key now ends with column count - 1 (299999), not 0.
    if (c.repeats == 1) entries.back().first = entries.front().first;
    const Vocabulary map = Vocabulary::from_entries(entries.size(), [&](std::size_t i) { return entries[i]; });
    expect_same(map, assigned(entries));
  }
}

TEST(VocabularyMap, CopiesAreIndependentAndEqualityIgnoresSlotOrder) {
  std::mt19937_64 rng(5);
  std::vector<Vocabulary::value_type> entries;
  for (std::size_t i = 0; i < 3000; ++i) entries.emplace_back(random_key(rng), i);
  const Vocabulary a = Vocabulary::from_entries(entries.size(), [&](std::size_t i) { return entries[i]; });
  // Another seed and another insertion order: other slots, same content.
  Vocabulary b;
  // Inserting in reverse order with each key's final column gives the same content placed in other
  // slots, so operator== must not depend on slot positions.
  for (auto it = entries.rbegin(); it != entries.rend(); ++it) b.emplace(it->first, assigned(entries).at(it->first));
  EXPECT_EQ(a, b);

  Vocabulary copy = a;
  EXPECT_EQ(copy, a);
  copy.insert_or_assign(entries.front().first, 999999);
  EXPECT_NE(copy, a);
  // Changing the copy must leave a's column as it was.
  EXPECT_EQ(a.at(entries.front().first), assigned(entries).at(entries.front().first));

  Vocabulary moved = std::move(copy);
  EXPECT_EQ(moved.at(entries.front().first), 999999u);
  EXPECT_TRUE(copy.empty());  // NOLINT: a moved-from map is empty and usable
  copy.insert_or_assign(1, 2);
  EXPECT_EQ(copy.at(1), 2u);

  Vocabulary assigned_copy;
  assigned_copy = a;
  EXPECT_EQ(assigned_copy, a);
  assigned_copy = Vocabulary();
  EXPECT_TRUE(assigned_copy.empty());
}

TEST(VocabularyMap, ReserveKeepsEntriesAndMakesRoom) {
  // The list repeats key 1; size 2 and column 5 show that a later entry replaces an earlier one.
  Vocabulary map{{make_ngram_key(1, 0), 0}, {make_ngram_key(2, 0), 1}, {make_ngram_key(1, 0), 5}};
  EXPECT_EQ(map.size(), 2u);
  EXPECT_EQ(map.at(make_ngram_key(1, 0)), 5u);
  map.reserve(100000);
  EXPECT_EQ(map.size(), 2u);
  EXPECT_EQ(map.at(make_ngram_key(2, 0)), 1u);
  // High word 1 keeps these keys apart from the two already stored, which have high word 0.
  for (std::size_t i = 0; i < 100000; ++i) map.emplace(make_ngram_key(i, 1), i);
  EXPECT_EQ(map.size(), 100002u);
  EXPECT_EQ(map.at(make_ngram_key(77777, 1)), 77777u);
}

TEST(VocabularyMap, SlotRangesVisitEveryEntryOnce) {
  std::mt19937_64 rng(13);
  for (const std::size_t n : {0u, 1u, 100u, 70000u}) {
    SCOPED_TRACE(n);
    std::vector<Vocabulary::value_type> entries;
    for (std::size_t i = 0; i < n; ++i) entries.emplace_back(random_key(rng), i);
    const Vocabulary map = Vocabulary::from_entries(entries.size(), [&](std::size_t i) { return entries[i]; });
    for (const std::size_t piece : {1u, 7u, 4096u}) {
      Reference seen;
      // The last range may end past slot_count(), e.g. with 16 slots the third 7-slot piece covers
      // 14 to 21, so for_each_in_slots has to accept an end beyond the table.
      for (std::size_t begin = 0; begin < map.slot_count(); begin += piece) {
        map.for_each_in_slots(begin, begin + piece, [&](NgramKey key, std::size_t column) {
          ASSERT_TRUE(seen.emplace(key, column).second);
        });
      }
      ASSERT_EQ(seen, assigned(entries));
    }
  }
}
