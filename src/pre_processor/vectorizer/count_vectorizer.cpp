#include "vectorizer/count_vectorizer.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <future>
#include <memory>
#include <optional>

#include "support/log.h"
#include "support/platform.h"
#include "support/worker_pool.h"
#include "debug_render.h"
#include "vectorizer/document_frequency_map.h"

namespace vornik::pre_processor {
namespace {

// Entries reserved up front for a transform on the calling thread (16 bytes
// each), whatever the vocabulary size.
constexpr std::size_t kSmallTransformReserve = std::size_t{1} << 16;

constexpr std::string_view kTarget = "vornik_preprocessing::pre_processor::vectorizer::count_vectorizer";
constexpr std::string_view kFile = "src/pre_processor/vectorizer/count_vectorizer.cpp";
constexpr log::Site site(std::uint32_t line, log::Level level = log::Level::Debug) {
  return log::Site{level, kTarget, kFile, line};
}

// Fitting.
constexpr log::Site kFitTransformSpan = site(493);
constexpr log::Site kComputingOnce = site(498);
constexpr log::Site kComputingNgrams = site(509);
constexpr log::Site kFittingFromCache = site(526);
constexpr log::Site kFitFromTokenizedSpan = site(88);
constexpr log::Site kBuildingVocabulary = site(94);
constexpr log::Site kNgramSizeWarning = site(96, log::Level::Warn);
constexpr log::Site kUsingPrecomputed = site(122);
constexpr log::Site kApplyingFilter = site(175);
constexpr log::Site kFiltered = site(207);
constexpr log::Site kFittingComplete = site(221);
constexpr log::Site kTransformingCached = site(530);
constexpr log::Site kFitTransformComplete = site(543);
// Transform and vocabulary text.
constexpr log::Site kTransformSpan = site(242);
constexpr log::Site kTransformingTexts = site(244);
constexpr log::Site kFromTokenizedSpan = site(259);
constexpr log::Site kParallelComplete = site(414);
constexpr log::Site kDecoding = site(559);

// Slots a chunk's document-frequency tally starts with (room for 14,336 keys).
constexpr std::size_t kTallyReserve = 14336;
constexpr std::size_t kChunkEntriesPerDoc = 400;
constexpr std::size_t kTokenEntryReserve = 512;
constexpr std::size_t kCountEntryReserve = 400;
constexpr std::size_t kInsertionSortLimit = 20;

struct Entry {
  std::size_t column;
  float count;
};

void sort_by_column(std::vector<Entry>& entries) {
  auto by_column = [](const Entry& a, const Entry& b) { return a.column < b.column; };
  if (entries.size() <= kInsertionSortLimit) {
    for (std::size_t i = 1; i < entries.size(); ++i) {
      Entry e = entries[i];
      std::size_t j = i;
      for (; j > 0 && by_column(e, entries[j - 1]); --j) entries[j] = entries[j - 1];
      entries[j] = e;
    }
  } else {
    std::sort(entries.begin(), entries.end(), by_column);
  }
}

// Vocabulary lookups are bound by memory latency on large vocabularies: keys
// are looked up from a buffer, with the slots of the key this far ahead
// prefetched.
constexpr std::size_t kPrefetchAhead = 8;

template <class Hit>
void lookup_buffered(const Vocabulary& vocab, std::span<const NgramKey> keys, Hit&& hit) {
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (i + kPrefetchAhead < keys.size()) vocab.prefetch(keys[i + kPrefetchAhead]);
    auto it = vocab.find(keys[i]);
    if (it != vocab.end()) hit(i, it->second);
  }
}

// Columns of the sorted vocabulary keys, found through an open-addressing table
// that the pool fills at once. Fitting builds the vocabulary map itself on one
// thread, which takes long for millions of keys; meanwhile the count matrix of
// the fitted documents finds its columns here. A slot holds column + 1 (0 is
// empty); the key is compared in `keys`, so the table stays four bytes a slot.
class SortedKeyIndex {
 public:
  explicit SortedKeyIndex(std::span<const NgramKey> keys) : keys_(keys) {
    std::size_t capacity = 16;
    while (capacity < keys.size() + keys.size() / 2) capacity *= 2;  // load at most 2/3
    mask_ = capacity - 1;
    slots_ = std::make_unique<std::uint32_t[]>(capacity);  // zeroed: all empty
    // Keys are distinct, so each claims its own slot; which thread wins a
    // probe race changes only where a key sits, never what a lookup returns.
    pool::parallel_ranges(keys.size(), kInsertGrain, [&](std::size_t begin, std::size_t end) {
      for (std::size_t i = begin; i < end; ++i) {
        for (std::size_t s = hash_(keys[i]) & mask_;; s = (s + 1) & mask_) {
          std::uint32_t expected = 0;
          if (std::atomic_ref<std::uint32_t>(slots_[s]).compare_exchange_strong(
                  expected, static_cast<std::uint32_t>(i + 1), std::memory_order_relaxed))
            break;
        }
      }
    });
  }

