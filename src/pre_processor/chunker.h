// Cutting token sequences into overlapping windows.
//
// A TokenChunker does not slide a fixed window. For a sequence of L tokens it
// first plans how many windows of about `chunk_size` tokens, overlapping by
// about `overlap`, the sequence needs; then it searches for a window size (up
// to chunk_size + 50, down to min_chunk_size) and an overlap (up to twice
// `overlap`) with which that many windows end exactly at the end of the
// sequence, stopping at the first exact fit; only then does it cut. The cut
// goes on while a window can start before the end; every window after the
// first that is shorter than min_chunk_size is dropped, so an inexact fit can
// leave the last few tokens in no window.
//
// All arithmetic is unsigned 64-bit: chunk_size - overlap, 2 * overlap and
// the step products wrap modulo 2^64, so an overlap above chunk_size is a huge
// step rather than an error. No relation between the three settings is
// enforced; the only failure is chunk_size == overlap for a sequence longer
// than chunk_size (a zero step), reported as ErrorKind::InvalidArgument.
//
// Cost: the size search tries at most min(chunk_size + 50, L) -
// min_chunk_size + 1 sizes in O(1) each; the cut is linear in the number of
// window starts plus the total length of the windows produced.
//
// Thread safety: a TokenChunker is an immutable value once made; any number of
// threads may chunk with one at once. chunk_batch_par runs on the process-wide
// worker pool and returns results in input order whatever the scheduling.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "error.h"
#include "tokenizer.h"

namespace vornik::pre_processor {

// One window [start, end) of a sequence, in token positions.
struct WindowBounds {
  std::uint64_t start;
  std::uint64_t end;

  friend bool operator==(const WindowBounds&, const WindowBounds&) = default;
};

struct TokenChunker {
  // The largest amount by which the searched window size may exceed chunk_size.
  static constexpr std::uint64_t kMaxGrowth = 50;

  std::uint64_t chunk_size = 150;
  std::uint64_t overlap = 15;
  std::uint64_t min_chunk_size = 30;

  // The windows of a sequence of `length` tokens, in increasing order of start.
  // Never empty: a sequence of at most chunk_size tokens (even an empty one)
  // is one window [0, length). Needs no tokens, so any 64-bit length works.
  Result<std::vector<WindowBounds>> window_bounds(std::uint64_t length) const;

  // The windows of `tokens`, each a copy of its stretch of the input.
  Result<std::vector<TokenSequence>> chunk(std::span<const TokenId> tokens) const;
};

// window_bounds() of every length on the worker pool; entry i belongs to
// lengths[i]. Fails as chunk_batch_par does.
Result<std::vector<std::vector<WindowBounds>>> window_bounds_par(const TokenChunker& chunker,
                                                                 std::span<const std::uint64_t> lengths);

// chunk() of every sequence on the worker pool; entry i belongs to sequence i.
// One failing sequence fails the whole call (the first failing one in input
// order names the error) and no partial result is returned.
Result<std::vector<std::vector<TokenSequence>>> chunk_batch_par(const TokenChunker& chunker,
                                                                std::span<const TokenSequence> sequences);

}  // namespace vornik::pre_processor
