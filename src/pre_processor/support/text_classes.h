// Code points and the character classes of the text cleaner, over UTF-8 bytes.
//
// decode_at / decode_before (support/utf8.h) read one code point forwards from a
// byte offset or backwards from one. Bytes that do not form a valid UTF-8
// sequence read as kInvalidCodePoint, one byte at a time, which no class
// contains; so malformed input is never matched by a class and never read out
// of bounds.
//
// Classes:
//   is_space    Unicode White_Space: U+0009..U+000D, U+0020, U+0085, U+00A0,
//               U+1680, U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000
//               (U+180E is not White_Space).
//   is_decimal  general category Nd, the decimal digits of every script.
//   is_word     Alphabetic, Mark, Decimal_Number, Connector_Punctuation and
//               Join_Control: the characters a word boundary separates.
// The Nd and word tables are generated at build time from the checked-in
// Unicode 16.0 data (tools/unicode/ucd-16.0-classes.txt).
// All functions are pure and thread-safe; ASCII takes a table lookup.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "support/utf8.h"

namespace vornik::pre_processor::text {

using utf8::decode_at;
using utf8::decode_before;
using utf8::Decoded;
using utf8::kInvalidCodePoint;

bool is_space(char32_t c);
bool is_decimal(char32_t c);
bool is_word(char32_t c);

// End of the run of White_Space code points starting at pos.
std::size_t skip_spaces(std::string_view text, std::size_t pos);
// Start of the run of White_Space code points ending at pos, not before `lower`.
std::size_t skip_spaces_back(std::string_view text, std::size_t pos, std::size_t lower);
// Same for runs of decimal digits (Nd).
std::size_t skip_digits(std::string_view text, std::size_t pos);
std::size_t skip_digits_back(std::string_view text, std::size_t pos, std::size_t lower);

}  // namespace vornik::pre_processor::text
