/*
 * Builds checked vectorizer settings and turns the document-frequency bounds into document counts
 * with single-precision arithmetic. saturating_truncate is the one conversion from float to count.
 */
#include "vectorizer/params.h"

#include <cmath>
#include <limits>

namespace vornik::pre_processor {
namespace {

std::uint64_t saturating_truncate(float value) {
  // The negated comparison also sends NaN to 0, which a plain value < 0 test would let through.
  if (!(value >= 0.0f)) return 0;  // NaN and negatives
  // 2^64 is exact as a float, so every float below it converts without overflow.
  if (value >= 18446744073709551616.0f) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(value);
}

}  // namespace

Result<VectorizerParams> build_vectorizer_params(float min_df, float max_df, bool sublinear_tf) {
  VectorizerParams params{std::vector<std::size_t>(DEFAULT_NGRAM_RANGE.begin(), DEFAULT_NGRAM_RANGE.end()),
                          min_df, max_df, sublinear_tf};
  // The negated form rejects zero, negatives and NaN alike.
  if (!(min_df > 0.0f))
    return make_error(ErrorKind::InvalidArgument,
                      "min_df must be positive (proportion in (0.0, 1.0) or absolute count >= 1.0)");
  if (!(max_df > 0.0f))
    return make_error(ErrorKind::InvalidArgument,
                      "max_df must be positive (proportion in (0.0, 1.0] or absolute count > 1.0)");
  return params;
}

Result<std::size_t> max_ngram_size(const VectorizerParams& params) {
  if (params.ngram_range.empty()) return make_error(ErrorKind::InvalidArgument, "ngram_range is not empty");
  return params.ngram_range.back();
}

bool is_proportional_df(float value, DfBound bound) {
  // 1.0 is an absolute count of 1 as a lower bound but 100% as an upper bound.
  return bound == DfBound::Lower ? value < 1.0f : value <= 1.0f;
}

std::string_view df_interpretation(float value, DfBound bound) {
  return is_proportional_df(value, bound) ? "proportion" : "absolute";
}

std::uint64_t resolve_df_threshold(float value, std::uint64_t n_docs, DfBound bound) {
  // Example: lower bound 2.7 is absolute and gives 2. Upper bound 1.0 with 7 documents is a
  // proportion: ceil(7.0) gives 7.
  if (!is_proportional_df(value, bound)) return saturating_truncate(value);
  // Above 2^24 documents the float conversion itself can round n_docs.
  const float documents = static_cast<float>(n_docs);
  const float product = documents * value;
  return saturating_truncate(std::ceil(product));
}

}  // namespace vornik::pre_processor