  // Columns must fit a slot with room for the empty mark.
  static bool fits(std::size_t key_count) { return key_count < UINT32_MAX; }

  void prefetch(NgramKey key) const { __builtin_prefetch(&slots_[hash_(key) & mask_]); }

  std::optional<std::size_t> find(NgramKey key) const {
    for (std::size_t s = hash_(key) & mask_;; s = (s + 1) & mask_) {
      const std::uint32_t slot = slots_[s];
      if (slot == 0) return std::nullopt;
      if (keys_[slot - 1] == key) return slot - 1;
    }
  }

 private:
  static constexpr std::size_t kInsertGrain = 1 << 14;
  std::span<const NgramKey> keys_;
  NgramKeyHash hash_;
  std::size_t mask_ = 0;
  std::unique_ptr<std::uint32_t[]> slots_;
};

template <class Hit>
void lookup_buffered(const SortedKeyIndex& index, std::span<const NgramKey> keys, Hit&& hit) {
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (i + kPrefetchAhead < keys.size()) index.prefetch(keys[i + kPrefetchAhead]);
    if (auto column = index.find(keys[i])) hit(i, *column);
  }
}

// Calls hit(column) for every window of every size at every start whose key is
// in the vocabulary, in that order. Keys are looked up a block at a time, so
// the extra memory stays small whatever the document's length.
template <class Hit>
void visit_vocabulary_hits(std::span<const TokenId> tokens, const CountVectorizer& cv, Hit&& hit) {
  constexpr std::size_t kBlock = 1024;
  const auto& sizes = cv.params.ngram_range;
  if (sizes.empty() || cv.vocab.empty()) return;
  const std::size_t len = tokens.size();
  const std::size_t min_n = *std::min_element(sizes.begin(), sizes.end());
  if (len < min_n) return;
  NgramKey block[kBlock];
  std::size_t filled = 0;
  auto flush = [&] {
    lookup_buffered(cv.vocab, std::span<const NgramKey>(block, filled),
                    [&](std::size_t, std::size_t column) { hit(column); });
    filled = 0;
  };
  for (std::size_t s = 0; s <= len - min_n; ++s) {
    for (std::size_t n : sizes) {
      if (n == 0 || n > len - s) continue;
      block[filled++] = pack_ngram_key(tokens.subspan(s, std::min(n, DEFAULT_MAX_NGRAM)));
      if (filled == kBlock) flush();
    }
  }
  flush();
}

// Row entries of one document from its tokens, on the calling thread: a map
// from column to count, listed and sorted. Counts are f32 sums of 1.0, so they
// stop growing at 2^24.
void entries_from_tokens_mapped(std::span<const TokenId> tokens, const CountVectorizer& cv,
                                std::vector<Entry>& out) {
  out.clear();
  absl::flat_hash_map<std::size_t, float, absl::container_internal::hash_default_hash<std::size_t>,
                      absl::container_internal::hash_default_eq<std::size_t>,
                      HashTableAllocator<std::pair<const std::size_t, float>>>
      counts;
  counts.reserve(tokens.size() / 2);
  visit_vocabulary_hits(tokens, cv, [&](std::size_t column) { counts[column] += 1.0f; });
  for (const auto& [column, count] : counts) out.push_back(Entry{column, count});
  sort_by_column(out);
}

