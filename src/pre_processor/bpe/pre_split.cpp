#include "bpe/pre_split.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>

#include "bpe/ascii_runs.h"
#include "support/simd.h"
#include "support/utf8.h"
#include "unicode_classes.h"

namespace vornik::pre_processor::o200k {
namespace {

constexpr std::size_t kFail = static_cast<std::size_t>(-1);
constexpr std::size_t kNotAscii = static_cast<std::size_t>(-2);

// Class bit sets, one bit per CharClass.
constexpr unsigned bit(CharClass c) { return 1u << static_cast<unsigned>(c); }
// [\p{Lu}\p{Lt}\p{Lm}\p{Lo}\p{M}]
constexpr unsigned kUpperRun = bit(CharClass::Upper) | bit(CharClass::Letter) | bit(CharClass::Mark);
// [\p{Ll}\p{Lm}\p{Lo}\p{M}]
constexpr unsigned kLowerRun = bit(CharClass::Lower) | bit(CharClass::Letter) | bit(CharClass::Mark);
// [^\r\n\p{L}\p{N}]
constexpr unsigned kPrefix = bit(CharClass::Other) | bit(CharClass::Mark) | bit(CharClass::Space);
// [^\s\p{L}\p{N}]
constexpr unsigned kSymbol = bit(CharClass::Other) | bit(CharClass::Mark);
// \s
constexpr unsigned kWhite = bit(CharClass::Space) | bit(CharClass::Newline);

struct Char {
  unsigned bits;  // bit(class)
  CharClass cls;
  std::uint8_t len;
};

constexpr CharClass lookup(std::uint32_t cp) {
  return static_cast<CharClass>(generated::kStage2[generated::kStage1[cp >> 8] * 256u + (cp & 0xFF)]);
}

inline Char make(CharClass c, std::uint8_t len) { return Char{bit(c), c, len}; }

// Class bits of the ASCII characters, for the loops' fast path.
constexpr auto kAsciiBits = [] {
  std::array<std::uint8_t, 128> bits{};
  for (unsigned c = 0; c < 128; ++c) bits[c] = static_cast<std::uint8_t>(1u << generated::kStage2[generated::kStage1[0] * 256u + c]);
  return bits;
}();

// The same for every byte value, with bytes from 0x80 on (the start or middle
// of a longer character) in none of the classes.
constexpr auto kByteBits = [] {
  std::array<std::uint8_t, 256> bits{};
  for (unsigned c = 0; c < 128; ++c) bits[c] = kAsciiBits[c];
  return bits;
}();

// The block cutter's view of a character of two or three bytes: the classes it
// cuts like their ASCII counterparts (capitals, small letters, symbols), the
// letters that are in both letter runs (Lm, Lo) and marks, which it cuts as
// such letters inside a run of letters, and kBlockStop for the rest (digits,
// white space, ill-formed bytes), which end its block.
enum BlockClass : std::uint8_t { kBlockStop = 0, kBlockUpper, kBlockLower, kBlockSymbol, kBlockBoth, kBlockMark };
constexpr BlockClass block_class(CharClass c) {
  switch (c) {
    case CharClass::Upper: return kBlockUpper;
    case CharClass::Lower: return kBlockLower;
    case CharClass::Other: return kBlockSymbol;
    case CharClass::Letter: return kBlockBoth;
    case CharClass::Mark: return kBlockMark;
    default: return kBlockStop;
  }
}
// The block cutter takes the three-byte characters led by E5..E9 for letters
// in both runs without a lookup.
constexpr bool ideographs_are_letters() {
  for (std::uint32_t cp = 0x5000; cp <= 0x9FFF; ++cp)
    if (lookup(cp) != CharClass::Letter) return false;
  return true;
}
static_assert(ideographs_are_letters());

// The two-byte characters (U+0080..U+07FF) by code point - 0x80.
constexpr auto kTwoByteClasses = [] {
  std::array<std::uint8_t, 0x800 - 0x80> classes{};
  for (unsigned cp = 0x80; cp < 0x800; ++cp) classes[cp - 0x80] = block_class(lookup(cp));
  return classes;
}();

// Decodes the character at p (p < n). Ill-formed UTF-8 yields one Other byte.
inline Char char_at(const unsigned char* s, std::size_t n, std::size_t p) {
  const unsigned c = s[p];
  if (c < 0x80) return make(lookup(c), 1);
  const utf8::Decoded d = utf8::decode(s + p, n - p);
  if (d.code_point == utf8::kInvalidCodePoint) return make(CharClass::Other, 1);
  return make(lookup(d.code_point), static_cast<std::uint8_t>(d.length));
}

// End of the longest run of characters in `set` starting at q.
inline std::size_t run(const unsigned char* s, std::size_t n, std::size_t q, unsigned set) {
  while (q < n) {
    if (s[q] < 0x80) {
      if (!(kAsciiBits[s[q]] & set)) break;
      ++q;
      continue;
    }
    const Char c = char_at(s, n, q);
    if (!(c.bits & set)) break;
    q += c.len;
  }
  return q;
}

// [upper-run]*[lower-run]+ at q, with the backtracking of a greedy star: when
// the maximal upper run is not followed by a lower-run character, the match ends
// after the last character of that run that is also a lower-run character.
std::size_t upper_star_lower_plus(const unsigned char* s, std::size_t n, std::size_t q) {
  std::size_t last_lower_end = kFail;
  while (q < n) {
    const Char c = char_at(s, n, q);
    if (!(c.bits & kUpperRun)) {
      if (c.bits & kLowerRun) return run(s, n, q + c.len, kLowerRun);
      break;
    }
    q += c.len;
    if (c.bits & kLowerRun) last_lower_end = q;
  }
  return last_lower_end;
}

// [upper-run]+[lower-run]* at q.
std::size_t upper_plus_lower_star(const unsigned char* s, std::size_t n, std::size_t q) {
  const std::size_t e = run(s, n, q, kUpperRun);
  if (e == q) return kFail;
  return run(s, n, e, kLowerRun);
}

inline unsigned ascii_lower(unsigned c) { return c | 0x20; }

// (?i:'s|'t|'re|'ve|'m|'ll|'d)? at e. Case-insensitive matching also takes
// U+017F LATIN SMALL LETTER LONG S for s.
std::size_t contraction(const unsigned char* s, std::size_t n, std::size_t e) {
  if (e + 1 >= n || s[e] != '\'') return e;
  const unsigned c = s[e + 1];
  switch (ascii_lower(c)) {
    case 's':
    case 't':
    case 'm':
    case 'd':
      return e + 2;
    case 'r':
    case 'v':
      return e + 2 < n && ascii_lower(s[e + 2]) == 'e' ? e + 3 : e;
    case 'l':
      return e + 2 < n && ascii_lower(s[e + 2]) == 'l' ? e + 3 : e;
    default:
      break;
  }
  if (c == 0xC5 && e + 2 < n && s[e + 2] == 0xBF) return e + 3;
  return e;
}

// next_piece for the common case of ASCII text: the piece at p when every byte
// that decides it is ASCII, or kFail when a byte of a longer character may
// change the answer (the general scanner then starts over). Among ASCII
// characters the upper-run and lower-run classes are disjoint (letters of both
// are not ASCII), so a letter run is upper case letters then lower case ones
// and needs no backtracking.
inline std::size_t next_ascii_piece(const unsigned char* s, std::size_t n, std::size_t p) {
  const unsigned b0 = s[p];
  if (b0 >= 0x80) return kFail;
  const unsigned bits0 = kAsciiBits[b0];
  // Letters, after at most one prefix character.
  const std::size_t start = (bits0 & kPrefix) && p + 1 < n ? p + 1 : p;
  std::size_t q = start + span_in_range(s + start, n - start, 'A', 'Z');
  q += span_in_range(s + q, n - q, 'a', 'z');
  if (q < n && s[q] >= 0x80) return kFail;
  if (q > start) return contraction(s, n, q);

  if (bits0 & bit(CharClass::Number)) {
    std::size_t e = p + 1;
    while (e < n && e < p + 3 && (kByteBits[s[e]] & bit(CharClass::Number))) ++e;
    return e < n && e < p + 3 && s[e] >= 0x80 ? kFail : e;
  }
  //  ?[^\s\p{L}\p{N}]+[\r\n/]*
  std::size_t sym = kFail;
  if (b0 == ' ' && p + 1 < n && (kByteBits[s[p + 1]] & kSymbol))
    sym = p + 1;
  else if (bits0 & kSymbol)
    sym = p;
  if (sym != kFail) {
    std::size_t e = sym;
    while (e < n && (kByteBits[s[e]] & kSymbol)) ++e;
    if (e < n && s[e] >= 0x80) return kFail;
    while (e < n && (s[e] == '\r' || s[e] == '\n' || s[e] == '/')) ++e;
    return e;
  }
  if (b0 == ' ' && p + 1 < n && s[p + 1] >= 0x80) return kFail;
  // White space, as in next_piece.
  std::size_t e = p;
  std::size_t last_start = p;
  std::size_t after_newline = kFail;
  while (e < n && (kByteBits[s[e]] & kWhite)) {
    last_start = e;
    if (s[e] == '\r' || s[e] == '\n') after_newline = e + 1;
    ++e;
  }
  if (e < n && s[e] >= 0x80) return kFail;
  if (after_newline != kFail) return after_newline;
  if (e == n || last_start == p) return e;
  return last_start;
}

}  // namespace

CharClass char_class(std::uint32_t code_point) {
  return code_point > 0x10FFFF ? CharClass::Other : lookup(code_point);
}

namespace {

std::size_t next_general_piece(const unsigned char* s, std::size_t n, std::size_t p) {
  const Char c0 = char_at(s, n, p);
  const std::size_t p1 = p + c0.len;
  constexpr unsigned kLetterOrMark = kUpperRun | kLowerRun;

  // Letter runs, each optionally after one prefix character; the prefixed form
  // is tried first, as the optional prefix is greedy.
  const bool prefixed = (c0.bits & kPrefix) && p1 < n;
  if (prefixed) {
    const std::size_t e = upper_star_lower_plus(s, n, p1);
    if (e != kFail) return contraction(s, n, e);
  }
  if (c0.bits & kLetterOrMark) {
    const std::size_t e = upper_star_lower_plus(s, n, p);
    if (e != kFail) return contraction(s, n, e);
  }
  if (prefixed) {
    const std::size_t e = upper_plus_lower_star(s, n, p1);
    if (e != kFail) return contraction(s, n, e);
  }
  if (c0.bits & kUpperRun) {
    const std::size_t e = upper_plus_lower_star(s, n, p);
    if (e != kFail) return contraction(s, n, e);
  }

  // \p{N}{1,3}
  if (c0.cls == CharClass::Number) {
    std::size_t e = p1;
    for (int i = 1; i < 3 && e < n; ++i) {
      const Char c = char_at(s, n, e);
      if (c.cls != CharClass::Number) break;
      e += c.len;
    }
    return e;
  }

  //  ?[^\s\p{L}\p{N}]+[\r\n/]*
  std::size_t q = kFail;
  if (s[p] == ' ' && p1 < n && (char_at(s, n, p1).bits & kSymbol))
    q = p1;
  else if (c0.bits & kSymbol)
    q = p;
  if (q != kFail) {
    std::size_t e = run(s, n, q, kSymbol);
    while (e < n && (s[e] == '\r' || s[e] == '\n' || s[e] == '/')) ++e;
    return e;
  }

  // White space: \s*[\r\n]+ ends after the run's last line break; \s+(?!\S)
  // leaves the run's last character to the next piece unless the run ends the
  // text; \s+ takes a lone character.
  if (c0.bits & kWhite) {
    std::size_t e = p;
    std::size_t last_start = p;
    std::size_t after_newline = kFail;
    while (e < n) {
      const Char c = char_at(s, n, e);
      if (!(c.bits & kWhite)) break;
      last_start = e;
      e += c.len;
      if (c.cls == CharClass::Newline) after_newline = e;
    }
    if (after_newline != kFail) return after_newline;
    if (e == n || last_start == p) return e;
    return last_start;
  }
  return p1;  // unreachable: every class is handled above
}

inline std::size_t piece_end(const unsigned char* s, std::size_t n, std::size_t p) {
  const std::size_t e = next_ascii_piece(s, n, p);
  return e != kFail ? e : next_general_piece(s, n, p);
}

}  // namespace

std::size_t next_piece(std::string_view text, std::size_t p) {
  return piece_end(reinterpret_cast<const unsigned char*>(text.data()), text.size(), p);
}

namespace {

// The block scanner: the pieces of ASCII text cut from one classification of
// a block of bytes instead of byte by byte. Each piece's end is a few bit
// operations on the block's class masks, so consecutive pieces no longer wait
// on a chain of loads and compares each. A piece it cannot settle inside the
// block is left to the piece-by-piece scanners: to the general one when a byte
// of a longer character may change the answer, to piece_end when a run reaches
// the block's end.
class AsciiBlock {
 public:
  // Lane i of a mask is bits [i * kLaneBits, (i + 1) * kLaneBits) (one bit per
  // byte on SSE2, four on NEON), so a block is as many bytes as 64 bits hold.
  static constexpr unsigned kLaneBits = simd::kMaskBitsPerLane;
  static constexpr std::size_t kBytes = 64 / kLaneBits;

