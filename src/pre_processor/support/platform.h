// The few operating-system services the library uses beyond standard C++, in
// one place. Linux (glibc) calls; each has a portable fallback where another
// system lacks it, so only this file changes to port the library.
//
// All functions are thread-safe and never fail: where the system cannot
// answer, they return the documented fallback.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vornik::pre_processor::platform {

// CPUs in the process's affinity mask; the hardware thread count where the
// mask is unavailable; 0 when neither is known.
std::size_t available_cpus();

// The last byte equal to `byte` in [data, data + size), or nullptr.
const char* find_last_byte(const char* data, char byte, std::size_t size);

// The size of a (transparent) huge page.
inline constexpr std::size_t kHugePage = std::size_t{1} << 21;

// Asks the kernel to back the whole 2 MiB pages inside [data, data + size)
// with huge pages: tables read at random positions then need one TLB entry per
// 2 MiB instead of per 4 KiB, and fresh memory faults in 512 times less often.
// Call before the memory is first touched; a hint that may be ignored.
void advise_huge_pages(const void* data, std::size_t size);

// Commits the whole pages inside [data, data + size) now, writable, without
// changing their contents, so that the first writes to them take no page
// faults. For memory about to be written all over. Returns false where the
// system cannot (the pages then fault in on use as before).
bool commit_pages(void* data, std::size_t size);

// Requests the cache line at p for reading soon. GCC's dead-code pass drops a
// __builtin_prefetch whose address it computed from hashing arithmetic
// (observed with GCC 12 on the hash tables' slot addresses), so the request is
// an instruction it must keep. Never faults, whatever p is.
inline void prefetch(const void* p) {
#if defined(__x86_64__) || defined(__i386__)
  asm volatile("prefetcht0 %0" : : "m"(*static_cast<const char*>(p)));
#elif defined(__aarch64__)
  asm volatile("prfm pldl1keep, %0" : : "Q"(*static_cast<const char*>(p)));
#else
  __builtin_prefetch(p);
#endif
}

// The most memory the process could ever hold: the smaller of the physical
// memory and the address-space limit; SIZE_MAX when neither is known. A
// request above it cannot succeed, however memory is freed meanwhile.
std::uint64_t memory_ceiling_bytes();

}  // namespace vornik::pre_processor::platform