// The same entries on a pool thread: one (column, 1.0) per hit, sorted, then
// each run of equal columns added left to right in f32, which saturates at 2^24
// exactly as repeated `+= 1.0f` does.
void entries_from_tokens_listed(std::span<const TokenId> tokens, const CountVectorizer& cv,
                                std::vector<Entry>& out) {
  out.clear();
  visit_vocabulary_hits(tokens, cv, [&](std::size_t column) { out.push_back(Entry{column, 1.0f}); });
  sort_by_column(out);
  std::size_t w = 0;
  for (std::size_t i = 0; i < out.size(); ++w) {
    Entry merged = out[i++];
    while (i < out.size() && out[i].column == merged.column) merged.count += out[i++].count;
    out[w] = merged;
  }
  out.resize(w);
}

// Row entries of one document from its cached counts; a fitted vocabulary gives
// each key its own column, so nothing needs merging.
template <class Columns>
void entries_from_counts(const NgramCounts& counts, const Columns& columns, std::vector<Entry>& out) {
  constexpr std::size_t kBlock = 1024;
  out.clear();
  NgramKey keys[kBlock];
  float values[kBlock];
  std::size_t filled = 0;
  auto flush = [&] {
    lookup_buffered(columns, std::span<const NgramKey>(keys, filled),
                    [&](std::size_t i, std::size_t column) { out.push_back(Entry{column, values[i]}); });
    filled = 0;
  };
  for (const auto& [key, count] : counts) {
    keys[filled] = key;
    values[filled++] = static_cast<float>(count);
    if (filled == kBlock) flush();
  }
  flush();
  sort_by_column(out);
}

// Sizes an empty vector to n zeroed elements. Zeroing fresh memory costs mostly
// page faults, 512 times fewer on huge pages, so the kernel is asked for them
// (a hint it may ignore) before the vector's memory is first touched.
template <class T>
void size_on_huge_pages(std::vector<T>& v, std::size_t n) {
  v.reserve(n);
  platform::advise_huge_pages(v.data(), n * sizeof(T));
  v.resize(n);
}

struct CsrChunk {
  std::vector<std::size_t> indices;
  std::vector<float> data;
  std::vector<std::size_t> row_lengths;
};

// Where rows come from: the tokens, or the cached counts of the documents,
// which a fit hands over to be released row by row (`owned`), so that the
// cache and the finished matrix never need memory at the same time.
struct RowSource {
  std::span<const TokenSequence> tokens;
  const std::vector<NgramCounts>* cached = nullptr;
  std::vector<NgramCounts>* owned = nullptr;  // same vector as `cached`, or null
  // Columns of cached keys come from here while the vectorizer's own map is
  // still being built; null: from the map.
  const SortedKeyIndex* columns = nullptr;

  void entries_from_cache(std::size_t doc, const CountVectorizer& cv, std::vector<Entry>& out) const {
    if (columns != nullptr) {
      entries_from_counts((*cached)[doc], *columns, out);
    } else {
      entries_from_counts((*cached)[doc], cv.vocab, out);
    }
    release(doc);
  }

  void release(std::size_t doc) const {
    if (owned != nullptr) NgramCounts().swap((*owned)[doc]);
  }
};

// Rows [begin, begin + count) as one CsrChunk (the pool's unit of work).
CsrChunk transform_chunk(const RowSource& source, std::size_t begin, std::size_t count, const CountVectorizer& cv) {
  CsrChunk chunk;
  chunk.indices.reserve(count * kChunkEntriesPerDoc);
  chunk.data.reserve(count * kChunkEntriesPerDoc);
  chunk.row_lengths.reserve(count);
  std::vector<Entry> entries;
  entries.reserve(source.cached != nullptr ? kCountEntryReserve : kTokenEntryReserve);
  for (std::size_t d = begin; d < begin + count; ++d) {
    if (source.cached != nullptr) {
      source.entries_from_cache(d, cv, entries);
    } else {
      entries_from_tokens_listed(source.tokens[d], cv, entries);
    }
    for (const Entry& e : entries) {
      chunk.indices.push_back(e.column);
      chunk.data.push_back(e.count);
    }
    chunk.row_lengths.push_back(entries.size());
  }
  return chunk;
}