  // Classifies s[base, base + kBytes), which must lie inside the text.
  void classify(const unsigned char* s, std::size_t base) {
    base_ = base;
    upper_ = lower_ = digit_ = white_ = newline_ = tail_ = high_ = 0;
    for (std::size_t c = 0; c < kBytes / simd::kWidth; ++c) {
      const simd::Block v = simd::load(s + base + c * simd::kWidth);
      const unsigned shift = static_cast<unsigned>(c * simd::kWidth * kLaneBits);
      const simd::Block cr = v == simd::splat('\r'), lf = v == simd::splat('\n');
      upper_ |= simd::mask_bits(simd::in_range(v, 'A', 'Z')) << shift;
      lower_ |= simd::mask_bits(simd::in_range(v, 'a', 'z')) << shift;
      digit_ |= simd::mask_bits(simd::in_range(v, '0', '9')) << shift;
      white_ |= simd::mask_bits(simd::in_range(v, '\t', '\r') | (v == simd::splat(' '))) << shift;
      newline_ |= simd::mask_bits(cr | lf) << shift;
      tail_ |= simd::mask_bits(cr | lf | (v == simd::splat('/'))) << shift;
      high_ |= simd::mask_bits(simd::in_range(v, 0x80, 0xFF)) << shift;
    }
    symbol_ = ~(upper_ | lower_ | digit_ | white_ | high_);
  }

