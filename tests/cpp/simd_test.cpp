#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

#include "support/simd.h"

namespace vornik::pre_processor::simd {
namespace {

// The lanes a comparison should mark, computed byte by byte.
using Lanes = std::vector<std::size_t>;

Lanes visit(Mask m) {
  Lanes lanes;
  for (; m.any(); m.drop_first()) lanes.push_back(m.first());
  return lanes;
}

TEST(Simd, ComparisonsAgreeWithBytewiseReference) {
  std::mt19937 rng(11);
  // Bytes drawn from a few values so that equal lanes are common, plus the
  // edges of the signed and unsigned ranges.
  const std::uint8_t pool[] = {0x00, 0x01, 'A', 'Z', '@', '[', 'a', 0x7F, 0x80, 0xC3, 0xFE, 0xFF};
  for (int round = 0; round < 20000; ++round) {
    std::uint8_t a[kWidth], b[kWidth];
    for (std::size_t i = 0; i < kWidth; ++i) {
      a[i] = round % 3 == 0 ? static_cast<std::uint8_t>(rng()) : pool[rng() % sizeof pool];
      b[i] = pool[rng() % sizeof pool];
    }
    std::uint8_t lo = static_cast<std::uint8_t>(rng()), hi = static_cast<std::uint8_t>(rng());
    if (lo > hi) std::swap(lo, hi);
    if (round % 1000 == 0) lo = 0, hi = 0xFF;  // the whole byte range
    if (round % 1000 == 1) lo = hi = 0x80;      // one value, at the signed boundary
    const std::uint8_t x = pool[rng() % sizeof pool];
    Lanes eq, range, both, either, out_of_range;
    for (std::size_t i = 0; i < kWidth; ++i) {
      const bool e = a[i] == b[i], r = a[i] >= lo && a[i] <= hi, s = a[i] == x;
      if (e) eq.push_back(i);
      if (r) range.push_back(i);
      if (e && r) both.push_back(i);
      if (e || s) either.push_back(i);
    }
    const Block va = load(a), vb = load(b);
    EXPECT_EQ(visit(mask(va == vb)), eq);
    EXPECT_EQ(visit(mask(in_range(va, lo, hi))), range) << int(lo) << ".." << int(hi);
    EXPECT_EQ(visit(mask((va == vb) & in_range(va, lo, hi))), both);
    EXPECT_EQ(visit(mask((va == vb) | (va == splat(x)))), either);
    std::uint32_t range_bits = 0;
    for (const std::size_t i : range) range_bits |= std::uint32_t{1} << i;
    EXPECT_EQ(lane_bits(in_range(va, lo, hi)), range_bits);
    const Mask m = mask(in_range(va, lo, hi));
    EXPECT_EQ(m.all(), range.size() == kWidth);
    std::size_t first_false = 0;
    while (first_false < kWidth && a[first_false] >= lo && a[first_false] <= hi) ++first_false;
    EXPECT_EQ(m.first_false(), first_false);
  }
}

TEST(Simd, EveryLaneIsVisitedOnceInOrder) {
  std::uint8_t a[kWidth];
  for (std::size_t i = 0; i < kWidth; ++i) a[i] = 7;
  Lanes all;
  for (std::size_t i = 0; i < kWidth; ++i) all.push_back(i);
  EXPECT_EQ(visit(mask(load(a) == splat(7))), all);  // the last lane's drop must not overflow
  EXPECT_TRUE(mask(load(a) == splat(7)).all());
  EXPECT_EQ(mask(load(a) == splat(7)).first_false(), kWidth);
  EXPECT_FALSE(mask(load(a) == splat(8)).any());
}

}  // namespace
}  // namespace vornik::pre_processor::simd
