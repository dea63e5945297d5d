// Text forms of 32-bit floats, both built on the shortest decimal digits that
// read back as the same value.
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
// Pure functions; thread-safe.
#pragma once

#include <string>

namespace vornik::pre_processor {

void append_float_debug(std::string& out, float value);
void append_float_plain(std::string& out, float value);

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

}  // namespace vornik::pre_processor