std::size_t saturating_mul(std::size_t a, std::size_t b) {
  std::size_t r = 0;
  return __builtin_mul_overflow(a, b, &r) ? SIZE_MAX : r;
}

// One work chunk's document-frequency tally, split by the shard of the map
// that will receive it.
using ShardedTally = std::vector<std::vector<std::pair<NgramKey, std::uint64_t>>>;

// Document-frequency tallies of the work chunks [first, last) of documents, in
// chunk order: each counts, for every key, the chunk's documents whose counts
// hold it. A tally is handed on split by destination shard, so that the merge
// can feed every shard from its own thread.
std::vector<ShardedTally> document_frequencies_from_counts(std::span<const NgramCounts> cached,
                                                           std::size_t first, std::size_t last,
                                                           const DocumentFrequencyMap& map) {
  const std::size_t n = cached.size();
  const std::size_t chunk = work_chunk_size(n);
  return pool::parallel_map<ShardedTally>(last - first, [&](std::size_t i) {
    const std::size_t c = first + i;
    NgramCounts tally;
    tally.reserve(kTallyReserve);
    const std::size_t end = std::min(n, (c + 1) * chunk);
    for (std::size_t d = c * chunk; d < end; ++d)
      for (const auto& entry : cached[d]) ++tally[entry.first];
    ShardedTally split(map.shard_count());
    const std::size_t expected = tally.size() / map.shard_count();
    for (auto& part : split) part.reserve(expected + expected / 8 + 16);  // hashing spreads keys evenly
    for (const auto& [key, count] : tally) split[map.shard_of(key)].emplace_back(key, count);
    return split;
  });
}

// Adds every tally into the map. Each shard is fed by one pool task, under
// that shard's write lock, tally by tally in chunk order; sums do not depend
// on the order anyway.
void merge_tallies(std::vector<ShardedTally>& tallies, DocumentFrequencyMap& map) {
  pool::parallel_for(map.shard_count(), [&](std::size_t shard) {
    for (ShardedTally& tally : tallies) {
      map.add_to_shard(shard, tally[shard]);
      std::vector<std::pair<NgramKey, std::uint64_t>>().swap(tally[shard]);
    }
  });
}

// Consumes the map shard by shard on the pool, keeping the keys whose document
// frequency lies within both thresholds.
std::vector<NgramKey> filter_by_document_frequency(DocumentFrequencyMap& map, std::uint64_t min_threshold,
                                                   std::uint64_t max_threshold) {
  auto per_shard = pool::parallel_map<std::vector<NgramKey>>(map.shard_count(), [&](std::size_t i) {
    DocumentFrequencyMap::Shard shard = map.take_shard(i);
    std::vector<NgramKey> kept;
    for (const auto& [key, df] : shard)
      if (within_df_thresholds(df, min_threshold, max_threshold)) kept.push_back(key);
    return kept;
  });
  std::vector<std::size_t> starts(per_shard.size() + 1, 0);
  for (std::size_t i = 0; i < per_shard.size(); ++i) starts[i + 1] = starts[i] + per_shard[i].size();
  std::vector<NgramKey> kept(starts.back());
  pool::parallel_for(per_shard.size(), [&](std::size_t i) {
    std::copy(per_shard[i].begin(), per_shard[i].end(), kept.begin() + starts[i]);
    std::vector<NgramKey>().swap(per_shard[i]);
  });
  return kept;
}

