#include "o200k/byte_pair.h"

#include <algorithm>
#include <functional>
#include <memory>
#include <queue>

namespace vornik::pre_processor::o200k {
namespace {

inline const unsigned char* bytes_of(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

}  // namespace

void merge_small(const Vocabulary& vocab, std::string_view piece, std::vector<std::uint32_t>& out) {
  const unsigned char* s = bytes_of(piece);
  const std::size_t n = piece.size();
  if (n == 0) return;
  // Part k spans [start[k], start[k + 1]) and is token[k]; pair[k] is the rank
  // of parts k and k + 1 merged (kNoRank when that is no token).
  std::unique_ptr<std::uint32_t[]> heap_storage;
  std::uint32_t stack_storage[3 * (kSmallPieceLimit + 1)];
  std::uint32_t* storage = stack_storage;
  if (n > kSmallPieceLimit) {
    heap_storage.reset(new std::uint32_t[3 * (n + 1)]);
    storage = heap_storage.get();
  }
  std::uint32_t* start = storage;
  std::uint32_t* token = storage + (n + 1);
  std::uint32_t* pair = storage + 2 * (n + 1);
  std::size_t parts = n;
  for (std::size_t k = 0; k < n; ++k) {
    start[k] = static_cast<std::uint32_t>(k);
    token[k] = vocab.byte_rank(s[k]);
  }
  start[n] = static_cast<std::uint32_t>(n);
  for (std::size_t k = 0; k + 1 < n; ++k) pair[k] = vocab.rank(s + k, 2);
  pair[n - 1] = kNoRank;

  for (;;) {
    std::uint32_t best = kNoRank;
    std::size_t at = 0;
    for (std::size_t k = 0; k + 1 < parts; ++k) {
      if (pair[k] < best) {
        best = pair[k];
        at = k;
      }
    }
    if (best == kNoRank) break;
    token[at] = best;
    // Drop part at + 1.
    for (std::size_t k = at + 1; k < parts; ++k) {
      start[k] = start[k + 1];
      token[k] = token[k + 1];
      pair[k] = pair[k + 1];
    }
    --parts;
    start[parts] = static_cast<std::uint32_t>(n);
    auto merged_rank = [&](std::size_t k) {
      return k + 1 < parts ? vocab.rank(s + start[k], start[k + 2] - start[k]) : kNoRank;
    };
    pair[at] = merged_rank(at);
    if (at > 0) pair[at - 1] = merged_rank(at - 1);
  }
  out.insert(out.end(), token, token + parts);
}

void merge_heap(const Vocabulary& vocab, std::string_view piece, std::vector<std::uint32_t>& out) {
  const unsigned char* s = bytes_of(piece);
  const std::size_t n = piece.size();
  if (n == 0) return;
  constexpr std::uint32_t kNone = 0xFFFF'FFFFu;
  // Node k starts at byte k; live nodes form a list in text order. pair[k] is
  // the rank of node k merged with its successor, or kNoRank.
  std::vector<std::uint32_t> next(n), prev(n), token(n), pair(n);
  for (std::size_t k = 0; k < n; ++k) {
    next[k] = k + 1 < n ? static_cast<std::uint32_t>(k + 1) : kNone;
    prev[k] = k > 0 ? static_cast<std::uint32_t>(k - 1) : kNone;
    token[k] = vocab.byte_rank(s[k]);
  }
  // Candidates as (rank << 32 | node): the smallest key is the lowest rank and,
  // among equal ranks, the leftmost pair. Stale candidates are skipped on pop.
  std::vector<std::uint64_t> candidates;
  candidates.reserve(n);
  auto end_of = [&](std::uint32_t k) -> std::size_t { return next[k] == kNone ? n : next[k]; };
  auto refresh = [&](std::uint32_t k) {
    pair[k] = next[k] == kNone ? kNoRank : vocab.rank(s + k, end_of(next[k]) - k);
    if (pair[k] != kNoRank) {
      candidates.push_back((std::uint64_t{pair[k]} << 32) | k);
      std::push_heap(candidates.begin(), candidates.end(), std::greater<>());
    }
  };
  for (std::size_t k = 0; k + 1 < n; ++k) {
    pair[k] = vocab.rank(s + k, 2);
    if (pair[k] != kNoRank) candidates.push_back((std::uint64_t{pair[k]} << 32) | k);
  }
  pair[n - 1] = kNoRank;
  std::make_heap(candidates.begin(), candidates.end(), std::greater<>());

  while (!candidates.empty()) {
    std::pop_heap(candidates.begin(), candidates.end(), std::greater<>());
    const std::uint64_t top = candidates.back();
    candidates.pop_back();
    const auto k = static_cast<std::uint32_t>(top);
    const auto rank = static_cast<std::uint32_t>(top >> 32);
    // A merged-away node has prev pointing nowhere valid; mark it with pair.
    if (pair[k] != rank) continue;
    const std::uint32_t gone = next[k];
    token[k] = rank;
    next[k] = next[gone];
    if (next[k] != kNone) prev[next[k]] = k;
    pair[gone] = kNoRank;
    refresh(k);
    if (prev[k] != kNone) refresh(prev[k]);
  }
  for (std::uint32_t k = 0; k != kNone; k = next[k]) out.push_back(token[k]);
}

void encode_piece(const Vocabulary& vocab, std::string_view piece, std::vector<std::uint32_t>& out) {
  const std::size_t n = piece.size();
  if (n == 0) return;
  if (n == 1) {
    out.push_back(vocab.byte_rank(bytes_of(piece)[0]));
    return;
  }
  if (const std::uint32_t whole = vocab.rank(bytes_of(piece), n); whole != kNoRank) {
    out.push_back(whole);
    return;
  }
  if (n <= kSmallPieceLimit)
    merge_small(vocab, piece, out);
  else
    merge_heap(vocab, piece, out);
}

}  // namespace vornik::pre_processor::o200k
