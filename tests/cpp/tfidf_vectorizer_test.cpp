/*
 * Tests TfidfVectorizer end to end. They cover fitting idf weights from a CSR count matrix and
 * weighting count rows, with optional sublinear tf, an idf factor and L2 normalisation. They also
 * cover failing on a column without a weight, bit-for-bit agreement with an independently written
 * reference, filling arrays handed out by a CsrSink during a fit, and the indented debug text.
 * Helpers build the parameters, vectorizers whose vocabulary maps keys 1..n to columns 0..n-1, and
 * checked CSR matrices.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "vectorizer/tfidf_vectorizer.h"

namespace vornik::pre_processor {
namespace {

// Fields in order: n-gram range, min_df, max_df and the sublinear flag; both document-frequency
// bounds default to 1.0.
VectorizerParams params(bool sublinear, float min_df = 1.0f, float max_df = 1.0f) {
  return VectorizerParams{{2, 3, 4}, min_df, max_df, sublinear};
}

// A vectorizer with `columns` vocabulary entries (keys 1..columns) and the given weights.
TfidfVectorizer with_idf(std::size_t columns, std::vector<float> idf, bool sublinear = false) {
  TfidfVectorizer v{CountVectorizer{params(sublinear), Vocabulary()}, std::move(idf)};
  // Every column below `columns` gets a vocabulary entry, whatever the length of idf, so tests can
  // build a vectorizer with fewer weights than columns.
  for (std::size_t c = 0; c < columns; ++c) v.count_vectorizer.vocab.emplace(NgramKey{c + 1}, c);
  return v;
}

CsrMatrix matrix(std::size_t cols, std::vector<std::size_t> indptr, std::vector<std::size_t> indices,
                 std::vector<float> data) {
  // The row count comes from indptr, e.g. {0, 2, 3, 5, 6} gives 4 rows, so indptr must hold at
  // least one element.
  const std::size_t rows = indptr.size() - 1;
  auto m = make_csr_matrix(rows, cols, std::move(indptr), std::move(indices), std::move(data));
  EXPECT_TRUE(m.has_value());
  return std::move(*m);
}

TEST(TfidfVectorizer, IdfWeights) {
  // Columns: in every document, in one, in two; n_docs = 4.
  const CsrMatrix counts = matrix(3, {0, 2, 3, 5, 6}, {0, 1, 0, 0, 2, 0}, {1, 1, 1, 1, 1, 1});
  TfidfVectorizer v = TfidfVectorizer::fit_from_tf_matrix(CountVectorizer{params(false), Vocabulary()}, counts, 4);
  // An empty vocabulary gives no weights whatever the matrix.
  EXPECT_TRUE(v.idf.empty());
  CountVectorizer cv{params(false), Vocabulary()};
  for (std::size_t c = 0; c < 3; ++c) cv.vocab.emplace(NgramKey{c + 1}, c);
  // The same counts refitted with three vocabulary entries give one weight per entry.
  v = TfidfVectorizer::fit_from_tf_matrix(cv, counts, 4);
  ASSERT_EQ(v.idf.size(), 3u);
  EXPECT_EQ(v.idf[0], 1.0f);  // df = n_docs
  EXPECT_EQ(v.idf[1], 1.9162908f);
  // The expected values fit ln((1 + n_docs) / (1 + df)) + 1. Column 1 appears only in row 0, so
  // ln(5/2) + 1 ≈ 1.9162908; column 0 is in all 4 rows, so ln(5/5) + 1 = 1.
  EXPECT_EQ(v.idf[1], logf(5.0f / 2.0f) + 1.0f);
  EXPECT_EQ(v.idf[2], logf(5.0f / 2.0f) + 1.0f);
}

TEST(TfidfVectorizer, WeightingEdgeCases) {
  struct Case {
    const char* what;
    bool sublinear;
    std::vector<float> idf;
    std::vector<std::size_t> indptr, indices;
    std::vector<float> counts, expected;
  };
  const float w = 1.9162908f;
  // Worked number for "two entries": the products are 1·1 and 2·w ≈ 3.83258, and their norm is
  // sqrt(1 + 14.688) ≈ 3.9608, giving 0.25247 and 0.96761. Under sublinear, a count of 1 stays 1
  // because ln 1 + 1 = 1, and a count of 3 becomes ln 3 + 1.
  const Case cases[] = {
      {"single entry normalises to one", false, {w}, {0, 1}, {0}, {7.0f}, {1.0f}},
      {"two entries", false, {1.0f, w}, {0, 2}, {0, 1}, {1.0f, 2.0f}, {0.25246826f, 0.96760523f}},
      {"sublinear keeps one", true, {1.0f, 1.0f}, {0, 2}, {0, 1}, {1.0f, 3.0f},
       {1.0f / std::sqrt(1.0f + 2.0986123f * 2.0986123f), 2.0986123f / std::sqrt(1.0f + 2.0986123f * 2.0986123f)}},
      {"empty rows stay empty", false, {1.0f}, {0, 0, 1, 1}, {0}, {2.0f}, {1.0f}},
      {"zero row is not divided", false, {0.0f, 0.0f}, {0, 2}, {0, 1}, {1.0f, 2.0f}, {0.0f, 0.0f}},
      {"extra weights are never read", false, {1.0f, 1.0f, 5.0f}, {0, 1}, {1}, {3.0f}, {1.0f}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const TfidfVectorizer v = with_idf(c.idf.size(), c.idf, c.sublinear);
    // The matrix width is the weight count, and with_idf creates the same number of columns.
    auto out = v.apply_tfidf_transform(matrix(c.idf.size(), c.indptr, c.indices, c.counts));
    ASSERT_TRUE(out.has_value());
    // Weighting keeps the sparsity pattern: indptr and indices come back unchanged, including
    // empty rows such as rows 0 and 2 of {0, 0, 1, 1}.
    EXPECT_EQ(out->indptr, c.indptr);
    EXPECT_EQ(out->indices, c.indices);
    ASSERT_EQ(out->data.size(), c.expected.size());
    for (std::size_t i = 0; i < c.expected.size(); ++i) EXPECT_FLOAT_EQ(out->data[i], c.expected[i]) << i;
  }
  // Pins the literal used in the sublinear case to the exact f32 value of logf(3) + 1.
  EXPECT_EQ(logf(3.0f) + 1.0f, 2.0986123f);
}

TEST(TfidfVectorizer, ColumnWithoutWeightFails) {
  // Only a vectorizer read from a damaged file has fewer weights than columns.
  const TfidfVectorizer v = with_idf(3, {1.0f, 1.0f});
  // Row 1 holds column 2, but only weights 0 and 1 exist, so the weighting fails instead of
  // reading past idf.
  auto out = v.apply_tfidf_transform(matrix(3, {0, 1, 3}, {0, 0, 2}, {1, 1, 1}));
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error().kind, ErrorKind::InvalidArgument);
  EXPECT_NE(out.error().message.find('2'), std::string::npos);  // names column and weight count
  // The same three-column width succeeds when no entry refers to column 2, so the check depends on
  // the entries present, not on the matrix width.
  auto fine = v.apply_tfidf_transform(matrix(3, {0, 1, 2}, {0, 1}, {1, 1}));
  EXPECT_TRUE(fine.has_value());
}

// Row weighting computed independently, in the order the weights are defined.
std::vector<float> reference_row(const std::vector<float>& counts, const std::vector<std::size_t>& cols,
                                 const std::vector<float>& idf, bool sublinear) {
  std::vector<float> x(counts.size());
  volatile float sumsq = 0.0f;  // volatile: keep every product and sum a separate f32 rounding
  // Each count is made sublinear (ln t + 1, only when positive) and then scaled by its column's
  // idf. Squares are summed left to right in row order, and every entry is divided by the root of
  // that sum.
  for (std::size_t i = 0; i < counts.size(); ++i) {
    float t = counts[i];
    if (sublinear && t > 0.0f) t = logf(t) + 1.0f;
    volatile float prod = t * idf[cols[i]];
    x[i] = prod;
    volatile float sq = x[i] * x[i];
    sumsq = sumsq + sq;
  }
  // A row whose squares sum to zero is left as is, which matches the "zero row is not divided"
  // case instead of producing NaN.
  if (sumsq > 0.0f) {
    const float s = sqrtf(sumsq);
    for (float& e : x) e = e / s;
  }
  return x;
}

TEST(TfidfVectorizer, FitTransformEqualsFitThenWeightBitForBit) {
  // A fixed seed gives 1500 documents of 0 to 49 tokens drawn from 9 ids. min_df 2 and max_df 0.95
  // make the vocabulary pruning take part.
  std::mt19937 rng(7);
  std::vector<TokenSequence> docs(1500);
  for (auto& d : docs) {
    d.resize(rng() % 50);
    for (auto& t : d) t = rng() % 9;
  }
  for (bool sublinear : {false, true}) {
    auto counted = CountVectorizer::fit_transform_from_tokens(docs, params(sublinear, 2.0f, 0.95f));
    ASSERT_TRUE(counted.has_value());
    const CsrMatrix counts = counted->second;
    TfidfVectorizer v = TfidfVectorizer::fit_from_tf_matrix(counted->first, counts, docs.size());
    auto weighted = v.apply_tfidf_transform(counts);
    ASSERT_TRUE(weighted.has_value());
    auto direct = v.vectorize_from_tokens(docs);
    ASSERT_TRUE(direct.has_value());
    EXPECT_EQ(direct->indptr, weighted->indptr);
    EXPECT_EQ(direct->indices, weighted->indices);
    ASSERT_EQ(direct->data.size(), weighted->data.size());
    // Each row is compared to the reference through bit_cast, so a one-ulp difference or a
    // different zero sign fails. EXPECT_FLOAT_EQ would accept both.
    for (std::size_t r = 0; r + 1 < counts.indptr.size(); ++r) {
      const std::vector<float> row_counts(counts.data.begin() + counts.indptr[r],
                                          counts.data.begin() + counts.indptr[r + 1]);
      const std::vector<std::size_t> row_cols(counts.indices.begin() + counts.indptr[r],
                                              counts.indices.begin() + counts.indptr[r + 1]);
      const auto expected = reference_row(row_counts, row_cols, v.idf, sublinear);
      for (std::size_t i = 0; i < expected.size(); ++i) {
        // Both outputs share the counts' indptr (checked above), so entry i of row r sits at
        // indptr[r] + i.
        const std::size_t at = counts.indptr[r] + i;
        ASSERT_EQ(std::bit_cast<std::uint32_t>(weighted->data[at]), std::bit_cast<std::uint32_t>(expected[i]))
            << "row " << r;
        ASSERT_EQ(std::bit_cast<std::uint32_t>(direct->data[at]), std::bit_cast<std::uint32_t>(expected[i]));
      }
    }
  }
}

// Hands out arrays of its own and remembers what it was asked for.
class RecordingSink final : public CsrSink {
 public:
  // Resizes its own vectors to exactly rows + 1 and nnz, fills them with markers, and hands back a
  // view built over those vectors.
  Result<CsrView> allocate(std::size_t rows, std::size_t cols, std::size_t nnz) override {
    ++calls;
    shape = {rows, cols};
    indptr.assign(rows + 1, 7);  // stale values that the fit must overwrite
    indices.assign(nnz, 7);
    data.assign(nnz, -1.0f);
    return CsrView{shape, indptr, indices, data};
  }
  // Counts allocate calls; a fit is expected to ask exactly once.
  int calls = 0;
  std::pair<std::size_t, std::size_t> shape;
  std::vector<std::size_t> indptr, indices;
  std::vector<float> data;
};

class RefusingSink final : public CsrSink {
 public:
  Result<CsrView> allocate(std::size_t, std::size_t, std::size_t) override {
    // fit_transform must pass this error back with its message unchanged.
    return make_error(ErrorKind::Internal, "no room here");
  }
};

TEST(TfidfVectorizer, FitTransformWeighsTheMatrixInTheSinksArrays) {
  std::mt19937 rng(11);
  std::vector<std::string> texts;
  for (std::size_t i = 0; i < 2500; ++i) {  // pool route, three work chunks
    std::string t;
    for (std::size_t j = rng() % 60; j > 0; --j) {
      t += 'w';
      t += std::to_string(rng() % 40);
      t += ' ';
    }
    texts.push_back(t);
  }
  // An empty text gives a row with no entries.
  texts.push_back("");  // an empty row
  for (bool sublinear : {false, true}) {
    // A fit without a sink gives the result that the sink-backed fit must reproduce.
    auto expected = TfidfVectorizer::fit_transform(texts, params(sublinear, 2.0f, 0.9f));
    ASSERT_TRUE(expected.has_value());
    RecordingSink sink;
    auto fitted = TfidfVectorizer::fit_transform(texts, params(sublinear, 2.0f, 0.9f), sink);
    ASSERT_TRUE(fitted.has_value());
    EXPECT_EQ(sink.calls, 1);
    EXPECT_EQ(sink.shape, expected->second.shape);
    EXPECT_EQ(fitted->idf, expected->first.idf);
    EXPECT_EQ(fitted->count_vectorizer.vocab, expected->first.count_vectorizer.vocab);
    // The weights are in the very arrays the sink handed out, sized exactly.
    EXPECT_EQ(sink.indptr, expected->second.indptr);
    EXPECT_EQ(sink.indices, expected->second.indices);
    ASSERT_EQ(sink.data.size(), expected->second.data.size());
    for (std::size_t i = 0; i < sink.data.size(); ++i)
      ASSERT_EQ(std::bit_cast<std::uint32_t>(sink.data[i]), std::bit_cast<std::uint32_t>(expected->second.data[i]));
    // And they are the weights of a fit followed by a transform.
    auto again = fitted->transform(texts);
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(again->data, sink.data);
  }
}

TEST(TfidfVectorizer, SinkFailureFailsTheFit) {
  // 1500 texts take the pool route; the single text below takes the calling-thread route.
  std::vector<std::string> texts(1500, "alpha beta gamma delta");
  RefusingSink sink;
  auto fitted = TfidfVectorizer::fit_transform(texts, params(false), sink);
  ASSERT_FALSE(fitted.has_value());
  EXPECT_EQ(fitted.error().message, "no room here");
  // A small fit (calling-thread route) asks the sink too.
  auto small = TfidfVectorizer::fit_transform(std::vector<std::string>{"a b c"}, params(false), sink);
  EXPECT_FALSE(small.has_value());
}

TEST(TfidfVectorizer, DebugRenderings) {
  TfidfVectorizer v = with_idf(0, {});
  // A key packed from tokens {1, 2} renders as 8589934593, which is 2·2^32 + 1.
  v.count_vectorizer.vocab.emplace(pack_ngram_key(std::vector<TokenId>{1, 2}), 0);
  v.idf = {1.4054651f};
  EXPECT_EQ(debug_indented(v),
            "TfidfVectorizer {\n"
            "    count_vectorizer: CountVectorizer {\n"
            "        params: VectorizerParams {\n"
            "            ngram_range: [\n"
            "                2,\n"
            "                3,\n"
            "                4,\n"
            "            ],\n"
            "            min_df: 1.0,\n"
            "            max_df: 1.0,\n"
            "            sublinear_tf: false,\n"
            "        },\n"
            "        vocab: {\n"
            "            NgramKey(\n"
            "                8589934593,\n"
            "            ): 0,\n"
            "        },\n"
            "    },\n"
            "    idf: [\n"
            "        1.4054651,\n"
            "    ],\n"
            "}");
  const TfidfVectorizer empty = with_idf(0, {});
  const std::string text = debug_indented(empty);
  // Empty collections render inline as {} and [] rather than as opened blocks.
  EXPECT_NE(text.find("\n        vocab: {},\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\n    idf: [],\n"), std::string::npos) << text;
}

}  // namespace
}  // namespace vornik::pre_processor
