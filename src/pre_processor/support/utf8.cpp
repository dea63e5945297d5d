#include "support/utf8.h"

#include <cstdint>
#include <cstring>

namespace vornik::pre_processor::utf8 {
namespace {

// Length of the well-formed sequence at p, or 0 with `bad` set to the length
// of the maximal ill-formed subsequence there (at least 1).
inline std::size_t sequence_at(const unsigned char* p, std::size_t left, std::size_t& bad) {
  const unsigned c = p[0];
  if (c < 0x80) return 1;
  std::size_t need;
  unsigned lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  if (c >= 0xC2 && c <= 0xDF) {
    need = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    need = 3;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    need = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    bad = 1;
    return 0;
  }
  std::size_t i = 1;
  for (; i < need; ++i) {
    if (i >= left) break;
    const unsigned b = p[i];
    if (i == 1 ? (b < lo || b > hi) : (b & 0xC0) != 0x80) break;
  }
  if (i == need) return need;
  bad = i;
  return 0;
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t n = bytes.size();
  std::size_t i = 0;
  while (i < n) {
    // Eight ASCII bytes at a time.
    while (i + 8 <= n) {
      std::uint64_t w;
      std::memcpy(&w, p + i, 8);
      if (w & 0x8080808080808080ull) break;
      i += 8;
    }
    if (i >= n) break;
    std::size_t bad = 0;
    const std::size_t len = sequence_at(p + i, n - i, bad);
    if (len == 0) return false;
    i += len;
  }
  return true;
}

std::string replace_invalid_utf8(std::string_view bytes) {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t n = bytes.size();
  std::string out;
  out.reserve(n + n / 2);
  std::size_t i = 0;
  std::size_t good_from = 0;
  while (i < n) {
    std::size_t bad = 0;
    const std::size_t len = sequence_at(p + i, n - i, bad);
    if (len != 0) {
      i += len;
      continue;
    }
    out.append(bytes.data() + good_from, i - good_from);
    out += "\xEF\xBF\xBD";
    i += bad;
    good_from = i;
  }
  out.append(bytes.data() + good_from, n - good_from);
  return out;
}

}  // namespace vornik::pre_processor::utf8
