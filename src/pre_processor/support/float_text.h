// Text forms of 32-bit floats, all built on the shortest decimal digits that
// read back as the same value (Schubfach: one 64x32-bit multiplication per
// bound, no loops over digits, no allocation). Among several shortest digit
// strings the one nearest the exact value wins (ties: the even last digit).
//
// append_float_debug: the diagnostic form. Magnitudes of at least 1e16, or
// non-zero below 1e-4, in scientific form ("1e-5", "1.5e-5", "1e16"); otherwise
// plain decimal with at least one digit after the point ("1.0", "0.0001").
// Negative zero "-0.0", "NaN", "inf", "-inf".
//
// append_float_plain: the display form. Always plain decimal, never an exponent,
// and no forced fraction digit ("1", "0.1", "100000000000000000000",
// "0.0000001", "-0").
//
// append_float_json / write_float_json: the number text of the JSON form.
// Non-finite values are "null"; zero is "0.0" or "-0.0"; with d1...dk the
// shortest digits and e the decimal exponent of d1, fixed notation for
// -6 <= e <= 12 with at least one digit after the point ("1.0", "0.000001",
// "1000000000000.0", "123456790.0"), otherwise d1[.d2...dk]e+|e| or e-|e|
// ("1e+13", "1.5e-7", "3.4028235e+38", "1e-45").
//
// append_double_json: a double in the same layout, shortest round-trip
// digits, fixed notation for -5 <= e <= 15 ("1e-6", "0.00001",
// "1000000000000000.0", "1e+20"). Only for describing numbers in messages.
//
// Pure functions; thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace vornik::pre_processor {

// Shortest decimal of a finite, non-zero magnitude: value ~ significand x
// 10^exponent, significand without trailing zeros (1 to 9 digits).
struct FloatDecimal {
  std::uint32_t significand;
  int exponent;
};
FloatDecimal shortest_float_decimal(float magnitude);

void append_float_debug(std::string& out, float value);
void append_float_plain(std::string& out, float value);

// The most bytes write_float_json writes ("-0.000001xxxxxxxx" is 17).
inline constexpr std::size_t kFloatJsonMaxChars = 24;
// Writes the JSON number text at `out` (room for kFloatJsonMaxChars bytes) and
// returns the end of what it wrote.
char* write_float_json(char* out, float value);
void append_float_json(std::string& out, float value);

void append_double_json(std::string& out, double value);

inline std::string float_debug(float value) {
  std::string s;
  append_float_debug(s, value);
  return s;
}
inline std::string float_plain(float value) {
  std::string s;
  append_float_plain(s, value);
  return s;
}
inline std::string float_json(float value) {
  std::string s;
  append_float_json(s, value);
  return s;
}

}  // namespace vornik::pre_processor
