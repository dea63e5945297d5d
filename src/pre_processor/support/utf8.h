// The one UTF-8 decoder of the library and the bindings, with validation and
// conversion with substitution built on it.
//
// decode(p, left) reads the code point at p (left >= 1 bytes available). A
// well-formed sequence as the Unicode Standard defines it (no overlong forms,
// no surrogates, nothing above U+10FFFF, not cut short by the end) gives its
// code point and length; anything else gives kInvalidCodePoint with length 1,
// so a caller that steps by the length reads every byte exactly once and never
// past the end. decode_at / decode_before do the same forwards from a byte
// offset of a string_view or backwards from one.
//
// decode_well_formed(p) is decode for bytes already known to be well formed.
//
// ill_formed_length(p, left) is the length of the maximal ill-formed
// subsequence at p (where decode fails): the longest prefix of a would-be
// sequence that could still have been completed, at least 1.
//
// skip_ascii(p, n, i) is the end of the run of ASCII bytes starting at i,
// eight bytes at a time.
//
// is_valid_utf8(): well-formed UTF-8 throughout.
// replace_invalid_utf8(): the bytes with every maximal ill-formed subsequence
// replaced by one U+FFFD, the practice the Unicode Standard recommends and
// Python's "replace" error handler follows; well-formed stretches unchanged.
//
// Everything is linear, allocation-free except replace_invalid_utf8's result,
// and thread-safe. The decoding functions are inline: they sit on the hot paths
// of the pre-split scanner, the cleaner and the str conversion.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace vornik::pre_processor::utf8 {

inline constexpr char32_t kInvalidCodePoint = 0xFFFFFFFF;

struct Decoded {
  char32_t code_point;  // kInvalidCodePoint for a byte that starts no well-formed sequence
  std::size_t length;   // bytes, at least 1
};

namespace detail {
inline bool continuation(unsigned char b) { return (b & 0xC0) == 0x80; }
}  // namespace detail

inline Decoded decode(const unsigned char* p, std::size_t left) {
  using detail::continuation;
  const unsigned b0 = p[0];
  if (b0 < 0x80) return {b0, 1};
  if (b0 < 0xE0) {
    if (b0 >= 0xC2 && left >= 2 && continuation(p[1]))
      return {static_cast<char32_t>(((b0 & 0x1F) << 6) | (p[1] & 0x3F)), 2};
  } else if (b0 < 0xF0) {
    if (left >= 3 && continuation(p[1]) && continuation(p[2])) {
      const char32_t c = ((b0 & 0x0F) << 12) | ((p[1] & 0x3F) << 6) | (p[2] & 0x3F);
      if (c >= 0x800 && (c < 0xD800 || c > 0xDFFF)) return {c, 3};
    }
  } else if (b0 <= 0xF4) {
    if (left >= 4 && continuation(p[1]) && continuation(p[2]) && continuation(p[3])) {
      const char32_t c = ((b0 & 0x07) << 18) | ((p[1] & 0x3F) << 12) | ((p[2] & 0x3F) << 6) | (p[3] & 0x3F);
      if (c >= 0x10000 && c <= 0x10FFFF) return {c, 4};
    }
  }
  return {kInvalidCodePoint, 1};
}

// The code point at p in bytes already known to be well-formed UTF-8 (checked
// with decode or is_valid_utf8): the same result as decode, without the checks.
inline Decoded decode_well_formed(const unsigned char* p) {
  const unsigned b0 = p[0];
  if (b0 < 0x80) return {b0, 1};
  if (b0 < 0xE0) return {static_cast<char32_t>(((b0 & 0x1F) << 6) | (p[1] & 0x3F)), 2};
  if (b0 < 0xF0) return {static_cast<char32_t>(((b0 & 0x0F) << 12) | ((p[1] & 0x3F) << 6) | (p[2] & 0x3F)), 3};
  return {static_cast<char32_t>(((b0 & 0x07) << 18) | ((p[1] & 0x3F) << 12) | ((p[2] & 0x3F) << 6) | (p[3] & 0x3F)),
          4};
}

// The code point starting at text[pos]; pos < text.size().
inline Decoded decode_at(std::string_view text, std::size_t pos) {
  return decode(reinterpret_cast<const unsigned char*>(text.data()) + pos, text.size() - pos);
}

// The code point ending at text[pos - 1], not reaching before `lower`; lower < pos.
// A byte that is not the last of a well-formed sequence reads as one invalid byte.
inline Decoded decode_before(std::string_view text, std::size_t pos, std::size_t lower = 0) {
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  if (s[pos - 1] < 0x80) return {s[pos - 1], 1};
  std::size_t start = pos - 1;
  while (start > lower && pos - start < 4 && detail::continuation(s[start])) --start;
  const Decoded d = decode(s + start, pos - start);
  if (start + d.length == pos && d.code_point != kInvalidCodePoint) return d;
  return {kInvalidCodePoint, 1};
}

inline std::size_t ill_formed_length(const unsigned char* p, std::size_t left) {
  const unsigned b0 = p[0];
  std::size_t need;
  unsigned lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 3;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 4;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return 1;
  }
  std::size_t i = 1;
  for (; i < need && i < left; ++i) {
    const unsigned b = p[i];
    if (i == 1 ? (b < lo || b > hi) : !detail::continuation(static_cast<unsigned char>(b))) break;
  }
  return i;  // < need whenever decode failed here
}

inline std::size_t skip_ascii(const unsigned char* p, std::size_t n, std::size_t i) {
  constexpr std::uint64_t kHigh = 0x8080808080808080ull;
  if (i < n && p[i] >= 0x80) return i;  // runs of non-ASCII text call this before every character
  while (i + 8 <= n) {
    std::uint64_t w;
    std::memcpy(&w, p + i, 8);
    if (const std::uint64_t high = w & kHigh) {
      if constexpr (std::endian::native == std::endian::little) return i + (std::countr_zero(high) >> 3);
      break;
    }
    i += 8;
  }
  while (i < n && p[i] < 0x80) ++i;
  return i;
}

bool is_valid_utf8(std::string_view bytes);

std::string replace_invalid_utf8(std::string_view bytes);

}  // namespace vornik::pre_processor::utf8
