// The entries of a vocabulary in ascending column order, ties (equal columns,
// which only a vectorizer read from a file can have) in ascending key order:
// the same sequence in every process, whatever the map's seeded iteration
// order. The persisted forms write from it, so the same vectorizer always
// gives the same bytes.
//
// A fitted vocabulary numbers its columns 0..V-1; then one pass over the map
// places every key at its column (keys only, no column array). Any other
// column set is sorted. Linear, or O(V log V) for the sorted case; the arrays
// are allocated once (on huge pages when large). Thread-safe for distinct
// results; the vocabulary is only read.
#pragma once

#include <cstddef>
#include <memory>

#include "ngrams.h"
#include "vectorizer/count_vectorizer.h"

namespace vornik::pre_processor {

class VocabularyByColumn {
 public:
  explicit VocabularyByColumn(const Vocabulary& vocab);

  std::size_t size() const { return size_; }
  NgramKey key(std::size_t i) const { return keys_[i]; }
  std::size_t column(std::size_t i) const { return columns_ ? columns_[i] : i; }

 private:
  std::size_t size_;
  std::unique_ptr<NgramKey[]> keys_;
  std::unique_ptr<std::size_t[]> columns_;  // null when key i has column i
};

}  // namespace vornik::pre_processor
