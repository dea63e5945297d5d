#include "vectorizer/vocabulary_fit.h"

#include <absl/container/flat_hash_map.h>

#include <algorithm>
#include <functional>
#include <mutex>
#include <new>
#include <string>
#include <utility>

#include "debug_render.h"
#include "support/hash_table_allocator.h"
#include "support/log.h"
#include "support/sharded_map.h"
#include "support/worker_pool.h"
#include "vectorizer/count_vectorizer_log.h"
#include "vectorizer/document_frequency_map.h"
#include "vectorizer/sample_sort.h"

namespace vornik::pre_processor {

using namespace count_vectorizer_log;

namespace {

// Slots a chunk's document-frequency tally starts with (room for 14,336 keys).
constexpr std::size_t kTallyReserve = 14336;

// --- shared by both routes ----------------------------------------------------

struct Thresholds {
  std::uint64_t min;
  std::uint64_t max;
};

// Opens nothing: logs the records of the vocabulary stage up to the counting of
// document frequencies, and checks the n-gram sizes.
Result<void> begin_vocabulary(const VectorizerParams& params) {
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
  return {};
}

Thresholds resolve_thresholds(const VectorizerParams& params, std::size_t num_docs) {
  const Thresholds t{resolve_df_threshold(params.min_df, num_docs, DfBound::Lower),
                     resolve_df_threshold(params.max_df, num_docs, DfBound::Upper)};
  log::event(kApplyingFilter, "Applying min_df and max_df filtering", log::field("min_df", params.min_df),
             log::field("min_df_threshold", t.min),
             log::field("min_df_interpretation", log::quoted(df_interpretation(params.min_df, DfBound::Lower))),
             log::field("max_df", params.max_df), log::field("max_df_threshold", t.max),
             log::field("max_df_interpretation", log::quoted(df_interpretation(params.max_df, DfBound::Upper))),
             log::field("num_docs", num_docs));
  return t;
}

// Concatenates per-shard lists on the pool, releasing each as it is copied.
template <class T>
std::vector<T> concatenate(std::vector<std::vector<T>>& parts) {
  std::vector<std::size_t> starts(parts.size() + 1, 0);
  for (std::size_t i = 0; i < parts.size(); ++i) starts[i + 1] = starts[i] + parts[i].size();
  std::vector<T> all(starts.back());
  pool::parallel_for(parts.size(), [&](std::size_t i) {
    std::copy(parts[i].begin(), parts[i].end(), all.begin() + starts[i]);
    std::vector<T>().swap(parts[i]);
  });
  return all;
}

// --- from per-document NgramCounts -------------------------------------------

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
std::vector<NgramKey> filter_by_document_frequency(DocumentFrequencyMap& map, Thresholds t) {
  auto per_shard = pool::parallel_map<std::vector<NgramKey>>(map.shard_count(), [&](std::size_t i) {
    DocumentFrequencyMap::Shard shard = map.take_shard(i);
    std::vector<NgramKey> kept;
    for (const auto& [key, df] : shard)
      if (within_df_thresholds(df, t.min, t.max)) kept.push_back(key);
    return kept;
  });
  return concatenate(per_shard);
}

// --- interning ----------------------------------------------------------------

// A key as two machine words: 8-byte aligned, so a table entry of key, id and
// document frequency takes 24 bytes (a 16-byte aligned NgramKey would pad it
// to 32).
struct PackedKey {
  std::uint64_t low;
  std::uint64_t high;
  bool operator==(const PackedKey&) const = default;
  NgramKey key() const { return make_ngram_key(low, high); }
};

struct PackedKeyHash {
  NgramKeyHash inner;  // a fresh seed per table
  std::size_t operator()(const PackedKey& k) const { return inner(k.key()); }
};

struct IdAndDf {
  std::uint32_t local;  // numbered within the shard, from 0
  std::uint32_t df;     // saturating; thresholds beyond 2^32 - 1 documents are not reachable
};

using InternMap = absl::flat_hash_map<PackedKey, IdAndDf, PackedKeyHash, std::equal_to<PackedKey>,
                                      HashTableAllocator<std::pair<const PackedKey, IdAndDf>>>;

std::uint32_t saturate32(std::uint64_t v) { return v > UINT32_MAX ? UINT32_MAX : static_cast<std::uint32_t>(v); }

}  // namespace

// The interner: shards (as many as a DocumentFrequencyMap has, a power of two),
// each a table from key to (local number, document frequency) under its own
// lock. A key's id is its local number times the shard count plus its shard,
// so ids stay dense while every shard numbers on its own.
struct InternedCounts::Tables {
  struct Shard {
    std::mutex lock;
    InternMap map;
    std::uint32_t next = 0;  // the next local number
    // Set when the table failed to grow: it may then only be destroyed, so
    // every later visitor fails at once instead of touching it.
    bool broken = false;
  };

