// The entries of a vocabulary in ascending column order, ties (equal columns,
// which only a vectorizer read from a file can have) in ascending key order:
// the same sequence in every process, whatever the map's seeded iteration
// order. The persisted forms write from it, so the same vectorizer always
// gives the same bytes.
//
// A fitted vocabulary numbers its columns 0..V-1; then one pass over the map
// places every key at its column (keys only, no column array). Any other
// column set is sorted. Linear, or O(V log V) for the sorted case; the arrays
// are allocated once (on huge pages when large). Vocabularies of 2^17 entries
// and more are walked on the worker pool, the map cut into ranges of slots
// (Vocabulary::for_each_in_slots), and their sorted case uses the pool's sample sort;
// the result is the same sequence whatever the pool's size. Thread-safe for
// distinct results; the vocabulary is only read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "ngrams.h"
#include "support/platform.h"
#include "vectorizer/count_vectorizer.h"

namespace vornik::pre_processor {

class VocabularyByColumn {
 public:
  explicit VocabularyByColumn(const Vocabulary& vocab);

  std::size_t size() const { return size_; }
  NgramKey key(std::size_t i) const { return make_ngram_key(words_[2 * i], words_[2 * i + 1]); }
  std::size_t column(std::size_t i) const { return columns_ ? columns_[i] : i; }
  // Asks for key i's memory ahead of a key(i) soon after.
  void prefetch(std::size_t i) const { platform::prefetch(&words_[2 * i]); }

 private:
  std::size_t size_;
  // Key i as its low and high 64-bit halves at 2i and 2i + 1: halves can be
  // stored by several threads at once without a data race (relaxed atomic
  // stores, plain stores in the machine code), whole 128-bit keys cannot.
  std::unique_ptr<std::uint64_t[]> words_;
  std::unique_ptr<std::size_t[]> columns_;  // null when key i has column i
};

}  // namespace vornik::pre_processor
