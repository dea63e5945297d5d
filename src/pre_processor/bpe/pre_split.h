// The o200k_base pre-split: cuts text into the pieces that byte-pair merging
// then encodes one at a time.
//
// A hand-written scanner that gives exactly the matches of the published
// o200k_base split pattern (leftmost-first alternation with backtracking):
//   [^\r\n\p{L}\p{N}]?[\p{Lu}\p{Lt}\p{Lm}\p{Lo}\p{M}]*[\p{Ll}\p{Lm}\p{Lo}\p{M}]+(?i:'s|'t|'re|'ve|'m|'ll|'d)?
//   [^\r\n\p{L}\p{N}]?[\p{Lu}\p{Lt}\p{Lm}\p{Lo}\p{M}]+[\p{Ll}\p{Lm}\p{Lo}\p{M}]*(?i:'s|'t|'re|'ve|'m|'ll|'d)?
//   \p{N}{1,3}
//    ?[^\s\p{L}\p{N}]+[\r\n/]*
//   \s*[\r\n]+
//   \s+(?!\S)
//   \s+
// Every position matches one of these, so the pieces cover the text without
// gaps. Character classes come from a table generated at build time (Unicode
// 16.0 general categories and White_Space).
//
// Bytes that are not well-formed UTF-8 (possible only from C++ callers) count as
// one character each of the "other" class, so any byte string is split safely.
//
// Linear time: every character is examined a bounded number of times, whatever
// the input. No allocation; thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace vornik::pre_processor::o200k {

enum class CharClass : std::uint8_t {
  Other = 0,    // punctuation, symbols, controls, unassigned, invalid bytes
  Upper = 1,    // Lu, Lt
  Lower = 2,    // Ll
  Letter = 3,   // Lm, Lo: in both letter runs
  Mark = 4,     // M
  Number = 5,   // N
  Space = 6,    // White_Space except CR, LF
  Newline = 7,  // CR, LF
};

// Class of a code point (any value; above U+10FFFF is Other).
CharClass char_class(std::uint32_t code_point);

// End of the piece that starts at `pos` (pos < text.size()); always > pos.
std::size_t next_piece(std::string_view text, std::size_t pos);

// The ends of up to `max` consecutive pieces from `pos`, written to ends[];
// returns how many (0 only when pos == text.size()).
std::size_t next_pieces(std::string_view text, std::size_t pos, std::size_t* ends, std::size_t max);

// Calls f(piece) for every piece of text, in order.
template <class F>
void for_each_piece(std::string_view text, F&& f) {
  constexpr std::size_t kBatch = 32;
  std::size_t ends[kBatch];
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t count = next_pieces(text, pos, ends, kBatch);
    for (std::size_t i = 0; i < count; ++i) {
      f(text.substr(pos, ends[i] - pos));
      pos = ends[i];
    }
  }
}

}  // namespace vornik::pre_processor::o200k
