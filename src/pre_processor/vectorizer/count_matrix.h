// Assembling count matrices: one CSR row of raw counts per document, columns
// strictly ascending.
//
// - count_matrix: rows from the documents' tokens (looked up in the fitted
//   vocabulary) or from their cached NgramCounts; on the calling thread below
//   kTransformChunkSize documents, in chunks of that many on the pool from
//   there on. Both routes give identical rows.
// - fitted_count_matrix: the one-pass fit's rows, from the interned (id, count)
//   pairs and the ids' columns. It first turns every document's pairs into its
//   row in place (dropping ids without a column, sorting by column), so that
//   the number of stored entries is known; then asks the sink for the arrays at
//   their final size and copies each chunk's rows into them, releasing the
//   chunk as it goes. The matrix therefore exists once, in the sink's memory.
//
// Both log the `transform_from_tokenized` span and, on the pool route, the
// "Parallel sparse transform complete" event. Results never depend on the
// number of threads. Each call blocks until its pool work is done.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

#include "error.h"
#include "ngrams.h"
#include "tokenizer.h"
#include "vectorizer/count_vectorizer.h"
#include "vectorizer/csr_matrix.h"
#include "vectorizer/vocabulary_fit.h"

namespace vornik::pre_processor {

// Rows of the first num_texts documents of `tokens`, or of `cached` when given;
// `owned` (null, or the same vector as `cached`) is released document by
// document as the rows are built. V is the column count.
Result<CsrMatrix> count_matrix(const CountVectorizer& cv, std::span<const TokenSequence> tokens,
                               const std::vector<NgramCounts>* cached, std::vector<NgramCounts>* owned,
                               std::size_t num_texts, std::size_t V);

// Writes the count matrix of the counted documents (num_texts rows, V
// columns, V the number of kept keys) into `sink`, consuming `counts` and
// `fitted.column_of_id`; `fitted.keys` is not read.
Result<CsrView> fitted_count_matrix(InternedCounts& counts, FittedColumns& fitted, std::size_t num_texts,
                                    std::size_t V, CsrSink& sink);

}  // namespace vornik::pre_processor
