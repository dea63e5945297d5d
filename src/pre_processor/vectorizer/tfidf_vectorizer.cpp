/*
 * Turns texts or token sequences into TF-IDF weighted sparse rows on top of a fitted
 * CountVectorizer. Fitting counts the texts, counts each column's stored entries as its document
 * frequency and maps each frequency through SmoothedIdf into one weight per vocabulary column.
 * Transforming counts with the stored CountVectorizer, then apply_tfidf_transform rescales every
 * stored value by its column weight and normalises each row in place. The sink form of
 * fit_transform counts once into caller-supplied arrays, derives the weights from them and then
 * overwrites the counts with weights in that same memory. Both the frequency pass and the row pass
 * split their work over the worker pool.
 */
#include "vectorizer/tfidf_vectorizer.h"

#include <math.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <string>

#include "support/log.h"
#include "support/worker_pool.h"
#include "debug_render.h"
#include "vectorizer/tfidf_vectorizer_log.h"

namespace vornik::pre_processor {
namespace {

using tfidf_vectorizer_log::site;

// Each site pairs the module's debug-level target and source path with the number given to site as
// its line.
constexpr log::Site kFitSpan = site(64);
constexpr log::Site kFitting = site(69);
constexpr log::Site kIdfSpan = site(78);
constexpr log::Site kCalculatingIdf = site(84);
constexpr log::Site kIdfComplete = site(101);
constexpr log::Site kTransformSpan = site(113);
constexpr log::Site kTransforming = site(115);
constexpr log::Site kApplySpan = site(129);
constexpr log::Site kApplying = site(131);
constexpr log::Site kFitTransformSpan = site(172);
constexpr log::Site kFitTransforming = site(177);
constexpr log::Site kFitTransformComplete = site(192);

// The C library's single-precision logarithm, called as such (never widened to
// double and rounded back, which can differ in the last bit).
float log_f32(float x) { return ::logf(x); }

// Below this many rows weighting stays on the calling thread; above, rows are
// weighted in ranges of this size on the pool.
constexpr std::size_t kParallelRows = 1000;
// Stored entries per pool task when counting document frequencies.
constexpr std::size_t kParallelEntries = 1 << 18;

}  // namespace

// The memo covers document frequencies 0 to n_docs, capped at 4096 slots; for example, n_docs = 10
// gives 11 slots, all marked empty with -1.
SmoothedIdf::SmoothedIdf(std::uint64_t n_docs) : numerator_(static_cast<float>(n_docs) + 1.0f) {
  // Weights are at least ln(1) + 1 > 0 for real counts, so a negative value marks an empty slot.
  constexpr std::uint64_t kRemembered = 4096;
  remembered_.assign(static_cast<std::size_t>(std::min<std::uint64_t>(kRemembered, n_docs + 1)), -1.0f);
}

// For n_docs = 3 and df = 1, numerator_ is 4 and the weight is logf(4 / 2) + 1, about 1.693; a df
// of 0 gives logf(4) + 1, about 2.386.
float SmoothedIdf::operator()(std::uint64_t df) {
  auto weight = [&] { return log_f32(numerator_ / (static_cast<float>(df) + 1.0f)) + 1.0f; };
  // Frequencies past the memo, such as df = 5000 with 4096 slots, are recomputed on every call
  // rather than stored.
  if (df >= remembered_.size()) return weight();
  float& w = remembered_[static_cast<std::size_t>(df)];
  if (w < 0.0f) w = weight();
  return w;
}

Result<TfidfVectorizer> TfidfVectorizer::fit(std::span<const std::string> texts, VectorizerParams params) {
  const std::string params_text = debug_compact(params);
  log::Span span(kFitSpan, "fit", log::field("count_vectorizer_params", log::raw(params_text)),
                 log::field("num_texts", texts.size()));
  log::event(kFitting, "Fitting TfidfVectorizer", log::field("num_texts", texts.size()));
  auto counted = CountVectorizer::fit_transform(texts, std::move(params));
  if (!counted) return std::unexpected(std::move(counted.error()));
  CsrMatrix counts = std::move(counted->second);
  // The document count is the number of texts, not the matrix's row count; both come from the same
  // texts here.
  TfidfVectorizer fitted = fit_from_tf_matrix(std::move(counted->first), counts, texts.size());
  // Frees the count arrays before the fitted vectorizer is returned, since only the weights are
  // kept.
  counts = CsrMatrix();
  return fitted;
}

TfidfVectorizer TfidfVectorizer::fit_from_tf_matrix(CountVectorizer count_vectorizer, const CsrMatrix& counts,
                                                    std::uint64_t n_docs) {
  // The cast only lets view_of build a view; the CsrView overload reads indices and never writes
  // through it.
  CsrMatrix& m = const_cast<CsrMatrix&>(counts);  // only read
  return fit_from_tf_matrix(std::move(count_vectorizer), view_of(m), n_docs);
}

TfidfVectorizer TfidfVectorizer::fit_from_tf_matrix(CountVectorizer count_vectorizer, const CsrView& counts,
                                                    std::uint64_t n_docs) {
  const std::size_t V = count_vectorizer.vocab.size();
  log::Span span(kIdfSpan, "fit_from_tf_matrix", log::field("num_features", V));
  log::event(kCalculatingIdf, "Calculating IDF values from TF matrix");
  std::vector<std::uint64_t> df(V, 0);
  // A row stores a column at most once, so counting stored entries per column
  // counts documents. Integer counts do not depend on how the entries are split
  // over threads. Columns are below V for every checked matrix; the test only
  // keeps a caller's broken matrix from writing out of bounds.
  pool::parallel_ranges(counts.indices.size(), kParallelEntries, [&](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) {
      const std::size_t column = counts.indices[i];
      // The add is atomic because ranges handled by different tasks can hold entries of the same
      // column.
      if (column < V) std::atomic_ref<std::uint64_t>(df[column]).fetch_add(1, std::memory_order_relaxed);
    }
  });
  std::vector<float> idf(V);
  SmoothedIdf weight(n_docs);
  // Columns with no stored entry get the df = 0 weight, which is the largest one.
  for (std::size_t c = 0; c < V; ++c) idf[c] = weight(df[c]);
  log::event(kIdfComplete, "IDF calculation complete");
  return TfidfVectorizer{std::move(count_vectorizer), std::move(idf)};
}

