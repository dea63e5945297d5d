#include "vectorizer/vocabulary_order.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <utility>
#include <vector>

#include "support/platform.h"
#include "support/worker_pool.h"
#include "vectorizer/sample_sort.h"

namespace vornik::pre_processor {
namespace {

// From this many entries the map is walked on the worker pool; below it a
// job's start-up costs more than the walk.
constexpr std::size_t kParallelEntries = std::size_t{1} << 17;
// Map slots per pool task: enough to amortise a task, small enough for every
// thread to get several.
constexpr std::size_t kSlotsPerTask = std::size_t{1} << 16;

void put_key(std::uint64_t* words, std::size_t i, NgramKey key) {
  words[2 * i] = ngram_key_low(key);
  words[2 * i + 1] = ngram_key_high(key);
}

// Puts every key at its column; false when the columns are not a permutation
// of 0..V-1 (the keys are then partly written).
bool place_by_column(const Vocabulary& vocab, std::uint64_t* words) {
  const std::size_t n = vocab.size();
  std::vector<std::uint64_t> seen((n + 63) / 64, 0);
  for (const auto& [key, column] : vocab) {
    if (column >= n || (seen[column / 64] >> (column % 64) & 1)) return false;
    seen[column / 64] |= std::uint64_t{1} << (column % 64);
    put_key(words, column, key);
  }
  return true;
}

// place_by_column on the pool. Threads store keys at their columns as they
// meet them and mark each column in a byte of its own; when two entries share
// a column their stores collide, so every store is a relaxed atomic one (a
// plain store on the machine) and the keys then count for nothing. n entries
// whose columns are all below n cover every column exactly when no column is
// left unmarked.
bool place_by_column_on_pool(const Vocabulary& vocab, std::uint64_t* words) {
  const std::size_t n = vocab.size();
  std::unique_ptr<std::uint8_t[]> marks(new std::uint8_t[n]);
  pool::parallel_ranges(n, kSlotsPerTask, [&](std::size_t begin, std::size_t end) {
    std::fill(marks.get() + begin, marks.get() + end, std::uint8_t{0});
  });
  std::atomic<bool> out_of_range{false};
  pool::parallel_ranges(vocab.slot_count(), kSlotsPerTask, [&](std::size_t begin, std::size_t end) {
    bool bad = false;
    vocab.for_each_in_slots(begin, end, [&](NgramKey key, std::size_t column) {
      if (column >= n) {
        bad = true;
        return;
      }
      std::atomic_ref<std::uint8_t>(marks[column]).store(1, std::memory_order_relaxed);
      std::atomic_ref<std::uint64_t>(words[2 * column]).store(ngram_key_low(key), std::memory_order_relaxed);
      std::atomic_ref<std::uint64_t>(words[2 * column + 1]).store(ngram_key_high(key), std::memory_order_relaxed);
    });
    if (bad) out_of_range.store(true, std::memory_order_relaxed);
  });
  if (out_of_range.load()) return false;
  std::atomic<bool> unmarked{false};
  pool::parallel_ranges(n, kSlotsPerTask, [&](std::size_t begin, std::size_t end) {
    if (std::find(marks.get() + begin, marks.get() + end, std::uint8_t{0}) != marks.get() + end) {
      unmarked.store(true, std::memory_order_relaxed);
    }
  });
  return !unmarked.load();
}

using ColumnAndKey = std::pair<std::size_t, NgramKey>;

// Every entry as (column, key), in no particular order. On the pool each task
// counts its range's entries, then writes them at its place in one array
// allocated beforehand (pool tasks do not allocate).
std::vector<ColumnAndKey> collect_entries(const Vocabulary& vocab) {
  std::vector<ColumnAndKey> entries;
  if (vocab.size() < kParallelEntries) {
    entries.reserve(vocab.size());
    for (const auto& [key, column] : vocab) entries.emplace_back(column, key);
    return entries;
  }
  entries.resize(vocab.size());
  const std::size_t slots = vocab.slot_count();
  const std::size_t tasks = (slots + kSlotsPerTask - 1) / kSlotsPerTask;
  std::vector<std::size_t> start(tasks + 1, 0);
  pool::parallel_for(tasks, [&](std::size_t t) {
    std::size_t count = 0;
    vocab.for_each_in_slots(t * kSlotsPerTask, std::min(slots, (t + 1) * kSlotsPerTask),
                      [&](NgramKey, std::size_t) { ++count; });
    start[t + 1] = count;
  });
  for (std::size_t t = 0; t < tasks; ++t) start[t + 1] += start[t];
  pool::parallel_for(tasks, [&](std::size_t t) {
    ColumnAndKey* at = entries.data() + start[t];
    vocab.for_each_in_slots(t * kSlotsPerTask, std::min(slots, (t + 1) * kSlotsPerTask),
                      [&](NgramKey key, std::size_t column) { *at++ = ColumnAndKey(column, key); });
  });
  return entries;
}

}  // namespace

VocabularyByColumn::VocabularyByColumn(const Vocabulary& vocab)
    : size_(vocab.size()), words_(new std::uint64_t[2 * vocab.size()]) {
  platform::advise_huge_pages(words_.get(), size_ * sizeof(NgramKey));
  // The result is the one sequence sorted by column and key, however it is
  // found, so a pool of one thread takes the plain walk without marks.
  const bool pooled = size_ >= kParallelEntries && pool::size() > 1;
  const bool permutation = pooled ? place_by_column_on_pool(vocab, words_.get()) : place_by_column(vocab, words_.get());
  if (permutation) return;
  // Keys are distinct, so (column, key) pairs are too and their order is unique.
  std::vector<ColumnAndKey> entries = collect_entries(vocab);
  sample_sort(entries, [](const ColumnAndKey& entry) { return entry; });
  columns_.reset(new std::size_t[size_]);
  for (std::size_t i = 0; i < size_; ++i) {
    columns_[i] = entries[i].first;
    put_key(words_.get(), i, entries[i].second);
  }
}

}  // namespace vornik::pre_processor
