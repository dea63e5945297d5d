/*
 * Checks the vectorizer parameter rules: which min_df and max_df values build_vectorizer_params
 * accepts, which n-gram size max_ngram_size reports, and how resolve_df_threshold turns a df value
 * into a document count. Proportions are multiplied and rounded up in single precision; absolute
 * values are truncated and saturate at the 64-bit maximum. The bound decides the split at exactly
 * 1.0: absolute for the lower bound, proportional for the upper. df_interpretation labels values
 * by the same split, and within_df_thresholds keeps counts inside both bounds inclusive.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>

#include "vectorizer/params.h"

namespace vornik::pre_processor {
namespace {

constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
// The messages are compared character for character against the returned error.
const std::string kMinDfMessage = "min_df must be positive (proportion in (0.0, 1.0) or absolute count >= 1.0)";
const std::string kMaxDfMessage = "max_df must be positive (proportion in (0.0, 1.0] or absolute count > 1.0)";

TEST(BuildVectorizerParams, Validation) {
  struct Case {
    float min_df, max_df;
    const std::string* error;  // nullptr: accepted
  };
  const float nan = std::nanf("");
  // Rows pin that zero of either sign, negatives, NaN and minus infinity are refused, while any
  // positive value, including infinity and the smallest denormal, is accepted.
  const Case cases[] = {
      {0.0f, 1.0f, &kMinDfMessage},
      {-0.0f, 1.0f, &kMinDfMessage},
      {-1.0f, 1.0f, &kMinDfMessage},
      {nan, 1.0f, &kMinDfMessage},
      {-kInf, 1.0f, &kMinDfMessage},
      {0.5f, 0.0f, &kMaxDfMessage},
      {0.5f, -0.0f, &kMaxDfMessage},
      {0.5f, nan, &kMaxDfMessage},
      {0.0f, 0.0f, &kMinDfMessage},  // both bad: the min_df check runs first
      {nan, nan, &kMinDfMessage},
      {1e-30f, kInf, nullptr},
      {kInf, 1.0f, nullptr},
      {1.5f, 0.2f, nullptr},  // max_df below min_df is not refused
      {2.7f, 1.0f, nullptr},
      {std::numeric_limits<float>::denorm_min(), std::numeric_limits<float>::denorm_min(), nullptr},
  };
  for (const Case& c : cases) {
    const auto params = build_vectorizer_params(c.min_df, c.max_df, true);
    if (c.error == nullptr) {
      ASSERT_TRUE(params.has_value()) << c.min_df << " " << c.max_df;
      // The n-gram range comes out as {2, 3, 4} for every accepted pair; only min_df, max_df and
      // the flag come from the arguments.
      EXPECT_EQ(params->ngram_range, (std::vector<std::size_t>{2, 3, 4}));
      EXPECT_EQ(params->min_df, c.min_df);
      EXPECT_EQ(params->max_df, c.max_df);
      EXPECT_TRUE(params->sublinear_tf);
    } else {
      ASSERT_FALSE(params.has_value()) << c.min_df << " " << c.max_df;
      EXPECT_EQ(params.error().kind, ErrorKind::InvalidArgument);
      EXPECT_EQ(params.error().message, *c.error);
    }
  }
  EXPECT_FALSE(build_vectorizer_params(1.0f, 1.0f, false)->sublinear_tf);
}

TEST(MaxNgramSize, LastEntryNotLargest) {
  VectorizerParams params = *build_vectorizer_params(1.0f, 1.0f, false);
  // The result is the last entry of ngram_range, not its largest: {4, 2} yields 2.
  EXPECT_EQ(*max_ngram_size(params), 4u);
  params.ngram_range = {4, 2};
  EXPECT_EQ(*max_ngram_size(params), 2u);
  params.ngram_range = {};
  const auto empty = max_ngram_size(params);
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().message, "ngram_range is not empty");
}

TEST(ResolveDfThreshold, Table) {
  struct Case {
    float value;
    std::uint64_t n_docs;
    DfBound bound;
    std::uint64_t threshold;
  };
  const auto lo = DfBound::Lower, up = DfBound::Upper;
  const float nan = std::nanf("");
  // Row traces: 0.5 of 3 docs is 1.5, rounded up to 2; 0.7 of 3 is 2.1, up to 3; an absolute 2.7
  // truncates to 2; negative values and NaN give 0.
  const Case cases[] = {
      {0.1f, 10, lo, 1},  // f32 product is exactly 1.0; double would give 2
      {0.07f, 100, up, 7},
      {0.5f, 3, lo, 2},
      {0.7f, 3, lo, 3},
      {1.0f, 0, lo, 1},  // 1.0 is absolute for the lower bound
      {1.0f, 12345, lo, 1},
      {1.0f, 12345, up, 12345},  // ... and proportional for the upper bound
      {1.0f, 0, up, 0},
      {1.5f, 1000, up, 1},
      {1.5f, 1000, lo, 1},
      {2.7f, 1000, lo, 2},  // truncated, not rounded
      {2.7f, 1000, up, 2},
      {0.5f, 0, lo, 0},
      {0.99f, 0, up, 0},
      {kInf, 10, lo, kMax},
      {kInf, 10, up, kMax},
      {1e-30f, 10, lo, 1},
      {1e-30f, 0, lo, 0},
      {1e20f, 1, up, kMax},  // >= 2^64 saturates
      {1.8446743e19f, 1, up, 18446742974197923840ull},
      {nan, 10, lo, 0},  // NaN is absolute and truncates to 0
      {nan, 10, up, 0},
      {-1.0f, 10, lo, 0},  // stored records may hold anything
      {-1.0f, 10, up, 0},
      {-kInf, 10, up, 0},
      // n_docs beyond 2^24 is rounded to f32 before the product
      {0.5f, 16777217, lo, 8388608},
      {0.5f, kMax, up, 9223372036854775808ull},
  };
  for (const Case& c : cases)
    EXPECT_EQ(resolve_df_threshold(c.value, c.n_docs, c.bound), c.threshold)
        << c.value << " " << c.n_docs << " " << (c.bound == lo ? "lower" : "upper");
}

// Independent single-precision reference: the proportional branch computed with
// volatile floats step by step, against random inputs.
TEST(ResolveDfThreshold, MatchesSinglePrecisionReference) {
  std::mt19937_64 rng(99);
  std::uniform_real_distribution<float> proportion(0.0f, 1.0f);
  int differs_from_double = 0;
  for (int i = 0; i < 200000; ++i) {
    const float value = proportion(rng);
    // Odd iterations draw up to 1000 documents, even ones up to 10^8, past 2^24 where float can no
    // longer hold every count exactly.
    const std::uint64_t n_docs = rng() % (i % 2 ? 1000 : 100000000);
    // volatile forces each intermediate to be stored as a float, so the reference cannot be
    // evaluated in wider precision.
    volatile float docs = static_cast<float>(n_docs);
    volatile float product = docs * value;
    volatile float up = std::ceil(static_cast<float>(product));
    const auto expected = static_cast<std::uint64_t>(static_cast<float>(up));
    ASSERT_EQ(resolve_df_threshold(value, n_docs, DfBound::Lower), expected);
    ASSERT_EQ(resolve_df_threshold(value, n_docs, DfBound::Upper), expected);
    // Counts where the double-precision answer would differ, to prove the single-precision path is
    // really being exercised.
    differs_from_double += expected != static_cast<std::uint64_t>(std::ceil(static_cast<double>(n_docs) * value));
  }
  // Without any difference the test could not tell float from double arithmetic.
  EXPECT_GT(differs_from_double, 0);  // the sample does exercise single precision
}

TEST(DfInterpretation, Labels) {
  struct Case {
    float value;
    DfBound bound;
    const char* label;
  };
  // Lower bound: below 1.0 is a proportion; upper bound: up to and including 1.0 is a proportion;
  // NaN and infinity count as absolute, and negatives as proportions.
  const Case cases[] = {
      {0.99f, DfBound::Lower, "proportion"}, {1.0f, DfBound::Lower, "absolute"},
      {1.0f, DfBound::Upper, "proportion"},  {1.01f, DfBound::Upper, "absolute"},
      {std::nanf(""), DfBound::Lower, "absolute"}, {std::nanf(""), DfBound::Upper, "absolute"},
      {-3.0f, DfBound::Lower, "proportion"}, {kInf, DfBound::Upper, "absolute"},
  };
  for (const Case& c : cases) EXPECT_EQ(df_interpretation(c.value, c.bound), c.label) << c.value;
}

TEST(WithinDfThresholds, InclusiveBounds) {
  struct Case {
    std::uint64_t df, lo, hi;
    bool kept;
  };
  // Both ends are inclusive: df 2 and 5 pass for [2, 5], and df 0 passes for [0, 0].
  const Case cases[] = {
      {2, 2, 5, true}, {5, 2, 5, true}, {1, 2, 5, false}, {6, 2, 5, false},
      {2, 3, 2, false}, {3, 3, 2, false},  // min above max keeps nothing
      {0, 0, 0, true}, {kMax, 1, kMax, true}, {kMax, kMax, kMax, true}, {kMax - 1, kMax, kMax, false},
  };
  for (const Case& c : cases) EXPECT_EQ(within_df_thresholds(c.df, c.lo, c.hi), c.kept) << c.df;
}

}  // namespace
}  // namespace vornik::pre_processor