// Sorts distinct keys ascending on the pool (a sample sort): splitters drawn
// from an even sample cut the key range into buckets, keys are scattered to
// their buckets block by block, then every bucket is sorted by itself. The keys
// are distinct, so the order is unique and any correct sort gives it.
void sort_keys(std::vector<NgramKey>& keys) {
  constexpr std::size_t kSequentialLimit = 1 << 16;
  constexpr std::size_t kBlock = 1 << 16;
  const std::size_t n = keys.size();
  if (n <= kSequentialLimit || pool::size() == 1) {
    std::sort(keys.begin(), keys.end());
    return;
  }
  const std::size_t buckets = 4 * pool::size();
  std::vector<NgramKey> sample;
  const std::size_t sample_size = 64 * buckets;
  sample.reserve(sample_size);
  for (std::size_t i = 0; i < sample_size; ++i) sample.push_back(keys[i * (n / sample_size)]);
  std::sort(sample.begin(), sample.end());
  std::vector<NgramKey> splitters;  // bucket b holds keys in [splitters[b - 1], splitters[b])
  for (std::size_t b = 1; b < buckets; ++b) splitters.push_back(sample[b * 64]);
  auto bucket_of = [&](NgramKey key) {
    return static_cast<std::size_t>(std::upper_bound(splitters.begin(), splitters.end(), key) - splitters.begin());
  };
  const std::size_t blocks = (n + kBlock - 1) / kBlock;
  // counts[block * buckets + bucket], turned into write positions below.
  std::vector<std::size_t> counts(blocks * buckets, 0);
  pool::parallel_for(blocks, [&](std::size_t blk) {
    const std::size_t end = std::min(n, (blk + 1) * kBlock);
    for (std::size_t i = blk * kBlock; i < end; ++i) ++counts[blk * buckets + bucket_of(keys[i])];
  });
  std::vector<std::size_t> bucket_start(buckets + 1, 0);
  std::size_t offset = 0;
  for (std::size_t b = 0; b < buckets; ++b) {
    bucket_start[b] = offset;
    for (std::size_t blk = 0; blk < blocks; ++blk) {
      const std::size_t c = counts[blk * buckets + b];
      counts[blk * buckets + b] = offset;
      offset += c;
    }
  }
  bucket_start[buckets] = offset;
  std::vector<NgramKey> out(n);
  pool::parallel_for(blocks, [&](std::size_t blk) {
    const std::size_t end = std::min(n, (blk + 1) * kBlock);
    std::size_t* position = &counts[blk * buckets];
    for (std::size_t i = blk * kBlock; i < end; ++i) out[position[bucket_of(keys[i])]++] = keys[i];
  });
  pool::parallel_for(buckets, [&](std::size_t b) {
    std::sort(out.begin() + bucket_start[b], out.begin() + bucket_start[b + 1]);
  });
  keys.swap(out);
}

// Frees many hash maps on the pool instead of one by one.
void release_counts(std::vector<NgramCounts>& counts) {
  const std::size_t n = counts.size();
  pool::parallel_ranges(n, kTransformChunkSize, [&](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) NgramCounts().swap(counts[i]);
  });
  std::vector<NgramCounts>().swap(counts);
}

}  // namespace

Result<std::pair<CountVectorizer, CsrMatrix>> CountVectorizer::fit_transform(std::span<const std::string> texts,
                                                                             VectorizerParams params) {
  const std::size_t n = texts.size();
  const std::string params_text = debug_compact(params);
  log::Span span(kFitTransformSpan, "fit_transform", log::field("params", log::raw(params_text)),
                 log::field("num_texts", n));
  log::event(kComputingOnce, "fit_transform: computing n-grams once", log::field("num_texts", n));
  return fit_transform_from_tokens(tokenize(texts), std::move(params));
}

