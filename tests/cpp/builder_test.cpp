/*
 * Checks that building a TF-IDF vectorizer batch by batch gives the same vocabulary, column
 * numbering and IDF weights, bit for bit, as a one-pass fit, across random splits, threshold
 * settings and concurrent feeding. Helpers generate skewed random texts and random batch cuts,
 * feed a fresh builder, and compare two vectorizers through a key-ordered copy of each vocabulary
 * and the raw bit patterns of the IDF floats. Lower-level tests check document-frequency counting
 * against an independent model and check the inclusive, key-sorted filtered walk. Further tests
 * cover empty input, moves, thresholds and the no-documents error, and pin the exact debug log
 * records a fit emits, source lines included.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <limits>
#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "capturing_sink.h"
#include "vectorizer/builder.h"

namespace vornik::pre_processor {
namespace {

using Texts = std::vector<std::string>;

// Every setting uses n-gram sizes 2, 3 and 4; only the two document-frequency thresholds and the
// sublinear flag vary. The defaults keep every n-gram that occurs, which EdgeCases relies on when
// it expects the final vocabulary to equal the raw one.
VectorizerParams params(float min_df = 1.0f, float max_df = 1.0f, bool sublinear = false) {
  return VectorizerParams{{2, 3, 4}, min_df, max_df, sublinear};
}

// Texts of words drawn from a small vocabulary with a skewed distribution, so
// that many n-grams repeat across documents and the thresholds matter. Some
// texts are empty or one word long.
Texts random_texts(std::size_t n, std::uint32_t seed, int max_words = 60) {
  // The words mix ASCII, other scripts, punctuation, digits and whitespace-only entries, so the
  // tokenizer sees varied input.
  static const char* const kWords[] = {"the",   "cat",   "sat",  "on",     "a",     "mat",  "and",   "dog",
                                       "ran",   "far",   "away", "from",   "home",  "то",   "же",    "数据",
                                       "x = 1", "(y)",   "\n",   "über",   "naïve", "ok",   "!",     "0",
                                       "é",     "  ",    "tab\t", "end.",  "why?",  "42",   "self", "def"};
  std::mt19937 rng(seed);
  // With p = 0.12 the first words are by far the most likely, which makes n-grams repeat across
  // documents.
  std::geometric_distribution<int> word(0.12);
  std::uniform_int_distribution<int> length(0, max_words);
  Texts texts;
  for (std::size_t i = 0; i < n; ++i) {
    std::string t;
    // Three separate draws: when the first falls below 4 (about 4 in 61 for max_words 60), the
    // text gets 0 or 1 word from the parity of a second draw; otherwise a third draw sets the
    // length.
    const int words = length(rng) < 4 ? length(rng) % 2 : length(rng);
    for (int w = 0; w < words; ++w) {
      if (w > 0) t += ' ';
      // Geometric draws have no upper bound, so anything past the last index is clamped to the
      // last word, which therefore takes the whole tail.
      t += kWords[std::min<int>(word(rng), std::size(kWords) - 1)];
    }
    texts.push_back(std::move(t));
  }
  return texts;
}

// Cuts [0, n) at `cuts` random places (empty batches included).
std::vector<std::pair<std::size_t, std::size_t>> random_batches(std::size_t n, std::size_t cuts, std::mt19937& rng) {
  // Both ends are inclusive, so a cut may fall on 0 or n, and repeated cuts give empty batches.
  std::uniform_int_distribution<std::size_t> at(0, n);
  std::vector<std::size_t> points{0, n};
  for (std::size_t i = 0; i < cuts; ++i) points.push_back(at(rng));
  // Sorting turns the cuts into consecutive ranges: n = 10 with cuts 7, 3, 3 gives points 0, 3, 3,
  // 7, 10 and batches [0,3), [3,3), [3,7), [7,10). With no cuts the only batch is [0,n).
  std::sort(points.begin(), points.end());
  std::vector<std::pair<std::size_t, std::size_t>> batches;
  for (std::size_t i = 0; i + 1 < points.size(); ++i) batches.emplace_back(points[i], points[i + 1]);
  return batches;
}

// Feeds the ranges to one fresh builder in ascending order; an empty range becomes an empty
// subspan.
TfidfVectorizerBuilder fed(const Texts& texts, const VectorizerParams& p,
                           const std::vector<std::pair<std::size_t, std::size_t>>& batches) {
  TfidfVectorizerBuilder builder = TfidfVectorizerBuilder::create(p);
  for (const auto& [begin, end] : batches)
    builder.partial_fit(std::span<const std::string>(texts).subspan(begin, end - begin));
  return builder;
}

// Comparing bit patterns rather than float values makes any rounding difference fail, and it tells
// -0 apart from 0.
std::vector<std::uint32_t> bits(const std::vector<float>& v) {
  std::vector<std::uint32_t> out;
  for (float f : v) out.push_back(std::bit_cast<std::uint32_t>(f));
  return out;
}

// A std::map compares entries in key order, so two vocabularies match whenever they hold the same
// key-to-column pairs, whatever order their own iteration yields.
std::map<NgramKey, std::size_t> ordered(const Vocabulary& vocab) { return {vocab.begin(), vocab.end()}; }

void expect_same_vectorizer(const TfidfVectorizer& got, const TfidfVectorizer& want) {
  EXPECT_EQ(got.count_vectorizer.params, want.count_vectorizer.params);
  EXPECT_EQ(ordered(got.count_vectorizer.vocab), ordered(want.count_vectorizer.vocab));
  EXPECT_EQ(bits(got.idf), bits(want.idf));
}

// Any split into batches gives the one-pass vectorizer, bit for bit.
TEST(TfidfVectorizerBuilder, AnySplitMatchesOnePassFit) {
  const Texts texts = random_texts(3000, 7);
  // The settings mix fractional and whole-number thresholds, with the sublinear flag both off and
  // on.
  const VectorizerParams settings[] = {params(), params(2.0f, 0.5f, true), params(0.01f, 0.9f),
                                       params(3.0f, 400.0f, true), params(1.0f, 1.5f)};
  std::mt19937 rng(99);
  for (const VectorizerParams& p : settings) {
    SCOPED_TRACE(p.min_df);
    auto one_pass = TfidfVectorizer::fit(texts, p);
    ASSERT_TRUE(one_pass.has_value());
    // The shared generator gives each setting different splits; 49 cuts yield 50 ranges, some
    // possibly empty.
    for (std::size_t cuts : {0, 1, 7, 49}) {
      auto built = TfidfVectorizerBuilder::finalize(fed(texts, p, random_batches(texts.size(), cuts, rng)));
      ASSERT_TRUE(built.has_value());
      expect_same_vectorizer(*built, *one_pass);
    }
  }
}

// Columns are numbered in ascending key order; both sorting paths (up to 20
// kept entries by insertion, more by std::sort) agree with the one-pass fit.
TEST(TfidfVectorizerBuilder, ColumnsFollowKeyOrderForSmallAndLargeVocabularies) {
  std::set<std::size_t> sizes_seen;
  for (std::uint32_t seed = 0; seed < 1000; ++seed) {
    // One to four texts of at most 12 words keep vocabularies small, so their sizes fall on both
    // sides of the 20-entry boundary.
    const Texts texts = random_texts(1 + seed % 4, seed, 12);
    auto built = TfidfVectorizerBuilder::finalize(fed(texts, params(), {{0, texts.size()}}));
    auto one_pass = TfidfVectorizer::fit(texts, params());
    ASSERT_TRUE(built.has_value() && one_pass.has_value());
    expect_same_vectorizer(*built, *one_pass);
    const auto by_key = ordered(built->count_vectorizer.vocab);
    std::size_t column = 0;
    // The k-th key in ascending order must hold column k, starting at 0, with no gaps.
    for (const auto& [key, c] : by_key) ASSERT_EQ(c, column++);
    sizes_seen.insert(by_key.size());
  }
  // Sizes 20 and 21 must both occur over the 1000 seeds so that each sorting path really ran; on
  // failure the message shows the sizes seen.
  EXPECT_TRUE(sizes_seen.count(20) && sizes_seen.count(21)) << ::testing::PrintToString(sizes_seen);
}

// An independent count of document frequencies from explicit token sequences,
// token 0 included (so that (a, 0) and (a, 0, 0) share one key).
TEST(TfidfVectorizerBuilder, CountDocumentFrequenciesMatchesAModel) {
  std::mt19937 rng(5);
  // A 13-token alphabet that includes token 0 makes n-grams repeat often.
  std::uniform_int_distribution<TokenId> token(0, 12);
  std::uniform_int_distribution<std::size_t> length(0, 40);
  // Documents shorter than 2 tokens contribute no n-grams at all.
  std::vector<TokenSequence> docs(5000);
  for (auto& d : docs) {
    d.resize(length(rng));
    for (auto& t : d) t = token(rng);
  }
  docs.push_back(TokenSequence(1000, 7));  // one n-gram many times: still one document
  std::map<NgramKey, std::uint64_t> want;
  for (const auto& d : docs) {
    // A per-document set removes repeats, so each key adds at most one per document.
    std::set<NgramKey> keys;
    for (std::size_t n : {2, 3, 4})
      for (std::size_t s = 0; s + n <= d.size(); ++s)
        keys.insert(pack_ngram_key(std::span<const TokenId>(d).subspan(s, n)));
    for (NgramKey k : keys) ++want[k];
  }
  DocumentFrequencyMap map(0);
  const std::size_t sizes[] = {2, 3, 4};
  count_document_frequencies(docs, sizes, map);
  // A second call adds to the same map instead of resetting it, so the first ten documents now
  // count twice; the model below adds them again to match.
  count_document_frequencies(std::span<const TokenSequence>(docs).subspan(0, 10), sizes, map);
  for (std::size_t i = 0; i < 10; ++i) {
    std::set<NgramKey> keys;
    for (std::size_t n : {2, 3, 4})
      for (std::size_t s = 0; s + n <= docs[i].size(); ++s)
        keys.insert(pack_ngram_key(std::span<const TokenId>(docs[i]).subspan(s, n)));
    for (NgramKey k : keys) ++want[k];
  }
  std::map<NgramKey, std::uint64_t> got;
  map.for_each([&](const NgramKey& k, std::uint64_t df) { got[k] = df; });
  EXPECT_EQ(got, want);
  // got is a std::map, so any duplicate visits from for_each would collapse there; comparing sizes
  // catches them.
  EXPECT_EQ(map.size(), want.size());
  // The run of 1000 sevens holds (7, 7) 999 times and counts once; the first
  // ten documents were fed twice.
  EXPECT_GE(want.at(pack_ngram_key(std::vector<TokenId>{7, 7, 7, 7})), 1u);
}

TEST(TfidfVectorizerBuilder, FilteredWalkIsInclusiveAndSorted) {
  struct Case {
    std::uint64_t lo, hi;
    std::vector<std::uint64_t> kept;
  };
  const Case cases[] = {
      {1, 10, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}},
      {3, 5, {3, 4, 5}},
      {5, 5, {5}},
      {6, 5, {}},  // thresholds crossed: nothing, no error
      {0, 0, {}},
      {11, std::numeric_limits<std::uint64_t>::max(), {}},
      {10, std::numeric_limits<std::uint64_t>::max(), {10}},
  };
  for (const Case& c : cases) {
    DocumentFrequencyMap map(0);
    // df equal to the low word of the key; high words put the keys out of
    // order with their frequencies.
    for (std::uint64_t k = 1; k <= 10; ++k) map.add(make_ngram_key(k, 11 - k), k);
    // The map is moved into the walk and consumed, so each case builds a fresh one.
    auto kept = iter_filtered_document_frequencies(std::move(map), c.lo, c.hi);
    std::vector<std::uint64_t> got;
    for (const auto& [key, df] : kept) {
      EXPECT_EQ(ngram_key_low(key), df);
      got.push_back(df);
    }
    // Case {3, 5}: df 3, 4, 5 sit under high words 8, 7, 6, so ascending key order gives df 5, 4,
    // 3.
    std::vector<std::uint64_t> want(c.kept.rbegin(), c.kept.rend());  // ascending keys, descending df
    EXPECT_EQ(got, want) << c.lo << ".." << c.hi;
    if (c.kept.empty()) {
      EXPECT_EQ(kept.capacity(), 0u);  // nothing kept, nothing allocated
    }
  }
  // Many keys over every shard come back in ascending order, all of them.
  DocumentFrequencyMap map(0);
  std::mt19937_64 rng(3);
  std::set<NgramKey> keys;
  // The low word is a full 64-bit draw and the high word has only 256 values; the set removes any
  // duplicate keys.
  for (int i = 0; i < 50000; ++i) keys.insert(make_ngram_key(rng(), rng() & 0xff));
  // df is 1, 2 or 3 by the low word mod 3: low 4 gives df 2 and is kept, low 3 gives df 1 and is
  // dropped.
  for (NgramKey k : keys) map.add(k, 1 + ngram_key_low(k) % 3);
  auto kept = iter_filtered_document_frequencies(std::move(map), 2, 3);
  std::vector<NgramKey> want;
  for (NgramKey k : keys)
    if (ngram_key_low(k) % 3 != 0) want.push_back(k);
  std::vector<NgramKey> got;
  for (const auto& e : kept) got.push_back(e.first);
  EXPECT_EQ(got, want);
}

TEST(TfidfVectorizerBuilder, EdgeCases) {
  // An empty batch changes nothing; empty and one-token texts are documents
  // without n-grams.
  TfidfVectorizerBuilder b = TfidfVectorizerBuilder::create(params());
  b.partial_fit(Texts{});
  EXPECT_EQ(b.total_docs(), 0u);
  EXPECT_EQ(b.raw_vocab_size(), 0u);
  // An empty text still counts as a document, even though it yields no n-gram.
  b.partial_fit(Texts{""});
  EXPECT_EQ(b.total_docs(), 1u);
  EXPECT_EQ(b.raw_vocab_size(), 0u);
  b.partial_fit(Texts{"a"});
  EXPECT_EQ(b.total_docs(), 2u);
  EXPECT_EQ(b.raw_vocab_size(), 0u);
  // One n-gram many times in a document adds one.
  b.partial_fit(Texts{"ab ab ab ab ab ab ab ab"});
  const auto before = b.raw_vocab_size();
  EXPECT_GT(before, 0u);
  std::uint64_t max_df = 0;
  // Repeats of one n-gram within the same text must leave its frequency at 1.
  b.doc_frequencies().for_each([&](const NgramKey&, std::uint64_t df) { max_df = std::max(max_df, df); });
  EXPECT_EQ(max_df, 1u);
  // Moving keeps everything.
  TfidfVectorizerBuilder moved(std::move(b));
  EXPECT_EQ(moved.total_docs(), 3u);
  EXPECT_EQ(moved.raw_vocab_size(), before);
  auto v = TfidfVectorizerBuilder::finalize(std::move(moved));
  ASSERT_TRUE(v.has_value());
  // With the default thresholds nothing is filtered out, so the vocabulary equals the raw n-gram
  // count.
  EXPECT_EQ(v->count_vectorizer.vocab.size(), before);
  // Every column is in one document of three: ln(4 / 2) + 1.
  for (float w : v->idf) EXPECT_EQ(w, logf(4.0f / 2.0f) + 1.0f);

  for (const Texts& batches : {Texts{}, Texts{"", ""}}) {
    TfidfVectorizerBuilder none = TfidfVectorizerBuilder::create(params());
    // Never fed, or fed only empty batches.
    for (std::size_t i = 0; i < batches.size(); ++i) none.partial_fit(Texts{});
    auto failed = TfidfVectorizerBuilder::finalize(std::move(none));
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().kind, ErrorKind::FailedPrecondition);
    EXPECT_EQ(failed.error().message,
              "TfidfVectorizerBuilder: no documents processed, call partial_fit at least once");
  }

  // Thresholds over the documents of all batches.
  struct Case {
    const char* what;
    VectorizerParams p;
    bool shared_kept;  // the n-grams of the text both documents share
    bool features;
  };
  // The two documents share the n-grams of "shared words here" (df 2); those from "and more" occur
  // in one (df 1).
  const Case cases[] = {
      {"max_df 0.5 of 2 is 1: shared n-grams dropped", params(1.0f, 0.5f), false, true},
      {"max_df 1.0 of 2 is 2: kept", params(1.0f, 1.0f), true, true},
      {"min_df 2 keeps only the shared ones", params(2.0f, 1.0f), true, true},
      {"min_df 3 of 2 documents: nothing", params(3.0f, 1.0f), false, false},
      {"min_df above max_df: nothing", params(2.0f, 1.5f), false, false},
      {"min_df infinite: nothing", params(std::numeric_limits<float>::infinity()), false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TfidfVectorizerBuilder two = TfidfVectorizerBuilder::create(c.p);
    two.partial_fit(Texts{"shared words here"});
    two.partial_fit(Texts{"shared words here and more"});
    auto fitted = TfidfVectorizerBuilder::finalize(std::move(two));
    // An empty vocabulary is still a success; only a builder with zero documents fails.
    ASSERT_TRUE(fitted.has_value());
    const auto tokens = tokenize(Texts{"shared words here"});
    // The whole token sequence of the shared text is packed as one key, an n-gram both documents
    // hold.
    const bool has_shared = fitted->count_vectorizer.vocab.contains(pack_ngram_key(tokens[0]));
    EXPECT_EQ(has_shared, c.shared_kept);
    EXPECT_EQ(!fitted->count_vectorizer.vocab.empty(), c.features);
    // There is one IDF weight per column, also when no column is left.
    EXPECT_EQ(fitted->idf.size(), fitted->count_vectorizer.vocab.size());
  }
}

// partial_fit is safe from several threads at once on one builder: the result
// equals feeding the same batches one after another.
TEST(TfidfVectorizerBuilder, ConcurrentPartialFitsAddUp) {
  const Texts texts = random_texts(4000, 3);
  TfidfVectorizerBuilder shared = TfidfVectorizerBuilder::create(params(2.0f));
  std::vector<std::thread> threads;
  for (std::size_t t = 0; t < 4; ++t)
    threads.emplace_back([&, t] { shared.partial_fit(std::span<const std::string>(texts).subspan(t * 1000, 1000)); });
  for (auto& t : threads) t.join();
  // Exactly 4000 shows no batch was lost or counted twice.
  EXPECT_EQ(shared.total_docs(), 4000u);
  auto a = TfidfVectorizerBuilder::finalize(std::move(shared));
  auto b = TfidfVectorizer::fit(texts, params(2.0f));
  ASSERT_TRUE(a.has_value() && b.has_value());
  expect_same_vectorizer(*a, *b);
}

TEST(TfidfVectorizerBuilder, LogRecords) {
  log::testing::CapturingSink& sink = log::testing::capturing_sink();
  ASSERT_TRUE(log::testing::installed());
  TfidfVectorizerBuilder b = TfidfVectorizerBuilder::create(params(0.5f, 2.0f));
  // Draining here drops anything logged before the first partial_fit.
  sink.take();
  b.partial_fit(Texts{"one two three", "one two three four", ""});
  const std::uint64_t raw = b.raw_vocab_size();
  // An empty batch still logs its three records, with batch_size=0 and unchanged totals.
  b.partial_fit(Texts{});
  auto v = TfidfVectorizerBuilder::finalize(std::move(b));
  ASSERT_TRUE(v.has_value());
  const std::size_t V = v->count_vectorizer.vocab.size();
  std::vector<std::pair<std::string, std::uint32_t>> got;
  for (const auto& r : sink.take()) {
    // Records from other targets in the shared sink are ignored.
    if (r.target != "vornik_preprocessing::pre_processor::vectorizer::tfidf_vectorizer") continue;
    EXPECT_EQ(r.level, log::Level::Debug);
    EXPECT_EQ(r.file, "src/pre_processor/vectorizer/tfidf_vectorizer.cpp");
    // Line numbers are part of the expectation, so moving a log statement in tfidf_vectorizer.cpp
    // changes this test.
    got.emplace_back(r.message, r.line);
  }
  const std::string r = std::to_string(raw), n = std::to_string(V);
  const std::vector<std::pair<std::string, std::uint32_t>> want = {
      {"partial_fit; batch_size=3 total_docs_before=0", 230},
      {"Processing batch in partial_fit batch_size=3", 233},
      {"Batch processing complete batch_size=3 total_docs=3 unique_ngrams=" + r, 262},
      {"partial_fit; batch_size=0 total_docs_before=3", 230},
      {"Processing batch in partial_fit batch_size=0", 233},
      {"Batch processing complete batch_size=0 total_docs=3 unique_ngrams=" + r, 262},
      {"finalize; total_docs=3 raw_vocab_size=" + r, 276},
      {"Finalizing TfidfVectorizer n_docs=3 raw_vocab_size=" + r, 285},
      // min_df 0.5 of 3 documents: ceil(1.5) = 2; max_df 2.0 is absolute.
      {"Applying document frequency filtering min_df=2 max_df=2", 293},
      {"Filtering complete filtered_vocab_size=" + n, 301},
      {"Calculating IDF weights num_features=" + n, 318},
      {"TfidfVectorizer finalization complete num_features=" + n, 333},
  };
  EXPECT_EQ(got, want);
  // With min_df 2, the n-grams of "one two three" occur in two documents and survive, so the whole
  // finalize path runs.
  EXPECT_GT(V, 0u);

  // The no-documents failure opens its span and stops there.
  auto failed = TfidfVectorizerBuilder::finalize(TfidfVectorizerBuilder::create(params()));
  ASSERT_FALSE(failed.has_value());
  auto records = sink.take();
  // No filtering by target here: exactly one record must arrive, the finalize entry, meaning
  // create logs nothing and nothing follows the failed precondition check.
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].message, "finalize; total_docs=0 raw_vocab_size=0");
}

}  // namespace
}  // namespace vornik::pre_processor