  std::size_t base() const { return base_; }

  // The end of the piece at p (base() <= p < base() + kBytes); kFail when a
  // run reaches the block's end, kNotAscii when a byte of a longer character
  // may change the answer (only the general scanner can settle the piece).
  std::size_t piece(const unsigned char* s, std::size_t n, std::size_t p) const {
    const std::size_t i = p - base_;
    // Letters after at most one prefix character ([^\r\n\p{L}\p{N}]: an
    // ASCII symbol or white space other than a line break).
    const bool prefixed = has(symbol_ | (white_ & ~newline_), i);
    const std::size_t start = i + (prefixed ? 1 : 0);
    const std::size_t letters_end = run(lower_, run(upper_, start));
    if (letters_end >= kBytes) return kFail;
    if (has(high_, letters_end)) return kNotAscii;
    if (letters_end > start) return contraction(s, n, base_ + letters_end);

    if (has(digit_, i)) {  // \p{N}{1,3}
      const std::size_t end = std::min(run(digit_, i), i + 3);
      if (end < i + 3 && end >= kBytes) return kFail;
      if (end < i + 3 && has(high_, end)) return kNotAscii;
      return base_ + end;
    }
    //  ?[^\s\p{L}\p{N}]+[\r\n/]*
    std::size_t symbols = kFail;
    if (s[p] == ' ' && has(symbol_, i + 1))
      symbols = i + 1;
    else if (has(symbol_, i))
      symbols = i;
    if (symbols != kFail) {
      const std::size_t end = run(symbol_, symbols);
      if (end >= kBytes) return kFail;
      if (has(high_, end)) return kNotAscii;
      const std::size_t with_tail = run(tail_, end);
      return with_tail >= kBytes ? kFail : base_ + with_tail;
    }
    if (s[p] == ' ' && has(high_, i + 1)) return kNotAscii;
    // White space: up to the last line break of the run; else all but the
    // run's last character, or a lone character.
    const std::size_t end = run(white_, i);
    if (end >= kBytes) return kFail;
    if (has(high_, end)) return kNotAscii;
    const std::uint64_t breaks = newline_ & lanes_before(end) & ~lanes_before(i);
    if (breaks != 0) return base_ + (63 - static_cast<std::size_t>(std::countl_zero(breaks))) / kLaneBits + 1;
    return base_ + (end - i == 1 ? end : end - 1);
  }