namespace {

Result<CsrMatrix> count_matrix(const CountVectorizer& cv, const RowSource& source, std::size_t num_texts,
                               std::size_t V);

// The fitting stage up to the vocabulary's keys: document frequencies from the
// cached counts, the thresholds, and the kept keys in ascending order (key i
// gets column i). Logs as fit_from_tokenized does.
Result<std::vector<NgramKey>> fit_sorted_keys(const VectorizerParams& params, std::size_t num_texts,
                                              std::span<const NgramCounts> cached_ngrams) {
  const std::string params_text = debug_compact(params);
  log::Span span(kFitFromTokenizedSpan, "fit_from_tokenized", log::field("params", log::raw(params_text)),
                 log::field("num_texts", num_texts), log::field("has_precomputed", true));
  log::event(kBuildingVocabulary, "Building vocabulary from tokenized texts");
  auto max_size = max_ngram_size(params);
  if (!max_size) return std::unexpected(std::move(max_size.error()));
  if (*max_size > DEFAULT_MAX_NGRAM) {
    log::event(kNgramSizeWarning,
               "Requested n-gram size exceeds DEFAULT_MAX_NGRAM; this may lead to suboptimal performance "
               "because the n-gram keys will not fit in the optimized key size",
               log::field("max_ngram_size", *max_size), log::field("ngram_const_key", DEFAULT_MAX_NGRAM));
  }
  log::event(kUsingPrecomputed, "Using pre-computed n-grams for vocabulary building");

  const std::size_t num_docs = cached_ngrams.size();
  DocumentFrequencyMap frequencies(num_docs / 2);
  {
    // Tallies are made and merged a few pool-widths of chunks at a time, so
    // that only that many wait in memory for their merge.
    const std::size_t chunk = work_chunk_size(num_docs);
    const std::size_t chunks = (num_docs + chunk - 1) / chunk;
    const std::size_t wave = 2 * pool::size();
    for (std::size_t first = 0; first < chunks; first += wave) {
      std::vector<ShardedTally> tallies =
          document_frequencies_from_counts(cached_ngrams, first, std::min(chunks, first + wave), frequencies);
      merge_tallies(tallies, frequencies);
    }
  }
  const std::size_t original_size = frequencies.size();

  const std::uint64_t min_threshold = resolve_df_threshold(params.min_df, num_docs, DfBound::Lower);
  const std::uint64_t max_threshold = resolve_df_threshold(params.max_df, num_docs, DfBound::Upper);
  log::event(kApplyingFilter, "Applying min_df and max_df filtering", log::field("min_df", params.min_df),
             log::field("min_df_threshold", min_threshold),
             log::field("min_df_interpretation", log::quoted(df_interpretation(params.min_df, DfBound::Lower))),
             log::field("max_df", params.max_df), log::field("max_df_threshold", max_threshold),
             log::field("max_df_interpretation", log::quoted(df_interpretation(params.max_df, DfBound::Upper))),
             log::field("num_docs", num_docs));

  std::vector<NgramKey> kept = filter_by_document_frequency(frequencies, min_threshold, max_threshold);
  log::event(kFiltered, "Vocabulary filtered by min_df and max_df", log::field("original_size", original_size),
             log::field("filtered_size", kept.size()));
  sort_keys(kept);
  // The keys are distinct, so the map built from them will hold exactly this many.
  log::event(kFittingComplete, "CountVectorizer fitting complete", log::field("vocab_size", kept.size()));
  return kept;
}

// The vocabulary map of sorted distinct keys, key i at column i.
Vocabulary vocabulary_from_sorted(std::span<const NgramKey> keys) {
  Vocabulary vocab;
  vocab.reserve(keys.size());
  // Inserting millions of keys is bound by memory latency: prefetch the slots
  // a few keys ahead.
  constexpr std::size_t kAhead = 32;
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (i + kAhead < keys.size()) vocab.prefetch(keys[i + kAhead]);
    vocab.emplace(keys[i], i);
  }
  return vocab;
}

}  // namespace

