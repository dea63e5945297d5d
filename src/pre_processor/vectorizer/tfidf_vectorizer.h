// TfidfVectorizer: a fitted CountVectorizer plus one IDF weight per column.
//
// Weights are the smoothed IDF  logf((1 + n) / (1 + df)) + 1  of every column.
// Weighting a count matrix replaces each value x by (sublinear_tf and x > 0 ?
// logf(x) + 1 : x) * idf[column], then divides every row whose sum of squares is
// above zero by sqrtf of that sum. Everything stays in single precision: counts,
// weights and sums are f32, sums accumulate in stored order without fused
// multiply-add, the division is a true division (the library is built with
// -ffp-contract=off), the logarithm is the C library's logf.
//
// A fitted vectorizer is immutable; transform and vectorize_from_tokens may run
// from any number of threads at once, each on its own matrix. Weighting is in
// place and allocates nothing; IDF needs one pass over the stored entries. From
// 1,000 rows on, both spread over the worker pool: rows are weighted
// independently and document frequencies are integer counts, so the results
// are the same bits for every number of threads.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "error.h"
#include "vectorizer/count_vectorizer.h"
#include "vectorizer/csr_matrix.h"

namespace vornik::pre_processor {

struct TfidfVectorizer {
  CountVectorizer count_vectorizer;
  std::vector<float> idf;

  // `params` must come from build_vectorizer_params (or be otherwise checked).
  static Result<TfidfVectorizer> fit(std::span<const std::string> texts, VectorizerParams params);

  // IDF weights from the document frequencies of `counts` (every column of it
  // must be below the vocabulary size) over n_docs documents.
  static TfidfVectorizer fit_from_tf_matrix(CountVectorizer count_vectorizer, const CsrMatrix& counts,
                                            std::uint64_t n_docs);
  static TfidfVectorizer fit_from_tf_matrix(CountVectorizer count_vectorizer, const CsrView& counts,
                                            std::uint64_t n_docs);

  // Weights and normalises `matrix` in place. Fails (InvalidArgument) when a
  // stored column has no IDF weight; only a vectorizer read from a damaged file
  // can cause that.
  Result<CsrMatrix> apply_tfidf_transform(CsrMatrix matrix) const;
  // The same on a matrix in borrowed arrays.
  Result<void> apply_tfidf_transform(const CsrView& matrix) const;

  Result<CsrMatrix> transform(std::span<const std::string> texts) const;
  Result<CsrMatrix> vectorize_from_tokens(std::span<const TokenSequence> token_sequences) const;

  // Fits on `texts` and returns the vectorizer with the texts' weighted matrix,
  // tokenizing and counting each text once.
  static Result<std::pair<TfidfVectorizer, CsrMatrix>> fit_transform(std::span<const std::string> texts,
                                                                     VectorizerParams params);
  // The same with the matrix written, and weighted in place, in the arrays
  // that `sink` hands out: the counts become the weights without a copy.
  static Result<TfidfVectorizer> fit_transform(std::span<const std::string> texts, VectorizerParams params,
                                               CsrSink& sink);
};

// The smoothed IDF weight  logf((f32(n_docs) + 1) / (f32(df) + 1)) + 1  of one
// document frequency over n_docs documents, every step in single precision and
// f32(n_docs) + 1 computed once. Most columns share a few small document
// frequencies, so their weights are computed once each and remembered. Both
// fitting and the incremental builder weigh their columns through this one
// function. Not thread-safe (the memory is per object).
class SmoothedIdf {
 public:
  explicit SmoothedIdf(std::uint64_t n_docs);
  float operator()(std::uint64_t df);

 private:
  float numerator_;
  std::vector<float> remembered_;  // by df; negative: not computed yet
};

// "TfidfVectorizer { count_vectorizer: ..., idf: [...] }".
void render_debug(DebugOut out, const TfidfVectorizer& vectorizer);

}  // namespace vornik::pre_processor
