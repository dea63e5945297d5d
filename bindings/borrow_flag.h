// The borrow flag of an instance: who is using the native value right now.
//
// -1: one call uses it exclusively; 0: unused; n > 0: n calls use it shared.
// Taking is one compare-and-swap loop (shared) or one compare-and-swap (exclusive);
// nothing ever waits: a use that cannot be taken is refused at once and the flag
// is left as it was. Ending a shared use is an atomic decrement, ending an
// exclusive use a store of 0. Acquire on taking and release on ending, so what an
// exclusive user wrote is visible to whoever takes the object next.
//
// Plain C++ (no interpreter types) so the rules can be exercised from any thread.
#pragma once

#include <atomic>
#include <cstddef>

namespace vornik::bindings {

using BorrowFlag = std::atomic<std::ptrdiff_t>;

inline constexpr std::ptrdiff_t kExclusivelyBorrowed = -1;

// False when the object is used exclusively.
inline bool try_take_shared(BorrowFlag& flag) {
  std::ptrdiff_t seen = flag.load(std::memory_order_relaxed);
  while (seen != kExclusivelyBorrowed) {
    if (flag.compare_exchange_weak(seen, seen + 1, std::memory_order_acquire, std::memory_order_relaxed))
      return true;
  }
  return false;
}

// False when the object is in use at all.
inline bool try_take_exclusive(BorrowFlag& flag) {
  std::ptrdiff_t expected = 0;
  return flag.compare_exchange_strong(expected, kExclusivelyBorrowed, std::memory_order_acquire,
                                      std::memory_order_relaxed);
}

inline void end_shared(BorrowFlag& flag) { flag.fetch_sub(1, std::memory_order_release); }

inline void end_exclusive(BorrowFlag& flag) { flag.store(0, std::memory_order_release); }

}  // namespace vornik::bindings
