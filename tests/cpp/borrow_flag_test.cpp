#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <thread>
#include <vector>

#include "../../bindings/borrow_flag.h"

namespace vornik::bindings {
namespace {

TEST(BorrowFlag, Transitions) {
  BorrowFlag flag{0};
  ASSERT_TRUE(try_take_shared(flag));
  ASSERT_TRUE(try_take_shared(flag));
  EXPECT_EQ(flag.load(), 2);
  EXPECT_FALSE(try_take_exclusive(flag));  // refused while shared, flag untouched
  EXPECT_EQ(flag.load(), 2);
  end_shared(flag);
  end_shared(flag);
  EXPECT_EQ(flag.load(), 0);
  ASSERT_TRUE(try_take_exclusive(flag));
  EXPECT_EQ(flag.load(), kExclusivelyBorrowed);
  EXPECT_FALSE(try_take_shared(flag));
  EXPECT_FALSE(try_take_exclusive(flag));
  EXPECT_EQ(flag.load(), kExclusivelyBorrowed);
  end_exclusive(flag);
  EXPECT_EQ(flag.load(), 0);
  EXPECT_TRUE(try_take_shared(flag));
}

// Many threads take one flag shared and exclusively at random. Beside the flag,
// plain counters record who is inside: an exclusive holder must never see
// anyone else inside, a shared holder never an exclusive one.
TEST(BorrowFlag, ExclusiveUseNeverOverlapsUnderContention) {
  BorrowFlag flag{0};
  std::atomic<int> shared_inside{0}, exclusive_inside{0};
  std::atomic<long> overlaps{0}, shared_taken{0}, exclusive_taken{0}, refused{0};
  // A payload written only under exclusive use; torn updates would show.
  long payload_a = 0, payload_b = 0;
  std::atomic<long> torn{0};
  const unsigned threads = std::max(8u, std::thread::hardware_concurrency());
  std::vector<std::thread> workers;
  for (unsigned t = 0; t < threads; ++t) {
    workers.emplace_back([&, t] {
      std::mt19937 rng(t);
      for (int i = 0; i < 100000; ++i) {
        if (rng() % 4 == 0) {
          if (!try_take_exclusive(flag)) {
            refused.fetch_add(1, std::memory_order_relaxed);
            continue;
          }
          if (exclusive_inside.fetch_add(1) != 0 || shared_inside.load() != 0) overlaps.fetch_add(1);
          ++payload_a;
          ++payload_b;
          exclusive_inside.fetch_sub(1);
          exclusive_taken.fetch_add(1, std::memory_order_relaxed);
          end_exclusive(flag);
        } else {
          if (!try_take_shared(flag)) {
            refused.fetch_add(1, std::memory_order_relaxed);
            continue;
          }
          shared_inside.fetch_add(1);
          if (exclusive_inside.load() != 0) overlaps.fetch_add(1);
          if (payload_a != payload_b) torn.fetch_add(1);
          shared_inside.fetch_sub(1);
          shared_taken.fetch_add(1, std::memory_order_relaxed);
          end_shared(flag);
        }
      }
    });
  }
  for (auto& w : workers) w.join();
  EXPECT_EQ(overlaps.load(), 0);
  EXPECT_EQ(torn.load(), 0);
  EXPECT_EQ(flag.load(), 0);
  EXPECT_EQ(payload_a, exclusive_taken.load());
  EXPECT_EQ(shared_taken.load() + exclusive_taken.load() + refused.load(), 100000L * threads);
  EXPECT_GT(shared_taken.load(), 0);
  EXPECT_GT(exclusive_taken.load(), 0);
}

}  // namespace
}  // namespace vornik::bindings
