#include "vectorizer/builder.h"

#include <algorithm>
#include <memory>
#include <optional>

#include "support/log.h"
#include "support/worker_pool.h"
#include "vectorizer/sample_sort.h"
#include "vectorizer/tfidf_vectorizer_log.h"

namespace vornik::pre_processor {
namespace {

// The builder belongs to the TF-IDF vectorizer's module: its records carry that
// module's target and file, on lines of their own after the vectorizer's.
using tfidf_vectorizer_log::site;

constexpr log::Site kPartialFitSpan = site(230);
constexpr log::Site kProcessingBatch = site(233);
constexpr log::Site kBatchComplete = site(262);
constexpr log::Site kFinalizeSpan = site(276);
constexpr log::Site kFinalizing = site(285);
constexpr log::Site kApplyingFilter = site(293);
constexpr log::Site kFilteringComplete = site(301);
constexpr log::Site kCalculatingIdf = site(318);
constexpr log::Site kFinalizationComplete = site(333);

constexpr char kNoDocuments[] = "TfidfVectorizerBuilder: no documents processed, call partial_fit at least once";

using KeptEntry = std::pair<NgramKey, std::uint64_t>;

// A tally of document frequencies over a run of documents, split by the shard
// of the map that will receive each key.
using ShardedTally = std::vector<std::vector<KeptEntry>>;

// Documents are tallied in runs of at most kMaxDocsPerTally documents (fewer
// when that leaves under kTasksPerThread runs per pool thread): short runs keep
// a tally small enough to stay in cache, which measured faster than long runs
// that save table updates. Runs are tallied and merged kTalliesPerWave per pool
// thread at a time, which bounds the memory a batch needs on top of the table.
constexpr std::size_t kTasksPerThread = 8;
constexpr std::size_t kMaxDocsPerTally = 64;
constexpr std::size_t kTalliesPerWave = 8;
// Slots a run's tally starts with (room for 14,336 keys).
constexpr std::size_t kTallyReserve = 14336;

// Keys are distinct, so every sort gives the one ascending order.
void sort_by_key(std::vector<KeptEntry>& entries) {
  sort_short_or_long(entries.begin(), entries.end(),
                     [](const KeptEntry& a, const KeptEntry& b) { return a.first < b.first; });
}

}  // namespace

TfidfVectorizerBuilder::TfidfVectorizerBuilder(VectorizerParams params)
    : params_(std::move(params)), doc_frequencies_(0) {}

TfidfVectorizerBuilder::TfidfVectorizerBuilder(TfidfVectorizerBuilder&& other) noexcept
    : params_(std::move(other.params_)),
      doc_frequencies_(std::move(other.doc_frequencies_)),
      total_docs_(other.total_docs_.load(std::memory_order_acquire)) {}

TfidfVectorizerBuilder TfidfVectorizerBuilder::create(VectorizerParams params) {
  return TfidfVectorizerBuilder(std::move(params));
}

namespace {

// Documents per tally for a batch of n documents.
std::size_t docs_per_tally(std::size_t n) {
  return std::clamp<std::size_t>(n / (kTasksPerThread * pool::size()), 1, kMaxDocsPerTally);
}

void count_in_tallies(std::span<const TokenSequence> token_sequences, std::span<const std::size_t> ngram_range,
                      DocumentFrequencyMap& map, std::size_t per_task) {
  const std::size_t n = token_sequences.size();
  const std::size_t threads = pool::size();
  const std::size_t tasks = (n + per_task - 1) / per_task;
  const std::size_t wave = kTalliesPerWave * threads;
  for (std::size_t first = 0; first < tasks; first += wave) {
    const std::size_t last = std::min(tasks, first + wave);
    // Each task tallies its documents' n-gram sets without any lock and hands
    // the tally on split by destination shard ...
    auto tallies = pool::parallel_map<ShardedTally>(last - first, [&](std::size_t t) {
      const std::size_t begin = (first + t) * per_task;
      const std::size_t end = std::min(n, begin + per_task);
      NgramCounts tally;
      tally.reserve(kTallyReserve);
      for (std::size_t d = begin; d < end; ++d)
        for (const NgramKey key : unique_ngrams(token_sequences[d], ngram_range)) ++tally[key];
      ShardedTally split(map.shard_count());
      const std::size_t expected = tally.size() / map.shard_count();
      for (auto& part : split) part.reserve(expected + expected / 8 + 16);  // hashing spreads keys evenly
      for (const auto& [key, count] : tally) split[map.shard_of(key)].emplace_back(key, count);
      return split;
    });
    // ... and each shard is then fed by one pool task, tally by tally under
    // its write lock, so no two threads ever want the same lock.
    pool::parallel_for(map.shard_count(), [&](std::size_t shard) {
      for (ShardedTally& tally : tallies) {
        map.add_to_shard(shard, tally[shard]);
        std::vector<KeptEntry>().swap(tally[shard]);
      }
    });
  }
}

}  // namespace

void count_document_frequencies(std::span<const TokenSequence> token_sequences,
                                std::span<const std::size_t> ngram_range, DocumentFrequencyMap& map) {
  count_in_tallies(token_sequences, ngram_range, map, docs_per_tally(token_sequences.size()));
}

void TfidfVectorizerBuilder::partial_fit(std::span<const std::string> texts) {
  const std::uint64_t batch_size = texts.size();
  log::Span span(kPartialFitSpan, "partial_fit", log::field("batch_size", batch_size),
                 log::field("total_docs_before", total_docs()));
  log::event(kProcessingBatch, "Processing batch in partial_fit", log::field("batch_size", batch_size));
  // On a pool of several threads each run of the tokenizer's work is counted,
  // and its sequences dropped, as soon as it is encoded: counting fills the
  // threads that would otherwise wait for the batch's last runs to be encoded.
  // A single thread gains nothing from that and encodes faster when counting
  // does not evict the encoder's tables from its caches between runs.
  const std::size_t per_task = docs_per_tally(texts.size());
  if (pool::size() == 1) {
    std::vector<TokenSequence> tokens = tokenize(texts);
    count_in_tallies(tokens, params_.ngram_range, doc_frequencies_, per_task);
  } else {
    // A run's counting is queued rather than done by the thread that encoded
    // it, so that thread goes on encoding while idle ones count.
    pool::TaskGroup counting;
    tokenize_each_run(texts, [&](std::size_t, std::vector<TokenSequence>& run) {
      auto sequences = std::make_shared<std::vector<TokenSequence>>(std::move(run));
      counting.run([this, sequences, per_task] {
        count_in_tallies(*sequences, params_.ngram_range, doc_frequencies_, per_task);
        std::vector<TokenSequence>().swap(*sequences);
      });
    });
    counting.wait();
  }
  const std::uint64_t total = total_docs_.fetch_add(batch_size, std::memory_order_acq_rel) + batch_size;
  if (log::enabled(kBatchComplete)) {
    log::event(kBatchComplete, "Batch processing complete", log::field("batch_size", batch_size),
               log::field("total_docs", total), log::field("unique_ngrams", raw_vocab_size()));
  }
}

std::vector<KeptEntry> iter_filtered_document_frequencies(DocumentFrequencyMap&& map,
                                                          std::uint64_t min_df_threshold,
                                                          std::uint64_t max_df_threshold) {
  // Every shard is taken out of the map, filtered and sorted by its own pool
  // task, its storage released as soon as it is read.
  auto runs = pool::parallel_map<std::vector<KeptEntry>>(map.shard_count(), [&](std::size_t i) {
    std::vector<KeptEntry> kept;
    for (const auto& [key, df] : map.take_shard(i)) {
      if (!within_df_thresholds(df, min_df_threshold, max_df_threshold)) continue;
      if (kept.capacity() == 0) kept.reserve(4);
      kept.emplace_back(key, df);
    }
    sort_by_key(kept);
    return kept;
  });
  // Sorted runs are merged pairwise, each round's merges on the pool.
  auto by_key = [](const KeptEntry& a, const KeptEntry& b) { return a.first < b.first; };
  while (runs.size() > 1) {
    std::vector<std::vector<KeptEntry>> merged((runs.size() + 1) / 2);
    pool::parallel_for(merged.size(), [&](std::size_t i) {
      std::vector<KeptEntry>& a = runs[2 * i];
      if (2 * i + 1 == runs.size()) {
        merged[i] = std::move(a);
        return;
      }
      std::vector<KeptEntry>& b = runs[2 * i + 1];
      if (a.empty() || b.empty()) {
        merged[i] = std::move(a.empty() ? b : a);
        return;
      }
      merged[i].resize(a.size() + b.size());
      std::merge(a.begin(), a.end(), b.begin(), b.end(), merged[i].begin(), by_key);
      std::vector<KeptEntry>().swap(a);
      std::vector<KeptEntry>().swap(b);
    });
    runs.swap(merged);
  }
  if (runs.empty()) return {};
  return std::move(runs.front());
}

Result<TfidfVectorizer> TfidfVectorizerBuilder::finalize(TfidfVectorizerBuilder builder) {
  const std::uint64_t n_docs = builder.total_docs();
  const std::uint64_t raw_size = builder.raw_vocab_size();
  log::Span span(kFinalizeSpan, "finalize", log::field("total_docs", n_docs), log::field("raw_vocab_size", raw_size));
  if (n_docs == 0) return make_error(ErrorKind::FailedPrecondition, kNoDocuments);
  log::event(kFinalizing, "Finalizing TfidfVectorizer", log::field("n_docs", n_docs),
             log::field("raw_vocab_size", raw_size));
  const VectorizerParams& params = builder.params_;
  const std::uint64_t min_threshold = resolve_df_threshold(params.min_df, n_docs, DfBound::Lower);
  const std::uint64_t max_threshold = resolve_df_threshold(params.max_df, n_docs, DfBound::Upper);
  log::event(kApplyingFilter, "Applying document frequency filtering", log::field("min_df", min_threshold),
             log::field("max_df", max_threshold));

  // The walk consumes the table, so it never shares the peak with the
  // vocabulary built below; its result is already in ascending key order.
  std::vector<KeptEntry> kept =
      iter_filtered_document_frequencies(std::move(builder.doc_frequencies_), min_threshold, max_threshold);
  log::event(kFilteringComplete, "Filtering complete", log::field("filtered_vocab_size", kept.size()));

  Vocabulary vocab =
      Vocabulary::from_entries(kept.size(), [&](std::size_t i) { return Vocabulary::value_type{kept[i].first, i}; });
  log::event(kCalculatingIdf, "Calculating IDF weights", log::field("num_features", vocab.size()));
  std::vector<float> idf(kept.size());
  SmoothedIdf weight(n_docs);
  for (std::size_t i = 0; i < kept.size(); ++i) idf[i] = weight(kept[i].second);
  std::vector<KeptEntry>().swap(kept);
  log::event(kFinalizationComplete, "TfidfVectorizer finalization complete", log::field("num_features", vocab.size()));
  return TfidfVectorizer{CountVectorizer{params, std::move(vocab)}, std::move(idf)};
}

}  // namespace vornik::pre_processor
