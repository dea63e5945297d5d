// UTF-8 validation and conversion with substitution.
//
// is_valid_utf8(): well-formed UTF-8 as the Unicode Standard defines it (no
// overlong forms, no surrogates, nothing above U+10FFFF).
//
// replace_invalid_utf8(): the bytes with every maximal ill-formed subsequence
// (the longest prefix of a would-be sequence that could still have been
// completed) replaced by one U+FFFD, the practice the Unicode Standard
// recommends and Python's "replace" error handler follows. Well-formed stretches
// are copied unchanged.
//
// Both are linear and thread-safe.
#pragma once

#include <string>
#include <string_view>

namespace vornik::pre_processor::utf8 {

bool is_valid_utf8(std::string_view bytes);

std::string replace_invalid_utf8(std::string_view bytes);

}  // namespace vornik::pre_processor::utf8
