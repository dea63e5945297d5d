// Transparent huge pages for large, freshly allocated buffers.
//
// Touching fresh memory costs one page fault per 4 KiB page, which dominates
// filling buffers of tens of megabytes. advise_huge_pages asks the kernel to
// back the whole 2 MiB pages inside [data, data + bytes) with huge pages, 512
// times fewer faults; call it before the memory is first written. It is a hint
// that changes no contents and may be ignored (other systems, THP disabled).
// Thread-safe.
#pragma once

#include <cstddef>

namespace vornik::pre_processor {

void advise_huge_pages(const void* data, std::size_t bytes);

}  // namespace vornik::pre_processor
