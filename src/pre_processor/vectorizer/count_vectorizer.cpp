/*
 * Implements CountVectorizer's public calls on top of the n-gram counting, fitting and
 * matrix-building helpers. The fit path tokenizes once, interns each document's n-gram counts,
 * frees the tokens, picks the kept keys with fit_interned, then builds both the vocabulary map and
 * the count matrix from those results; the matrix goes straight into a CsrSink. The pair-returning
 * overloads wrap the sink overloads with a VectorCsrSink and hand back its matrix. Transforms
 * delegate to count_matrix with the vocabulary size as column count, and decode_vocabulary turns
 * keys back into text.
 */
#include "vectorizer/count_vectorizer.h"

#include <algorithm>
#include <cstdint>
#include <future>

#include "debug_render.h"
#include "support/log.h"
#include "support/worker_pool.h"
#include "vectorizer/count_matrix.h"
#include "vectorizer/count_vectorizer_log.h"
#include "vectorizer/vocabulary_fit.h"

namespace vornik::pre_processor {

using namespace count_vectorizer_log;

namespace {

// The vocabulary map of sorted distinct keys, key i at column i.
Vocabulary vocabulary_from_sorted(std::span<const NgramKey> keys) {
  // Key i gets column i, so columns follow key order; keys {a, b, c} map to a:0, b:1, c:2.
  return Vocabulary::from_entries(keys.size(), [&](std::size_t i) { return Vocabulary::value_type{keys[i], i}; });
}

// Frees many hash maps on the pool instead of one by one.
void release_counts(std::vector<NgramCounts>& counts) {
  const std::size_t n = counts.size();
  // Swapping each map with an empty one frees its memory; chunks of kTransformChunkSize spread the
  // frees over the pool.
  pool::parallel_ranges(n, kTransformChunkSize, [&](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) NgramCounts().swap(counts[i]);
  });
  // Frees the outer vector's own buffer as well, leaving `counts` empty.
  std::vector<NgramCounts>().swap(counts);
}

}  // namespace

Result<std::pair<CountVectorizer, CsrMatrix>> CountVectorizer::fit_transform(std::span<const std::string> texts,
                                                                             VectorizerParams params) {
  VectorCsrSink sink;
  auto fitted = fit_transform(texts, std::move(params), sink);
  // On failure the sink's partial matrix is dropped with the sink.
  if (!fitted) return std::unexpected(std::move(fitted.error()));
  return std::pair<CountVectorizer, CsrMatrix>(std::move(*fitted), std::move(sink.matrix));
}

Result<CountVectorizer> CountVectorizer::fit_transform(std::span<const std::string> texts, VectorizerParams params,
                                                       CsrSink& sink) {
  const std::size_t n = texts.size();
  const std::string params_text = debug_compact(params);
  // The span lives until the return, so it covers tokenization and the whole fit.
  log::Span span(kFitTransformSpan, "fit_transform", log::field("params", log::raw(params_text)),
                 log::field("num_texts", n));
  log::event(kComputingOnce, "fit_transform: computing n-grams once", log::field("num_texts", n));
  return fit_transform_from_tokens(tokenize(texts), std::move(params), sink);
}

Result<std::pair<CountVectorizer, CsrMatrix>> CountVectorizer::fit_transform_from_tokens(
    std::vector<TokenSequence> tokens, VectorizerParams params) {
  VectorCsrSink sink;
  auto fitted = fit_transform_from_tokens(std::move(tokens), std::move(params), sink);
  if (!fitted) return std::unexpected(std::move(fitted.error()));
  return std::pair<CountVectorizer, CsrMatrix>(std::move(*fitted), std::move(sink.matrix));
}

Result<CountVectorizer> CountVectorizer::fit_transform_from_tokens(std::vector<TokenSequence> tokens,
                                                                   VectorizerParams params, CsrSink& sink) {
  const std::size_t n = tokens.size();
  log::event(kComputingNgrams, "Computing n-grams for all documents");
  InternedCounts counts = count_interned(tokens, params.ngram_range);
  // Swapping with an empty vector frees the tokens' memory before fitting, lowering peak memory.
  std::vector<TokenSequence>().swap(tokens);  // the counts hold all that the fit needs
  log::event(kFittingFromCache, "Fitting vectorizer from cached n-grams");
  auto columns = fit_interned(params, n, counts);
  if (!columns) return std::unexpected(std::move(columns.error()));
  log::event(kTransformingCached, "Transforming using cached n-grams");
  CountVectorizer fitted{std::move(params), Vocabulary()};
  // The number of kept keys is the matrix's column count.
  const std::size_t V = columns->keys.size();
  // Starts as an error so that `matrix` holds a value before either branch assigns it.
  Result<CsrView> matrix = make_error(ErrorKind::Internal, "count matrix not built");
  if (pool::size() > 1) {
    // Filling the vocabulary map waits on memory: it runs beside the count
    // matrix's construction (both on the pool), which finds its columns by id.
    auto vocab = std::async(std::launch::async, [&] { return vocabulary_from_sorted(columns->keys); });
    try {
      matrix = fitted_count_matrix(counts, *columns, n, V, sink);
    } catch (...) {
      // The helper holds `columns` by reference, so it is joined before the exception unwinds past
      // it.
      vocab.wait();
      throw;
    }
    fitted.vocab = vocab.get();
  } else {
    fitted.vocab = vocabulary_from_sorted(columns->keys);
    // With one thread the keys are freed before the matrix is built rather than after.
    std::vector<NgramKey>().swap(columns->keys);  // the map holds them now
    matrix = fitted_count_matrix(counts, *columns, n, V, sink);
  }
  // A sink allocation failure ends here; the vocabulary built alongside is discarded.
  if (!matrix) return std::unexpected(std::move(matrix.error()));
  log::event(kFitTransformComplete, "fit_transform complete with single n-gram computation");
  return fitted;
}

