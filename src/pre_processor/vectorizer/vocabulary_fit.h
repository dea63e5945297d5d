// Fitting the vocabulary of a CountVectorizer: document frequencies of the
// n-grams, the min_df/max_df filter, and the kept keys in ascending order (the
// key at position i gets column i).
//
// Two routes give the same vocabulary:
// - fit_sorted_keys, from per-document NgramCounts: tallies per work chunk,
//   merged into a DocumentFrequencyMap, filtered, sorted.
// - count_interned + fit_interned, the one-pass fit's route: while the
//   documents are counted, an NgramInterner numbers every distinct key with a
//   32-bit id and keeps its document frequency, so each document keeps only
//   (id, count) pairs (8 bytes) instead of a hash map of 16-byte keys; after
//   the filter and the sort, `column_of_id` maps the ids of kept keys to their
//   columns.
// Both log the `fit_from_tokenized` span and its events. Ids depend on the
// schedule of the pool threads; columns never do (they follow the key order),
// so results are the same for every number of threads.
//
// Complexity: linear in the n-gram windows, plus sorting the kept keys. All
// functions block until their pool work is done; none keeps state between calls.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "error.h"
#include "ngrams.h"
#include "tokenizer.h"
#include "vectorizer/params.h"

namespace vornik::pre_processor {

// An n-gram's id (or, once numbered, its column) and its count in one document.
struct IdCount {
  std::uint32_t id;
  std::uint32_t count;  // saturates at 2^32 - 1; counts become f32 anyway
};

// The (id, count) pairs of the consecutive documents of one work chunk, in
// document order; document d's pairs end at ends[d].
struct CountedChunk {
  std::vector<std::size_t> ends;
  std::vector<IdCount> entries;
};

// Every document's counts, chunk by chunk (work_chunk_size documents each),
// and the interner's tables, which fit_interned consumes.
struct InternedCounts {
  std::size_t docs = 0;
  std::size_t chunk_size = 1;
  std::vector<CountedChunk> chunks;
  struct Tables;
  std::shared_ptr<Tables> tables;  // null when nothing was counted yet
};

// Counts the n-grams (`sizes`, as count_ngrams does) of every sequence on the
// worker pool and interns their keys. Throws std::bad_alloc when memory (or the
// 32-bit id space) runs out.
InternedCounts count_interned(std::span<const TokenSequence> sequences, std::span<const std::size_t> sizes);

// Kept keys in ascending order and, by id, the column of each kept key
// (kNoColumn for the others).
struct FittedColumns {
  static constexpr std::uint32_t kNoColumn = UINT32_MAX;
  std::vector<NgramKey> keys;
  std::vector<std::uint32_t> column_of_id;
};

// The vocabulary of the counted documents (num_texts of them), consuming the
// interner's tables. Fails only for an empty ngram_range.
Result<FittedColumns> fit_interned(const VectorizerParams& params, std::size_t num_texts, InternedCounts& counts);

// The vocabulary's kept keys in ascending order from per-document counts.
// Fails only for an empty ngram_range.
Result<std::vector<NgramKey>> fit_sorted_keys(const VectorizerParams& params, std::size_t num_texts,
                                              std::span<const NgramCounts> cached_ngrams);

}  // namespace vornik::pre_processor