  Tables() {
    std::size_t count = 1;
    while (count < default_shard_count()) count *= 2;
    while ((std::size_t{1} << shift) < count) ++shift;
    shards.reserve(count);
    for (std::size_t i = 0; i < count; ++i) shards.push_back(std::make_unique<Shard>());
  }

  std::size_t shard_of(NgramKey key) const { return router(key) & (shards.size() - 1); }
  // Ids one past the largest given out.
  std::size_t id_space() const {
    std::size_t most = 0;
    for (const auto& s : shards) most = std::max<std::size_t>(most, s->next);
    return most << shift;
  }

  std::vector<std::unique_ptr<Shard>> shards;
  unsigned shift = 0;
  NgramKeyHash router;
};

namespace {

// Counts one work chunk's documents. Keys are first numbered within the chunk
// (a private table, no locks) while each document's (number, count) pairs and
// each key's document count in the chunk are recorded; then every shard of the
// interner is visited once, under its lock, to turn the chunk's numbers into
// ids and add the chunk's document counts. Shards are visited starting at one
// that depends on the chunk, so that threads rarely wait for the same lock.
CountedChunk count_chunk(std::span<const TokenSequence> docs, std::span<const std::size_t> sizes,
                         std::size_t chunk_index, InternedCounts::Tables& tables) {
  using LocalMap = absl::flat_hash_map<NgramKey, std::uint32_t, NgramKeyHash, std::equal_to<NgramKey>,
                                       HashTableAllocator<std::pair<const NgramKey, std::uint32_t>>>;
  CountedChunk out;
  out.ends.reserve(docs.size());
  std::vector<NgramKey> keys;             // by chunk number
  std::vector<std::uint32_t> doc_counts;  // by chunk number
  {
    LocalMap local;
    local.reserve(kTallyReserve);
    for (const TokenSequence& doc : docs) {
      NgramCounts counts = count_ngrams(doc, sizes);
      for (const auto& [key, count] : counts) {
        auto [it, inserted] = local.try_emplace(key, static_cast<std::uint32_t>(keys.size()));
        if (inserted) {
          keys.push_back(key);
          doc_counts.push_back(0);
        }
        ++doc_counts[it->second];
        out.entries.push_back(IdCount{it->second, saturate32(count)});
      }
      out.ends.push_back(out.entries.size());
    }
  }
  out.entries.shrink_to_fit();  // kept until the rows are built: no slack

  // Chunk numbers grouped by shard (a counting sort).
  const std::size_t shard_count = tables.shards.size();
  std::vector<std::uint32_t> shard_of(keys.size());
  std::vector<std::size_t> starts(shard_count + 1, 0);
  for (std::size_t i = 0; i < keys.size(); ++i) {
    shard_of[i] = static_cast<std::uint32_t>(tables.shard_of(keys[i]));
    ++starts[shard_of[i] + 1];
  }
  for (std::size_t s = 0; s < shard_count; ++s) starts[s + 1] += starts[s];
  std::vector<std::uint32_t> grouped(keys.size());
  {
    std::vector<std::size_t> position(starts.begin(), starts.end() - 1);
    for (std::size_t i = 0; i < keys.size(); ++i) grouped[position[shard_of[i]]++] = static_cast<std::uint32_t>(i);
  }
  std::vector<std::uint32_t>().swap(shard_of);

  std::vector<std::uint32_t> ids(keys.size());
  const std::uint32_t local_limit = static_cast<std::uint32_t>(UINT32_MAX >> tables.shift);
  for (std::size_t r = 0; r < shard_count; ++r) {
    const std::size_t s = (chunk_index + r) & (shard_count - 1);
    if (starts[s] == starts[s + 1]) continue;
    InternedCounts::Tables::Shard& shard = *tables.shards[s];
    std::lock_guard guard(shard.lock);
    GrowthGuard watch(shard.broken);
    for (std::size_t g = starts[s]; g < starts[s + 1]; ++g) {
      const std::uint32_t i = grouped[g];
      const PackedKey key{ngram_key_low(keys[i]), ngram_key_high(keys[i])};
      auto [it, inserted] = shard.map.try_emplace(key, IdAndDf{shard.next, 0});
      if (inserted) {
        // Ids are 32-bit: more distinct n-grams than that cannot be numbered
        // (their table alone would take about 100 GB).
        if (shard.next >= local_limit) {
          shard.map.erase(it);
          throw std::bad_alloc();
        }
        ++shard.next;
      }
      it->second.df = saturate32(std::uint64_t{it->second.df} + doc_counts[i]);
      ids[i] = (it->second.local << tables.shift) | static_cast<std::uint32_t>(s);
    }
    watch.done();
  }
  for (IdCount& e : out.entries) e.id = ids[e.id];
  return out;
}

}  // namespace

InternedCounts count_interned(std::span<const TokenSequence> sequences, std::span<const std::size_t> sizes) {
  InternedCounts counts;
  const std::size_t n = sequences.size();
  counts.docs = n;
  counts.chunk_size = work_chunk_size(n);
  counts.tables = std::make_shared<InternedCounts::Tables>();
  const std::size_t chunks = (n + counts.chunk_size - 1) / counts.chunk_size;
  counts.chunks = pool::parallel_map<CountedChunk>(chunks, [&](std::size_t c) {
    const std::size_t begin = c * counts.chunk_size;
    return count_chunk(sequences.subspan(begin, std::min(counts.chunk_size, n - begin)), sizes, c, *counts.tables);
  });
  return counts;
}

Result<FittedColumns> fit_interned(const VectorizerParams& params, std::size_t num_texts, InternedCounts& counts) {
  const std::string params_text = debug_compact(params);
  log::Span span(kFitFromTokenizedSpan, "fit_from_tokenized", log::field("params", log::raw(params_text)),
                 log::field("num_texts", num_texts), log::field("has_precomputed", true));
  if (auto begun = begin_vocabulary(params); !begun) return std::unexpected(std::move(begun.error()));
  if (!counts.tables) counts.tables = std::make_shared<InternedCounts::Tables>();
  InternedCounts::Tables& tables = *counts.tables;
  std::size_t original_size = 0;
  for (const auto& s : tables.shards) original_size += s->map.size();
  const Thresholds t = resolve_thresholds(params, counts.docs);

  // The kept keys with their ids, each shard's table released once read.
  struct KeyAndId {
    PackedKey key;
    std::uint32_t id;
  };
  std::vector<KeyAndId> kept;
  {
    auto per_shard = pool::parallel_map<std::vector<KeyAndId>>(tables.shards.size(), [&](std::size_t s) {
      InternMap map = std::move(tables.shards[s]->map);
      std::vector<KeyAndId> out;
      for (const auto& [key, value] : map)
        if (within_df_thresholds(value.df, t.min, t.max))
          out.push_back(KeyAndId{key, (value.local << tables.shift) | static_cast<std::uint32_t>(s)});
      return out;
    });
    kept = concatenate(per_shard);
  }
  log::event(kFiltered, "Vocabulary filtered by min_df and max_df", log::field("original_size", original_size),
             log::field("filtered_size", kept.size()));
  sample_sort(kept, [](const KeyAndId& k) { return k.key.key(); });

  FittedColumns fitted;
  fitted.column_of_id.assign(tables.id_space(), FittedColumns::kNoColumn);
  counts.tables.reset();
  fitted.keys.resize(kept.size());
  pool::parallel_ranges(kept.size(), 1 << 16, [&](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) {
      fitted.keys[i] = kept[i].key.key();
      fitted.column_of_id[kept[i].id] = static_cast<std::uint32_t>(i);
    }
  });
  log::event(kFittingComplete, "CountVectorizer fitting complete", log::field("vocab_size", kept.size()));
  return fitted;
}

Result<std::vector<NgramKey>> fit_sorted_keys(const VectorizerParams& params, std::size_t num_texts,
                                              std::span<const NgramCounts> cached_ngrams) {
  const std::string params_text = debug_compact(params);
  log::Span span(kFitFromTokenizedSpan, "fit_from_tokenized", log::field("params", log::raw(params_text)),
                 log::field("num_texts", num_texts), log::field("has_precomputed", true));
  if (auto begun = begin_vocabulary(params); !begun) return std::unexpected(std::move(begun.error()));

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
  const Thresholds t = resolve_thresholds(params, num_docs);
  std::vector<NgramKey> kept = filter_by_document_frequency(frequencies, t);
  log::event(kFiltered, "Vocabulary filtered by min_df and max_df", log::field("original_size", original_size),
             log::field("filtered_size", kept.size()));
  sample_sort(kept, [](NgramKey k) { return k; });
  log::event(kFittingComplete, "CountVectorizer fitting complete", log::field("vocab_size", kept.size()));
  return kept;
}

}  // namespace vornik::pre_processor
