/*
 * Answers system questions through Linux calls, with portable fallbacks. Both madvise hints clip
 * their block to whole pages through whole_pages, because madvise takes page-aligned ranges. Where
 * a call fails or is missing, each function falls back to the hardware thread count, a plain loop,
 * no hint, false or the maximum value.
 */
#include "support/platform.h"

#if defined(__linux__)
#include <sched.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cstring>
#include <limits>
#include <thread>

namespace vornik::pre_processor::platform {

std::size_t available_cpus() {
#if defined(__linux__)
  cpu_set_t set;
  CPU_ZERO(&set);
  // A failed call or an empty mask falls through to the hardware thread count.
  if (sched_getaffinity(0, sizeof(set), &set) == 0) {
    const int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<std::size_t>(n);
  }
#endif
  return std::thread::hardware_concurrency();  // 0 when unknown
}

const char* find_last_byte(const char* data, char byte, std::size_t size) {
#if defined(__GLIBC__)
  return static_cast<const char*>(::memrchr(data, byte, size));
#else
  for (std::size_t i = size; i > 0; --i)
    if (data[i - 1] == byte) return data + i - 1;
  return nullptr;
#endif
}

namespace {

// The whole pages of `page` bytes (a power of two) inside [data, data + size):
// [begin, end), empty when end <= begin.
struct PageRange {
  std::uintptr_t begin, end;
};
[[maybe_unused]] PageRange whole_pages(const void* data, std::size_t size, std::uintptr_t page) {
  const auto address = reinterpret_cast<std::uintptr_t>(data);
  // Begin rounds up and end rounds down. With 2 MiB pages, address 0x201000 and size 0x400000 give
  // [0x400000, 0x600000), which is one whole page.
  return {(address + page - 1) & ~(page - 1), (address + size) & ~(page - 1)};
}

}  // namespace

void advise_huge_pages([[maybe_unused]] const void* data, [[maybe_unused]] std::size_t size) {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
  const PageRange pages = whole_pages(data, size, kHugePage);
  if (pages.end > pages.begin) ::madvise(reinterpret_cast<void*>(pages.begin), pages.end - pages.begin, MADV_HUGEPAGE);
#endif
}

bool commit_pages([[maybe_unused]] void* data, [[maybe_unused]] std::size_t size) {
#if defined(__linux__) && defined(MADV_POPULATE_WRITE)
  const long page_size = ::sysconf(_SC_PAGESIZE);
  const auto page = static_cast<std::uintptr_t>(page_size > 0 ? page_size : 0);
  // The mask arithmetic in whole_pages needs a power-of-two page size, so any other answer reports
  // failure.
  if (page == 0 || (page & (page - 1)) != 0) return false;
  const PageRange pages = whole_pages(data, size, page);
  // A block with no whole page inside it has nothing to commit, and that counts as success.
  if (pages.end <= pages.begin) return true;
  // Kernels before 5.14 refuse the request.
  return ::madvise(reinterpret_cast<void*>(pages.begin), pages.end - pages.begin, MADV_POPULATE_WRITE) == 0;
#else
  return false;
#endif
}

std::uint64_t memory_ceiling_bytes() {
  std::uint64_t ceiling = std::numeric_limits<std::uint64_t>::max();
#if defined(__linux__)
  const long pages = ::sysconf(_SC_PHYS_PAGES);
  const long page_size = ::sysconf(_SC_PAGESIZE);
  if (pages > 0 && page_size > 0) {
    ceiling = static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(page_size);
  }
  struct rlimit limit;
  // Only the soft address-space limit counts, and only when it is finite. It can lower the
  // physical-memory figure but never raise it.
  if (::getrlimit(RLIMIT_AS, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
    ceiling = std::min<std::uint64_t>(ceiling, limit.rlim_cur);
  }
#endif
  return ceiling;
}

}  // namespace vornik::pre_processor::platform
