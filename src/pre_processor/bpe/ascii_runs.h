// Runs of ASCII bytes in one range, 16 bytes at a time: the pre-split's letter
// and digit runs.
//
// span_in_range(p, n, lo, hi) is the number of leading bytes of [p, p + n)
// that lie in [lo, hi] (lo <= hi < 0x80). One version per instruction set,
// chosen at compile time: SSE2 (every x86-64), NEON (every AArch64), and a
// scalar loop elsewhere or with VORNIK_SCALAR_ASCII defined (so the scalar
// version can be built and tested on any machine). All give the same answers.
// Reads only inside [p, p + n); no state; thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#if !defined(VORNIK_SCALAR_ASCII) && defined(__SSE2__)
#include <emmintrin.h>
#define VORNIK_ASCII_SSE2 1
#elif !defined(VORNIK_SCALAR_ASCII) && defined(__aarch64__) && defined(__ARM_NEON)
#include <arm_neon.h>
#define VORNIK_ASCII_NEON 1
#endif

namespace vornik::pre_processor::o200k {

inline std::size_t span_in_range_scalar(const unsigned char* p, std::size_t n, unsigned char lo,
                                        unsigned char hi) {
  std::size_t i = 0;
  while (i < n && static_cast<unsigned char>(p[i] - lo) <= static_cast<unsigned char>(hi - lo)) ++i;
  return i;
}

#if defined(VORNIK_ASCII_SSE2)

inline std::size_t span_in_range(const unsigned char* p, std::size_t n, unsigned char lo, unsigned char hi) {
  // Bytes shifted so that [lo, hi] becomes [-128, -128 + (hi - lo)]: one signed
  // comparison then tests the range.
  const __m128i shift = _mm_set1_epi8(static_cast<char>(0x80 - lo));
  const __m128i limit = _mm_set1_epi8(static_cast<char>(-128 + (hi - lo) + 1));
  std::size_t i = 0;
  while (i + 16 <= n) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    const unsigned inside = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmplt_epi8(_mm_add_epi8(v, shift), limit)));
    if (inside != 0xFFFF) return i + static_cast<std::size_t>(__builtin_ctz(~inside));
    i += 16;
  }
  return i + span_in_range_scalar(p + i, n - i, lo, hi);
}

#elif defined(VORNIK_ASCII_NEON)

inline std::size_t span_in_range(const unsigned char* p, std::size_t n, unsigned char lo, unsigned char hi) {
  const uint8x16_t low = vdupq_n_u8(lo);
  const uint8x16_t width = vdupq_n_u8(static_cast<std::uint8_t>(hi - lo));
  std::size_t i = 0;
  while (i + 16 <= n) {
    const uint8x16_t v = vld1q_u8(p + i);
    const uint8x16_t inside = vcleq_u8(vsubq_u8(v, low), width);
    // Four bits per byte: the narrowing shift keeps one nibble of each lane.
    const std::uint64_t bits =
        vget_lane_u64(vreinterpret_u64_u8(vshrn_n_u16(vreinterpretq_u16_u8(inside), 4)), 0);
    if (bits != ~std::uint64_t{0}) return i + static_cast<std::size_t>(__builtin_ctzll(~bits)) / 4;
    i += 16;
  }
  return i + span_in_range_scalar(p + i, n - i, lo, hi);
}

#else

inline std::size_t span_in_range(const unsigned char* p, std::size_t n, unsigned char lo, unsigned char hi) {
  return span_in_range_scalar(p, n, lo, hi);
}

#endif

}  // namespace vornik::pre_processor::o200k
