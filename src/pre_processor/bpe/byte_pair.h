// Byte-pair merging of one pre-split piece into o200k_base token IDs.
//
// The standard rank-ordered merge: start from single bytes and repeatedly merge
// the adjacent pair whose concatenation has the lowest rank in the vocabulary
// (the leftmost such pair on ties) until no adjacent pair forms a token.
//
// encode_piece picks the fastest exact method: a hit in a per-thread cache of
// recent pieces; one table lookup when the whole piece is a token; an in-place
// scan of a small array for short pieces (O(n^2) in the worst case, but n is
// at most kSmallPieceLimit); a heap of candidate pairs over a linked list for
// long pieces (O(n log n) time, linear memory), so a million-letter piece stays
// cheap. The two general methods are exposed for tests, which check that they
// agree.
//
// Appends to `out`. Thread-safe: the vocabulary is read-only and each thread
// has its own cache and scratch space.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "bpe/vocabulary.h"

namespace vornik::pre_processor::o200k {

// Pieces longer than this take the heap method.
inline constexpr std::size_t kSmallPieceLimit = 64;

void encode_piece(const Vocabulary& vocab, std::string_view piece, std::vector<std::uint32_t>& out);

// encode_piece for the pieces of one text, from one thread: finds the thread's
// cache of recent pieces once instead of for every piece. Not to be shared
// between threads.
class PieceEncoder {
 public:
  explicit PieceEncoder(const Vocabulary& vocab);
  void encode(std::string_view piece, std::vector<std::uint32_t>& out);

 private:
  const Vocabulary& vocab_;
  void* cache_;  // this thread's cache of recent pieces
};

void merge_small(const Vocabulary& vocab, std::string_view piece, std::vector<std::uint32_t>& out);
void merge_heap(const Vocabulary& vocab, std::string_view piece, std::vector<std::uint32_t>& out);

}  // namespace vornik::pre_processor::o200k
