// HashTableAllocator: the allocator of every Abseil hash table in the library,
// so that running out of memory while a table grows is an ordinary
// std::bad_alloc rather than a crash.
//
// Abseil's Swiss table (the 2022 series that Debian ships) records a table's
// new capacity before it allocates the new storage. When that allocation
// throws, the table keeps pointing at its old storage, which for a table that
// never had any is Abseil's shared static "empty group", and its destructor
// then hands that pointer to the allocator. std::allocator would free() it and
// glibc aborts the process ("free(): invalid pointer"). This allocator returns
// that one pointer to no one, and frees everything else without a size (the
// size the table passes after a failed growth is the new, never-allocated one).
//
// It also asks for huge pages under large tables (see allocate). Stateless,
// interchangeable, thread-safe like std::allocator.
#pragma once

#include <absl/container/internal/raw_hash_set.h>

#include <cstddef>
#include <memory>
#include <new>

#include "support/platform.h"

namespace vornik::pre_processor {

// Tables from this size on are placed on huge pages where the system has them.
inline constexpr std::size_t kHugePageTableBytes = std::size_t{4} << 20;

template <class T>
struct HashTableAllocator {
  using value_type = T;

  HashTableAllocator() = default;
  template <class U>
  HashTableAllocator(const HashTableAllocator<U>&) noexcept {}

  // Large tables are filled at random positions right after they are
  // allocated: on huge pages that costs 512 times fewer page faults and TLB
  // misses.
  T* allocate(std::size_t n) {
    T* p = std::allocator<T>().allocate(n);
    if (n * sizeof(T) >= kHugePageTableBytes) platform::advise_huge_pages(p, n * sizeof(T));
    return p;
  }

  void deallocate(T* p, std::size_t) noexcept {
    if (static_cast<const void*>(p) == static_cast<const void*>(absl::container_internal::EmptyGroup())) return;
    if constexpr (alignof(T) > __STDCPP_DEFAULT_NEW_ALIGNMENT__) {
      ::operator delete(static_cast<void*>(p), std::align_val_t{alignof(T)});
    } else {
      ::operator delete(static_cast<void*>(p));
    }
  }

  template <class U>
  bool operator==(const HashTableAllocator<U>&) const noexcept {
    return true;
  }
};

// Guards a write that may grow a table: throws std::bad_alloc at once when the
// table is already broken, and marks it broken unless done() is called. A
// table whose growth failed keeps a capacity it has no storage for (see
// above), so it may only be destroyed. Use with the table's lock held.
class GrowthGuard {
 public:
  explicit GrowthGuard(bool& broken) : broken_(broken) {
    if (broken_) throw std::bad_alloc();
  }
  ~GrowthGuard() {
    if (!done_) broken_ = true;
  }
  GrowthGuard(const GrowthGuard&) = delete;
  GrowthGuard& operator=(const GrowthGuard&) = delete;
  void done() { done_ = true; }

 private:
  bool& broken_;
  bool done_ = false;
};

}  // namespace vornik::pre_processor