Result<std::pair<CountVectorizer, CsrMatrix>> CountVectorizer::fit_transform_from_tokens(
    std::vector<TokenSequence> tokens, VectorizerParams params) {
  const std::size_t n = tokens.size();
  log::event(kComputingNgrams, "Computing n-grams for all documents");
  std::vector<NgramCounts> cached;
  {
    const std::size_t chunk = work_chunk_size(n);
    const std::size_t chunks = (n + chunk - 1) / chunk;
    std::span<const TokenSequence> all(tokens);
    auto per_chunk = pool::parallel_map<std::vector<NgramCounts>>(chunks, [&](std::size_t c) {
      const std::size_t begin = c * chunk;
      return count_ngrams_batch(all.subspan(begin, std::min(chunk, n - begin)), params.ngram_range);
    });
    cached.reserve(n);
    for (auto& list : per_chunk)
      for (auto& counts : list) cached.push_back(std::move(counts));
  }
  log::event(kFittingFromCache, "Fitting vectorizer from cached n-grams");
  auto keys = fit_sorted_keys(params, n, cached);
  if (!keys) return std::unexpected(std::move(keys.error()));
  log::event(kTransformingCached, "Transforming using cached n-grams");
  CountVectorizer fitted{std::move(params), Vocabulary()};
  Result<CsrMatrix> matrix = make_error(ErrorKind::Internal, "count matrix not built");
  if (pool::size() > 1 && SortedKeyIndex::fits(keys->size())) {
    // Filling the vocabulary map is a long serial job: one thread does it
    // while the pool builds the count matrix, finding columns in an index of
    // the sorted keys that the pool fills in a fraction of that time.
    auto vocab = std::async(std::launch::async, [&] { return vocabulary_from_sorted(*keys); });
    {
      const SortedKeyIndex index(*keys);
      RowSource source{tokens, &cached, &cached};
      source.columns = &index;
      matrix = count_matrix(fitted, source, n, keys->size());
      release_counts(cached);
    }
    fitted.vocab = vocab.get();
  } else {
    fitted.vocab = vocabulary_from_sorted(*keys);
    std::vector<NgramKey>().swap(*keys);  // the map holds them now
    matrix = fitted.transform_from_tokenized(tokens, n, std::move(cached));
  }
  if (!matrix) return std::unexpected(std::move(matrix.error()));
  log::event(kFitTransformComplete, "fit_transform complete with single n-gram computation");
  std::vector<TokenSequence>().swap(tokens);
  return std::pair<CountVectorizer, CsrMatrix>(std::move(fitted), std::move(*matrix));
}

Result<CountVectorizer> CountVectorizer::fit_from_tokenized(VectorizerParams params,
                                                            std::span<const TokenSequence> token_sequences,
                                                            std::span<const NgramCounts> cached_ngrams) {
  auto keys = fit_sorted_keys(params, token_sequences.size(), cached_ngrams);
  if (!keys) return std::unexpected(std::move(keys.error()));
  return CountVectorizer{std::move(params), vocabulary_from_sorted(*keys)};
}

Result<CsrMatrix> CountVectorizer::transform(std::span<const std::string> texts) const {
  log::Span span(kTransformSpan, "transform", log::field("num_texts", texts.size()),
                 log::field("vocab_size", vocab.size()));
  log::event(kTransformingTexts, "Transforming texts using CountVectorizer", log::field("num_texts", texts.size()));
  std::vector<TokenSequence> tokens = tokenize(texts);
  return transform_from_tokenized(tokens, texts.size(), nullptr);
}

