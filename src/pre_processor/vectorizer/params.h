// The settings record of every vectorizer and the document-frequency rules.
//
// VectorizerParams holds the n-gram sizes (in generation order), the lower and
// upper document-frequency bounds and the sublinear-tf switch. Records built by
// build_vectorizer_params always hold DEFAULT_NGRAM_RANGE and positive bounds;
// records read back from stored forms carry whatever was stored (even an empty
// size list). A record is never changed after construction and may be read by
// any number of threads at once.
//
// resolve_df_threshold turns a bound into a document count for n_docs documents,
// entirely in single precision (the double-precision product of the same f32
// value can differ: n_docs 10 with min_df 0.1 gives 1 here, 2 in double). A
// lower bound below 1.0 and an upper bound up to 1.0 are proportions of n_docs;
// anything else (NaN included) is an absolute count. The result is truncated
// toward zero with saturation (NaN and negatives 0, >= 2^64 the maximum).
// within_df_thresholds applies both resolved bounds inclusively.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "error.h"

namespace vornik::pre_processor {

inline constexpr std::array<std::size_t, 3> DEFAULT_NGRAM_RANGE{2, 3, 4};

struct VectorizerParams {
  std::vector<std::size_t> ngram_range;
  float min_df = 1.0f;
  float max_df = 1.0f;
  bool sublinear_tf = false;

  friend bool operator==(const VectorizerParams&, const VectorizerParams&) = default;
};

// Fails (InvalidArgument) when min_df > 0 or max_df > 0 is false, min_df first.
Result<VectorizerParams> build_vectorizer_params(float min_df, float max_df, bool sublinear_tf);

// The last entry of ngram_range (not the largest); fails on an empty list.
Result<std::size_t> max_ngram_size(const VectorizerParams& params);

enum class DfBound { Lower, Upper };

// True when `value` is a proportion of the documents for that bound.
bool is_proportional_df(float value, DfBound bound);

// "proportion" or "absolute".
std::string_view df_interpretation(float value, DfBound bound);

std::uint64_t resolve_df_threshold(float value, std::uint64_t n_docs, DfBound bound);

inline bool within_df_thresholds(std::uint64_t df, std::uint64_t min_df_threshold,
                                 std::uint64_t max_df_threshold) {
  return min_df_threshold <= df && df <= max_df_threshold;
}

}  // namespace vornik::pre_processor