Result<CountVectorizer> CountVectorizer::fit_from_tokenized(VectorizerParams params,
                                                            std::span<const TokenSequence> token_sequences,
                                                            std::span<const NgramCounts> cached_ngrams) {
  // Sorted distinct keys, so each key's position becomes its column.
  auto keys = fit_sorted_keys(params, token_sequences.size(), cached_ngrams);
  if (!keys) return std::unexpected(std::move(keys.error()));
  return CountVectorizer{std::move(params), vocabulary_from_sorted(*keys)};
}

Result<CsrMatrix> CountVectorizer::transform(std::span<const std::string> texts) const {
  log::Span span(kTransformSpan, "transform", log::field("num_texts", texts.size()),
                 log::field("vocab_size", vocab.size()));
  log::event(kTransformingTexts, "Transforming texts using CountVectorizer", log::field("num_texts", texts.size()));
  std::vector<TokenSequence> tokens = tokenize(texts);
  // No cached counts: rows are counted from the freshly made tokens.
  return transform_from_tokenized(tokens, texts.size(), nullptr);
}

Result<CsrMatrix> CountVectorizer::transform_from_tokenized(std::span<const TokenSequence> token_sequences,
                                                            std::size_t num_texts,
                                                            const std::vector<NgramCounts>* cached_ngrams) const {
  return count_matrix(*this, token_sequences, cached_ngrams, nullptr, num_texts, vocab.size());
}

Result<CsrMatrix> CountVectorizer::transform_from_tokenized(std::span<const TokenSequence> token_sequences,
                                                            std::size_t num_texts,
                                                            std::vector<NgramCounts>&& cached_ngrams) const {
  // The same vector serves as cache and owner, so count_matrix releases each document's counts
  // once its row is built.
  auto matrix = count_matrix(*this, token_sequences, &cached_ngrams, &cached_ngrams, num_texts, vocab.size());
  // Frees whatever count_matrix left, on the pool, including the outer vector.
  release_counts(cached_ngrams);
  return matrix;
}

Result<DecodedVocabulary> CountVectorizer::decode_vocabulary() const {
  log::event(kDecoding, "Decoding vocabulary for the first time (will be cached)",
             log::field("vocab_size", vocab.size()));
  // Keys that decode alike share one entry; visiting the keys by ascending
  // column lets the largest column win in every process, whatever the map's
  // (per-process seeded) order.
  std::vector<std::pair<std::size_t, NgramKey>> by_column;
  by_column.reserve(vocab.size());
  for (const auto& [key, column] : vocab) by_column.emplace_back(column, key);
  // Sorting by column gives the same visiting order in every process. Example: keys A at column 2
  // and B at column 5 that decode alike are visited A then B, so the entry ends at 5.
  std::sort(by_column.begin(), by_column.end());
  DecodedVocabulary decoded;
  decoded.reserve(vocab.size());
  for (const auto& [column, key] : by_column) {
    std::vector<TokenId> ids = unpack_ngram_key(key);
    std::string text;
    // A key with no token IDs decodes to the empty string.
    if (!ids.empty()) {
      auto bytes = decode_tokens(ids);
      if (!bytes) return std::unexpected(std::move(bytes.error()));
      text = std::move(*bytes);
    }
    // insert_or_assign lets the later, larger column replace an earlier one.
    decoded.insert_or_assign(std::move(text), column);
  }
  return decoded;
}

void render_debug(DebugOut out, const CountVectorizer& vectorizer) {
  DebugRecord(out, "CountVectorizer")
      .field("params", vectorizer.params)
      .field_with("vocab", [&](DebugOut o) { render_debug_map(o, vectorizer.vocab); })
      .finish();
}

}  // namespace vornik::pre_processor
