#include "bpe/piece_cache.h"

#include <cstdlib>
#include <new>

#include "bpe/vocabulary.h"
#include "support/platform.h"

namespace vornik::pre_processor::o200k {
namespace {

constexpr std::size_t kSharedBytes = std::size_t{64} << 20;
constexpr std::uint64_t kMetaMask = 0xFFFF;

// The piece as little-endian words, zero-padded; n is 1..8 * Words.
template <std::size_t Words>
inline void pack_key(const unsigned char* p, std::size_t n, std::uint64_t (&k)[Words]) {
  for (std::size_t i = 0; i < Words; ++i) {
    const std::size_t at = 8 * i;
    k[i] = n >= at + 8 ? detail::load64(p + at) : n > at ? detail::load_tail(p + at, n - at) : 0;
  }
}

inline std::uint64_t meta_word(std::uint64_t hash, std::size_t n, std::size_t count) {
  return (hash & ~kMetaMask) | (std::uint64_t{n} << 8) | count;
}

}  // namespace

namespace {

constexpr unsigned kTinyLengthShift = 32;
constexpr unsigned kTinyCountShift = 37;
constexpr unsigned kTinyFirstShift = 40;
constexpr std::uint64_t kTinyFirstMask = (std::uint64_t{1} << 18) - 1;
constexpr std::uint64_t kTinyLengthMask = 0x1F;
constexpr std::uint64_t kTinySequenceMask = 0xFFFF'FFFF;

}  // namespace

bool PieceCache::Tiny::find(const unsigned char* p, std::size_t n, std::uint64_t hash, std::vector<std::uint32_t>& out,
                            bool& elsewhere) const {
  if (n == 0 || n > kMaxKey) return false;
  std::uint64_t k[2];
  pack_key(p, n, k);
  Entry* s = set(hash);
  for (std::size_t way = 0; way < kWays; ++way) {
    Entry& e = s[way];
    const std::uint64_t head = e.word[0].load(std::memory_order_acquire);
    if (((head >> kTinyLengthShift) & kTinyLengthMask) != n) continue;
    const std::uint64_t rest = e.word[1].load(std::memory_order_relaxed);
    const std::uint64_t k0 = e.word[2].load(std::memory_order_relaxed);
    const std::uint64_t k1 = e.word[3].load(std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_acquire);
    if ((head & 1) != 0 || e.word[0].load(std::memory_order_relaxed) != head) return false;
    if (k0 != k[0] || k1 != k[1]) continue;
    const std::size_t count = (head >> kTinyCountShift) & 7;
    if (count == 0) {  // a piece of more IDs, kept in another table
      elsewhere = true;
      return false;
    }
    const std::uint32_t ids[kMaxTokens] = {static_cast<std::uint32_t>((head >> kTinyFirstShift) & kTinyFirstMask),
                                           static_cast<std::uint32_t>(rest & kIdMask),
                                           static_cast<std::uint32_t>((rest >> kIdBits) & kIdMask),
                                           static_cast<std::uint32_t>((rest >> (2 * kIdBits)) & kIdMask)};
    out.insert(out.end(), ids, ids + count);
    return true;
  }
  return false;
}

bool PieceCache::Tiny::store(const unsigned char* p, std::size_t n, std::uint64_t hash, const std::uint32_t* ids,
                             std::size_t count) {
  if (n == 0 || n > kMaxKey || count == 0) return false;
  // A piece whose IDs do not fit leaves a mark (no IDs) that sends lookups to
  // the table that keeps it, so other pieces' misses need not look there.
  bool fits = count <= kMaxTokens && ids[0] <= kTinyFirstMask;
  std::uint64_t rest = 0;
  for (std::size_t i = 1; fits && i < count; ++i) {
    fits = ids[i] <= kIdMask;
    rest |= std::uint64_t{ids[i]} << (kIdBits * (i - 1));
  }
  if (!fits) rest = 0;
  std::uint64_t fields = std::uint64_t{n} << kTinyLengthShift;
  if (fits) fields |= std::uint64_t{count} << kTinyCountShift | std::uint64_t{ids[0]} << kTinyFirstShift;
  std::uint64_t k[2];
  pack_key(p, n, k);
  Entry* s = set(hash);
  Entry* victim = nullptr;
  for (std::size_t way = 0; way < kWays; ++way) {
    const std::uint64_t length = (s[way].word[0].load(std::memory_order_relaxed) >> kTinyLengthShift) & kTinyLengthMask;
    if (length == n && s[way].word[2].load(std::memory_order_relaxed) == k[0] &&
        s[way].word[3].load(std::memory_order_relaxed) == k[1])
      return fits;  // most likely this very piece
    if (length == 0 && victim == nullptr) victim = &s[way];
  }
  if (victim == nullptr) victim = &s[(hash >> 18) & (kWays - 1)];

  std::uint64_t head = victim->word[0].load(std::memory_order_relaxed);
  if ((head & 1) != 0 ||
      !victim->word[0].compare_exchange_strong(head, head + 1, std::memory_order_acquire, std::memory_order_relaxed))
    return fits;  // another writer holds the entry
  std::atomic_thread_fence(std::memory_order_release);
  victim->word[1].store(rest, std::memory_order_relaxed);
  victim->word[2].store(k[0], std::memory_order_relaxed);
  victim->word[3].store(k[1], std::memory_order_relaxed);
  victim->word[0].store(((head + 2) & kTinySequenceMask) | fields, std::memory_order_release);
  return fits;
}

template <std::size_t KeyWords, std::size_t IdWords>
bool PieceCache::Table<KeyWords, IdWords>::find(const unsigned char* p, std::size_t n, std::uint64_t hash,
                                                std::vector<std::uint32_t>& out) const {
  if (n == 0 || n > kMaxKey) return false;
  const std::uint64_t want = meta_word(hash, n, 0);
  Entry* s = set(hash);
  for (int way = 0; way < 2; ++way) {
    Entry& e = s[way];
    const std::uint64_t seq = e.word[0].load(std::memory_order_acquire);
    const std::uint64_t meta = e.word[1].load(std::memory_order_relaxed);
    if ((meta & ~std::uint64_t{0xFF}) != want) continue;
    std::uint64_t w[KeyWords + IdWords];
    for (std::size_t i = 0; i < KeyWords + IdWords; ++i) w[i] = e.word[2 + i].load(std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_acquire);
    if ((seq & 1) != 0 || e.word[0].load(std::memory_order_relaxed) != seq) return false;
    std::uint64_t k[KeyWords];
    pack_key(p, n, k);
    bool same = true;
    for (std::size_t i = 0; i < KeyWords; ++i) same &= k[i] == w[i];
    if (!same) continue;
    const std::size_t count = meta & 0xFF;
    std::uint32_t ids[kMaxTokens];
    for (std::size_t i = 0; i < kMaxTokens; ++i)
      ids[i] = static_cast<std::uint32_t>(w[KeyWords + i / 3] >> (kIdBits * (i % 3))) & kIdMask;
    out.insert(out.end(), ids, ids + count);
    return true;
  }
  return false;
}

template <std::size_t KeyWords, std::size_t IdWords>
void PieceCache::Table<KeyWords, IdWords>::store(const unsigned char* p, std::size_t n, std::uint64_t hash,
                                                 const std::uint32_t* ids, std::size_t count) {
  if (n == 0 || n > kMaxKey || count == 0 || count > kMaxTokens) return;
  for (std::size_t i = 0; i < count; ++i)
    if (ids[i] > kIdMask) return;
  Entry* s = set(hash);
  const std::uint64_t key_meta = meta_word(hash, n, 0);
  Entry* victim = nullptr;
  for (int way = 0; way < 2; ++way) {
    const std::uint64_t meta = s[way].word[1].load(std::memory_order_relaxed);
    if ((meta & ~std::uint64_t{0xFF}) == key_meta) return;  // most likely this very piece
    if (meta == 0 && victim == nullptr) victim = &s[way];
  }
  if (victim == nullptr) victim = &s[(hash >> 19) & 1];

  std::uint64_t seq = victim->word[0].load(std::memory_order_relaxed);
  if ((seq & 1) != 0 ||
      !victim->word[0].compare_exchange_strong(seq, seq + 1, std::memory_order_acquire, std::memory_order_relaxed))
    return;  // another writer holds the entry
  std::atomic_thread_fence(std::memory_order_release);
  std::uint64_t k[KeyWords];
  pack_key(p, n, k);
  std::uint64_t packed[IdWords] = {};
  for (std::size_t i = 0; i < count; ++i) packed[i / 3] |= std::uint64_t{ids[i]} << (kIdBits * (i % 3));
  victim->word[1].store(meta_word(hash, n, count), std::memory_order_relaxed);
  for (std::size_t i = 0; i < KeyWords; ++i) victim->word[2 + i].store(k[i], std::memory_order_relaxed);
  for (std::size_t i = 0; i < IdWords; ++i) victim->word[2 + KeyWords + i].store(packed[i], std::memory_order_relaxed);
  victim->word[0].store(seq + 2, std::memory_order_release);
}

template class PieceCache::Table<3, 3>;
template class PieceCache::Table<8, 6>;

PieceCache::PieceCache(std::size_t max_bytes) {
  // Up to a quarter of the bound for the most common pieces, up to an eighth
  // for each of the others, which are far fewer (each table a power of two of
  // sets). Every page of a table is soon written somewhere, so a table larger
  // than its pieces need costs page zeroing up front.
  unsigned tiny_bits = 0, short_bits = 0, long_bits = 0;
  while (Tiny::bytes_for(tiny_bits + 1) <= max_bytes / 4) ++tiny_bits;
  while (Short::bytes_for(short_bits + 1) <= max_bytes / 8) ++short_bits;
  while (Long::bytes_for(long_bits + 1) <= max_bytes / 8) ++long_bits;
  const std::size_t tiny_bytes = Tiny::bytes_for(tiny_bits);
  const std::size_t short_bytes = Short::bytes_for(short_bits);
  // calloc gives zeroed memory; an all-zero entry is empty. Stores land
  // anywhere in the tables, so every page is written early in the first pass
  // over a corpus: the pages are committed here instead, in one call, rather
  // than faulted in one at a time during that pass (on 8 threads at once in a
  // batch). They are ordinary pages: the first write to a huge page zeroes
  // 2 MiB at once, often of memory that a virtual machine's host has yet to
  // provide, which made the first pass slower and later passes no faster.
  const std::size_t bytes = tiny_bytes + short_bytes + Long::bytes_for(long_bits);
  constexpr std::size_t align = 128;
  void* block = std::calloc(1, bytes + align);
  if (block == nullptr) throw std::bad_alloc();
  raw_ = block;
  const auto at = (reinterpret_cast<std::uintptr_t>(block) + align - 1) & ~std::uintptr_t{align - 1};
  platform::commit_pages(reinterpret_cast<void*>(at), bytes);
  tiny_.init(reinterpret_cast<void*>(at), tiny_bits);
  short_.init(reinterpret_cast<void*>(at + tiny_bytes), short_bits);
  long_.init(reinterpret_cast<void*>(at + tiny_bytes + short_bytes), long_bits);
}

PieceCache::~PieceCache() { std::free(raw_); }

PieceCache& shared_piece_cache() {
  static PieceCache cache(kSharedBytes);
  return cache;
}

}  // namespace vornik::pre_processor::o200k
