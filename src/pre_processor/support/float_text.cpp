/*
 * Turns floats, and doubles for messages, into decimal text. schubfach finds a float's shortest
 * round-trip digits, shortest_float_decimal strips their trailing zeros, float_digits spells them
 * into a Digits buffer with the exponent of the first digit, and the append and write functions
 * lay that buffer out in debug, plain or JSON form. Doubles take their digits from std::to_chars
 * in scientific form instead, then share write_json_digits with floats. Each public function
 * handles NaN, infinity, sign and zero before any digits are made, since the digit routines expect
 * a finite non-zero magnitude.
 */
#include "support/float_text.h"

#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <string_view>

namespace vornik::pre_processor {
namespace {

// g(k) = floor(10^k / 2^r) + 1 with r = floor(log2 10^k) - 63, for k = -31..45:
// a 64-bit upper bound of 10^k that keeps every product below exact enough to
// decide the rounding interval (computed with exact rational arithmetic).
constexpr int kPow10Min = -31;
// Entry i holds g(i + kPow10Min); schubfach reads g(-k), so its k stays within -45..31.
constexpr std::uint64_t kPow10[] = {
    0x81CEB32C4B43FCF5ULL, 0xA2425FF75E14FC32ULL, 0xCAD2F7F5359A3B3FULL, 0xFD87B5F28300CA0EULL,
    0x9E74D1B791E07E49ULL, 0xC612062576589DDBULL, 0xF79687AED3EEC552ULL, 0x9ABE14CD44753B53ULL,
    0xC16D9A0095928A28ULL, 0xF1C90080BAF72CB2ULL, 0x971DA05074DA7BEFULL, 0xBCE5086492111AEBULL,
    0xEC1E4A7DB69561A6ULL, 0x9392EE8E921D5D08ULL, 0xB877AA3236A4B44AULL, 0xE69594BEC44DE15CULL,
    0x901D7CF73AB0ACDAULL, 0xB424DC35095CD810ULL, 0xE12E13424BB40E14ULL, 0x8CBCCC096F5088CCULL,
    0xAFEBFF0BCB24AAFFULL, 0xDBE6FECEBDEDD5BFULL, 0x89705F4136B4A598ULL, 0xABCC77118461CEFDULL,
    0xD6BF94D5E57A42BDULL, 0x8637BD05AF6C69B6ULL, 0xA7C5AC471B478424ULL, 0xD1B71758E219652CULL,
    0x83126E978D4FDF3CULL, 0xA3D70A3D70A3D70BULL, 0xCCCCCCCCCCCCCCCDULL, 0x8000000000000001ULL,
    0xA000000000000001ULL, 0xC800000000000001ULL, 0xFA00000000000001ULL, 0x9C40000000000001ULL,
    0xC350000000000001ULL, 0xF424000000000001ULL, 0x9896800000000001ULL, 0xBEBC200000000001ULL,
    0xEE6B280000000001ULL, 0x9502F90000000001ULL, 0xBA43B74000000001ULL, 0xE8D4A51000000001ULL,
    0x9184E72A00000001ULL, 0xB5E620F480000001ULL, 0xE35FA931A0000001ULL, 0x8E1BC9BF04000001ULL,
    0xB1A2BC2EC5000001ULL, 0xDE0B6B3A76400001ULL, 0x8AC7230489E80001ULL, 0xAD78EBC5AC620001ULL,
    0xD8D726B7177A8001ULL, 0x878678326EAC9001ULL, 0xA968163F0A57B401ULL, 0xD3C21BCECCEDA101ULL,
    0x84595161401484A1ULL, 0xA56FA5B99019A5C9ULL, 0xCECB8F27F4200F3BULL, 0x813F3978F8940985ULL,
    0xA18F07D736B90BE6ULL, 0xC9F2C9CD04674EDFULL, 0xFC6F7C4045812297ULL, 0x9DC5ADA82B70B59EULL,
    0xC5371912364CE306ULL, 0xF684DF56C3E01BC7ULL, 0x9A130B963A6C115DULL, 0xC097CE7BC90715B4ULL,
    0xF0BDC21ABB48DB21ULL, 0x96769950B50D88F5ULL, 0xBC143FA4E250EB32ULL, 0xEB194F8E1AE525FEULL,
    0x92EFD1B8D0CF37BFULL, 0xB7ABC627050305AEULL, 0xE596B7B0C643C71AULL, 0x8F7E32CE7BEA5C70ULL,
    0xB35DBF821AE4F38CULL,
};

// floor(log2(10^e)) for |e| <= 1233.
constexpr int floor_log2_pow10(int e) { return (e * 1741647) >> 19; }

// The upper 32 bits of g * cp / 2^32, made odd when anything below them is set
// beyond the error of g: the product rounded to odd, enough to compare it with
// the interval bounds exactly.
inline std::uint32_t round_to_odd(std::uint64_t g, std::uint32_t cp) {
  // The full 96-bit product; y1 takes bits 64 to 95 and y0 bits 32 to 63, the part below that
  // decides whether to set the low bit.
  __extension__ const unsigned __int128 p = static_cast<unsigned __int128>(g) * cp;
  const auto y1 = static_cast<std::uint32_t>(p >> 64);
  const auto y0 = static_cast<std::uint32_t>(p >> 32);
  return y1 | (y0 > 1 ? 1u : 0u);
}

// Takes the bits of a non-negative float and returns value ~ significand x 10^exponent; the
// significand may still end in zeros, which shortest_float_decimal strips.
FloatDecimal schubfach(std::uint32_t bits) {
  const std::uint32_t ieee_significand = bits & 0x7FFFFFu;
  const std::uint32_t ieee_exponent = (bits >> 23) & 0xFFu;
  std::uint32_t c;
  int q;
  if (ieee_exponent != 0) {
    c = (1u << 23) | ieee_significand;
    // The value is c x 2^q; e.g. 1.0f has exponent field 127, so c = 2^23, q = -23, the low 23
    // bits of c are zero and the shortcut returns {1, 0}.
    q = static_cast<int>(ieee_exponent) - 150;
    // Integers below 2^24 are their own shortest digits.
    if (q <= 0 && q > -24 && (c & ((1u << -q) - 1)) == 0) return {c >> -q, 0};
  } else {
    // Subnormals have no hidden bit and share the exponent of the smallest normal.
    c = ieee_significand;
    q = -149;
  }
  // For even c the interval is closed: a value on a bound still reads back as this float.
  const bool is_even = (c & 1) == 0;
  // At a power of two above the smallest normal, the gap below is half the gap above, so the lower
  // bound lies a quarter ulp below c instead of half.
  const bool lower_closer = ieee_significand == 0 && ieee_exponent > 1;
  // Bounds in quarter units: cbl, cb and cbr are 4 times c - 1/2 (c - 1/4 when lower_closer), c
  // and c + 1/2.
  const std::uint32_t cbl = 4 * c - 2 + (lower_closer ? 1 : 0);
  const std::uint32_t cb = 4 * c;
  const std::uint32_t cbr = 4 * c + 2;
  // floor(log10(2^q)), or of 3/4 2^q when the lower neighbour is closer.
  const int k = (q * 1262611 - (lower_closer ? 524031 : 0)) >> 22;
  const int h = q + floor_log2_pow10(-k) + 1;  // 1..4
  const std::uint64_t g = kPow10[-k - kPow10Min];
  // The two bounds and the value scaled by 10^-k, still in quarter units and rounded to odd so
  // comparisons with multiples of 4 stay exact.
  const std::uint32_t vbl = round_to_odd(g, cbl << h);
  const std::uint32_t vb = round_to_odd(g, cb << h);
  const std::uint32_t vbr = round_to_odd(g, cbr << h);
  // For odd c the bounds are excluded, so each moves one quarter unit inward.
  const std::uint32_t lower = vbl + (is_even ? 0 : 1);
  const std::uint32_t upper = vbr - (is_even ? 0 : 1);

  // s and s + 1 are the candidate digit strings at scale 10^k, 4s and 4s + 4 in quarter units.
  const std::uint32_t s = vb / 4;
  if (s >= 10) {
    // At most one multiple of ten units lies in the interval: one digit fewer.
    const std::uint32_t sp = s / 10;
    // The one-digit-shorter candidates 10sp and 10sp + 10 are 40sp and 40sp + 40 in quarter units;
    // if exactly one lies inside, it wins at exponent k + 1.
    const bool up_inside = lower <= 40 * sp;
    const bool wp_inside = 40 * sp + 40 <= upper;
    if (up_inside != wp_inside) return {sp + (wp_inside ? 1 : 0), k + 1};
  }
  // Otherwise the candidate that alone lies inside the interval wins.
  const bool u_inside = lower <= 4 * s;
  const bool w_inside = 4 * s + 4 <= upper;
  if (u_inside != w_inside) return {s + (w_inside ? 1 : 0), k};
  // Both (or, impossible here, neither) candidates: the nearer, ties to even.
  const std::uint32_t mid = 4 * s + 2;
  // Both inside: mid is the exact halfway point 4s + 2; above it rounds up, and on it the even s
  // is kept.
  const bool round_up = vb > mid || (vb == mid && (s & 1) != 0);
  return {s + (round_up ? 1 : 0), k};
}

// Two characters for each value 0 to 99 at offset 2 x value, so digits are written two at a time.
constexpr char kDigitPairs[] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";

// Shortest digits of a magnitude, no leading or trailing zeros, and the decimal
// exponent of the first digit: value = d1.d2d3... * 10^exp.
struct Digits {
  // Room for a float's 9 digits or the 17 digits to_chars can give a double.
  char buf[24];
  int len = 0;
  int exp = 0;
};

// Counts digits by repeated division by ten; 0 has one digit.
int decimal_length(std::uint32_t v) {
  int n = 1;
  while (v >= 10) {
    v /= 10;
    ++n;
  }
  return n;
}

// Fills buf from the right, two digits at a time, then a last one or two; e.g. 12345 writes 45,
// 23, then 1. exp moves the exponent from the last digit to the first: 1.5e-5 is 15 x 10^-6, so
// exp = -6 + 2 - 1 = -5.
Digits float_digits(float magnitude) {
  const FloatDecimal dec = shortest_float_decimal(magnitude);
  Digits d;
  d.len = decimal_length(dec.significand);
  std::uint32_t v = dec.significand;
  int i = d.len;
  while (v >= 100) {
    const std::uint32_t r = v % 100;
    v /= 100;
    i -= 2;
    std::memcpy(d.buf + i, kDigitPairs + 2 * r, 2);
  }
  if (v >= 10) {
    i -= 2;
    std::memcpy(d.buf + i, kDigitPairs + 2 * v, 2);
  } else {
    d.buf[--i] = static_cast<char>('0' + v);
  }
  d.exp = dec.exponent + d.len - 1;
  return d;
}

// Reads to_chars output such as "1.25e+02": the characters before 'e' without the point are the
// digits, trailing zeros are dropped, and a '+' is skipped because from_chars does not accept one.
Digits double_digits(double magnitude) {
  char tmp[40];
  auto res = std::to_chars(tmp, tmp + sizeof tmp, magnitude, std::chars_format::scientific);
  std::string_view s(tmp, static_cast<std::size_t>(res.ptr - tmp));
  Digits d;
  const std::size_t e = s.find('e');
  for (std::size_t i = 0; i < e; ++i)
    if (s[i] != '.') d.buf[d.len++] = s[i];
  while (d.len > 1 && d.buf[d.len - 1] == '0') --d.len;
  std::from_chars(s.data() + e + 1 + (s[e + 1] == '+' ? 1 : 0), s.data() + s.size(), d.exp);
  return d;
}

// Writes NaN or a signed infinity and reports it, so callers return early.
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

// Where the point falls picks the layout: d "15", exp -5 gives "0.000015"; d "1", exp 20 gives 1
// and 20 zeros (then ".0" if forced); otherwise the point splits buf after exp + 1 digits.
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

// The JSON layout: fixed notation (at least one fraction digit) for
// fixed_min <= exp <= fixed_max, else d1[.d2...]e+N / e-N.
char* write_json_digits(char* p, const Digits& d, int fixed_min, int fixed_max) {
  const auto len = static_cast<std::size_t>(d.len);
  // Scientific form, exponent without leading zeros; e.g. d "15", exp -7 gives "1.5e-7".
  if (d.exp < fixed_min || d.exp > fixed_max) {
    *p++ = d.buf[0];
    if (len > 1) {
      *p++ = '.';
      std::memcpy(p, d.buf + 1, len - 1);
      p += len - 1;
    }
    *p++ = 'e';
    *p++ = d.exp < 0 ? '-' : '+';
    auto r = std::to_chars(p, p + 8, d.exp < 0 ? -d.exp : d.exp);
    return r.ptr;
  }
  // e.g. d "1", exp -6 gives "0.000001".
  if (d.exp < 0) {
    *p++ = '0';
    *p++ = '.';
    const auto zeros = static_cast<std::size_t>(-d.exp - 1);
    std::memset(p, '0', zeros);
    p += zeros;
    std::memcpy(p, d.buf, len);
    return p + len;
  }
  // All digits integral: pad with zeros and add ".0"; e.g. d "12345679", exp 8 gives
  // "123456790.0".
  const auto int_len = static_cast<std::size_t>(d.exp) + 1;
  if (len <= int_len) {
    std::memcpy(p, d.buf, len);
    p += len;
    std::memset(p, '0', int_len - len);
    p += int_len - len;
    *p++ = '.';
    *p++ = '0';
    return p;
  }
  // e.g. d "15", exp 0 gives "1.5".
  std::memcpy(p, d.buf, int_len);
  p += int_len;
  *p++ = '.';
  std::memcpy(p, d.buf + int_len, len - int_len);
  return p + (len - int_len);
}

}  // namespace

FloatDecimal shortest_float_decimal(float magnitude) {
  // Clearing the sign bit makes negative inputs give their magnitude's digits.
  FloatDecimal dec = schubfach(std::bit_cast<std::uint32_t>(magnitude) & 0x7FFFFFFFu);
  // schubfach's integer shortcut and shorter candidate can leave trailing zeros, e.g. {100, 0}
  // becomes {1, 2}.
  while (dec.significand % 10 == 0) {
    dec.significand /= 10;
    ++dec.exponent;
  }
  return dec;
}

void append_float_debug(std::string& out, float value) {
  if (special(out, value)) return;
  // signbit, not a comparison, so -0.0f prints "-0.0".
  if (std::signbit(value)) out += '-';
  const float magnitude = std::fabs(value);
  if (magnitude == 0.0f) {
    out += "0.0";
    return;
  }
  const Digits d = float_digits(magnitude);
  // The choice tests the magnitude itself; the exponent comes from to_string, so it has no '+'.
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

// Never scientific and no forced fraction: 1e20f gives 1 followed by 20 zeros.
void append_float_plain(std::string& out, float value) {
  if (special(out, value)) return;
  if (std::signbit(value)) out += '-';
  const float magnitude = std::fabs(value);
  if (magnitude == 0.0f) {
    out += '0';
    return;
  }
  append_plain_digits(out, float_digits(magnitude), false);
}

char* write_float_json(char* out, float value) {
  const std::uint32_t bits = std::bit_cast<std::uint32_t>(value);
  // All exponent bits set means infinite or NaN.
  if ((bits & 0x7F800000u) == 0x7F800000u) {  // infinite or NaN
    std::memcpy(out, "null", 4);
    return out + 4;
  }
  // The sign is written before the zero test, so negative zero gives "-0.0".
  if (bits >> 31) *out++ = '-';
  if ((bits & 0x7FFFFFFFu) == 0) {
    std::memcpy(out, "0.0", 3);
    return out + 3;
  }
  return write_json_digits(out, float_digits(std::fabs(value)), -6, 12);
}

void append_float_json(std::string& out, float value) {
  char buf[kFloatJsonMaxChars];
  // buf gives write_float_json the room it needs.
  out.append(buf, static_cast<std::size_t>(write_float_json(buf, value) - buf));
}

void append_double_json(std::string& out, double value) {
  if (!std::isfinite(value)) {
    out += "null";
    return;
  }
  if (std::signbit(value)) out += '-';
  // True for -0.0 as well; its '-' is already written.
  if (value == 0.0) {
    out += "0.0";
    return;
  }
  const Digits d = double_digits(std::fabs(value));
  // 17 digits, up to 15 zeros or 16 integer digits, the point, a fraction digit.
  char buf[48];
  out.append(buf, static_cast<std::size_t>(write_json_digits(buf, d, -5, 15) - buf));
}

}  // namespace vornik::pre_processor
