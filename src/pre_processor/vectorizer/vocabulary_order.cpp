#include "vectorizer/vocabulary_order.h"

#include <algorithm>
#include <cstdint>
#include <utility>
#include <vector>

#include "support/platform.h"

namespace vornik::pre_processor {
namespace {

// Puts every key at its column; false when the columns are not a permutation
// of 0..V-1 (the keys are then partly written).
bool place_by_column(const Vocabulary& vocab, NgramKey* keys) {
  const std::size_t n = vocab.size();
  std::vector<std::uint64_t> seen((n + 63) / 64, 0);
  for (const auto& [key, column] : vocab) {
    if (column >= n || (seen[column / 64] >> (column % 64) & 1)) return false;
    seen[column / 64] |= std::uint64_t{1} << (column % 64);
    keys[column] = key;
  }
  return true;
}

}  // namespace

VocabularyByColumn::VocabularyByColumn(const Vocabulary& vocab)
    : size_(vocab.size()), keys_(new NgramKey[vocab.size()]) {
  platform::advise_huge_pages(keys_.get(), size_ * sizeof(NgramKey));
  if (place_by_column(vocab, keys_.get())) return;
  std::vector<std::pair<std::size_t, NgramKey>> entries;
  entries.reserve(size_);
  for (const auto& [key, column] : vocab) entries.emplace_back(column, key);
  std::sort(entries.begin(), entries.end());
  columns_.reset(new std::size_t[size_]);
  for (std::size_t i = 0; i < size_; ++i) {
    columns_[i] = entries[i].first;
    keys_[i] = entries[i].second;
  }
}

}  // namespace vornik::pre_processor
