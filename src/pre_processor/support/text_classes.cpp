/*
 * Answers the cleaner's character-class questions for single code points, and finds where runs of
 * spaces or decimal digits end, scanning UTF-8 forwards or backwards. ASCII is answered from a
 * table built at compile time. Above ASCII, spaces come from a fixed list, and digits and word
 * characters come from a binary search over generated range tables. The forward skips test ASCII
 * bytes straight from the table; the backward skips decode every step.
 */
#include "support/text_classes.h"

#include <algorithm>
#include <span>

#include "cleaner_unicode_classes.h"

namespace vornik::pre_processor::text {
namespace {

using unicode_classes::CodePointRange;

// Assumes ranges sorted by first and not overlapping, so only the range just before upper_bound
// can hold c. With ranges {[10,20],[30,40]}: c=35 lands past the end and [30,40] holds it; c=25 is
// above 20, so false; c=5 lands at begin, so false.
bool in_ranges(std::span<const CodePointRange> ranges, char32_t c) {
  auto it = std::upper_bound(ranges.begin(), ranges.end(), c,
                             [](char32_t v, const CodePointRange& r) { return v < r.first; });
  return it != ranges.begin() && c <= std::prev(it)->last;
}

struct AsciiTable {
  bool space[128] = {};
  bool digit[128] = {};
  bool word[128] = {};
  // Marks tab through carriage return plus space; adding 32 to each upper-case letter also marks
  // its lower-case letter.
  constexpr AsciiTable() {
    for (int c = 0x09; c <= 0x0D; ++c) space[c] = true;
    space[0x20] = true;
    for (int c = '0'; c <= '9'; ++c) digit[c] = word[c] = true;
    for (int c = 'A'; c <= 'Z'; ++c) word[c] = word[c + 32] = true;
    word['_'] = true;
  }
};
constexpr AsciiTable kAscii;

}  // namespace

bool is_space(char32_t c) {
  // Below 0x80 the code point indexes the table directly; kInvalidCodePoint matches no case and
  // lies outside 0x2000..0x200A, so it is never space.
  if (c < 0x80) return kAscii.space[c];
  switch (c) {
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

bool is_decimal(char32_t c) {
  if (c < 0x80) return kAscii.digit[c];
  return in_ranges(unicode_classes::kDecimalNumber, c);
}

bool is_word(char32_t c) {
  if (c < 0x80) return kAscii.word[c];
  return in_ranges(unicode_classes::kWordCharacter, c);
}

std::size_t skip_spaces(std::string_view text, std::size_t pos) {
  while (pos < text.size()) {
    const unsigned char b = static_cast<unsigned char>(text[pos]);
    if (b < 0x80) {
      if (!kAscii.space[b]) break;
      ++pos;
      continue;
    }
    // Non-ASCII White_Space starts with C2, E1, E2 or E3.
    if (b != 0xC2 && (b < 0xE1 || b > 0xE3)) break;
    Decoded d = decode_at(text, pos);
    // An ill-formed byte decodes with length 1 and is in no class, so the run stops at it instead
    // of stepping over it.
    if (!is_space(d.code_point)) break;
    pos += d.length;
  }
  return pos;
}

std::size_t skip_spaces_back(std::string_view text, std::size_t pos, std::size_t lower) {
  while (pos > lower) {
    // decode_before never reads below lower, so the result stays within [lower, pos]; when pos is
    // not above lower it comes back unchanged.
    Decoded d = decode_before(text, pos, lower);
    if (!is_space(d.code_point)) break;
    pos -= d.length;
  }
  return pos;
}

std::size_t skip_digits(std::string_view text, std::size_t pos) {
  while (pos < text.size()) {
    const unsigned char b = static_cast<unsigned char>(text[pos]);
    if (b < 0x80) {
      if (!kAscii.digit[b]) break;
      ++pos;
      continue;
    }
    // No lead-byte filter here: the digits of other scripts are spread over many lead bytes, so
    // every non-ASCII character is decoded.
    Decoded d = decode_at(text, pos);
    if (!is_decimal(d.code_point)) break;
    pos += d.length;
  }
  return pos;
}

std::size_t skip_digits_back(std::string_view text, std::size_t pos, std::size_t lower) {
  while (pos > lower) {
    Decoded d = decode_before(text, pos, lower);
    if (!is_decimal(d.code_point)) break;
    pos -= d.length;
  }
  return pos;
}

}  // namespace vornik::pre_processor::text
