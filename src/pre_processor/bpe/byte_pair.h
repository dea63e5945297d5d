// Byte-pair merging of one pre-split piece into o200k_base token IDs.
//
// The standard rank-ordered merge: start from single bytes and repeatedly merge
// the adjacent pair whose concatenation has the lowest rank in the vocabulary
// (the leftmost such pair on ties) until no adjacent pair forms a token.
//
// encode_piece picks the fastest exact method: a hit in a per-thread cache of
// recent pieces; one table lookup when the whole piece is a token; a hit in the
// process's shared piece cache (bpe/piece_cache.h); a hit in a per-thread
// table of pieces merged lately, which keeps the pieces too long or of too
// many tokens for the caches before it (bounded: it starts over when full);
// an in-place scan of a small array for short pieces (O(n^2) in the worst
// case, but n is at most kSmallPieceLimit), which asks a per-thread table of
// recently seen token pairs before the vocabulary; a heap of candidate pairs
// over a linked list for long pieces (O(n log n) time, linear memory), so a
// million-letter piece stays cheap. The two general methods are exposed for
// tests, which check that they agree.
//
// Appends to `out`. Thread-safe: the vocabulary is read-only, the shared cache
// is lock-free and each thread has its own recent pieces, recent pairs and
// scratch space.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "bpe/piece_cache.h"
#include "bpe/vocabulary.h"

namespace vornik::pre_processor::o200k {

// Pieces longer than this take the heap method.
inline constexpr std::size_t kSmallPieceLimit = 64;

void encode_piece(const Vocabulary& vocab, std::string_view piece, std::vector<std::uint32_t>& out);

// encode_piece for the pieces of one text, from one thread: finds the thread's
// cache of recent pieces once instead of for every piece. Not to be shared
// between threads. The second constructor names the shared cache to use
// (nullptr: none), for tests and benchmarks.
class PieceEncoder {
 public:
  explicit PieceEncoder(const Vocabulary& vocab);
  PieceEncoder(const Vocabulary& vocab, PieceCache* shared);
  void encode(std::string_view piece, std::vector<std::uint32_t>& out);
  // Pre-splits a text and encodes all its pieces, as encode() of every piece
  // in turn would.
  void encode_text(std::string_view text, std::vector<std::uint32_t>& out);

 private:
  const Vocabulary& vocab_;
  void* recent_;  // this thread's cache of recent pieces
  PieceCache* shared_;
};

// How this thread's pieces of 3 or more bytes were answered, counted since
// the thread's first piece (for benchmarks).
struct PieceCounts {
  std::uint64_t recent_hits = 0;   // this thread's recent pieces
  std::uint64_t whole_tokens = 0;  // one vocabulary lookup
  std::uint64_t shared_hits = 0;   // the shared piece cache
  std::uint64_t merges = 0;        // merged
};
PieceCounts piece_counts();

void merge_small(const Vocabulary& vocab, std::string_view piece, std::vector<std::uint32_t>& out);
void merge_heap(const Vocabulary& vocab, std::string_view piece, std::vector<std::uint32_t>& out);

}  // namespace vornik::pre_processor::o200k