 private:
  static bool has(std::uint64_t mask, std::size_t lane) {
    return lane < kBytes && ((mask >> (lane * kLaneBits)) & 1) != 0;
  }
  // End of the run of lanes in `mask` from `lane` (kBytes when it reaches the
  // block's end).
  static std::size_t run(std::uint64_t mask, std::size_t lane) {
    if (lane >= kBytes) return kBytes;
    const std::uint64_t outside = ~(mask >> (lane * kLaneBits));
    return outside == 0 ? kBytes : lane + static_cast<std::size_t>(std::countr_zero(outside)) / kLaneBits;
  }
  static std::uint64_t lanes_before(std::size_t lane) {
    return lane >= kBytes ? ~std::uint64_t{0} : (std::uint64_t{1} << (lane * kLaneBits)) - 1;
  }

  std::size_t base_ = 0;
  std::uint64_t upper_ = 0, lower_ = 0, digit_ = 0, white_ = 0, newline_ = 0, tail_ = 0, high_ = 0, symbol_ = 0;
};

// The block scanner's view of ASCII must be the class table's.
constexpr bool block_classes_match_table() {
  for (unsigned c = 0; c < 128; ++c) {
    CharClass expected = CharClass::Other;
    if (c >= 'A' && c <= 'Z') expected = CharClass::Upper;
    else if (c >= 'a' && c <= 'z') expected = CharClass::Lower;
    else if (c >= '0' && c <= '9') expected = CharClass::Number;
    else if (c == '\r' || c == '\n') expected = CharClass::Newline;
    else if ((c >= '\t' && c <= '\r') || c == ' ') expected = CharClass::Space;
    if (kAsciiBits[c] != bit(expected)) return false;
  }
  return true;
}
static_assert(block_classes_match_table());

// The pieces of up to 64 bytes of text at once, without a branch on each
// piece's kind: every byte's class is a bit in a few 64-bit masks, the starts
// of all pieces follow from the masks by shifts and boolean operations, and
// the pieces are read off the start mask in order. ASCII and the characters
// of two and three bytes that are capitals, small letters, symbols, letters in
// both letter runs (most letters of scripts without case) or marks after a
// letter are cut this way. A letter run then holds either no letters in both
// runs, and is capitals then small letters, or no capitals, and is one piece;
// neither needs the pattern's backtracking (runs with both are left to the
// other scanners). Every byte of a character carries its class, so a run's
// rules hold for it byte by byte; the one rule that looks at a whole
// character, a prefix before letters, takes its place at the prefix's last
// byte.
//
// The block is cut as if the text began at p, which is a piece start (the
// pattern looks at no byte before the piece it matches), and ended at the
// block's end or its first other character. Whether a byte starts a piece
// depends on at most the three bytes after it, except inside a run of white
// space with a line break, which lasts to the run's end. So unless the block
// ends the text, only the starts at least four bytes before its end and not
// inside a trailing run of white space are taken, and the next block begins at
// the last of them.
//
// Returns how many ends it wrote (at most `room`); 0 when the block settles
// no piece, with `retry` set to the first position worth another block.
std::size_t block_pieces(const unsigned char* s, std::size_t n, std::size_t p, std::size_t* ends, std::size_t room,
                         std::size_t& retry) {
  // The mask of a block's first k bytes (k <= 64).
  const auto first_bits = [](std::size_t k) { return k >= 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << k) - 1; };
  constexpr std::size_t kBlock = 64;
  const unsigned char* b = s + p;
  std::size_t size = n - p;
  unsigned char padded[kBlock];
  if (size < kBlock) {
    std::memcpy(padded, b, size);
    std::memset(padded + size, 0, kBlock - size);
    b = padded;
  } else {
    size = kBlock;
  }
  std::uint64_t upper = 0, lower = 0, digit = 0, white = 0, newline = 0, space = 0, slash = 0, apostrophe = 0,
                high = 0;
  for (std::size_t c = 0; c < kBlock / simd::kWidth; ++c) {
    const simd::Block v = simd::load(b + c * simd::kWidth);
    const auto shift = static_cast<unsigned>(c * simd::kWidth);
    const auto bits = [shift](simd::Block x) { return std::uint64_t{simd::lane_bits(x)} << shift; };
    const simd::Block sp = v == simd::splat(' ');
    upper |= bits(simd::in_range(v, 'A', 'Z'));
    lower |= bits(simd::in_range(v, 'a', 'z'));
    digit |= bits(simd::in_range(v, '0', '9'));
    white |= bits(simd::in_range(v, '\t', '\r') | sp);
    newline |= bits((v == simd::splat('\r')) | (v == simd::splat('\n')));
    space |= bits(sp);
    slash |= bits(v == simd::splat('/'));
    apostrophe |= bits(v == simd::splat('\''));
    high |= bits(simd::in_range(v, 0x80, 0xFF));
  }
  // The bytes from p that this cuts (m of them), and whether they run to the
  // end of the text: up to the first byte of a character it leaves to the
  // other scanners (one of four bytes, an ill-formed one, or one of class
  // kBlockStop), of a mark that follows no letter, or of a letter run that
  // holds both capitals and letters that are in both runs (there the split
  // pattern's backtracking decides). Every byte of a character of two or three
  // bytes carries its class.
  std::size_t m = std::min(kBlock, size);
  std::uint64_t pairs = 0, triples = 0;  // two- and three-byte characters, at their first byte
  std::uint64_t upper2 = 0, lower2 = 0, both = 0;
  if (high != 0) {
    std::uint64_t lead = 0, lead3 = 0, ideograph = 0, continuation = 0;
    for (std::size_t c = 0; c < kBlock / simd::kWidth; ++c) {
      const simd::Block v = simd::load(b + c * simd::kWidth);
      const auto shift = static_cast<unsigned>(c * simd::kWidth);
      lead |= std::uint64_t{simd::lane_bits(simd::in_range(v, 0xC2, 0xDF))} << shift;
      continuation |= std::uint64_t{simd::lane_bits(simd::in_range(v, 0x80, 0xBF))} << shift;
      lead3 |= std::uint64_t{simd::lane_bits(simd::in_range(v, 0xE0, 0xEF))} << shift;
      ideograph |= std::uint64_t{simd::lane_bits(simd::in_range(v, 0xE5, 0xE9))} << shift;
    }
    pairs = lead & (continuation >> 1);
    triples = lead3 & (continuation >> 1) & (continuation >> 2);
    const std::uint64_t others = high & ~pairs & ~(pairs << 1) & ~triples & ~(triples << 1) & ~(triples << 2);
    if (others != 0) m = std::min<std::size_t>(m, std::countr_zero(others));
    // CJK ideographs (U+5000..U+9FFF, lead bytes E5..E9) are all letters in
    // both runs: their class needs no lookup.
    const std::uint64_t ideographs = triples & ideograph;
    both = ideographs | ideographs << 1 | ideographs << 2;
    std::uint64_t marks = 0;
    for (std::uint64_t c = (pairs | (triples & ~ideographs)) & first_bits(m); c != 0; c &= c - 1) {
      const auto i = static_cast<unsigned>(std::countr_zero(c));
      std::uint8_t cls;
      std::uint64_t bytes;
      if ((pairs >> i) & 1) {
        cls = kTwoByteClasses[((b[i] & 0x1Fu) << 6 | (b[i + 1] & 0x3Fu)) - 0x80];
        bytes = std::uint64_t{3} << i;
      } else {
        const unsigned cp = (b[i] & 0x0Fu) << 12 | (b[i + 1] & 0x3Fu) << 6 | (b[i + 2] & 0x3Fu);
        cls = cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF) ? kBlockStop : block_class(lookup(cp));
        bytes = std::uint64_t{7} << i;
      }
      if (cls == kBlockStop) {
        m = i;
        break;
      }
      upper2 |= cls == kBlockUpper ? bytes : 0;
      lower2 |= cls == kBlockLower ? bytes : 0;
      both |= cls == kBlockBoth || cls == kBlockMark ? bytes : 0;
      marks |= cls == kBlockMark ? std::uint64_t{1} << i : 0;
    }
    const std::uint64_t below = first_bits(m);
    if ((both & below) != 0) {
      const std::uint64_t letters = (upper | lower | upper2 | lower2 | both) & below;
      // A mark right after anything but a letter may be a prefix or a symbol.
      std::uint64_t stop = marks & ~(letters << 1) & below;
      if ((upper | upper2) & below) {
        // The letter runs that hold both: the run of each of their bytes,
        // spread forwards and backwards within the runs.
        const auto runs_of = [letters](std::uint64_t x) {
          std::uint64_t fwd = x, bwd = x, l = letters, r = letters;
          for (unsigned k = 1; k < 64; k <<= 1) {
            fwd |= l & (fwd << k);
            bwd |= r & (bwd >> k);
            l &= l << k;
            r &= r >> k;
          }
          return fwd | bwd;
        };
        stop |= runs_of((upper | upper2) & below) & runs_of(both & below);
      }
      if (stop != 0) m = std::min<std::size_t>(m, std::countr_zero(stop));
    }
  }
  const bool at_end = p + m == n;
  if (m < (at_end ? 1 : 5)) {
    retry = p + m + kBlock;  // other characters ahead: leave them to the other scanners a while
    return 0;
  }
  const std::uint64_t valid = first_bits(m);
  upper &= valid, lower &= valid, digit &= valid, white &= valid, newline &= valid, space &= valid;
  slash &= valid, apostrophe &= valid;
  upper |= upper2, lower |= lower2;
  both &= valid;
  const std::uint64_t letter = upper | lower | both;
  const std::uint64_t blank = white & ~newline;  // white space other than line breaks
  const std::uint64_t symbol = valid & ~(letter | digit | white);  // with the longer ones

