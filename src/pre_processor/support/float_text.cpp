#include "support/float_text.h"

#include <charconv>
#include <cmath>
#include <string_view>

namespace vornik::pre_processor {
namespace {

// Shortest round-trip digits of |value| (no leading zeros) and the decimal
// exponent of the first digit: value = 0.d1d2d3... * 10^(exp + 1).
struct Digits {
  char buf[16];
  int len = 0;
  int exp = 0;
};

Digits shortest_digits(float magnitude) {
  char tmp[32];
  auto res = std::to_chars(tmp, tmp + sizeof tmp, magnitude, std::chars_format::scientific);
  std::string_view s(tmp, static_cast<std::size_t>(res.ptr - tmp));
  Digits d;
  std::size_t e = s.find('e');
  for (std::size_t i = 0; i < e; ++i)
    if (s[i] != '.') d.buf[d.len++] = s[i];
  while (d.len > 1 && d.buf[d.len - 1] == '0') --d.len;
  std::from_chars(s.data() + e + 1 + (s[e + 1] == '+' ? 1 : 0), s.data() + s.size(), d.exp);
  return d;
}

bool special(std::string& out, float value) {
  if (std::isnan(value)) {
    out += "NaN";
    return true;
  }
  if (std::isinf(value)) {
    out += value < 0 ? "-inf" : "inf";
    return true;
  }
  return false;
}

void append_plain_digits(std::string& out, const Digits& d, bool force_fraction) {
  if (d.exp < 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-d.exp - 1), '0');
    out.append(d.buf, static_cast<std::size_t>(d.len));
    return;
  }
  const int int_len = d.exp + 1;
  if (d.len <= int_len) {
    out.append(d.buf, static_cast<std::size_t>(d.len));
    out.append(static_cast<std::size_t>(int_len - d.len), '0');
    if (force_fraction) out += ".0";
  } else {
    out.append(d.buf, static_cast<std::size_t>(int_len));
    out += '.';
    out.append(d.buf + int_len, static_cast<std::size_t>(d.len - int_len));
  }
}

}  // namespace

void append_float_debug(std::string& out, float value) {
  if (special(out, value)) return;
  if (std::signbit(value)) out += '-';
  const float magnitude = std::fabs(value);
  if (magnitude == 0.0f) {
    out += "0.0";
    return;
  }
  const Digits d = shortest_digits(magnitude);
  if (magnitude >= 1e16f || magnitude < 1e-4f) {
    out += d.buf[0];
    if (d.len > 1) {
      out += '.';
      out.append(d.buf + 1, static_cast<std::size_t>(d.len - 1));
    }
    out += 'e';
    out += std::to_string(d.exp);
    return;
  }
  append_plain_digits(out, d, true);
}

void append_float_plain(std::string& out, float value) {
  if (special(out, value)) return;
  if (std::signbit(value)) out += '-';
  const float magnitude = std::fabs(value);
  if (magnitude == 0.0f) {
    out += '0';
    return;
  }
  append_plain_digits(out, shortest_digits(magnitude), false);
}

}  // namespace vornik::pre_processor
