#include <gtest/gtest.h>

#include <bit>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstdint>
#include <limits>
#include <random>
#include <string>

#include "support/float_text.h"

namespace vornik::pre_processor {
namespace {

struct Case {
  float value;
  const char* debug;
  const char* plain;
};

TEST(FloatText, KnownValues) {
  const float inf = std::numeric_limits<float>::infinity();
  const Case cases[] = {
      {1.0f, "1.0", "1"},
      {0.01f, "0.01", "0.01"},
      {0.00001f, "1e-5", "0.00001"},
      {1.5e-5f, "1.5e-5", "0.000015"},
      {2.5e-7f, "2.5e-7", "0.00000025"},
      {1e16f, "1e16", "10000000000000000"},
      {0.0001f, "0.0001", "0.0001"},
      {2.0f, "2.0", "2"},
      {1.4054651f, "1.4054651", "1.4054651"},
      {0.1f, "0.1", "0.1"},
      {1e20f, "1e20", "100000000000000000000"},
      {1e-7f, "1e-7", "0.0000001"},
      {-0.0f, "-0.0", "-0"},
      {0.0f, "0.0", "0"},
      {-2.5f, "-2.5", "-2.5"},
      {123456.0f, "123456.0", "123456"},
      {std::nanf(""), "NaN", "NaN"},
      {inf, "inf", "inf"},
      {-inf, "-inf", "-inf"},
      {std::numeric_limits<float>::denorm_min(), "1e-45", "0.000000000000000000000000000000000000000000001"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(float_debug(c.value), c.debug) << c.debug;
    EXPECT_EQ(float_plain(c.value), c.plain) << c.plain;
  }
}

// The shortest round-trip text of a double in the JSON layout, fixed notation
// for decimal exponents -5 to 15.
TEST(FloatText, DoubleJsonLayout) {
  const std::pair<double, const char*> cases[] = {
      {3.0, "3.0"},
      {1.5, "1.5"},
      {0.00001, "0.00001"},
      {0.000015, "0.000015"},
      {1e-6, "1e-6"},
      {1e15, "1000000000000000.0"},
      {1e16, "1e+16"},
      {1.5e16, "1.5e+16"},
      {1e20, "1e+20"},
      {2.5e-300, "2.5e-300"},
      {-0.0, "-0.0"},
      {0.0, "0.0"},
      {0.1, "0.1"},
      {-123.456, "-123.456"},
      {18446744073709551616.0, "1.8446744073709552e+19"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {5e-324, "5e-324"},
      {9.999999999999999e14, "999999999999999.9"},
  };
  for (const auto& [value, text] : cases) {
    std::string s;
    append_double_json(s, value);
    EXPECT_EQ(s, text);
  }
}

// Both forms must read back as the same float for every finite bit pattern.
TEST(FloatText, RandomBitPatternsRoundTrip) {
  std::mt19937 rng(12345);
  for (int i = 0; i < 200000; ++i) {
    const float v = std::bit_cast<float>(static_cast<std::uint32_t>(rng()));
    if (!std::isfinite(v)) continue;
    for (const std::string& text : {float_debug(v), float_plain(v)}) {
      float back = 0;
      auto r = std::from_chars(text.data(), text.data() + text.size(), back);
      ASSERT_EQ(r.ec, std::errc()) << text;
      ASSERT_EQ(std::bit_cast<std::uint32_t>(back), std::bit_cast<std::uint32_t>(v)) << text;
    }
  }
}


// Shortness: with the k significant digits of the plain text, neither decimal of
// k - 1 digits next to the value (cut off, or cut off and raised by one unit)
// reads back as the same float. Checked with strtof over random bit patterns,
// a share of them subnormal.
float read_back(const std::string& text) { return std::strtof(text.c_str(), nullptr); }

TEST(FloatText, RandomBitPatternsAreShortest) {
  std::mt19937 rng(777);
  for (int i = 0; i < 200000; ++i) {
    auto bits = static_cast<std::uint32_t>(rng());
    if (i % 4 == 0) bits &= 0x807FFFFFu;  // subnormal
    const float v = std::bit_cast<float>(bits);
    if (!std::isfinite(v) || v == 0.0f) continue;
    const std::string plain = float_plain(std::fabs(v));
    // significant digits and the power of ten of the last one
    std::string digits;
    int point = static_cast<int>(plain.find('.'));
    if (point < 0) point = static_cast<int>(plain.size());
    int last_power = 0;
    for (int j = 0; j < static_cast<int>(plain.size()); ++j) {
      if (plain[j] == '.') continue;
      if (digits.empty() && plain[j] == '0') continue;
      digits += plain[j];
      last_power = j < point ? point - j - 1 : point - j;
    }
    ASSERT_FALSE(digits.empty()) << plain;
    if (plain.find('.') != std::string::npos) {
      ASSERT_NE(plain.back(), '0') << plain;
    }
    while (digits.back() == '0') {  // zeros that fill up a whole number
      digits.pop_back();
      ++last_power;
    }
    if (digits.size() == 1) continue;
    std::string shorter = digits.substr(0, digits.size() - 1);
    const std::string below = shorter + "e" + std::to_string(last_power + 1);
    // raise by one unit in the last kept digit (strtof handles a carry-out digit)
    std::string raised = shorter;
    int k = static_cast<int>(raised.size()) - 1;
    while (k >= 0 && raised[k] == '9') raised[k--] = '0';
    if (k >= 0) {
      ++raised[k];
    } else {
      raised.insert(raised.begin(), '1');
    }
    const std::string above = raised + "e" + std::to_string(last_power + 1);
    ASSERT_NE(read_back(below), std::fabs(v)) << plain << " could be " << below;
    ASSERT_NE(read_back(above), std::fabs(v)) << plain << " could be " << above;
  }
}

}  // namespace
}  // namespace vornik::pre_processor
