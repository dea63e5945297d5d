#include "bpe/byte_pair.h"

#include "bpe/pre_split.h"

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

// Ranks of recently merged pairs of tokens, per thread: the merge asks for the
// same pairs over and over (common word parts), and a hit here is one load
// instead of a hashed lookup in the vocabulary. Direct mapped on the pair; an
// entry holds the pair (36 bits) and the rank of its concatenation or kNoPair.
class PairRanks {
 public:
  // The rank of token a followed by token b, whose bytes are [p, p + n).
  std::uint32_t rank(const Vocabulary& vocab, std::uint32_t a, std::uint32_t b, const unsigned char* p,
                     std::size_t n) {
    if (((a | b) >> kIdBits) != 0) return vocab.rank(p, n);
    const std::uint64_t pair = std::uint64_t{a} << kIdBits | b;
    std::uint64_t& e = entries_[(pair * 0x9E3779B97F4A7C15ull) >> (64 - kBits)];
    if (e >> kRankBits == pair + 1) {
      const auto r = static_cast<std::uint32_t>(e & kRankMask);
      return r == kNoPair ? kNoRank : r;
    }
    const std::uint32_t r = vocab.rank(p, n);
    e = (pair + 1) << kRankBits | (r == kNoRank ? kNoPair : r);
    return r;
  }

 private:
  static constexpr unsigned kBits = 15;
  static constexpr unsigned kIdBits = 18;  // o200k_base's IDs are below 2**18; others are not kept
  static constexpr unsigned kRankBits = 20;
  static constexpr std::uint64_t kRankMask = (std::uint64_t{1} << kRankBits) - 1;
  static constexpr std::uint32_t kNoPair = kRankMask;
  std::uint64_t entries_[std::size_t{1} << kBits] = {};  // 0: empty (pairs are stored plus one)
};

PairRanks& pair_ranks() {
  thread_local std::unique_ptr<PairRanks> ranks = std::make_unique<PairRanks>();
  return *ranks;
}

}  // namespace

