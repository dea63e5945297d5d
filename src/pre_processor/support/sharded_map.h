// ShardedMap: a concurrent hash map split into shards, each guarded by its own
// reader-writer lock (std::shared_mutex).
//
// A key lives in exactly one shard, chosen by a hash of its own, so threads that
// update different shards never contend. Writers (add) take one shard's write
// lock; readers (get, size, for_each) take read locks one shard at a time, so a
// concurrent reader sees every shard in some consistent state but not a snapshot
// of the whole map. take_shard moves one shard's entries out and releases its
// storage; distinct shards may be taken from different threads at once.
//
// Hashing: every map draws its own hash keys from a process-wide random seed and
// a per-map counter, so iteration order differs between maps and between
// processes; callers must never depend on it (sum, look up or sort instead). This
// also keeps adversarial key sets from degrading every map the same way.
//
// Shard count: default_shard_count() is the smallest power of two that is at
// least four times the number of CPUs available to the process (at least 4),
// computed once per process. A capacity given at construction is spread evenly
// over the shards.
//
// Complexity: add/get expected O(1) plus one lock; size O(shards); for_each and
// take_shard linear in the entries visited.
//
// Running out of memory: a shard whose table fails to grow (std::bad_alloc
// from add or add_to_shard) is broken for good. Such a table may only be
// destroyed (see hash_table_allocator.h), so every later call that reaches
// that shard throws std::bad_alloc at once instead of touching it; the other
// shards go on working.
#pragma once

#include <absl/container/flat_hash_map.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <shared_mutex>
#include <type_traits>
#include <vector>

#include "support/hash_table_allocator.h"

namespace vornik::pre_processor {

std::size_t default_shard_count();

// Three 64-bit keys, different for every call in the process.
struct HashKeys {
  std::uint64_t k0, k1, k2;
  static HashKeys fresh();
};

namespace detail {
__extension__ typedef unsigned __int128 u128;

inline std::uint64_t mix64(std::uint64_t a, std::uint64_t b) {
  const u128 p = static_cast<u128>(a) * b;
  return static_cast<std::uint64_t>(p) ^ static_cast<std::uint64_t>(p >> 64);
}
}  // namespace detail

// Keyed hash for integer keys up to 128 bits.
struct KeyedIntHash {
  HashKeys keys{};
  template <class K>
  std::size_t operator()(const K& key) const {
    static_assert(std::is_integral_v<K> || std::is_same_v<K, detail::u128>);
    const auto wide = static_cast<detail::u128>(key);
    const auto lo = static_cast<std::uint64_t>(wide);
    const auto hi = static_cast<std::uint64_t>(wide >> 64);
    return detail::mix64(detail::mix64(lo ^ keys.k0, hi ^ keys.k1), keys.k2 | 1);
  }
};

template <class K, class V, class Hash = KeyedIntHash, template <class> class Allocator = HashTableAllocator>
class ShardedMap {
 public:
  using Shard = absl::flat_hash_map<K, V, Hash, std::equal_to<K>, Allocator<std::pair<const K, V>>>;

  explicit ShardedMap(std::size_t capacity = 0, std::size_t shard_count = default_shard_count())
      : router_{HashKeys::fresh()} {
    if (shard_count == 0) shard_count = 1;
    const Hash hash{HashKeys::fresh()};
    const std::size_t per_shard = (capacity + shard_count - 1) / shard_count;
    shards_.reserve(shard_count);
    for (std::size_t i = 0; i < shard_count; ++i) {
      auto s = std::make_unique<Slot>(hash);
      if (per_shard > 0) s->map.reserve(per_shard);
      shards_.push_back(std::move(s));
    }
  }

  std::size_t shard_count() const { return shards_.size(); }
  std::size_t shard_of(const K& key) const { return router_(key) % shards_.size(); }

  // Adds `value` to the key's entry, inserting the key with `value` when absent.
  void add(const K& key, V value) {
    Slot& s = *shards_[shard_of(key)];
    std::unique_lock guard(s.lock);
    GrowthGuard growing(s.broken);
    s.map[key] += value;
    growing.done();
  }

  // Adds a batch of (key, value) pairs that all route to shard i, under one
  // acquisition of its write lock.
  template <class Pairs>
  void add_to_shard(std::size_t i, const Pairs& pairs) {
    Slot& s = *shards_[i];
    std::unique_lock guard(s.lock);
    GrowthGuard growing(s.broken);
    for (const auto& [key, value] : pairs) s.map[key] += value;
    growing.done();
  }

  std::optional<V> get(const K& key) const {
    const Slot& s = *shards_[shard_of(key)];
    std::shared_lock guard(s.lock);
    s.check();
    auto it = s.map.find(key);
    if (it == s.map.end()) return std::nullopt;
    return it->second;
  }

  // Number of entries, summed shard by shard under each shard's read lock.
  std::size_t size() const {
    std::size_t n = 0;
    for (const auto& s : shards_) {
      std::shared_lock guard(s->lock);
      s->check();
      n += s->map.size();
    }
    return n;
  }

  // Calls f(key, value) for every entry, one read-locked shard at a time.
  template <class F>
  void for_each(F&& f) const {
    for (const auto& s : shards_) {
      std::shared_lock guard(s->lock);
      s->check();
      for (const auto& [k, v] : s->map) f(k, v);
    }
  }

  // Moves shard i's entries out; the shard is left empty with no storage.
  Shard take_shard(std::size_t i) {
    Slot& s = *shards_[i];
    std::unique_lock guard(s.lock);
    s.check();
    Shard out(std::move(s.map));
    s.map = Shard(0, s.map.hash_function());
    return out;
  }

 private:
  struct Slot {
    explicit Slot(const Hash& hash) : map(0, hash) {}
    mutable std::shared_mutex lock;
    Shard map;
    bool broken = false;  // the table failed to grow: destroy only

    void check() const {
      if (broken) throw std::bad_alloc();
    }
  };

  Hash router_;
  std::vector<std::unique_ptr<Slot>> shards_;
};

}  // namespace vornik::pre_processor
