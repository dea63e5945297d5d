#include "vectorizer/count_matrix.h"

#include <algorithm>
#include <cstdint>
#include <future>

#include "support/hash_table_allocator.h"
#include "support/log.h"
#include "support/worker_pool.h"
#include "vectorizer/count_vectorizer_log.h"
#include "vectorizer/sample_sort.h"

namespace vornik::pre_processor {

using namespace count_vectorizer_log;

namespace {

// Entries reserved up front for a transform on the calling thread (16 bytes
// each), whatever the vocabulary size.
constexpr std::size_t kSmallTransformReserve = std::size_t{1} << 16;
constexpr std::size_t kChunkEntriesPerDoc = 400;
constexpr std::size_t kTokenEntryReserve = 512;
constexpr std::size_t kCountEntryReserve = 400;

struct Entry {
  std::size_t column;
  float count;
};

void sort_by_column(std::vector<Entry>& entries) {
  sort_short_or_long(entries.begin(), entries.end(),
                     [](const Entry& a, const Entry& b) { return a.column < b.column; });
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

  void entries_from_cache(std::size_t doc, const CountVectorizer& cv, std::vector<Entry>& out) const {
    entries_from_counts((*cached)[doc], cv.vocab, out);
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

Result<CsrMatrix> rows_of(const CountVectorizer& cv, const RowSource& source, std::size_t num_texts,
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
    VectorCsrSink sink;
    sink.allocate(docs, V, nnz);
    indptr = std::move(sink.matrix.indptr);
    indices = std::move(sink.matrix.indices);
    data = std::move(sink.matrix.data);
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

// Turns each document's (id, count) pairs of one chunk into its row, in place:
// ids without a column are dropped, the rest become (column, count) sorted by
// column; ends[d] then marks the end of row d. The chunk's entries are trimmed
// to the kept ones.
void number_chunk(CountedChunk& chunk, std::span<const std::uint32_t> column_of_id) {
  std::size_t read = 0;
  std::size_t write = 0;
  auto by_column = [](const IdCount& a, const IdCount& b) { return a.id < b.id; };
  for (std::size_t& end : chunk.ends) {
    const std::size_t row_begin = write;
    for (; read < end; ++read) {
      const IdCount e = chunk.entries[read];
      const std::uint32_t column = e.id < column_of_id.size() ? column_of_id[e.id] : FittedColumns::kNoColumn;
      if (column != FittedColumns::kNoColumn) chunk.entries[write++] = IdCount{column, e.count};
    }
    auto first = chunk.entries.begin() + static_cast<std::ptrdiff_t>(row_begin);
    auto last = chunk.entries.begin() + static_cast<std::ptrdiff_t>(write);
    sort_short_or_long(first, last, by_column);
    end = write;
  }
  chunk.entries.resize(write);
  chunk.entries.shrink_to_fit();
}

}  // namespace

Result<CsrMatrix> count_matrix(const CountVectorizer& cv, std::span<const TokenSequence> tokens,
                               const std::vector<NgramCounts>* cached, std::vector<NgramCounts>* owned,
                               std::size_t num_texts, std::size_t V) {
  return rows_of(cv, RowSource{tokens, cached, owned}, num_texts, V);
}

Result<CsrView> fitted_count_matrix(InternedCounts& counts, FittedColumns& fitted, std::size_t num_texts,
                                    std::size_t V, CsrSink& sink) {
  log::Span span(kFromTokenizedSpan, "transform_from_tokenized", log::field("vocab_size", V),
                 log::field("has_precomputed", true));
  const std::size_t chunks = counts.chunks.size();
  pool::parallel_for(chunks, [&](std::size_t c) { number_chunk(counts.chunks[c], fitted.column_of_id); });
  std::vector<std::uint32_t>().swap(fitted.column_of_id);
  std::vector<std::size_t> starts(chunks + 1, 0);
  for (std::size_t c = 0; c < chunks; ++c) starts[c + 1] = starts[c] + counts.chunks[c].entries.size();
  const std::size_t nnz = starts[chunks];

  auto arrays = sink.allocate(num_texts, V, nnz);
  if (!arrays) return std::unexpected(std::move(arrays.error()));
  CsrView m = *arrays;
  m.indptr[0] = 0;
  // Rows beyond the counted documents (none in a fit) stay empty.
  for (std::size_t r = counts.docs; r < num_texts; ++r) m.indptr[r + 1] = nnz;
  pool::parallel_for(chunks, [&](std::size_t c) {
    CountedChunk chunk = std::move(counts.chunks[c]);
    std::size_t offset = starts[c];
    const std::size_t first_row = c * counts.chunk_size;
    for (std::size_t i = 0; i < chunk.entries.size(); ++i) {
      m.indices[offset + i] = chunk.entries[i].id;
      m.data[offset + i] = static_cast<float>(chunk.entries[i].count);
    }
    for (std::size_t d = 0; d < chunk.ends.size(); ++d) m.indptr[first_row + d + 1] = offset + chunk.ends[d];
  });
  std::vector<CountedChunk>().swap(counts.chunks);
  if (counts.docs >= kTransformChunkSize) {
    log::event(kParallelComplete, "Parallel sparse transform complete", log::field("non_zero_entries", nnz),
               log::field("avg_nnz_per_doc", nnz / num_texts));
  }
  return m;
}

}  // namespace vornik::pre_processor