  // Contractions after letters: the apostrophe and its one or two letters join
  // the word, and a piece starts right after them. One that follows another
  // contraction directly ("a's's") is left to the other scanners.
  std::uint64_t contracted = 0, contraction_letters = 0, after_contraction = 0;
  for (std::uint64_t c = apostrophe & (letter << 1); c != 0; c &= c - 1) {
    const auto a = static_cast<std::size_t>(std::countr_zero(c));
    if ((contraction_letters >> (a - 1)) & 1) {
      retry = p + 1;
      return 0;
    }
    const std::size_t e = contraction(s, n, p + a) - p;
    if (e == a) continue;
    contracted |= std::uint64_t{1} << a;
    if (a + 1 < kBlock) contraction_letters |= ((std::uint64_t{1} << (e - a - 1)) - 1) << (a + 1);
    if (e < kBlock) after_contraction |= std::uint64_t{1} << e;
  }

  // Line breaks right after symbols end the symbols' piece ([\r\n/]*); a slash
  // after them would too, which is left to the other scanners.
  const std::uint64_t tail = newline & ~(newline + (newline & (symbol << 1)));
  if ((slash & (tail << 1)) != 0) {
    retry = p + 1;
    return 0;
  }
  const std::uint64_t spaced = white & ~tail;  // the bytes of white space pieces

