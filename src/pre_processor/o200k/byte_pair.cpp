#include "o200k/byte_pair.h"

#include <algorithm>
#include <cstring>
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
  // Node k starts at byte k; live nodes form a list in text order. pair is the
  // rank of the node merged with its successor, or kNoRank (also for nodes
  // merged away, so their stale candidates are recognised).
  struct Node {
    std::uint32_t next, prev, token, pair;
  };
  // Scratch space reused by each thread's later calls.
  thread_local std::vector<Node> nodes;
  thread_local std::vector<std::uint64_t> candidates;
  nodes.resize(n);
  candidates.clear();
  for (std::size_t k = 0; k < n; ++k) {
    Node& node = nodes[k];
    node.next = k + 1 < n ? static_cast<std::uint32_t>(k + 1) : kNone;
    node.prev = k > 0 ? static_cast<std::uint32_t>(k - 1) : kNone;
    node.token = vocab.byte_rank(s[k]);
    node.pair = k + 1 < n ? vocab.rank(s + k, 2) : kNoRank;
    // Candidates as (rank << 32 | node): the smallest key is the lowest rank
    // and, among equal ranks, the leftmost pair.
    if (node.pair != kNoRank) candidates.push_back((std::uint64_t{node.pair} << 32) | k);
  }
  std::make_heap(candidates.begin(), candidates.end(), std::greater<>());
  auto refresh = [&](std::uint32_t k) {
    Node& node = nodes[k];
    if (node.next == kNone) {
      node.pair = kNoRank;
      return;
    }
    const std::uint32_t after = nodes[node.next].next;
    const std::size_t end = after == kNone ? n : after;
    node.pair = vocab.rank(s + k, end - k);
    if (node.pair != kNoRank) {
      candidates.push_back((std::uint64_t{node.pair} << 32) | k);
      std::push_heap(candidates.begin(), candidates.end(), std::greater<>());
    }
  };

  while (!candidates.empty()) {
    std::pop_heap(candidates.begin(), candidates.end(), std::greater<>());
    const std::uint64_t top = candidates.back();
    candidates.pop_back();
    const auto k = static_cast<std::uint32_t>(top);
    const auto rank = static_cast<std::uint32_t>(top >> 32);
    Node& node = nodes[k];
    if (node.pair != rank) continue;  // stale
    Node& gone = nodes[node.next];
    node.token = rank;
    node.next = gone.next;
    if (node.next != kNone) nodes[node.next].prev = k;
    gone.pair = kNoRank;
    refresh(k);
    if (node.prev != kNone) refresh(node.prev);
  }
  for (std::uint32_t k = 0; k != kNone; k = nodes[k].next) out.push_back(nodes[k].token);
  if (n > (1u << 16)) {  // do not keep a hostile piece's worth of memory around
    nodes = {};
    candidates = {};
  }
}

namespace {

// Recently merged pieces and their tokens, per thread. Words that are not
// tokens recur within a text, and a hit spares their whole merge. Direct
// mapped on the low bits of the piece's hash; small enough to stay in L2.
class PieceCache {
 public:
  static constexpr std::size_t kMaxKey = 30;
  static constexpr std::size_t kMaxTokens = 8;

  bool find(const unsigned char* p, std::size_t n, std::uint64_t hash, std::vector<std::uint32_t>& out) const {
    const Entry& e = entries_[hash & (kEntries - 1)];
    if (e.hash != hash || e.key_len != n || std::memcmp(e.key, p, n) != 0) return false;
    out.insert(out.end(), e.tokens, e.tokens + e.count);
    return true;
  }

  void store(const unsigned char* p, std::size_t n, std::uint64_t hash, const std::uint32_t* tokens,
             std::size_t count) {
    if (n > kMaxKey || count > kMaxTokens) return;
    Entry& e = entries_[hash & (kEntries - 1)];
    e.hash = hash;
    e.key_len = static_cast<std::uint8_t>(n);
    e.count = static_cast<std::uint8_t>(count);
    std::memcpy(e.key, p, n);
    std::memcpy(e.tokens, tokens, count * sizeof(std::uint32_t));
  }

 private:
  static constexpr std::size_t kEntries = 4096;
  struct Entry {
    std::uint64_t hash = 0;
    std::uint8_t key_len = 0;  // 0: empty (pieces are never empty)
    std::uint8_t count = 0;
    unsigned char key[kMaxKey];
    std::uint32_t tokens[kMaxTokens];
  };
  Entry entries_[kEntries];
};

PieceCache& piece_cache() {
  thread_local std::unique_ptr<PieceCache> cache = std::make_unique<PieceCache>();
  return *cache;
}

}  // namespace

void encode_piece(const Vocabulary& vocab, std::string_view piece, std::vector<std::uint32_t>& out) {
  const unsigned char* s = bytes_of(piece);
  const std::size_t n = piece.size();
  if (n == 0) return;
  if (n == 1) {
    out.push_back(vocab.byte_rank(s[0]));
    return;
  }
  if (n == 2) {
    const std::uint32_t whole = vocab.pair_rank(s[0], s[1]);
    if (whole != kNoRank) {
      out.push_back(whole);
    } else {
      out.push_back(vocab.byte_rank(s[0]));
      out.push_back(vocab.byte_rank(s[1]));
    }
    return;
  }
  if (n > kSmallPieceLimit) {
    merge_heap(vocab, piece, out);  // far longer than any token
    return;
  }
  const std::uint64_t hash = key_hash(s, n);
  // The cache also holds pieces that are whole tokens: it is small enough to
  // stay in L2, the vocabulary table is not.
  PieceCache& cache = piece_cache();
  if (n <= PieceCache::kMaxKey && cache.find(s, n, hash, out)) return;
  const std::size_t before = out.size();
  if (const std::uint32_t whole = n <= vocab.max_token_length() ? vocab.rank_hashed(s, n, hash) : kNoRank;
      whole != kNoRank)
    out.push_back(whole);
  else
    merge_small(vocab, piece, out);
  cache.store(s, n, hash, out.data() + before, out.size() - before);
}

}  // namespace vornik::pre_processor::o200k