// Weights the owned arrays through a view and hands the same matrix back; on failure the matrix is
// dropped with the error.
Result<CsrMatrix> TfidfVectorizer::apply_tfidf_transform(CsrMatrix matrix) const {
  auto weighted = apply_tfidf_transform(view_of(matrix));
  if (!weighted) return std::unexpected(std::move(weighted.error()));
  return matrix;
}

Result<void> TfidfVectorizer::apply_tfidf_transform(const CsrView& matrix) const {
  std::string shape_text("(");
  shape_text += std::to_string(matrix.shape.first);
  shape_text += ", ";
  shape_text += std::to_string(matrix.shape.second);
  shape_text += ')';
  log::Span span(kApplySpan, "apply_tfidf_transform", log::field("matrix_shape", log::raw(shape_text)),
                 log::field("nnz", matrix.nnz()));
  log::event(kApplying, "Applying TF-IDF transformation");
  // Without at least two row pointers there are no rows, so the call succeeds and touches nothing.
  if (matrix.indptr.size() < 2) return {};
  const bool sublinear = count_vectorizer.params.sublinear_tf;
  const std::size_t weights = idf.size();
  // Row pointers may start above zero, as in a view of a slice; with indptr {5, 7, 9}, row 0
  // covers data[0..2) and row 1 covers data[2..4).
  const std::size_t base = matrix.indptr.front();
  const std::size_t rows = matrix.indptr.size() - 1;
  // Position of the first stored entry whose column has no weight (none: SIZE_MAX).
  std::atomic<std::size_t> missing{SIZE_MAX};

  // Rows are independent: each is weighted and normalised by itself, in stored
  // order, so splitting the rows over threads changes no bit of the result.
  auto weigh_rows = [&](std::size_t first_row, std::size_t end_row) {
    for (std::size_t r = first_row; r < end_row; ++r) {
      const std::size_t begin = matrix.indptr[r] - base;
      const std::size_t end = matrix.indptr[r + 1] - base;
      float sumsq = 0.0f;
      for (std::size_t i = begin; i < end; ++i) {
        float x = matrix.data[i];
        // With sublinear_tf, a count of 3 becomes logf(3) + 1, about 2.099; zero and negative
        // values are weighted unchanged.
        if (sublinear && x > 0.0f) x = log_f32(x) + 1.0f;
        const std::size_t column = matrix.indices[i];
        if (column >= weights) {
          std::size_t seen = missing.load(std::memory_order_relaxed);
          // Only a smaller position replaces the stored one, so the reported column is the first
          // bad entry in stored order, whichever task saw it.
          while (i < seen && !missing.compare_exchange_weak(seen, i, std::memory_order_relaxed)) {
          }
          // Leaves this row partly weighted and the rest of this task's range unweighted; the
          // failure is reported after all tasks finish.
          return;
        }
        x = x * idf[column];
        matrix.data[i] = x;
        const float square = x * x;
        sumsq = sumsq + square;
      }
      // A row whose weighted values are 3 and 4 has sumsq 25 and becomes 0.6 and 0.8; empty or
      // all-zero rows are left as they are, which avoids dividing by zero.
      if (sumsq > 0.0f) {
        const float s = ::sqrtf(sumsq);
        for (std::size_t i = begin; i < end; ++i) matrix.data[i] = matrix.data[i] / s;
      }
    }
  };
  // Small matrices skip the pool; larger ones are cut into ranges of kParallelRows rows.
  if (rows < kParallelRows) {
    weigh_rows(0, rows);
  } else {
    pool::parallel_ranges(rows, kParallelRows, weigh_rows);
  }
  if (const std::size_t at = missing.load(); at != SIZE_MAX) {
    std::string message("Column ");
    message += std::to_string(matrix.indices[at]);
    message += " has no IDF weight: the vectorizer holds ";
    message += std::to_string(weights);
    message += " IDF weights";
    return make_error(ErrorKind::InvalidArgument, std::move(message));
  }
  return {};
}

