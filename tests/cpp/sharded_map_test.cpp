#include <gtest/gtest.h>
#include <sched.h>

#include <algorithm>
#include <cstdint>
#include <map>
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
