/*
 * Validation and substitution over UTF-8 bytes: both jump over ASCII runs with skip_ascii, decode
 * at each other byte and step by the decoded length.
 */
#include "support/utf8.h"

namespace vornik::pre_processor::utf8 {

bool is_valid_utf8(std::string_view bytes) {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t n = bytes.size();
  std::size_t i = 0;
  while ((i = skip_ascii(p, n, i)) < n) {
    const Decoded d = decode(p + i, n - i);
    if (d.code_point == kInvalidCodePoint) return false;
    i += d.length;
  }
  return true;
}

std::string replace_invalid_utf8(std::string_view bytes) {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t n = bytes.size();
  std::string out;
  out.reserve(n + n / 2);
  // good_from marks the start of well-formed bytes not yet copied; they are appended in one piece
  // only at an ill-formed subsequence or the end.
  std::size_t good_from = 0;
  std::size_t i = 0;
  while ((i = skip_ascii(p, n, i)) < n) {
    const Decoded d = decode(p + i, n - i);
    if (d.code_point != kInvalidCodePoint) {
      i += d.length;
      continue;
    }
    out.append(bytes.data() + good_from, i - good_from);
    out += "\xEF\xBF\xBD";
    i += ill_formed_length(p + i, n - i);
    good_from = i;
  }
  out.append(bytes.data() + good_from, n - good_from);
  return out;
}

}  // namespace vornik::pre_processor::utf8