void merge_small(const Vocabulary& vocab, std::string_view piece, std::vector<std::uint32_t>& out) {
  const unsigned char* s = bytes_of(piece);
  const std::size_t n = piece.size();
  if (n == 0) return;
  // Part k spans [start, next part's start) and is `token`; `pair` is the rank
  // of the part merged with the next one (kNoRank when that is no token).
  struct Part {
    std::uint32_t start, token, pair;
  };
  std::unique_ptr<Part[]> heap_storage;
  Part stack_storage[kSmallPieceLimit + 1];
  Part* part = stack_storage;
  if (n > kSmallPieceLimit) {
    heap_storage.reset(new Part[n + 1]);
    part = heap_storage.get();
  }
  PairRanks& pairs = pair_ranks();
  for (std::size_t k = 0; k + 1 < n; ++k)
    part[k] = Part{static_cast<std::uint32_t>(k), vocab.byte_rank(s[k]), vocab.pair_rank(s[k], s[k + 1])};
  part[n - 1] = Part{static_cast<std::uint32_t>(n - 1), vocab.byte_rank(s[n - 1]), kNoRank};
  part[n] = Part{static_cast<std::uint32_t>(n), 0, kNoRank};
  std::size_t parts = n;

  for (;;) {
    // The lowest (rank, position): one branch-free minimum over both, so the
    // leftmost pair wins ties without a mispredicted jump per part.
    std::uint64_t lowest = ~std::uint64_t{0};
    for (std::size_t k = 0; k + 1 < parts; ++k) lowest = std::min(lowest, std::uint64_t{part[k].pair} << 32 | k);
    const auto best = static_cast<std::uint32_t>(lowest >> 32);
    const auto at = static_cast<std::size_t>(static_cast<std::uint32_t>(lowest));
    if (best == kNoRank) break;
    part[at].token = best;
    // Drop part at + 1 (the sentinel at index `parts` moves along).
    for (std::size_t k = at + 1; k < parts; ++k) part[k] = part[k + 1];
    --parts;
    // The two new candidates: the merged part with its right and with its
    // left neighbour.
    part[at].pair = at + 1 < parts ? pairs.rank(vocab, best, part[at + 1].token, s + part[at].start,
                                                part[at + 2].start - part[at].start)
                                   : kNoRank;
    if (at > 0)
      part[at - 1].pair = pairs.rank(vocab, part[at - 1].token, best, s + part[at - 1].start,
                                     part[at + 1].start - part[at - 1].start);
  }
  for (std::size_t k = 0; k < parts; ++k) out.push_back(part[k].token);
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

// Pieces of 3 to 8 bytes that are at most three tokens, per thread: most
// pieces of real text. Direct mapped on the piece's bytes, 16 bytes an entry:
// the key (the piece's bytes, zero-padded) and a value word holding the length,
// the token count and up to three 18-bit token IDs, so a hit is one load, one
// compare and no hashing of the bytes. 1 MiB: it stays in a core's L2 cache.
class ShortPieces {
 public:
  static constexpr std::size_t kMinKey = 3;
  static constexpr std::size_t kMaxKey = 8;
  static constexpr std::size_t kMaxTokens = 3;

  // The key of a piece of kMinKey..kMaxKey bytes.
  static std::uint64_t key_of(const unsigned char* p, std::size_t n) {
    return n == 8 ? detail::load64(p) : detail::load_tail(p, n);
  }

  // The value stored for the piece, or 0 when it is not here.
  std::uint64_t find(std::uint64_t key, std::size_t n) const {
    const Entry& e = entries_[index(key, n)];
    return e.key == key && e.value >> kLengthShift == n ? e.value : 0;
  }

  // Appends the IDs of a value that find() returned.
  static void append(std::uint64_t value, std::vector<std::uint32_t>& out) {
    const auto count = static_cast<unsigned>(value >> kCountShift) & 3u;
    out.push_back(static_cast<std::uint32_t>(value & kIdMask));
    if (count > 1) {
      out.push_back(static_cast<std::uint32_t>((value >> kIdBits) & kIdMask));
      if (count > 2) out.push_back(static_cast<std::uint32_t>((value >> (2 * kIdBits)) & kIdMask));
    }
  }

  // Remembers 1..kMaxTokens IDs (each below 2**18) of a piece of kMinKey..kMaxKey
  // bytes.
  void store(std::uint64_t key, std::size_t n, const std::uint32_t* ids, std::size_t count) {
    Entry& e = entries_[index(key, n)];
    e.key = key;
    e.value = value_of(n, ids, count);
  }

  // The value word of a piece of n (below 2**8) bytes and 1..kMaxTokens IDs,
  // each below 2**18.
  static std::uint64_t value_of(std::size_t n, const std::uint32_t* ids, std::size_t count) {
    std::uint64_t value = std::uint64_t{n} << kLengthShift | std::uint64_t{count} << kCountShift;
    for (std::size_t k = 0; k < count; ++k) value |= std::uint64_t{ids[k]} << (k * kIdBits);
    return value;
  }
  // The length that a value word holds.
  static std::size_t length_of(std::uint64_t value) { return static_cast<std::size_t>(value >> kLengthShift); }

 private:
  static constexpr unsigned kBits = 16;
  static constexpr unsigned kIdBits = 18;
  static constexpr std::uint64_t kIdMask = (std::uint64_t{1} << kIdBits) - 1;
  static constexpr unsigned kCountShift = 3 * kIdBits;
  static constexpr unsigned kLengthShift = kCountShift + 2;
  static_assert(kLengthShift + 8 <= 64);

  static std::size_t index(std::uint64_t key, std::size_t n) {
    std::uint64_t h = (key + n) * 0x9E3779B97F4A7C15ull;
    h ^= h >> 29;
    return static_cast<std::size_t>((h * 0xBF58476D1CE4E5B9ull) >> (64 - kBits));
  }

  struct Entry {
    std::uint64_t key = 0;
    std::uint64_t value = 0;  // 0: empty (pieces are never empty)
  };
  Entry entries_[std::size_t{1} << kBits];
};

// Pieces of 9 to 16 bytes that are at most three tokens, per thread, kept as
// ShortPieces keeps shorter ones: the key is the piece's first and last eight
// bytes (they overlap; with the length they give the piece), the value the
// same word as there. Direct mapped, 32 bytes an entry, 1 MiB.
class MediumPieces {
 public:
  static constexpr std::size_t kMinKey = 9;
  static constexpr std::size_t kMaxKey = 16;

  std::uint64_t find(const unsigned char* p, std::size_t n) const {
    const std::uint64_t k0 = detail::load64(p), k1 = detail::load64(p + n - 8);
    const Entry& e = entries_[index(k0, k1, n)];
    return e.k0 == k0 && e.k1 == k1 && ShortPieces::length_of(e.value) == n ? e.value : 0;
  }
  void store(const unsigned char* p, std::size_t n, const std::uint32_t* ids, std::size_t count) {
    const std::uint64_t k0 = detail::load64(p), k1 = detail::load64(p + n - 8);
    Entry& e = entries_[index(k0, k1, n)];
    e.k0 = k0;
    e.k1 = k1;
    e.value = ShortPieces::value_of(n, ids, count);
  }

 private:
  static constexpr unsigned kBits = 15;
  static std::size_t index(std::uint64_t k0, std::uint64_t k1, std::size_t n) {
    std::uint64_t h = (k0 + n) * 0x9E3779B97F4A7C15ull;
    h ^= h >> 29;
    h = (h ^ k1) * 0xBF58476D1CE4E5B9ull;
    return static_cast<std::size_t>(h >> (64 - kBits));
  }
  struct alignas(32) Entry {
    std::uint64_t k0 = 0, k1 = 0;
    std::uint64_t value = 0;  // 0: empty
  };
  Entry entries_[std::size_t{1} << kBits];
};

// Pieces merged lately, per thread, whatever their length and token count:
// the pieces the caches above cannot keep (longer than their longest key, or
// of more tokens than their entries hold: words of scripts where most
// characters are a token or two, long runs of symbols) and the few that lose
// their place in the shared cache's sets to others. Without it each of them is
// merged again at every occurrence. 4-way sets of slots that point into an
// arena of 32-bit words (the key, then the IDs); when the arena is full, all
// of it is dropped and filling starts over, so a thread holds at most
// kArenaWords words and kSlots slots.
class MergedPieces {
 public:
  static constexpr std::size_t kMaxKey = 1024;

  // Appends the IDs of the piece [p, p + n) with key_hash `hash` and returns
  // true when it is here.
  bool find(const unsigned char* p, std::size_t n, std::uint64_t hash, std::vector<std::uint32_t>& out) const {
    if (!slots_) return false;
    const Slot* set = slots_.get() + kWays * set_of(hash);
    for (std::size_t way = 0; way < kWays; ++way) {
      const Slot& slot = set[way];
      if (slot.hash != hash || slot.key_len != n) continue;
      const std::uint32_t* at = arena_.data() + slot.at;
      if (std::memcmp(at, p, n) != 0) continue;
      const std::uint32_t* ids = at + key_words(n);
      out.insert(out.end(), ids, ids + slot.count);
      return true;
    }
    return false;
  }

  // Remembers the IDs of a piece of 1..kMaxKey bytes.
  void store(const unsigned char* p, std::size_t n, std::uint64_t hash, const std::uint32_t* ids, std::size_t count) {
    if (n == 0 || n > kMaxKey || count == 0 || count > kMaxKey) return;
    const std::size_t words = key_words(n) + count;
    if (!slots_) {
      slots_ = std::make_unique<Slot[]>(kSlots);
      arena_.reserve(kArenaWords);
    }
    if (arena_.size() + words > kArenaWords) {
      std::fill(slots_.get(), slots_.get() + kSlots, Slot{});
      arena_.clear();
    }
    Slot* set = slots_.get() + kWays * set_of(hash);
    Slot* victim = &set[next_victim_++ % kWays];
    for (std::size_t way = 0; way < kWays; ++way)
      if (set[way].key_len == 0) {
        victim = &set[way];
        break;
      }
    const std::size_t at = arena_.size();
    arena_.resize(at + words);
    std::memcpy(arena_.data() + at, p, n);
    std::memcpy(arena_.data() + at + key_words(n), ids, count * sizeof(std::uint32_t));
    *victim = Slot{hash, static_cast<std::uint32_t>(at), static_cast<std::uint16_t>(n),
                   static_cast<std::uint16_t>(count)};
  }

 private:
  static constexpr std::size_t kWays = 4;
  static constexpr std::size_t kSlots = std::size_t{1} << 14;
  static constexpr std::size_t kArenaWords = std::size_t{1} << 18;
  static_assert(kArenaWords <= UINT32_MAX && kMaxKey <= UINT16_MAX);

  struct Slot {
    std::uint64_t hash = 0;
    std::uint32_t at = 0;        // the key's first word in the arena
    std::uint16_t key_len = 0;  // 0: empty
    std::uint16_t count = 0;
  };

  static std::size_t key_words(std::size_t n) { return (n + 3) / 4; }
  static std::size_t set_of(std::uint64_t hash) { return static_cast<std::size_t>(hash >> 40) % (kSlots / kWays); }

  std::unique_ptr<Slot[]> slots_;  // made on the first store
  std::vector<std::uint32_t> arena_;
  std::size_t next_victim_ = 0;
};

// Recently encoded pieces and their tokens, per thread: the first place a piece
// is looked for. Words recur within a text, and a hit spares the lookups below
// it. Pieces of up to 8 bytes and 3 tokens are kept in ShortPieces, of 9 to 16
// bytes and 3 tokens in MediumPieces; other pieces of up to 22 bytes in a
// table direct mapped on the low bits of the piece's hash, one cache line per
// entry; merged pieces also in MergedPieces.
class RecentPieces {
 public:
  static constexpr std::size_t kMaxKey = 22;
  static constexpr std::size_t kMaxTokens = 8;

  // The entry of a piece of 3..8 bytes in ShortPieces, or 0.
  std::uint64_t find_short(const unsigned char* p, std::size_t n) const {
    return n >= ShortPieces::kMinKey && n <= ShortPieces::kMaxKey ? short_.find(ShortPieces::key_of(p, n), n) : 0;
  }
  // The same for a piece followed by at least 8 - n readable bytes: its key is
  // one load, masked to its length.
  std::uint64_t find_short_padded(const unsigned char* p, std::size_t n) const {
    if (n - ShortPieces::kMinKey > ShortPieces::kMaxKey - ShortPieces::kMinKey) return 0;
    return short_.find(detail::load64(p) & (~std::uint64_t{0} >> (64 - 8 * n)), n);
  }

  // The entry of a piece of 9..16 bytes in MediumPieces, or 0.
  std::uint64_t find_medium(const unsigned char* p, std::size_t n) const { return medium_.find(p, n); }

  // Looks in the table of the pieces that ShortPieces does not keep.
  bool find_long(const unsigned char* p, std::size_t n, std::uint64_t hash, std::vector<std::uint32_t>& out) const {
    const Entry& e = entries_[hash & (kEntries - 1)];
    if (e.hash != hash || e.key_len != n || !same_key(e.key, p, n)) return false;
    out.insert(out.end(), e.tokens, e.tokens + e.count);
    return true;
  }

  // Whether the piece with this hash is probably in the table of longer
  // pieces (its entry is touched).
  bool likely_has(std::uint64_t hash) const { return entries_[hash & (kEntries - 1)].hash == hash; }

  void store(const unsigned char* p, std::size_t n, std::uint64_t hash, const std::uint32_t* tokens,
             std::size_t count) {
    if (n >= ShortPieces::kMinKey && n <= ShortPieces::kMaxKey && count <= ShortPieces::kMaxTokens) {
      short_.store(ShortPieces::key_of(p, n), n, tokens, count);
      return;
    }
    if (n >= MediumPieces::kMinKey && n <= MediumPieces::kMaxKey && count <= ShortPieces::kMaxTokens) {
      medium_.store(p, n, tokens, count);
      return;
    }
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
  struct alignas(64) Entry {
    std::uint64_t hash = 0;
    std::uint8_t key_len = 0;  // 0: empty (pieces are never empty)
    std::uint8_t count = 0;
    unsigned char key[kMaxKey] = {};
    std::uint32_t tokens[kMaxTokens] = {};
  };
  static_assert(sizeof(Entry) == 64);

  // key holds kMaxKey readable bytes; p holds n (1..kMaxKey) bytes.
  static bool same_key(const unsigned char* key, const unsigned char* p, std::size_t n) {
    if (n < 8) return detail::load_tail(key, n) == detail::load_tail(p, n);
    if (detail::load64(key) != detail::load64(p) || detail::load64(key + n - 8) != detail::load64(p + n - 8))
      return false;
    return n <= 16 || detail::load64(key + 8) == detail::load64(p + 8);
  }

  ShortPieces short_;
  MediumPieces medium_;
  Entry entries_[kEntries];

 public:
  MergedPieces merged;
  PieceCounts counts;
};

RecentPieces& recent_pieces() {
  thread_local std::unique_ptr<RecentPieces> cache = std::make_unique<RecentPieces>();
  return *cache;
}

// Merges a piece that is no single token.
inline void merge(const Vocabulary& vocab, std::string_view piece, std::vector<std::uint32_t>& out) {
  if (piece.size() <= kSmallPieceLimit)
    merge_small(vocab, piece, out);
  else
    merge_heap(vocab, piece, out);
}

// Pieces longer than this are neither cached nor a whole token.
inline std::size_t lookup_limit(const Vocabulary& vocab) {
  return std::max({RecentPieces::kMaxKey, PieceCache::kMaxKey, vocab.max_token_length()});
}

// A piece of 3 or more bytes whose key_hash is `hash` (any value when the piece
// is longer than lookup_limit), and which the caller did not find in
// ShortPieces, is looked for in this thread's other recent pieces, then in the
// shared cache, then among the tokens, and merged only when all three miss.
// Whole tokens go to the shared cache too: a piece that repeats is then one
// lookup whatever it is, whose lines the caller has already requested.
void encode_hashed(const Vocabulary& vocab, RecentPieces& recent, PieceCache* shared, std::string_view piece,
                   std::uint64_t hash, std::vector<std::uint32_t>& out) {
  const unsigned char* s = bytes_of(piece);
  const std::size_t n = piece.size();
  if (n > lookup_limit(vocab)) {
    if (n <= MergedPieces::kMaxKey) {
      hash = key_hash(s, n);
      if (recent.merged.find(s, n, hash, out)) {
        ++recent.counts.recent_hits;
        return;
      }
    }
    ++recent.counts.merges;
    const std::size_t before = out.size();
    merge(vocab, piece, out);
    recent.merged.store(s, n, hash, out.data() + before, out.size() - before);
    return;
  }
  if (n <= RecentPieces::kMaxKey && recent.find_long(s, n, hash, out)) {
    ++recent.counts.recent_hits;
    return;
  }
  const std::size_t before = out.size();
  if (shared != nullptr && shared->find(s, n, hash, out)) {
    ++recent.counts.shared_hits;
  } else {
    if (const std::uint32_t whole = n <= vocab.max_token_length() ? vocab.rank_hashed(s, n, hash) : kNoRank;
        whole != kNoRank) {
      ++recent.counts.whole_tokens;
      out.push_back(whole);
    } else if (recent.merged.find(s, n, hash, out)) {
      // The shared cache cannot keep this piece or has lost it to another of
      // its set: storing it there again would only push that one out.
      ++recent.counts.recent_hits;
      recent.store(s, n, hash, out.data() + before, out.size() - before);
      return;
    } else {
      ++recent.counts.merges;
      merge(vocab, piece, out);
      recent.merged.store(s, n, hash, out.data() + before, out.size() - before);
    }
    if (shared != nullptr) shared->store(s, n, hash, out.data() + before, out.size() - before);
  }
  recent.store(s, n, hash, out.data() + before, out.size() - before);
}

// Pieces of one or two bytes: a direct table answers them.
inline void encode_short(const Vocabulary& vocab, const unsigned char* s, std::size_t n,
                         std::vector<std::uint32_t>& out) {
  if (n == 1) {
    out.push_back(vocab.byte_rank(s[0]));
    return;
  }
  const std::uint32_t whole = vocab.pair_rank(s[0], s[1]);
  if (whole != kNoRank) {
    out.push_back(whole);
  } else {
    out.push_back(vocab.byte_rank(s[0]));
    out.push_back(vocab.byte_rank(s[1]));
  }
}

void encode_piece_with(const Vocabulary& vocab, RecentPieces& recent, PieceCache* shared, std::string_view piece,
                       std::vector<std::uint32_t>& out) {
  const unsigned char* s = bytes_of(piece);
  const std::size_t n = piece.size();
  if (n == 0) return;
  if (n <= 2) {
    encode_short(vocab, s, n, out);
    return;
  }
  const std::uint64_t value = n <= ShortPieces::kMaxKey ? recent.find_short(s, n)
                              : n <= MediumPieces::kMaxKey ? recent.find_medium(s, n)
                                                           : 0;
  if (value != 0) {
    ++recent.counts.recent_hits;
    ShortPieces::append(value, out);
    return;
  }
  encode_hashed(vocab, recent, shared, piece, n <= lookup_limit(vocab) ? key_hash(s, n) : 0, out);
}

}  // namespace

void encode_piece(const Vocabulary& vocab, std::string_view piece, std::vector<std::uint32_t>& out) {
  encode_piece_with(vocab, recent_pieces(), &shared_piece_cache(), piece, out);
}

PieceCounts piece_counts() { return recent_pieces().counts; }

PieceEncoder::PieceEncoder(const Vocabulary& vocab) : PieceEncoder(vocab, &shared_piece_cache()) {}

PieceEncoder::PieceEncoder(const Vocabulary& vocab, PieceCache* shared)
    : vocab_(vocab), recent_(&recent_pieces()), shared_(shared) {}

void PieceEncoder::encode(std::string_view piece, std::vector<std::uint32_t>& out) {
  encode_piece_with(vocab_, *static_cast<RecentPieces*>(recent_), shared_, piece, out);
}

void PieceEncoder::encode_text(std::string_view text, std::vector<std::uint32_t>& out) {
  // Pieces are cut and hashed kAhead at a time ahead of their lookups, and the
  // table lines that each lookup will need are requested then, so the memory
  // latencies of neighbouring pieces overlap instead of adding up.
  constexpr std::size_t kAhead = 64;
  struct Pending {
    std::size_t begin, size;
    std::uint64_t hash;
    std::uint64_t value;  // the piece's entry in ShortPieces, or 0
  };
  Pending pending[kAhead];
  RecentPieces& recent = *static_cast<RecentPieces*>(recent_);
  const unsigned char* s = bytes_of(text);
  const std::size_t n = text.size();
  const std::size_t limit = lookup_limit(vocab_);
  std::size_t pos = 0;
  while (pos < n) {
    std::size_t ends[kAhead];
    const std::size_t count = next_pieces(text, pos, ends, kAhead);
    for (std::size_t i = 0; i < count; ++i) {
      const std::size_t size = ends[i] - pos;
      std::uint64_t hash = 0;
      std::uint64_t value =
          pos + 8 <= n ? recent.find_short_padded(s + pos, size) : recent.find_short(s + pos, size);
      if (value == 0 && size >= MediumPieces::kMinKey && size <= MediumPieces::kMaxKey)
        value = recent.find_medium(s + pos, size);
      if (value == 0 && size >= 3 && size <= limit) {
        hash = key_hash(s + pos, size);
        if (!recent.likely_has(hash)) {
          if (shared_ != nullptr)
            shared_->prefetch(size, hash);
          else
            vocab_.prefetch(hash);
        }
      }
      pending[i] = Pending{pos, size, hash, value};
      pos = ends[i];
    }
    for (std::size_t i = 0; i < count; ++i) {
      const Pending& p = pending[i];
      if (p.value != 0) {
        ++recent.counts.recent_hits;
        ShortPieces::append(p.value, out);
      } else if (p.size <= 2) {
        encode_short(vocab_, s + p.begin, p.size, out);
      } else {
        encode_hashed(vocab_, recent, shared_, text.substr(p.begin, p.size), p.hash, out);
      }
    }
  }
}

}  // namespace vornik::pre_processor::o200k
