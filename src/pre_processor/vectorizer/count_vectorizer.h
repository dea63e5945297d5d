// CountVectorizer: a vocabulary of token n-grams, each with its column, fitted by
// document frequency, and the sparse count matrices over it.
//
// Fitting (fit_transform) tokenizes the texts once and enumerates each
// document's n-grams once. While counting, every distinct key gets a 32-bit id
// and its document frequency in a sharded table, and each document keeps its
// (id, count) pairs (vocabulary_fit.h); the keys whose frequency lies within
// the resolved min_df/max_df thresholds (inclusive) become the vocabulary,
// numbered in ascending key order. The count matrix of the same texts is then
// built from the cached pairs (count_matrix.h), written straight into the
// arrays of a CsrSink when the caller gives one. fit_from_tokenized gets the
// same vocabulary from per-document NgramCounts.
//
// transform / transform_from_tokenized build a CsrMatrix of raw counts, one row
// per document in input order, columns strictly ascending: on the calling thread
// below 1,000 documents, in chunks of 1,000 on the worker pool from 1,000 on.
// Both paths give identical rows. Counts from tokens are f32 sums of 1.0 (exact
// up to 2^24, where they stop growing); counts from cached n-grams are the
// integer counts rounded to f32.
//
// Results never depend on the number of worker threads or on hash seeds.
// A fitted CountVectorizer is immutable; any number of threads may transform
// with it at once. Complexity: linear in the number of n-gram windows, plus
// sorting the kept keys and each row's entries.
#pragma once

#include <absl/container/flat_hash_map.h>

#include <cstddef>
#include <functional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "support/hash_table_allocator.h"
#include "debug_render.h"
#include "error.h"
#include "ngrams.h"
#include "tokenizer.h"
#include "vectorizer/csr_matrix.h"
#include "vectorizer/params.h"
#include "vectorizer/vocabulary_map.h"

namespace vornik::pre_processor {

using DecodedVocabulary =
    absl::flat_hash_map<std::string, std::size_t, absl::container_internal::hash_default_hash<std::string>,
                        absl::container_internal::hash_default_eq<std::string>,
                        HashTableAllocator<std::pair<const std::string, std::size_t>>>;

// Documents per unit of pool work in the sparse transform, and the document count
// from which the pool is used.
inline constexpr std::size_t kTransformChunkSize = 1000;

struct CountVectorizer {
  VectorizerParams params;
  Vocabulary vocab;

  // Fits the vocabulary on `texts` and returns it with the texts' count matrix.
  // Fails only for an empty ngram_range ("ngram_range is not empty").
  static Result<std::pair<CountVectorizer, CsrMatrix>> fit_transform(std::span<const std::string> texts,
                                                                     VectorizerParams params);
  // The same, with the count matrix written into the arrays `sink` hands out.
  static Result<CountVectorizer> fit_transform(std::span<const std::string> texts, VectorizerParams params,
                                               CsrSink& sink);

  // fit_transform after tokenization: counts each document's n-grams once,
  // fits the vocabulary from those counts and builds the count matrix from them.
  static Result<std::pair<CountVectorizer, CsrMatrix>> fit_transform_from_tokens(
      std::vector<TokenSequence> token_sequences, VectorizerParams params);
  static Result<CountVectorizer> fit_transform_from_tokens(std::vector<TokenSequence> token_sequences,
                                                           VectorizerParams params, CsrSink& sink);

  // The vocabulary-building stage of fit_transform: from per-document n-gram
  // counts (one per token sequence, same order).
  static Result<CountVectorizer> fit_from_tokenized(VectorizerParams params,
                                                    std::span<const TokenSequence> token_sequences,
                                                    std::span<const NgramCounts> cached_ngrams);

  Result<CsrMatrix> transform(std::span<const std::string> texts) const;

  // Count matrix of the documents. With `cached_ngrams` (one per document, same
  // order), counts come from it and the tokens are not read. num_texts must equal
  // token_sequences.size().
  Result<CsrMatrix> transform_from_tokenized(std::span<const TokenSequence> token_sequences,
                                             std::size_t num_texts,
                                             const std::vector<NgramCounts>* cached_ngrams) const;
  // The same from cached counts that the call takes over and releases document
  // by document as the rows are built.
  Result<CsrMatrix> transform_from_tokenized(std::span<const TokenSequence> token_sequences,
                                             std::size_t num_texts,
                                             std::vector<NgramCounts>&& cached_ngrams) const;

  // Vocabulary keys as text (token IDs decoded, up to the first zero word) mapped
  // to their columns. Keys that decode alike share one entry, which holds the
  // largest of their columns. Fails when a key holds a token ID outside the
  // tokenizer's vocabulary.
  Result<DecodedVocabulary> decode_vocabulary() const;
};

// "CountVectorizer { params: ..., vocab: {NgramKey(..): column, ...} }", the
// vocabulary in the map's own (arbitrary) order.
void render_debug(DebugOut out, const CountVectorizer& vectorizer);

}  // namespace vornik::pre_processor
