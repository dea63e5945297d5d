#include <gtest/gtest.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <map>
#include <new>
#include <thread>
#include <vector>

#include "support/sharded_map.h"
#include "support/worker_pool.h"
#include "vectorizer/document_frequency_map.h"

namespace vornik::pre_processor {
namespace {

TEST(ShardedMap, DefaultShardCountIsAPowerOfTwoAboveFourPerCpu) {
  const std::size_t n = default_shard_count();
  cpu_set_t set;
  CPU_ZERO(&set);
  ASSERT_EQ(sched_getaffinity(0, sizeof(set), &set), 0);
  const std::size_t cpus = static_cast<std::size_t>(CPU_COUNT(&set));
  EXPECT_EQ(n & (n - 1), 0u);
  EXPECT_GE(n, std::max<std::size_t>(4, 4 * cpus));
  EXPECT_LT(n / 2, std::max<std::size_t>(4, 4 * cpus));  // the smallest such power
  DocumentFrequencyMap map(100);
  EXPECT_EQ(map.shard_count(), n);
}

TEST(ShardedMap, ConcurrentAddsSumExactly) {
  // Many threads add overlapping keys; every sum must come out exact.
  DocumentFrequencyMap map(1000);
  constexpr std::size_t kTasks = 64, kKeys = 5000;
  pool::parallel_for(kTasks, [&](std::size_t t) {
    for (std::size_t k = 0; k < kKeys; ++k) {
      const NgramKey key = (static_cast<NgramKey>(k) << 64) | (k * 7);
      map.add(key, (k % 3 == 0) ? t + 1 : 1);
    }
  });
  EXPECT_EQ(map.size(), kKeys);
  std::uint64_t triangular = kTasks * (kTasks + 1) / 2;
  for (std::size_t k = 0; k < kKeys; ++k) {
    const NgramKey key = (static_cast<NgramKey>(k) << 64) | (k * 7);
    ASSERT_EQ(map.get(key), std::optional<std::uint64_t>(k % 3 == 0 ? triangular : kTasks)) << k;
  }
  EXPECT_EQ(map.get(NgramKey{123456789}), std::nullopt);
}

TEST(ShardedMap, TakingEveryShardYieldsEveryEntryOnce) {
  DocumentFrequencyMap map(0, 8);
  std::map<NgramKey, std::uint64_t> expected;
  for (std::uint64_t k = 0; k < 3000; ++k) {
    const NgramKey key = static_cast<NgramKey>(k * 0x9E3779B97F4A7C15ull) << 1;
    map.add(key, k);
    map.add(key, 1);
    expected[key] = k + 1;
  }
  std::map<NgramKey, std::uint64_t> seen;
  for (std::size_t i = 0; i < map.shard_count(); ++i) {
    auto shard = map.take_shard(i);
    for (const auto& [k, v] : shard) EXPECT_TRUE(seen.emplace(k, v).second);
  }
  EXPECT_EQ(seen, expected);
  EXPECT_EQ(map.size(), 0u);
  map.add(NgramKey{5}, 2);  // still usable after being consumed
  EXPECT_EQ(map.get(NgramKey{5}), std::optional<std::uint64_t>(2));
}

// Fails every allocation while `failing` is set.
std::atomic<bool> failing{false};

template <class T>
struct FailingAllocator : HashTableAllocator<T> {
  using value_type = T;
  FailingAllocator() = default;
  template <class U>
  FailingAllocator(const FailingAllocator<U>&) noexcept {}
  T* allocate(std::size_t n) {
    if (failing) throw std::bad_alloc();
    return HashTableAllocator<T>::allocate(n);
  }
  template <class U>
  bool operator==(const FailingAllocator<U>&) const noexcept {
    return true;
  }
};

// A shard whose table could not grow is left alone for good: the table then
// records a capacity it has no storage for, and touching it again reads and
// writes past its storage. The other shards keep working.
TEST(ShardedMap, AShardThatFailedToGrowIsNeverTouchedAgain) {
  ShardedMap<std::uint64_t, std::uint64_t, KeyedIntHash, FailingAllocator> map(0, 2);
  std::vector<std::uint64_t> keys[2];
  for (std::uint64_t k = 1; keys[0].size() < 200 || keys[1].size() < 10; ++k) keys[map.shard_of(k)].push_back(k);
  for (std::size_t i = 0; i < 5; ++i) map.add(keys[0][i], 1);  // shard 0 has a small table

  failing = true;
  std::size_t added = 5;
  try {
    for (; added < keys[0].size(); ++added) map.add(keys[0][added], 1);
  } catch (const std::bad_alloc&) {
  }
  failing = false;
  ASSERT_LT(added, keys[0].size()) << "the table never had to grow";

  EXPECT_THROW(map.add(keys[0][added + 1], 1), std::bad_alloc);
  EXPECT_THROW(map.add(keys[0][0], 1), std::bad_alloc);
  const std::vector<std::pair<std::uint64_t, std::uint64_t>> batch{{keys[0][1], 1}};
  EXPECT_THROW(map.add_to_shard(0, batch), std::bad_alloc);
  EXPECT_THROW(map.get(keys[0][0]), std::bad_alloc);
  EXPECT_THROW(map.size(), std::bad_alloc);
  EXPECT_THROW(map.for_each([](std::uint64_t, std::uint64_t) {}), std::bad_alloc);
  EXPECT_THROW(map.take_shard(0), std::bad_alloc);

  for (const std::uint64_t k : keys[1]) map.add(k, 2);
  EXPECT_EQ(map.get(keys[1][3]), std::optional<std::uint64_t>(2));
  EXPECT_EQ(map.take_shard(1).size(), keys[1].size());
}

TEST(ShardedMap, EveryMapHashesWithItsOwnKeys) {
  // Two maps filled alike iterate in different orders (with 2,000 keys a
  // coincidence is practically impossible), so nothing can rely on that order.
  DocumentFrequencyMap a(0, 1), b(0, 1);
  for (std::uint64_t k = 0; k < 2000; ++k) {
    a.add(NgramKey{k}, 1);
    b.add(NgramKey{k}, 1);
  }
  std::vector<NgramKey> order_a, order_b;
  a.for_each([&](NgramKey k, std::uint64_t) { order_a.push_back(k); });
  b.for_each([&](NgramKey k, std::uint64_t) { order_b.push_back(k); });
  EXPECT_NE(order_a, order_b);
  std::sort(order_a.begin(), order_a.end());
  std::sort(order_b.begin(), order_b.end());
  EXPECT_EQ(order_a, order_b);
}

}  // namespace
}  // namespace vornik::pre_processor