namespace {

// V is the vocabulary's size, which the map `cv.vocab` need not have reached yet
// when `source.columns` finds the columns.
Result<CsrMatrix> count_matrix(const CountVectorizer& cv, const RowSource& source, std::size_t num_texts,
                               std::size_t V) {
  const std::vector<NgramCounts>* cached_ngrams = source.cached;
  const std::span<const TokenSequence> token_sequences = source.tokens;
  log::Span span(kFromTokenizedSpan, "transform_from_tokenized", log::field("vocab_size", V),
                 log::field("has_precomputed", cached_ngrams != nullptr));
  // Documents come from the cache when given, else from the tokens; both lists
  // are expected to hold num_texts documents, but never read past either.
  const std::size_t docs = cached_ngrams != nullptr ? std::min(num_texts, cached_ngrams->size())
                                                    : std::min(num_texts, token_sequences.size());
  std::vector<std::size_t> indptr;
  std::vector<std::size_t> indices;
  std::vector<float> data;
  if (docs < kTransformChunkSize) {
    indptr.reserve(docs + 1);
    indptr.push_back(0);
    // Room for about one entry in twenty columns, but never more than a fixed
    // amount beyond ten per document: a few short texts against a vocabulary of
    // millions must not reserve gigabytes. The arrays grow past it as needed.
    const std::size_t reserve = std::max(std::min(saturating_mul(docs, V) / 20, kSmallTransformReserve), 10 * docs);
    indices.reserve(reserve);
    data.reserve(reserve);
    std::vector<Entry> entries;
    for (std::size_t i = 0; i < docs; ++i) {
      if (cached_ngrams != nullptr) {
        source.entries_from_cache(i, cv, entries);
      } else {
        entries_from_tokens_mapped(token_sequences[i], cv, entries);
      }
      for (const Entry& e : entries) {
        indices.push_back(e.column);
        data.push_back(e.count);
      }
      indptr.push_back(indices.size());
    }
  } else {
    const std::size_t chunks = (docs + kTransformChunkSize - 1) / kTransformChunkSize;
    auto parts = pool::parallel_map<CsrChunk>(chunks, [&](std::size_t c) {
      const std::size_t begin = c * kTransformChunkSize;
      return transform_chunk(source, begin, std::min(kTransformChunkSize, docs - begin), cv);
    });
    // Assembly: offsets first, then every chunk copies itself into place.
    std::vector<std::size_t> starts(chunks + 1, 0);
    for (std::size_t c = 0; c < chunks; ++c) starts[c + 1] = starts[c] + parts[c].indices.size();
    const std::size_t nnz = starts[chunks];
    // Zeroing the two arrays is serial work that the pool waits for; with more
    // than one pool thread, `data` is sized on a helper thread meanwhile.
    if (pool::size() > 1) {
      auto sized = std::async(std::launch::async, [&] { size_on_huge_pages(data, nnz); });
      size_on_huge_pages(indices, nnz);
      sized.get();
    } else {
      size_on_huge_pages(indices, nnz);
      size_on_huge_pages(data, nnz);
    }
    indptr.resize(docs + 1);
    indptr[0] = 0;
    pool::parallel_for(chunks, [&](std::size_t c) {
      CsrChunk& part = parts[c];
      std::copy(part.indices.begin(), part.indices.end(), indices.begin() + starts[c]);
      std::copy(part.data.begin(), part.data.end(), data.begin() + starts[c]);
      std::size_t offset = starts[c];
      std::size_t row = c * kTransformChunkSize;
      for (std::size_t len : part.row_lengths) indptr[++row] = (offset += len);
      part = CsrChunk();
    });
    log::event(kParallelComplete, "Parallel sparse transform complete", log::field("non_zero_entries", nnz),
               log::field("avg_nnz_per_doc", nnz / num_texts));
  }
  return make_csr_matrix(num_texts, V, std::move(indptr), std::move(indices), std::move(data));
}

}  // namespace

Result<CsrMatrix> CountVectorizer::transform_from_tokenized(std::span<const TokenSequence> token_sequences,
                                                            std::size_t num_texts,
                                                            const std::vector<NgramCounts>* cached_ngrams) const {
  return count_matrix(*this, RowSource{token_sequences, cached_ngrams, nullptr}, num_texts, vocab.size());
}

Result<CsrMatrix> CountVectorizer::transform_from_tokenized(std::span<const TokenSequence> token_sequences,
                                                            std::size_t num_texts,
                                                            std::vector<NgramCounts>&& cached_ngrams) const {
  auto matrix = count_matrix(*this, RowSource{token_sequences, &cached_ngrams, &cached_ngrams}, num_texts,
                             vocab.size());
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
  std::sort(by_column.begin(), by_column.end());
  DecodedVocabulary decoded;
  decoded.reserve(vocab.size());
  for (const auto& [column, key] : by_column) {
    std::vector<TokenId> ids = unpack_ngram_key(key);
    std::string text;
    if (!ids.empty()) {
      auto bytes = decode_tokens(ids);
      if (!bytes) return std::unexpected(std::move(bytes.error()));
      text = std::move(*bytes);
    }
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
