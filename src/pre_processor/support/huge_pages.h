// Asking the kernel to back a large block with huge pages.
//
// advise_huge_pages(p, bytes) marks the 2 MiB-aligned part of [p, p + bytes)
// for transparent huge pages: a hint that the system may ignore (and that does
// nothing where it is not supported). Tables read at random positions then
// need one TLB entry per 2 MiB instead of per 4 KiB, and fresh memory is
// faulted in 512 times less often. Call before the memory is first touched.
// The block stays owned by the caller. Thread-safe.
#pragma once

#include <cstddef>

namespace vornik::pre_processor::platform {

inline constexpr std::size_t kHugePage = std::size_t{1} << 21;

void advise_huge_pages(void* p, std::size_t bytes);

}  // namespace vornik::pre_processor::platform
