// Sixteen bytes at a time: the byte comparisons the scanners need, with one
// version per instruction set chosen at compile time.
//
//   SSE2   every x86-64 processor
//   NEON   every AArch64 processor
//   scalar anything else, or any machine when VORNIK_SIMD_SCALAR is defined
//          (the build option VORNIK_SCALAR_SIMD), so the fallback is built and
//          tested on x86-64 too
//
// Block holds 16 bytes; comparisons give a Block of lanes that are 0xFF where
// true and 0x00 where false; mask() turns such lanes into a Mask, whose set
// lanes are visited in ascending order with first() and drop_first(). Every
// version gives the same answers. Loads read exactly 16 bytes at the address
// (no alignment needed); nothing here has state, everything is thread-safe.
// lane_bits() packs a comparison into 16 bits, bit i for lane i, on every
// version (mask_bits() may spend more than one bit a lane).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>

#if !defined(VORNIK_SIMD_SCALAR) && defined(__SSE2__)
#include <emmintrin.h>
#define VORNIK_SIMD_SSE2 1
#elif !defined(VORNIK_SIMD_SCALAR) && defined(__aarch64__) && defined(__ARM_NEON)
#include <arm_neon.h>
#define VORNIK_SIMD_NEON 1
#endif

namespace vornik::pre_processor::simd {

inline constexpr std::size_t kWidth = 16;

#if defined(VORNIK_SIMD_SSE2)

inline constexpr const char* kName = "sse2";
struct Block {
  __m128i v;
};
inline Block load(const void* p) { return {_mm_loadu_si128(static_cast<const __m128i*>(p))}; }
inline Block splat(std::uint8_t b) { return {_mm_set1_epi8(static_cast<char>(b))}; }
inline Block operator==(Block a, Block b) { return {_mm_cmpeq_epi8(a.v, b.v)}; }
inline Block operator&(Block a, Block b) { return {_mm_and_si128(a.v, b.v)}; }
inline Block operator|(Block a, Block b) { return {_mm_or_si128(a.v, b.v)}; }
// Lanes whose byte lies in [lo, hi] (unsigned, lo <= hi): byte - lo, taken
// modulo 256, is at most hi - lo, which an unsigned minimum tells.
inline Block in_range(Block a, std::uint8_t lo, std::uint8_t hi) {
  const __m128i offset = _mm_sub_epi8(a.v, _mm_set1_epi8(static_cast<char>(lo)));
  return {_mm_cmpeq_epi8(_mm_min_epu8(offset, _mm_set1_epi8(static_cast<char>(hi - lo))), offset)};
}
// One bit per lane.
inline constexpr unsigned kMaskBitsPerLane = 1;
inline std::uint64_t mask_bits(Block a) { return static_cast<std::uint32_t>(_mm_movemask_epi8(a.v)); }
inline std::uint32_t lane_bits(Block a) { return static_cast<std::uint32_t>(_mm_movemask_epi8(a.v)); }

#elif defined(VORNIK_SIMD_NEON)

inline constexpr const char* kName = "neon";
struct Block {
  uint8x16_t v;
};
inline Block load(const void* p) { return {vld1q_u8(static_cast<const std::uint8_t*>(p))}; }
inline Block splat(std::uint8_t b) { return {vdupq_n_u8(b)}; }
inline Block operator==(Block a, Block b) { return {vceqq_u8(a.v, b.v)}; }
inline Block operator&(Block a, Block b) { return {vandq_u8(a.v, b.v)}; }
inline Block operator|(Block a, Block b) { return {vorrq_u8(a.v, b.v)}; }
inline Block in_range(Block a, std::uint8_t lo, std::uint8_t hi) {
  return {vcleq_u8(vsubq_u8(a.v, vdupq_n_u8(lo)), vdupq_n_u8(static_cast<std::uint8_t>(hi - lo)))};
}
// Four bits per lane: the narrowing shift keeps one nibble of each lane.
inline constexpr unsigned kMaskBitsPerLane = 4;
inline std::uint64_t mask_bits(Block a) {
  return vget_lane_u64(vreinterpret_u64_u8(vshrn_n_u16(vreinterpretq_u16_u8(a.v), 4)), 0);
}
// One bit per lane: each half's lanes weighted by their bit, then summed.
inline std::uint32_t lane_bits(Block a) {
  static const std::uint8_t kWeights[16] = {1, 2, 4, 8, 16, 32, 64, 128, 1, 2, 4, 8, 16, 32, 64, 128};
  const uint8x16_t weighted = vandq_u8(a.v, vld1q_u8(kWeights));
  return static_cast<std::uint32_t>(vaddv_u8(vget_low_u8(weighted))) |
         static_cast<std::uint32_t>(vaddv_u8(vget_high_u8(weighted))) << 8;
}

#else

inline constexpr const char* kName = "scalar";
struct Block {
  std::array<std::uint8_t, kWidth> v;
};
inline Block load(const void* p) {
  Block b;
  std::memcpy(b.v.data(), p, kWidth);
  return b;
}
inline Block splat(std::uint8_t x) {
  Block b;
  b.v.fill(x);
  return b;
}
template <class F>
inline Block lanewise(Block a, Block b, F f) {
  Block out;
  for (std::size_t i = 0; i < kWidth; ++i) out.v[i] = f(a.v[i], b.v[i]);
  return out;
}
inline Block operator==(Block a, Block b) {
  return lanewise(a, b, [](std::uint8_t x, std::uint8_t y) -> std::uint8_t { return x == y ? 0xFF : 0; });
}
inline Block operator&(Block a, Block b) {
  return lanewise(a, b, [](std::uint8_t x, std::uint8_t y) -> std::uint8_t { return x & y; });
}
inline Block operator|(Block a, Block b) {
  return lanewise(a, b, [](std::uint8_t x, std::uint8_t y) -> std::uint8_t { return x | y; });
}
inline Block in_range(Block a, std::uint8_t lo, std::uint8_t hi) {
  Block out;
  for (std::size_t i = 0; i < kWidth; ++i) out.v[i] = (a.v[i] >= lo && a.v[i] <= hi) ? 0xFF : 0;
  return out;
}
inline constexpr unsigned kMaskBitsPerLane = 1;
inline std::uint64_t mask_bits(Block a) {
  std::uint64_t bits = 0;
  for (std::size_t i = 0; i < kWidth; ++i) bits |= static_cast<std::uint64_t>(a.v[i] >> 7) << i;
  return bits;
}
inline std::uint32_t lane_bits(Block a) { return static_cast<std::uint32_t>(mask_bits(a)); }

#endif

// The true lanes of a comparison.
class Mask {
 public:
  explicit Mask(Block lanes) : bits_(mask_bits(lanes)) {}
  bool any() const { return bits_ != 0; }
  bool all() const { return bits_ == kAll; }
  // Lowest true lane; any() must hold.
  std::size_t first() const { return static_cast<std::size_t>(__builtin_ctzll(bits_)) / kMaskBitsPerLane; }
  // Lowest false lane, or kWidth when all lanes are true.
  std::size_t first_false() const {
    return all() ? kWidth : static_cast<std::size_t>(__builtin_ctzll(~bits_ & kAll)) / kMaskBitsPerLane;
  }
  void drop_first() {
    const std::size_t through = (first() + 1) * kMaskBitsPerLane;
    bits_ = through >= 64 ? 0 : bits_ & ~((std::uint64_t{1} << through) - 1);
  }

 private:
  static constexpr std::uint64_t kAll =
      kWidth * kMaskBitsPerLane == 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << (kWidth * kMaskBitsPerLane)) - 1;
  std::uint64_t bits_;
};

inline Mask mask(Block lanes) { return Mask(lanes); }

}  // namespace vornik::pre_processor::simd
