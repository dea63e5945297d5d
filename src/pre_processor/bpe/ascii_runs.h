// Runs of ASCII bytes in one range, 16 bytes at a time: the pre-split's letter
// and digit runs.
//
// span_in_range(p, n, lo, hi) is the number of leading bytes of [p, p + n)
// that lie in [lo, hi] (lo <= hi < 0x80), on the 16-byte layer of
// support/simd.h (SSE2, NEON or its scalar version); span_in_range_scalar is
// the byte loop the tests compare it with. Reads only inside [p, p + n); no
// state; thread-safe.
#pragma once

#include <cstddef>

#include "support/simd.h"

namespace vornik::pre_processor::o200k {

inline std::size_t span_in_range_scalar(const unsigned char* p, std::size_t n, unsigned char lo,
                                        unsigned char hi) {
  std::size_t i = 0;
  while (i < n && static_cast<unsigned char>(p[i] - lo) <= static_cast<unsigned char>(hi - lo)) ++i;
  return i;
}

inline std::size_t span_in_range(const unsigned char* p, std::size_t n, unsigned char lo, unsigned char hi) {
  std::size_t i = 0;
  while (i + simd::kWidth <= n) {
    const simd::Mask inside = simd::mask(simd::in_range(simd::load(p + i), lo, hi));
    if (!inside.all()) return i + inside.first_false();
    i += simd::kWidth;
  }
  return i + span_in_range_scalar(p + i, n - i, lo, hi);
}

}  // namespace vornik::pre_processor::o200k