  std::uint64_t starts = 1;
  // White space: a run starts a piece; within it, the byte after its last
  // line break does, and the last byte does when a blank precedes it (and the
  // text goes on).
  starts |= spaced & ~(spaced << 1);
  std::uint64_t last_blank = blank & (blank << 1) & ~(spaced >> 1);
  if (at_end) last_blank &= ~(std::uint64_t{1} << (m - 1));
  starts |= last_blank;
  for (std::uint64_t j = blank & (newline << 1); j != 0; j &= j - 1) {
    const auto i = static_cast<unsigned>(std::countr_zero(j));
    const unsigned end = i + static_cast<unsigned>(std::countr_zero(~(blank >> i)));
    if (end >= kBlock || ((newline >> end) & 1) == 0) starts |= std::uint64_t{1} << i;
  }
  // Letters: a run of capitals then small letters, after at most one prefix
  // character, which starts a piece itself (a blank, or a symbol that does
  // not continue symbols or follow a space).
  const std::uint64_t letter_starts = ((letter & ~(letter << 1)) | (upper & (lower << 1))) & ~contraction_letters;
  const std::uint64_t prefix = blank | (symbol & ~(symbol << 1) & ~(space << 1));
  const std::uint64_t prefix_last_byte = (prefix & ~pairs & ~triples) | ((prefix & pairs) << 1) | ((prefix & triples) << 2);
  starts |= letter_starts & ~(prefix_last_byte << 1);
  starts |= after_contraction;
  // Digits, three at a time from the run's start.
  std::uint64_t chunk = digit & ~(digit << 1);
  starts |= chunk;
  const std::uint64_t three = digit & (digit << 1) & (digit << 2);
  while ((chunk = (chunk << 3) & three) != 0) starts |= chunk;
  // Symbols: a run starts a piece unless a space takes it.
  starts |= symbol & ~contracted & ~(symbol << 1) & ~(space << 1);
  starts &= valid;