Result<CsrMatrix> TfidfVectorizer::transform(std::span<const std::string> texts) const {
  log::Span span(kTransformSpan, "transform", log::field("num_texts", texts.size()),
                 log::field("num_features", count_vectorizer.vocab.size()));
  log::event(kTransforming, "Transforming texts using TfidfVectorizer", log::field("num_texts", texts.size()));
  auto counts = count_vectorizer.transform(texts);
  // Counting errors are passed through unchanged.
  if (!counts) return counts;
  return apply_tfidf_transform(std::move(*counts));
}

Result<CsrMatrix> TfidfVectorizer::vectorize_from_tokens(std::span<const TokenSequence> token_sequences) const {
  auto counts = count_vectorizer.transform_from_tokenized(token_sequences, token_sequences.size(), nullptr);
  if (!counts) return counts;
  return apply_tfidf_transform(std::move(*counts));
}

Result<std::pair<TfidfVectorizer, CsrMatrix>> TfidfVectorizer::fit_transform(std::span<const std::string> texts,
                                                                             VectorizerParams params) {
  const std::string params_text = debug_compact(params);
  log::Span span(kFitTransformSpan, "fit_transform", log::field("count_vectorizer_params", log::raw(params_text)),
                 log::field("num_texts", texts.size()));
  log::event(kFitTransforming, "Fitting and transforming texts using TfidfVectorizer",
             log::field("num_texts", texts.size()));
  // The sink collects the counted arrays, which the sink overload then weights in place; its
  // matrix is moved out as the result.
  VectorCsrSink sink;
  auto fitted = fit_transform(texts, std::move(params), sink);
  if (!fitted) return std::unexpected(std::move(fitted.error()));
  return std::pair<TfidfVectorizer, CsrMatrix>(std::move(*fitted), std::move(sink.matrix));
}

namespace {

// Passes the sink's arrays on and remembers them, so that the weights can be
// written over the counts in the same memory.
class RememberingSink final : public CsrSink {
 public:
  // Forwards each allocation to the caller's sink and keeps a view of the arrays it returns, so
  // the counts can be found again after counting.
  explicit RememberingSink(CsrSink& inner) : inner_(inner) {}
  Result<CsrView> allocate(std::size_t rows, std::size_t cols, std::size_t nnz) override {
    auto arrays = inner_.allocate(rows, cols, nnz);
    // A failed allocation leaves the stored view as it was, and the failure goes back to the
    // counter.
    if (arrays) arrays_ = *arrays;
    return arrays;
  }
  const CsrView& arrays() const { return arrays_; }

 private:
  CsrSink& inner_;
  CsrView arrays_;
};

}  // namespace

Result<TfidfVectorizer> TfidfVectorizer::fit_transform(std::span<const std::string> texts, VectorizerParams params,
                                                       CsrSink& sink) {
  const std::string params_text = debug_compact(params);
  log::Span span(kFitTransformSpan, "fit_transform", log::field("count_vectorizer_params", log::raw(params_text)),
                 log::field("num_texts", texts.size()));
  log::event(kFitTransforming, "Fitting and transforming texts using TfidfVectorizer",
             log::field("num_texts", texts.size()));
  RememberingSink remembering(sink);
  auto counted = CountVectorizer::fit_transform(texts, std::move(params), remembering);
  if (!counted) return std::unexpected(std::move(counted.error()));
  // The view points at the arrays the caller's sink handed out, which now hold the counts.
  const CsrView& matrix = remembering.arrays();
  // The weights must exist before weighting. Document frequencies count stored entries only, so
  // overwriting the values afterwards cannot change them.
  TfidfVectorizer fitted = fit_from_tf_matrix(std::move(*counted), matrix, texts.size());
  // Writes the weights over the counts in the caller's arrays, so no second matrix is allocated.
  auto weighted = fitted.apply_tfidf_transform(matrix);
  if (!weighted) return std::unexpected(std::move(weighted.error()));
  log::event(kFitTransformComplete, "fit_transform complete with single tokenization pass");
  return fitted;
}

// Prints the counting vectorizer and the full weight list as one debug record.
void render_debug(DebugOut out, const TfidfVectorizer& vectorizer) {
  DebugRecord(out, "TfidfVectorizer")
      .field("count_vectorizer", vectorizer.count_vectorizer)
      .field("idf", vectorizer.idf)
      .finish();
}

}  // namespace vornik::pre_processor
