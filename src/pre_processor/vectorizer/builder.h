// TfidfVectorizerBuilder: fits a TF-IDF vectorizer batch by batch.
//
// Between batches only document frequencies are kept: a DocumentFrequencyMap
// (n-gram key -> number of documents seen so far that contain it) and the
// number of documents seen. partial_fit tokenizes one batch and, as each run of
// the tokenizer's pool work is encoded, queues its counting on the pool, so
// idle threads count while others still encode; counting builds each
// document's set of distinct n-grams on the worker pool, tallies runs of
// documents in private tables (no lock while a set or a tally is built), then
// adds the tallies into the table with one pool task per shard, so each shard's
// write lock is taken by one thread at a time and once per tally, never once
// per key; finally it adds the batch size to total_docs with one atomic
// addition. The batch's token sequences are dropped before it returns; at most
// eight tallies (of up to 64 documents each) per pool thread wait in memory at
// once.
//
// finalize consumes the builder: it resolves min_df / max_df over total_docs
// exactly as one-pass fitting does, keeps the keys within both thresholds,
// numbers them in ascending key order and weighs each with the same smoothed
// IDF as TfidfVectorizer::fit. So any split of the same texts into batches
// gives the vectorizer a one-pass fit gives: same vocabulary, same columns,
// same IDF bits. The table is consumed shard by shard on the pool while the
// kept entries are gathered and sorted.
//
// Thread safety: partial_fit may be called from several threads at once (the
// shard locks and the atomic counter keep the table consistent), but readers
// (raw_vocab_size, total_docs) see a table and a count that agree only while
// no partial_fit is running; the Python class never lets them overlap.
// Complexity: partial_fit is linear in the n-gram windows of the batch; the
// table holds one entry per distinct n-gram; finalize is linear in the table
// plus sorting the kept entries (per shard, then merged).
#pragma once

#include <atomic>
#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "error.h"
#include "tokenizer.h"
#include "vectorizer/document_frequency_map.h"
#include "vectorizer/params.h"
#include "vectorizer/tfidf_vectorizer.h"

namespace vornik::pre_processor {

class TfidfVectorizerBuilder {
 public:
  // An empty builder (no table storage until the first key arrives). `params`
  // is taken as it is; callers build it with build_vectorizer_params first.
  static TfidfVectorizerBuilder create(VectorizerParams params);

  TfidfVectorizerBuilder(TfidfVectorizerBuilder&& other) noexcept;
  TfidfVectorizerBuilder& operator=(TfidfVectorizerBuilder&&) = delete;
  TfidfVectorizerBuilder(const TfidfVectorizerBuilder&) = delete;
  TfidfVectorizerBuilder& operator=(const TfidfVectorizerBuilder&) = delete;

  // Counts one batch of texts; every text is a document, empty ones included.
  void partial_fit(std::span<const std::string> texts);

  // The fitted vectorizer, or FailedPrecondition when no document was
  // processed. The builder is consumed either way.
  static Result<TfidfVectorizer> finalize(TfidfVectorizerBuilder builder);

  const VectorizerParams& params() const { return params_; }
  const DocumentFrequencyMap& doc_frequencies() const { return doc_frequencies_; }
  std::uint64_t total_docs() const { return total_docs_.load(std::memory_order_acquire); }
  // Distinct n-grams in the table: the shard sizes, each read under its lock.
  std::uint64_t raw_vocab_size() const { return doc_frequencies_.size(); }

 private:
  explicit TfidfVectorizerBuilder(VectorizerParams params);

  VectorizerParams params_;
  DocumentFrequencyMap doc_frequencies_;
  std::atomic<std::uint64_t> total_docs_{0};
};

// The parallel body of partial_fit: for every document, adds 1 to the count of
// each distinct n-gram of the sizes in `ngram_range` (inserting new keys with
// 1). Sets and run tallies are built on the pool without locks; each shard is
// then fed by one pool task under its write lock.
void count_document_frequencies(std::span<const TokenSequence> token_sequences,
                                std::span<const std::size_t> ngram_range, DocumentFrequencyMap& map);

// The (key, document frequency) entries of `map` whose frequency lies within
// both thresholds (inclusive), in ascending key order. Consumes the map: each
// shard is taken out under its write lock, filtered and sorted by a pool task
// of its own and its storage released; the sorted shards are then merged.
std::vector<std::pair<NgramKey, std::uint64_t>> iter_filtered_document_frequencies(
    DocumentFrequencyMap&& map, std::uint64_t min_df_threshold, std::uint64_t max_df_threshold);

}  // namespace vornik::pre_processor