  std::uint64_t take = valid;
  if (!at_end) {
    std::size_t limit = m - 4;
    if ((white >> (m - 1)) & 1) {
      const std::uint64_t before = ~white & ((std::uint64_t{1} << (m - 1)) - 1);  // the run starts after these
      const std::size_t run_start = before == 0 ? 0 : kBlock - static_cast<std::size_t>(std::countl_zero(before));
      limit = std::min(limit, run_start);
    }
    take = (std::uint64_t{2} << limit) - 1;
  }
  std::uint64_t cuts = starts & take & ~std::uint64_t{1};
  std::size_t count = 0;
  for (; cuts != 0 && count < room; cuts &= cuts - 1)
    ends[count++] = p + static_cast<std::size_t>(std::countr_zero(cuts));
  if (at_end && cuts == 0 && count < room) ends[count++] = n;
  // No piece settled: the first one runs past the block. Among longer
  // characters (long runs of CJK text) the next pieces are likely as long, and
  // the other scanners cut them for a block's length before the next try.
  if (count == 0) retry = p + (triples != 0 ? kBlock : 1);
  return count;
}

}  // namespace

std::size_t next_pieces(std::string_view text, std::size_t p, std::size_t* ends, std::size_t max) {
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  std::size_t count = 0;
  AsciiBlock block;
  bool classified = false;
  std::size_t retry = p;  // where the next 64-byte block is tried
  unsigned idle = 0;       // blocks in a row that settled no piece
  while (count < max && p < n) {
    if (p >= retry) {
      const std::size_t got = block_pieces(s, n, p, ends + count, max - count, retry);
      if (got != 0) {
        idle = 0;
        count += got;
        p = ends[count - 1];
        if (count >= 16 && max - count < 24) break;  // another block would mostly be cut for nothing
        continue;
      }
      // Where blocks keep settling nothing (pieces longer than a block, such
      // as long runs of CJK letters), they are tried ever less often.
      retry = p + ((retry - p) << std::min(idle++, 3u));
    }
    // A block from p, renewed once p is halfway through it, while one fits.
    if ((!classified || p - block.base() >= AsciiBlock::kBytes / 2) && n - p >= AsciiBlock::kBytes) {
      block.classify(s, p);
      classified = true;
    }
    std::size_t end = kFail;
    if (classified && p - block.base() < AsciiBlock::kBytes) end = block.piece(s, n, p);
    if (end == kNotAscii)
      p = next_general_piece(s, n, p);
    else
      p = end != kFail ? end : piece_end(s, n, p);
    ends[count++] = p;
  }
  return count;
}

}  // namespace vornik::pre_processor::o200k
