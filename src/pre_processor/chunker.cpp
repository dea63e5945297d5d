#include "chunker.h"

#include <algorithm>
#include <limits>
#include <mutex>
#include <new>
#include <stdexcept>
#include <string>

#include "support/worker_pool.h"

namespace vornik::pre_processor {
namespace {

constexpr std::uint64_t kNoError = std::numeric_limits<std::uint64_t>::max();

// How one sequence is cut: windows of `size` tokens starting every `stride`
// tokens, or a single window [0, size) when `single` is set.
struct Cut {
  std::uint64_t size;
  std::uint64_t stride;
  bool single;
  std::uint64_t planned;  // windows the plan expects; only sizes the reservation
};

Error zero_step_error(const TokenChunker& c, std::uint64_t length) {
  return Error{ErrorKind::InvalidArgument,
               "chunk_size (" + std::to_string(c.chunk_size) + ") must differ from overlap (" +
                   std::to_string(c.overlap) + ") to chunk a sequence longer than chunk_size (" +
                   std::to_string(length) + " tokens)"};
}

Error out_of_memory_error() {
  return Error{ErrorKind::OutOfMemory, "not enough memory for the token windows"};
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  const std::uint64_t sum = a + b;
  return sum < a ? kNoError : sum;
}

std::uint64_t floored_difference(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; }

Result<Cut> plan_cut(const TokenChunker& c, std::uint64_t length) {
  const std::uint64_t L = length;
  const std::uint64_t C = c.chunk_size;
  const std::uint64_t O = c.overlap;
  const std::uint64_t M = c.min_chunk_size;
  if (L <= C) return Cut{L, 0, true, 1};

  // Wraps when the overlap exceeds the chunk size: a huge step, hence a plan
  // of one or two windows, not an error.
  const std::uint64_t step = C - O;
  if (step == 0) return std::unexpected(zero_step_error(c, L));

  // n strides of `step` reach from the first window's end to the sequence's
  // end; a last stretch shorter than M is folded into the other windows.
  const std::uint64_t beyond = L - C;
  const std::uint64_t n = beyond / step + (beyond % step != 0 ? 1 : 0);
  const std::uint64_t rest = floored_difference(L, step * n);
  // k = planned - 1 strides between the planned windows (computed without
  // forming n + 1, which could wrap for a length near 2^64).
  const std::uint64_t k = (n == 0 || rest >= M) ? n : n - 1;
  if (k == 0) return Cut{L, 0, true, 1};

  // Look for the largest size m whose k strides of (L - m) / k tokens end
  // exactly at L, with an overlap below m and at most twice the requested one.
  std::uint64_t best_size = C;
  std::uint64_t best_overlap = O;
  std::uint64_t best_error = kNoError;
  const std::uint64_t max_overlap = 2 * O;  // wraps for an overlap of 2^63 or more
  const std::uint64_t top = std::min(saturating_add(C, TokenChunker::kMaxGrowth), L);
  if (M <= top) {
    for (std::uint64_t m = top;; --m) {
      const std::uint64_t q = (L - m) / k;
      const std::uint64_t o = floored_difference(m, q);
      if (o < m && o <= max_overlap) {
        const std::uint64_t error = (L - m) % k;
        if (error < best_error) {
          best_size = m;
          best_overlap = o;
          best_error = error;
          if (error == 0) break;
        }
      }
      if (m == M) break;
    }
  }

  const std::uint64_t size = std::min(best_size, L);
  const std::uint64_t ov = std::min(best_overlap, size);
  const bool single = best_overlap >= size;
  return Cut{size, size - ov, single, k == kNoError ? kNoError : k + 1};
}

// Calls f(start, end) for every window the cut produces, in order.
template <class F>
void for_each_window(const Cut& cut, std::uint64_t length, std::uint64_t min_size, F&& f) {
  std::uint64_t start = 0;
  for (bool first = true;; first = false) {
    // start < length here, so neither sum can wrap.
    const std::uint64_t end = start + std::min(cut.size, length - start);
    if (first || end - start >= min_size) f(start, end);
    if (cut.single) return;
    if (cut.stride >= length - start) return;  // the next start would be at or past the end
    start += cut.stride;
  }
}

// Windows to reserve for: the planned count, but never more than the cut can
// visit, so a plan that the cut cannot fill costs nothing.
std::uint64_t reservation(const Cut& cut, std::uint64_t length) {
  if (cut.single) return 1;
  const std::uint64_t starts = length / cut.stride + (length % cut.stride != 0 ? 1 : 0);
  return std::min(cut.planned, starts);
}

}  // namespace

Result<std::vector<WindowBounds>> TokenChunker::window_bounds(std::uint64_t length) const {
  Result<Cut> cut = plan_cut(*this, length);
  if (!cut) return std::unexpected(std::move(cut.error()));
  try {
    std::vector<WindowBounds> windows;
    windows.reserve(reservation(*cut, length));
    for_each_window(*cut, length, min_chunk_size,
                    [&](std::uint64_t start, std::uint64_t end) { windows.push_back({start, end}); });
    return windows;
  } catch (const std::bad_alloc&) {
    return std::unexpected(out_of_memory_error());
  } catch (const std::length_error&) {
    return std::unexpected(out_of_memory_error());
  }
}

Result<std::vector<TokenSequence>> TokenChunker::chunk(std::span<const TokenId> tokens) const {
  const std::uint64_t length = tokens.size();
  Result<Cut> cut = plan_cut(*this, length);
  if (!cut) return std::unexpected(std::move(cut.error()));
  try {
    std::vector<TokenSequence> windows;
    windows.reserve(reservation(*cut, length));
    for_each_window(*cut, length, min_chunk_size, [&](std::uint64_t start, std::uint64_t end) {
      windows.emplace_back(tokens.begin() + static_cast<std::ptrdiff_t>(start),
                           tokens.begin() + static_cast<std::ptrdiff_t>(end));
    });
    return windows;
  } catch (const std::bad_alloc&) {
    return std::unexpected(out_of_memory_error());
  } catch (const std::length_error&) {
    return std::unexpected(out_of_memory_error());
  }
}

namespace {

// Runs one(i) -> Result<T> for every i in [0, n) on the pool and collects the
// values by index. `length(i)` gives the length of item i, so the zero-step
// failure (the only one that depends on the input) is found before any work.
template <class T, class Length, class One>
Result<std::vector<T>> map_on_pool(const TokenChunker& chunker, std::size_t n, Length&& length, One&& one) {
  if (chunker.chunk_size == chunker.overlap) {
    for (std::size_t i = 0; i < n; ++i)
      if (length(i) > chunker.chunk_size) return std::unexpected(zero_step_error(chunker, length(i)));
  }

  std::vector<T> results;
  try {
    results.resize(n);
  } catch (const std::bad_alloc&) {
    return std::unexpected(out_of_memory_error());
  }

  // What is left to fail is memory; the first failure in input order is kept.
  std::mutex failure_lock;
  std::size_t failed_index = n;
  Error failure{ErrorKind::Internal, ""};
  const std::size_t grain = std::clamp<std::size_t>(n / (8 * pool::size() + 1), 1, 64);
  pool::parallel_ranges(n, grain, [&](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) {
      Result<T> value = one(i);
      if (value) {
        results[i] = std::move(*value);
        continue;
      }
      std::lock_guard guard(failure_lock);
      if (i < failed_index) {
        failed_index = i;
        failure = std::move(value.error());
      }
    }
  });
  if (failed_index != n) return std::unexpected(std::move(failure));
  return results;
}

}  // namespace

Result<std::vector<std::vector<WindowBounds>>> window_bounds_par(const TokenChunker& chunker,
                                                                 std::span<const std::uint64_t> lengths) {
  return map_on_pool<std::vector<WindowBounds>>(
      chunker, lengths.size(), [&](std::size_t i) { return lengths[i]; },
      [&](std::size_t i) { return chunker.window_bounds(lengths[i]); });
}

Result<std::vector<std::vector<TokenSequence>>> chunk_batch_par(const TokenChunker& chunker,
                                                                std::span<const TokenSequence> sequences) {
  return map_on_pool<std::vector<TokenSequence>>(
      chunker, sequences.size(), [&](std::size_t i) { return std::uint64_t{sequences[i].size()}; },
      [&](std::size_t i) { return chunker.chunk(sequences[i]); });
}

}  // namespace vornik::pre_processor
