/*
 * Checks the count vectorizer's fitting and transforming against expectations built inside the
 * tests. Seeded random token documents feed both the library and reference_fit, a std::map model
 * of document frequencies with windows keyed by at most four tokens and columns in key order.
 * rows_of and keys_by_column turn the library's CSR matrix and vocabulary into maps and vectors
 * that compare directly. Hand-built cases pin edge behavior, with_vocab builds vectorizers with
 * chosen columns to drive transform alone, and the last tests cover float saturation, the log
 * records of a fit and the debug text.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <map>
#include <random>
#include <vector>

#include "capturing_sink.h"
#include "vectorizer/count_vectorizer.h"

namespace vornik::pre_processor {
namespace {

using Docs = std::vector<TokenSequence>;
using Row = std::map<std::size_t, float>;

// Builds params with sublinear_tf off; the 1.0 defaults keep every key that occurs at all, as the
// "df counts documents" case below shows with keys of df 1 out of 2 documents.
VectorizerParams params(std::vector<std::size_t> sizes, float min_df = 1.0f, float max_df = 1.0f) {
  return VectorizerParams{std::move(sizes), min_df, max_df, false};
}

// Keys in these tests always come from the library's own packing, so expectations never depend on
// its bit layout.
NgramKey key(std::vector<TokenId> window) { return pack_ngram_key(window); }

// Turns a CSR matrix into one column-to-value map per row, reading row r from indices[indptr[r]]
// up to indices[indptr[r + 1]]; an indptr of length n + 1 gives n rows, and an empty indptr gives
// none.
std::vector<Row> rows_of(const CsrMatrix& m) {
  std::vector<Row> rows;
  for (std::size_t r = 0; r + 1 < m.indptr.size(); ++r) {
    Row row;
    for (std::size_t i = m.indptr[r]; i < m.indptr[r + 1]; ++i) row[m.indices[i]] = m.data[i];
    rows.push_back(row);
  }
  return rows;
}

// Inverts the vocabulary into a vector indexed by column, so two vocabularies compare as key
// sequences in column order; at() throws if a column is not below the vocabulary size, failing the
// test instead of writing out of bounds.
std::vector<NgramKey> keys_by_column(const CountVectorizer& cv) {
  std::vector<NgramKey> keys(cv.vocab.size());
  for (const auto& [k, c] : cv.vocab) keys.at(c) = k;
  return keys;
}

// An independent model of fitting: document frequencies with std::map, the
// thresholds resolved by the library's own rule, columns in key order.
struct ReferenceFit {
  std::vector<NgramKey> columns;
  std::vector<Row> rows;
};

// Counts every window of every requested size per document, skipping size 0 and counting a
// repeated size once per occurrence, so {3, 2, 2, 0} counts each 2-window twice; windows longer
// than four tokens are keyed by their first four.
ReferenceFit reference_fit(const Docs& docs, const VectorizerParams& p) {
  std::map<NgramKey, std::uint64_t> df;
  std::vector<std::map<NgramKey, std::uint64_t>> counts(docs.size());
  for (std::size_t d = 0; d < docs.size(); ++d) {
    for (std::size_t n : p.ngram_range) {
      if (n == 0) continue;
      for (std::size_t s = 0; s + n <= docs[d].size(); ++s) {
        std::vector<TokenId> w(docs[d].begin() + s, docs[d].begin() + s + std::min<std::size_t>(n, 4));
        ++counts[d][key(w)];
      }
    }
    // Iterating the per-document map visits each key once, so a key repeated inside a document
    // adds only one to its df.
    for (const auto& [k, c] : counts[d]) ++df[k];
  }
  const auto lo = resolve_df_threshold(p.min_df, docs.size(), DfBound::Lower);
  const auto hi = resolve_df_threshold(p.max_df, docs.size(), DfBound::Upper);
  ReferenceFit ref;
  std::map<NgramKey, std::size_t> column;
  // std::map iterates in ascending key order, so column numbers follow key order, which the fitted
  // vocabulary must reproduce; both bounds are inclusive.
  for (const auto& [k, f] : df)
    if (lo <= f && f <= hi) {
      column[k] = ref.columns.size();
      ref.columns.push_back(k);
    }
  for (const auto& doc : counts) {
    Row row;
    for (const auto& [k, c] : doc)
      if (auto it = column.find(k); it != column.end()) row[it->second] = static_cast<float>(c);
    ref.rows.push_back(row);
  }
  return ref;
}

// Each document gets a length in [0, max_len] and tokens in [0, alphabet), both by modulo of the
// Mersenne Twister output; the same arguments always give the same documents.
Docs random_docs(std::size_t n, std::uint32_t alphabet, std::size_t max_len, std::uint32_t seed) {
  std::mt19937 rng(seed);
  Docs docs(n);
  for (auto& d : docs) {
    d.resize(rng() % (max_len + 1));
    for (auto& t : d) t = rng() % alphabet;  // includes token 0
  }
  return docs;
}

TEST(CountVectorizer, FitMatchesAnIndependentModelAcrossSettings) {
  struct Case {
    std::size_t docs;
    std::uint32_t alphabet;
    std::vector<std::size_t> sizes;
    float min_df, max_df;
  };
  const Case cases[] = {
      {300, 6, {2, 3, 4}, 1.0f, 1.0f},     // sequential transform path
      {2500, 12, {2, 3, 4}, 2.0f, 0.5f},   // parallel path, three chunks
      {1200, 30, {2, 3, 4}, 0.01f, 40.0f}, // proportional min, absolute max
      {1000, 5, {3, 2, 2, 0}, 1.0f, 1.0f}, // repeats and a zero size
      {400, 9, {5, 2}, 1.0f, 1.0f},        // 5-windows keyed by their first four tokens
      {50, 4, {1}, 1.0f, 1.0f},
      {3000, 1000000, {2, 3, 4}, 1.0f, 1.0f},  // ~700,000 columns: the key sort merges many runs
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.docs);
    // Seeding with the document count gives each case its own fixed documents; the huge alphabet
    // gets longer documents so more distinct keys arise.
    const Docs docs = random_docs(c.docs, c.alphabet, c.alphabet > 1000 ? 160 : 40, static_cast<std::uint32_t>(c.docs));
    const VectorizerParams p = params(c.sizes, c.min_df, c.max_df);
    auto fitted = CountVectorizer::fit_transform_from_tokens(docs, p);
    ASSERT_TRUE(fitted.has_value());
    const ReferenceFit ref = reference_fit(docs, p);
    EXPECT_EQ(fitted->first.params, p);
    EXPECT_EQ(keys_by_column(fitted->first), ref.columns);
    // The shape is (documents, kept keys) even when rows are empty.
    EXPECT_EQ(fitted->second.shape, std::make_pair(c.docs, ref.columns.size()));
    EXPECT_EQ(rows_of(fitted->second), ref.rows);
    // The count matrix equals a transform of the same documents from their tokens.
    auto again = fitted->first.transform_from_tokenized(docs, docs.size(), nullptr);
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(again->indptr, fitted->second.indptr);
    EXPECT_EQ(again->indices, fitted->second.indices);
    EXPECT_EQ(again->data, fitted->second.data);
  }
}

// fit_from_tokenized tallies per-document NgramCounts into a document-frequency
// map; the one-pass fit interns keys while counting. Both must keep the same
// keys at the same columns, and the one-pass matrix must not depend on which
// id each key happened to get.
TEST(CountVectorizer, BothVocabularyRoutesAgree) {
  struct Case {
    std::size_t docs;
    std::uint32_t alphabet;
    float min_df, max_df;
  };
  const Case cases[] = {
      {5000, 50, 2.0f, 0.3f},    // five work chunks, frequent keys dropped by max_df
      {3000, 400000, 1.0f, 1.0f},  // hundreds of thousands of keys over every shard
      {1000, 3, 0.5f, 1.0f},     // a handful of keys, most in every chunk
      {0, 3, 1.0f, 1.0f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.docs);
    // The seed mixes count and alphabet; the zero-document case yields no documents and an empty
    // cache.
    const Docs docs = random_docs(c.docs, c.alphabet, 60, static_cast<std::uint32_t>(c.docs + c.alphabet));
    const VectorizerParams p = params({2, 3, 4}, c.min_df, c.max_df);
    std::vector<NgramCounts> cached;
    // count_ngrams per document builds the cache that fit_from_tokenized tallies and that the
    // later transform is handed.
    for (const auto& d : docs) cached.push_back(count_ngrams(d, p.ngram_range));
    auto tallied = CountVectorizer::fit_from_tokenized(p, docs, cached);
    ASSERT_TRUE(tallied.has_value());
    auto interned = CountVectorizer::fit_transform_from_tokens(docs, p);
    ASSERT_TRUE(interned.has_value());
    EXPECT_EQ(keys_by_column(interned->first), keys_by_column(*tallied));
    auto from_cache = tallied->transform_from_tokenized(docs, docs.size(), &cached);
    ASSERT_TRUE(from_cache.has_value());
    EXPECT_EQ(interned->second.shape, from_cache->shape);
    EXPECT_EQ(interned->second.indptr, from_cache->indptr);
    EXPECT_EQ(interned->second.indices, from_cache->indices);
    EXPECT_EQ(interned->second.data, from_cache->data);
  }
}

TEST(CountVectorizer, FitEdgeCases) {
  const TokenId a = 11, b = 12, c = 13;
  struct Case {
    const char* what;
    Docs docs;
    VectorizerParams p;
    std::vector<NgramKey> vocab;  // in column order
    std::vector<Row> rows;
  };
  // In "df counts documents" the first document has five 2-windows, (a, b) three times and (b, a)
  // twice, so its cells hold 3.0 and 2.0 while each key's df is only 1; in "too short" no document
  // reaches two tokens, so no window forms, yet every document still gets an empty row.
  const Case cases[] = {
      {"no texts", {}, params({2, 3, 4}), {}, {}},
      {"too short", {{a}, {}, {b}}, params({2, 3, 4}), {}, {{}, {}, {}}},
      // (a, 0) and (a, 0, 0) share one key: one df, two windows in the cell.
      {"shared key", {{a, 0, 0}}, params({2, 3}), {key({0, 0}), key({a})}, {{{0, 1.0f}, {1, 2.0f}}}},
      // Inclusive bounds: 4 docs, min_df 0.5 -> 2, max_df 1.0 -> 4.
      {"inclusive bounds",
       {{a, b}, {a, b}, {a, b, c}, {a, b, b, c}},
       params({2}, 0.5f, 1.0f),
       {key({a, b}), key({b, c})},
       {{{0, 1.0f}}, {{0, 1.0f}}, {{0, 1.0f}, {1, 1.0f}}, {{0, 1.0f}, {1, 1.0f}}}},
      {"nothing passes", {{a, b}, {a, b}, {a, b}}, params({2}, 5.0f, 1.0f), {}, {{}, {}, {}}},
      {"min above max", {{a, b}, {a, b}, {b, c}}, params({2}, 2.0f, 1.5f), {}, {{}, {}, {}}},
      {"min_df infinite", {{a, b}}, params({2}, std::numeric_limits<float>::infinity()), {}, {{}}},
      // A key repeated inside one document counts once towards df, fully in its cell.
      {"df counts documents",
       {{a, b, a, b, a, b}, {c, c}},
       params({2}, 1.0f, 1.0f),
       // (b, a) sorts first: the second token decides before the first.
       {key({b, a}), key({a, b}), key({c, c})},
       {{{0, 2.0f}, {1, 3.0f}}, {{2, 1.0f}}}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    auto fitted = CountVectorizer::fit_transform_from_tokens(k.docs, k.p);
    ASSERT_TRUE(fitted.has_value());
    EXPECT_EQ(keys_by_column(fitted->first), k.vocab);
    EXPECT_EQ(fitted->second.shape, std::make_pair(k.docs.size(), k.vocab.size()));
    // front() is read even with zero documents, so the matrix must always carry the leading 0
    // offset.
    EXPECT_EQ(fitted->second.indptr.front(), 0u);
    EXPECT_EQ(rows_of(fitted->second), k.rows);
  }
}

// A fit with no sizes fails with this message, whereas a transform with no sizes (see
// TransformEdgeCases) succeeds and counts nothing.
TEST(CountVectorizer, EmptySizeListFailsTheFit) {
  auto fitted = CountVectorizer::fit_transform_from_tokens({{1, 2, 3}}, params({}));
  ASSERT_FALSE(fitted.has_value());
  EXPECT_EQ(fitted.error().message, "ngram_range is not empty");
}

// Builds a vectorizer straight from (key, column) pairs without fitting, so tests can set columns
// out of key order, shared, or past the vocabulary size.
CountVectorizer with_vocab(std::vector<std::size_t> sizes, std::vector<std::pair<NgramKey, std::size_t>> entries) {
  CountVectorizer cv{params(std::move(sizes)), Vocabulary()};
  for (auto& [k, c] : entries) cv.vocab.emplace(k, c);
  return cv;
}

TEST(CountVectorizer, TransformEdgeCases) {
  const TokenId a = 3, b = 4;
  // Columns are out of key order on purpose: (b, a) is column 0 and (a, b) is column 1.
  const CountVectorizer cv = with_vocab({2, 3, 4}, {{key({a, b}), 1}, {key({b, a}), 0}, {key({a, a, a}), 2}});
  struct Case {
    const char* what;
    Docs docs;
    std::vector<Row> rows;
  };
  // In "thrice" the 2-window (a, b) occurs three times while every window holding 9 misses, so
  // only column 1 is set; in "overlapping windows" {a, a, a, a} holds two overlapping 3-windows
  // (a, a, a), giving 2.0 in column 2.
  const Case cases[] = {
      {"no documents", {}, {}},
      {"one token", {{a}}, {{}}},
      {"thrice", {{a, b, 9, a, b, 9, a, b}}, {{{1, 3.0f}}}},
      // (a, b) and (a, b, 0) share a key.
      {"trailing zero", {{a, b, 0}}, {{{1, 2.0f}}}},
      {"overlapping windows", {{a, a, a, a}}, {{{2, 2.0f}}}},
      {"misses only", {{7, 8, 9}, {}}, {{}, {}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto m = cv.transform_from_tokenized(c.docs, c.docs.size(), nullptr);
    ASSERT_TRUE(m.has_value());
    // The width is the vocabulary size, 3, for every case, including no documents.
    EXPECT_EQ(m->shape, std::make_pair(c.docs.size(), std::size_t{3}));
    EXPECT_EQ(m->indptr.size(), c.docs.size() + 1);
    EXPECT_EQ(rows_of(*m), c.rows);
  }
  // An empty vocabulary gives zero columns and an indptr of zeros, one per row plus one.
  const CountVectorizer empty = with_vocab({2, 3, 4}, {});
  auto m = empty.transform_from_tokenized(Docs{{a, b}, {b, a}}, 2, nullptr);
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->shape, std::make_pair(std::size_t{2}, std::size_t{0}));
  EXPECT_EQ(m->indptr, (std::vector<std::size_t>{0, 0, 0}));
  // With no sizes no window forms, so the stored key is never counted and the row stays empty.
  const CountVectorizer no_sizes = with_vocab({}, {{key({a, b}), 0}});
  m = no_sizes.transform_from_tokenized(Docs{{a, b}}, 1, nullptr);
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->indptr, (std::vector<std::size_t>{0, 0}));
}

TEST(CountVectorizer, SequentialAndParallelPathsAgree) {
  const Docs docs = random_docs(1000, 7, 60, 99);
  auto fitted = CountVectorizer::fit_transform_from_tokens(docs, params({2, 3, 4}, 2.0f, 0.9f));
  ASSERT_TRUE(fitted.has_value());
  const CountVectorizer& cv = fitted->first;
  auto all = cv.transform_from_tokenized(docs, 1000, nullptr);  // pool path
  // Dropping the last document moves the work onto the calling thread; its 999 rows must equal the
  // first 999 of the pool result.
  const Docs first(docs.begin(), docs.begin() + 999);
  auto head = cv.transform_from_tokenized(first, 999, nullptr);  // calling thread
  ASSERT_TRUE(all && head);
  auto all_rows = rows_of(*all);
  all_rows.pop_back();
  EXPECT_EQ(all_rows, rows_of(*head));
  // A non-empty matrix keeps the comparison from passing on rows that are all empty.
  EXPECT_GT(head->nnz(), 0u);
}

TEST(CountVectorizer, ColumnBeyondTheVocabularyIsRefused) {
  // Only a vocabulary read from a damaged file can map a key past its size.
  const CountVectorizer cv = with_vocab({2}, {{key({1, 2}), 0}, {key({2, 3}), 5}});
  // {1, 2} hits only column 0, so the bad entry goes unnoticed and the transform succeeds.
  auto ok = cv.transform_from_tokenized(Docs{{1, 2}}, 1, nullptr);
  EXPECT_TRUE(ok.has_value());
  for (std::size_t n : {std::size_t{1}, std::size_t{1500}}) {  // both paths
    Docs docs(n, TokenSequence{1, 2, 3});
    // Every document holds (2, 3), so both sizes must fail with the CSR range message.
    auto m = cv.transform_from_tokenized(docs, n, nullptr);
    ASSERT_FALSE(m.has_value());
    EXPECT_EQ(m.error().message, "Indice is larger than inner dimension");
  }
  // Two keys sharing a column add into it.
  const CountVectorizer shared = with_vocab({2}, {{key({1, 2}), 0}, {key({2, 3}), 0}});
  auto m = shared.transform_from_tokenized(Docs{{1, 2, 3}}, 1, nullptr);
  ASSERT_TRUE(m.has_value());
  // (1, 2) and (2, 3) each add 1.0 to column 0, giving 2.0.
  EXPECT_EQ(rows_of(*m), (std::vector<Row>{{{0, 2.0f}}}));
}

TEST(CountVectorizer, CountsFromTokensSaturateWhereCachedCountsRound) {
  // 2^24 + 3 windows of (1, 1): adding 1.0f stops at 2^24; the cached integer
  // count converts to the nearest float instead.
  const std::size_t windows = (std::size_t{1} << 24) + 3;
  // A document of windows + 1 tokens has exactly 16777219 2-windows; at 2^24 floats are spaced 2
  // apart, so 16777216 + 1 rounds back to 16777216 and the sum stalls, while 16777219, midway
  // between 16777218 and 16777220, converts to the even 16777220.
  const Docs docs{TokenSequence(windows + 1, 1)};
  const CountVectorizer cv = with_vocab({2}, {{key({1, 1}), 0}});
  auto from_tokens = cv.transform_from_tokenized(docs, 1, nullptr);
  std::vector<NgramCounts> cached;
  cached.push_back(count_ngrams(docs[0], cv.params.ngram_range));
  auto from_cache = cv.transform_from_tokenized(docs, 1, &cached);
  ASSERT_TRUE(from_tokens && from_cache);
  EXPECT_EQ(from_tokens->data, std::vector<float>{16777216.0f});
  EXPECT_EQ(from_cache->data, std::vector<float>{static_cast<float>(windows)});
  EXPECT_EQ(static_cast<float>(windows), 16777220.0f);
}

TEST(CountVectorizer, NgramSizeWarningAndFailureInTheLog) {
  log::testing::CapturingSink& sink = log::testing::capturing_sink();
  ASSERT_TRUE(log::testing::installed());
  const Docs docs{{1, 2, 3, 4, 5, 6}, {2, 3, 4, 5}};
  struct Case {
    std::vector<std::size_t> sizes;
    bool warns, fails;
  };
  const Case cases[] = {{{2, 3, 5}, true, false}, {{5, 2}, false, false}, {{2, 3, 4}, false, false}, {{}, false, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sizes.size());
    // take() drains records left by earlier tests or cases, so each case sees only its own.
    sink.take();
    auto fitted = CountVectorizer::fit_transform_from_tokens(docs, params(c.sizes));
    EXPECT_EQ(fitted.has_value(), !c.fails);
    std::vector<log::testing::Captured> records;
    for (auto& r : sink.take())
      if (r.file == "src/pre_processor/vectorizer/count_vectorizer.cpp") records.push_back(std::move(r));
    std::vector<std::uint32_t> lines;
    for (const auto& r : records) lines.push_back(r.line);
    // Records are matched by the source line of their log call and in emission order, so moving or
    // adding a log call in the library changes these lists; a failing fit emits only the first
    // four.
    std::vector<std::uint32_t> expected{509, 526, 88, 94};
    // Per these expectations only {2, 3, 5} warns; {5, 2}, with the same largest size, does not.
    if (c.warns) expected.push_back(96);
    if (!c.fails) expected.insert(expected.end(), {122, 175, 207, 221, 530, 259, 543});
    EXPECT_EQ(lines, expected);
    for (const auto& r : records) {
      EXPECT_EQ(r.target, "vornik_preprocessing::pre_processor::vectorizer::count_vectorizer");
      // The warning record is the only one at Warn level; every other record is Debug.
      EXPECT_EQ(r.level, r.line == 96 ? log::Level::Warn : log::Level::Debug);
      if (r.line == 96) {
        EXPECT_NE(r.message.find("DEFAULT_MAX_NGRAM"), std::string::npos);
        EXPECT_TRUE(r.message.ends_with(" max_ngram_size=5 ngram_const_key=4")) << r.message;
      }
    }
  }
  // 5-windows are keyed by their first four tokens, and both 5-windows of the
  // first document count for their keys.
  auto fitted = CountVectorizer::fit_transform_from_tokens(Docs{{1, 2, 3, 4, 5, 6}}, params({5}));
  ASSERT_TRUE(fitted.has_value());
  EXPECT_EQ(keys_by_column(fitted->first), (std::vector<NgramKey>{key({1, 2, 3, 4}), key({2, 3, 4, 5})}));
}

TEST(CountVectorizer, DebugRendering) {
  // The vocabulary renders each key in decimal followed by its column, and whole floats keep a
  // ".0".
  const CountVectorizer cv = with_vocab({2, 3, 4}, {{key({1, 2}), 0}});
  EXPECT_EQ(debug_compact(cv),
            "CountVectorizer { params: VectorizerParams { ngram_range: [2, 3, 4], min_df: 1.0, max_df: 1.0, "
            "sublinear_tf: false }, vocab: {NgramKey(8589934593): 0} }");
  EXPECT_EQ(debug_compact(with_vocab({}, {})),
            "CountVectorizer { params: VectorizerParams { ngram_range: [], min_df: 1.0, max_df: 1.0, "
            "sublinear_tf: false }, vocab: {} }");
}

}  // namespace
}  // namespace vornik::pre_processor
