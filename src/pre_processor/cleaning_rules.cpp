/*
 * Implements the text-cleaning rules as hand-written matchers, one per regular expression in the
 * two rule tables: training rules T1–T28 and base rules B1–B22. Each matcher takes the text and a
 * start offset and returns a RuleMatch (start, end and an optional captured group) at or after
 * that offset, or nullopt. CompiledRule::apply_into calls the matcher repeatedly, copying the text
 * between matches and putting the program's replacement strings, and optionally the group, in
 * place of each match. ByteSet records which trigger bytes a text holds, so may_match can reject a
 * rule before any search runs. Trigger bits are given out once, on first use, from the
 * required_any sets of both tables.
 */
#include "cleaning_rules.h"

#include <cstdlib>
#include <cstring>
#include <span>

#include "support/platform.h"
#include "support/simd.h"
#include "support/text_classes.h"

namespace vornik::pre_processor {
namespace {

using text::decode_at;
using text::decode_before;
using text::is_decimal;
using text::is_space;
using text::is_word;
using text::skip_digits;
using text::skip_digits_back;
using text::skip_spaces;
using text::skip_spaces_back;

// Shared with RuleMatch, so matcher results and the group fields of a match use the same "absent"
// sentinel.
constexpr std::size_t npos = RuleMatch::npos;
// Its lead byte 0xE2 is what the dash searches and the trigger sets look for; the full three bytes
// are then checked with starts.
constexpr std::string_view kEmDash = "\xE2\x80\x94";

// ---------------------------------------------------------------- scanning helpers

std::size_t find_byte(std::string_view t, char c, std::size_t from) {
  // Also covers from == size, so memchr is never given a pointer past the data or a wrapped-around
  // length.
  if (from >= t.size()) return npos;
  const void* hit = std::memchr(t.data() + from, c, t.size() - from);
  return hit == nullptr ? npos : static_cast<const char*>(hit) - t.data();
}

// Substring search: compares the needle's first and last bytes sixteen
// positions at a time and checks the rest only where both agree, which keeps
// needles made of common bytes ("  ", " \n") fast.
std::size_t find_literal(std::string_view t, std::string_view needle, std::size_t from) {
  const std::size_t n = t.size();
  const std::size_t m = needle.size();
  // Fails at once when the needle cannot fit in what is left, which also keeps n - from from
  // wrapping below zero.
  if (from > n || n - from < m) return npos;
  if (m == 1) return find_byte(t, needle[0], from);
  const char* s = t.data();
  const simd::Block first = simd::splat(static_cast<std::uint8_t>(needle[0]));
  const simd::Block last = simd::splat(static_cast<std::uint8_t>(needle[m - 1]));
  std::size_t i = from;
  // Both loads read kWidth bytes, one from i and one from i + m - 1, so the loop runs only while
  // the later load stays inside the text. Example: n = 40, m = 3 and a width of 16 give blocks at
  // i = 0 and i = 16; at i = 32 the load would end at 50, so positions 32 to 37 go to the scalar
  // loop.
  for (; i + m - 1 + simd::kWidth <= n; i += simd::kWidth) {
    simd::Mask hits = simd::mask((simd::load(s + i) == first) & (simd::load(s + i + m - 1) == last));
    for (; hits.any(); hits.drop_first()) {
      const std::size_t at = i + hits.first();
      // The first and last bytes already agree, so only the m - 2 bytes between them are compared.
      // For a two-byte needle that is a zero-length compare, and every candidate counts as a hit.
      if (std::memcmp(s + at + 1, needle.data() + 1, m - 2) == 0) return at;
    }
  }
  // Scalar tail for the starting positions whose vector loads would run past the end of the text.
  for (; i + m <= n; ++i)
    if (s[i] == needle[0] && std::memcmp(s + i, needle.data(), m) == 0) return i;
  return npos;
}

// First position at or after `from` holding byte a or byte b.
std::size_t find_either(std::string_view t, char a, char b, std::size_t from) {
  const std::size_t n = t.size();
  const char* s = t.data();
  const simd::Block va = simd::splat(static_cast<std::uint8_t>(a));
  const simd::Block vb = simd::splat(static_cast<std::uint8_t>(b));
  std::size_t i = from;
  // Same bound as in find_literal: one load of kWidth bytes must fit, and the rest goes to the
  // byte loop below.
  for (; i + simd::kWidth <= n; i += simd::kWidth) {
    const simd::Block x = simd::load(s + i);
    const simd::Mask hits = simd::mask((x == va) | (x == vb));
    if (hits.any()) return i + hits.first();
  }
  for (; i < n; ++i)
    if (s[i] == a || s[i] == b) return i;
  return npos;
}

bool starts(std::string_view t, std::size_t pos, std::string_view lit) {
  // pos == size is allowed and gives an empty tail, which only an empty literal starts. Larger
  // positions return false instead of reaching substr, which would throw.
  return pos <= t.size() && t.substr(pos).starts_with(lit);
}

bool byte_is(std::string_view t, std::size_t pos, char c) { return pos < t.size() && t[pos] == c; }

// Out-of-range positions are false, so callers can probe one byte past a match without checking
// the length first.
bool byte_in(std::string_view t, std::size_t pos, std::string_view set) {
  return pos < t.size() && set.find(t[pos]) != std::string_view::npos;
}

// ASCII capitals only; out-of-range positions are false, so loops like "while (is_upper(t, u))
// ++u" stop at the end of the text.
bool is_upper(std::string_view t, std::size_t pos) { return pos < t.size() && t[pos] >= 'A' && t[pos] <= 'Z'; }

bool is_ascii_letter_or_dot(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '.'; }

// Length of "," or "—" at pos, 0 when neither is there.
std::size_t comma_or_dash_at(std::string_view t, std::size_t pos) {
  // "," is checked first; the em dash needs all three of its bytes at pos.
  if (byte_is(t, pos, ',')) return 1;
  return starts(t, pos, kEmDash) ? kEmDash.size() : 0;
}

// Next "-" or "—" at or after `from`, with its length.
std::size_t find_dash(std::string_view t, std::size_t from, std::size_t& length) {
  // find_either stops at '-' or at any 0xE2 byte. Byte 0xE2 also begins other three-byte
  // characters, so a lead byte that is not a full em dash is stepped over by the loop's ++i and
  // the search goes on.
  for (std::size_t i = from; (i = find_either(t, '-', '\xE2', i)) != npos; ++i) {
    if (t[i] == '-') {
      length = 1;
      return i;
    }
    if (starts(t, i, kEmDash)) {
      length = kEmDash.size();
      return i;
    }
  }
  return npos;
}

// A word boundary before pos, where text[pos] is a word character.
bool word_start(std::string_view t, std::size_t pos) {
  // Mirrors the regex "\b" for a word character at pos: true at the start of the text, or when the
  // code point that ends at pos is not a word character.
  return pos == 0 || !is_word(decode_before(t, pos).code_point);
}

// Last line feed in [begin, end), or npos.
std::size_t last_line_feed(std::string_view t, std::size_t begin, std::size_t end) {
  // An empty or inverted range has no line feed.
  if (end <= begin) return npos;
  // Searches backwards, so the result is the last line feed in the range. The "\s*\n" patterns
  // need this, because a greedy "\s*" gives back characters only until its final line feed can
  // match.
  const char* hit = platform::find_last_byte(t.data() + begin, '\n', end - begin);
  return hit == nullptr ? npos : static_cast<std::size_t>(hit - t.data());
}

// End of the run of [A-Z] and White_Space code points starting at pos.
std::size_t skip_capitals_and_spaces(std::string_view t, std::size_t pos) {
  // Capitals are tested byte by byte; anything else goes to skip_spaces, which may consume a
  // multi-byte White_Space character. The loop ends when neither test moves pos.
  while (pos < t.size()) {
    if (is_upper(t, pos)) {
      ++pos;
      continue;
    }
    std::size_t next = skip_spaces(t, pos);
    if (next == pos) break;
    pos = next;
  }
  return pos;
}

// A match with no captured group; apply_into sees the npos group start and writes no group text.
RuleMatch span(std::size_t start, std::size_t end) { return RuleMatch{start, end, npos, npos}; }

// ---------------------------------------------------------------- word lists

constexpr std::string_view kCities[] = {
    "WASHINGTON", "NEW YORK", "LONDON",  "PARIS",       "BEIJING",   "MOSCOW",       "TOKYO",   "BERLIN",
    "BRUSSELS",   "GENEVA",   "ROME",    "MADRID",      "SEOUL",     "SYDNEY",       "MEXICO CITY",
    "LOS ANGELES", "SAN\\s*FRANCISCO", "CHICAGO", "BOSTON", "MIAMI", "ATLANTA", "HOUSTON", "DALLAS",
    "PHILADELPHIA", "PHOENIX", "SAN DIEGO", "SEATTLE", "DETROIT", "DENVER"};

// Tried in list order, and each one must be followed by "." in the text. For "Mont." the earlier
// "Mo" is rejected because 'n' follows it, and the search goes on to "Mont". Entries such as "N.Y"
// hold their own inner dots, and the trailing dot is checked separately.
constexpr std::string_view kStates[] = {
    "Ala", "Ariz", "Ark", "Calif", "Colo", "Conn", "Del", "Fla", "Ga",  "Ill",  "Ind", "Kan", "Ky", "La",
    "Md",  "Mass", "Mich", "Minn", "Miss", "Mo",   "Mont", "Neb", "Nev", "N.Y", "N.C", "N.D", "Ohio", "Okla",
    "Ore", "Pa",   "R.I", "S.C",  "S.D",  "Tenn", "Tex",  "Vt",  "Va",  "Wash", "W.Va", "Wis", "Wyo"};

// Matched case-sensitively. heading_line rejects any position without an ASCII capital, which
// works because every entry begins with one.
constexpr std::string_view kHeadings[] = {"History", "Biography", "Early life", "Background",
                                          "Career",  "Personal life", "Death", "Legacy",
                                          "Education", "Awards", "References", "External links"};

// The wire service names used by T6 and T7. T7's second trigger set, "APRUB", holds their first
// letters.
constexpr std::string_view kWireServices[] = {"AP", "AFP", "Reuters", "UPI", "Bloomberg"};

constexpr std::string_view kTimeZones[] = {"EST", "EDT", "CST", "CDT", "MST", "MDT", "PST", "PDT", "GMT", "UTC"};

// T25 and T26 try the nouns, and then the verbs, in list order, with no word boundary after
// either. The first verb that is a prefix at that spot wins.
constexpr std::string_view kStudyNouns[] = {"paper", "study", "article", "abstract", "research", "work"};
constexpr std::string_view kStudyVerbs[] = {"presents", "discusses",     "examines",     "explores",
                                            "investigates", "demonstrates", "shows", "describes"};

// Ends of the city names that match at pos, in list order, through `out`
// (at most one name matches anywhere, but the order is kept as written).
template <class F>
std::size_t for_each_city(std::string_view t, std::size_t pos, F&& try_tail) {
  // Every city name begins with an ASCII capital, so any other byte ends the search at once; the
  // first-letter test below then skips most entries cheaply.
  if (!is_upper(t, pos)) return npos;
  for (std::string_view city : kCities) {
    if (t[pos] != city[0]) continue;
    std::size_t end = npos;
    // This one entry stands for a regex fragment with optional White_Space between SAN and
    // FRANCISCO, so it is matched by hand rather than as a literal.
    if (city == "SAN\\s*FRANCISCO") {
      if (starts(t, pos, "SAN")) {
        std::size_t w = skip_spaces(t, pos + 3);
        if (starts(t, w, "FRANCISCO")) end = w + 9;
      }
    } else if (starts(t, pos, city)) {
      end = pos + city.size();
    }
    if (end != npos) {
      // A city name that matches but whose tail fails lets the loop go on to later names, as regex
      // alternation would. The first tail that succeeds gives the end of the whole match.
      std::size_t r = try_tail(end);
      if (r != npos) return r;
    }
  }
  return npos;
}

// "(?:,\s*[A-Z][A-Za-z.]*\s*)?[,—]\s*" (capital_first) or
// "(?:,\s*[A-Za-z.]+\s*)?[,—]\s*" at pos; the end of the match or npos.
std::size_t dateline_tail(std::string_view t, std::size_t pos, bool capital_first) {
  // The optional group is tried first because "?" is greedy; if it fails, the plain "[,—]" at pos
  // is tried at the line below it. Example with capital_first: in "PARIS, said" the 's' is not a
  // capital, so the group fails. The "," itself then serves as the separator, and the match ends
  // after ", ".
  if (byte_is(t, pos, ',')) {
    std::size_t w = skip_spaces(t, pos + 1);
    std::size_t l = w;
    if (capital_first) {
      if (is_upper(t, l)) {
        // The letters are taken greedily. Giving some back would leave a letter where "\s*[,—]"
        // must follow, so only the full run can succeed.
        ++l;
        while (l < t.size() && is_ascii_letter_or_dot(t[l])) ++l;
      }
    } else {
      while (l < t.size() && is_ascii_letter_or_dot(t[l])) ++l;
    }
    // Needs at least one letter: one capital for the "[A-Z]" form, or one character for
    // "[A-Za-z.]+".
    if (l > w) {
      std::size_t w2 = skip_spaces(t, l);
      if (std::size_t d = comma_or_dash_at(t, w2)) return skip_spaces(t, w2 + d);
    }
  }
  if (std::size_t d = comma_or_dash_at(t, pos)) return skip_spaces(t, pos + d);
  return npos;
}

// "(?:,\s*(?:STATES)\.\s*)?[,—]\s*" at pos; the end of the match or npos.
std::size_t state_tail(std::string_view t, std::size_t pos) {
  if (byte_is(t, pos, ',')) {
    std::size_t w = skip_spaces(t, pos + 1);
    for (std::string_view state : kStates) {
      // The state must start at w and be followed directly by "."; only then is the separator
      // after optional spaces checked.
      if (byte_is(t, w, state[0]) && starts(t, w, state) && byte_is(t, w + state.size(), '.')) {
        std::size_t w2 = skip_spaces(t, w + state.size() + 1);
        if (std::size_t d = comma_or_dash_at(t, w2)) return skip_spaces(t, w2 + d);
      }
    }
  }
  // Without the optional state part, pos itself must hold "," or "—".
  if (std::size_t d = comma_or_dash_at(t, pos)) return skip_spaces(t, pos + d);
  return npos;
}

// "This (?:NOUNS)\s+(?:VERBS)\s*" at pos; the end or npos.
std::size_t study_opening(std::string_view t, std::size_t pos) {
  if (!starts(t, pos, "This ")) return npos;
  const std::size_t w = pos + 5;
  for (std::string_view noun : kStudyNouns) {
    if (!starts(t, w, noun)) continue;
    std::size_t a = w + noun.size();
    std::size_t b = skip_spaces(t, a);
    // "\s+" after the noun requires at least one White_Space character, so "This papers..." is
    // rejected for "paper".
    if (b == a) continue;
    for (std::string_view verb : kStudyVerbs)
      if (starts(t, b, verb)) return skip_spaces(t, b + verb.size());
  }
  return npos;
}

// "\s*(?:HEADINGS)\s*\n" at pos; the end (after the last line feed) or npos.
std::size_t heading_line(std::string_view t, std::size_t pos, std::span<const std::string_view> headings) {
  std::size_t w = skip_spaces(t, pos);
  // Every heading starts with a capital, so any other byte fails at once.
  if (!is_upper(t, w)) return npos;
  for (std::string_view heading : headings) {
    if (t[w] != heading[0] || !starts(t, w, heading)) continue;
    std::size_t h = w + heading.size();
    // The end is one past the last line feed inside the space run after the heading; a heading
    // followed by spaces and no line feed fails. Example: "Career  \n \nText" ends just before
    // "Text".
    std::size_t lf = last_line_feed(t, h, skip_spaces(t, h));
    if (lf != npos) return lf + 1;
  }
  return npos;
}

// A single-entry list, so heading_line also serves T21 and T22.
constexpr std::string_view kDescription[] = {"Description"};

// ---------------------------------------------------------------- training rules

// T1 "\[\d+\]([\.,;:\)\]])?"
std::optional<RuleMatch> find_t1(std::string_view t, std::size_t from) {
  for (std::size_t p = from; (p = find_byte(t, '[', p)) != npos; ++p) {
    std::size_t d = skip_digits(t, p + 1);
    // Needs at least one digit and then "]"; "[]" and "[a]" move the search on by one byte.
    if (d == p + 1 || !byte_is(t, d, ']')) continue;
    RuleMatch m = span(p, d + 1);
    // The optional punctuation becomes the group. T1's entry keeps the group and writes nothing
    // around it, so "word[12]." becomes "word.".
    if (byte_in(t, d + 1, ".,;:)]")) {
      m.group_start = d + 1;
      m.group_end = m.end = d + 2;
    }
    return m;
  }
  return std::nullopt;
}

// T2 "\s+\d+\]([\.,;])?"
std::optional<RuleMatch> find_t2(std::string_view t, std::size_t from) {
  for (std::size_t q = from; (q = find_byte(t, ']', q)) != npos; ++q) {
    // The walks back are bounded by from, so a match never reaches into text that an earlier match
    // already consumed.
    std::size_t x = skip_digits_back(t, q, from);
    if (x == q) continue;
    std::size_t s = skip_spaces_back(t, x, from);
    // "\s+" needs at least one White_Space character before the digits. Example: "text 12],"
    // matches from the space through the ",", with "," as the group, and becomes "text,".
    if (s == x) continue;
    RuleMatch m = span(s, q + 1);
    if (byte_in(t, q + 1, ".,;")) {
      m.group_start = q + 1;
      m.group_end = m.end = q + 2;
    }
    return m;
  }
  return std::nullopt;
}

// T3 "\[\d+\]\s*\n"
std::optional<RuleMatch> find_t3(std::string_view t, std::size_t from) {
  for (std::size_t p = from; (p = find_byte(t, '[', p)) != npos; ++p) {
    std::size_t d = skip_digits(t, p + 1);
    if (d == p + 1 || !byte_is(t, d, ']')) continue;
    // Same "\s*\n" handling as in heading_line. The table writes "\n" in place, so the reference
    // and its trailing blank space shrink to one line feed.
    std::size_t lf = last_line_feed(t, d + 1, skip_spaces(t, d + 1));
    if (lf != npos) return span(p, lf + 1);
  }
  return std::nullopt;
}

// T4 "\[\d+"
std::optional<RuleMatch> find_t4(std::string_view t, std::size_t from) {
  for (std::size_t p = from; (p = find_byte(t, '[', p)) != npos; ++p) {
    std::size_t d = skip_digits(t, p + 1);
    // The first "[" followed by at least one digit wins; no closing bracket is needed.
    if (d > p + 1) return span(p, d);
  }
  return std::nullopt;
}

// T5 "\d+\]"
std::optional<RuleMatch> find_t5(std::string_view t, std::size_t from) {
  for (std::size_t q = from; (q = find_byte(t, ']', q)) != npos; ++q) {
    std::size_t x = skip_digits_back(t, q, from);
    // Any digits directly before "]" (down to from) give a match from the first of them.
    if (x < q) return span(x, q + 1);
  }
  return std::nullopt;
}

// T16 "\([A-Z]+\)\s*—\s*"
std::optional<RuleMatch> find_t16(std::string_view t, std::size_t from) {
  for (std::size_t p = from; (p = find_byte(t, '(', p)) != npos; ++p) {
    std::size_t u = p + 1;
    while (is_upper(t, u)) ++u;
    // Needs at least one capital and then ")"; the em dash after optional spaces is checked next.
    // The table replaces the match with "— ".
    if (u == p + 1 || !byte_is(t, u, ')')) continue;
    std::size_t w = skip_spaces(t, u + 1);
    if (!starts(t, w, kEmDash)) continue;
    return span(p, skip_spaces(t, w + kEmDash.size()));
  }
  return std::nullopt;
}

// T6 "\s*\((?:AP|AFP|Reuters|UPI|Bloomberg)\)\s*"
std::optional<RuleMatch> find_t6(std::string_view t, std::size_t from) {
  for (std::size_t q = from; (q = find_byte(t, '(', q)) != npos; ++q) {
    for (std::string_view name : kWireServices) {
      if (starts(t, q + 1, name) && byte_is(t, q + 1 + name.size(), ')'))
        return span(skip_spaces_back(t, q, from), skip_spaces(t, q + 2 + name.size()));
    }
  }
  return std::nullopt;
}

// T7 "\b(?:AP|AFP|Reuters|UPI|Bloomberg)\s*[-—]\s*"
std::optional<RuleMatch> find_t7(std::string_view t, std::size_t from) {
  std::size_t len = 0;
  // Searches for dashes and looks back for a service name; q += len steps over the whole dash,
  // including all three bytes of an em dash.
  for (std::size_t q = from; (q = find_dash(t, q, len)) != npos; q += len) {
    std::size_t w = skip_spaces_back(t, q, from);
    for (std::string_view name : kWireServices) {
      // The name must end exactly where the spaces before the dash begin, and it must not reach
      // back before from.
      if (w - from < name.size() || t.substr(w - name.size(), name.size()) != name) continue;
      std::size_t s = w - name.size();
      // Example: "AP — Officials said" removes "AP — "; in "CAP — x" the name is preceded by a
      // word character, so that position fails.
      if (word_start(t, s)) return span(s, skip_spaces(t, q + len));
    }
  }
  return std::nullopt;
}

// T8 "\s*\([A-Z]{2,}\)\s*"
std::optional<RuleMatch> find_t8(std::string_view t, std::size_t from) {
  for (std::size_t q = from; (q = find_byte(t, '(', q)) != npos; ++q) {
    std::size_t u = q + 1;
    while (is_upper(t, u)) ++u;
    // u - q - 1 counts the capitals inside the parentheses; the pattern needs at least two. The
    // table writes one space in place of the match.
    if (u - q - 1 < 2 || !byte_is(t, u, ')')) continue;
    return span(skip_spaces_back(t, q, from), skip_spaces(t, u + 1));
  }
  return std::nullopt;
}

// T9 "\b[A-Z]{2,}\s*[-—]\s*"
std::optional<RuleMatch> find_t9(std::string_view t, std::size_t from) {
  std::size_t len = 0;
  for (std::size_t q = from; (q = find_dash(t, q, len)) != npos; q += len) {
    std::size_t w = skip_spaces_back(t, q, from);
    std::size_t s = w;
    while (s > from && is_upper(t, s - 1)) --s;
    // Example: "WASHINGTON - The" removes "WASHINGTON - "; "A - b" fails because a single capital
    // is too short.
    if (w - s >= 2 && word_start(t, s)) return span(s, skip_spaces(t, q + len));
  }
  return std::nullopt;
}

// T10 "^(?:CITIES)(?:,\s*[A-Z][A-Za-z.]*\s*)?[,—]\s*"
std::optional<RuleMatch> find_t10(std::string_view t, std::size_t from) {
  // Stands for "^": apply_into searches from 0 only once, so T10 matches at most once per text.
  if (from != 0) return std::nullopt;
  // Example: "PARIS, France — Talks" matches through "— ", leaving "Talks".
  std::size_t e = for_each_city(t, 0, [&](std::size_t c) { return dateline_tail(t, c, true); });
  if (e == npos) return std::nullopt;
  return span(0, e);
}

// T11 "\n(?:CITIES)(?:,\s*[A-Za-z.]+\s*)?[,—]\s*"
std::optional<RuleMatch> find_t11(std::string_view t, std::size_t from) {
  for (std::size_t p = from; (p = find_byte(t, '\n', p)) != npos; ++p) {
    std::size_t e = for_each_city(t, p + 1, [&](std::size_t c) { return dateline_tail(t, c, false); });
    // The match starts at the line feed, and the table writes "\n" back, so the line break stays.
    if (e != npos) return span(p, e);
  }
  return std::nullopt;
}

// T12 "—\s+(The|A)\s+"
std::optional<RuleMatch> find_t12(std::string_view t, std::size_t from) {
  for (std::size_t q = from; (q = find_literal(t, kEmDash, q)) != npos; ++q) {
    std::size_t w = skip_spaces(t, q + kEmDash.size());
    // "\s+" requires at least one White_Space character after the dash.
    if (w == q + kEmDash.size()) continue;
    // "The" is tried before "A", in the regex's order.
    for (std::string_view word : {std::string_view("The"), std::string_view("A")}) {
      if (!starts(t, w, word)) continue;
      std::size_t e = skip_spaces(t, w + word.size());
      // A space must follow the word, so "Another" does not match as "A".
      if (e == w + word.size()) continue;
      // The group is the article. The table writes " " before and after it, so "—  The  cat"
      // becomes " The cat".
      return RuleMatch{q, e, w, w + word.size()};
    }
  }
  return std::nullopt;
}

// T15 ",\s*(?:STATES)\.\s+"
std::optional<RuleMatch> find_t15(std::string_view t, std::size_t from) {
  for (std::size_t p = from; (p = find_byte(t, ',', p)) != npos; ++p) {
    std::size_t w = skip_spaces(t, p + 1);
    // Every state abbreviation begins with a capital, so other bytes after ", " are skipped at
    // once.
    if (!is_upper(t, w)) continue;
    for (std::string_view state : kStates) {
      if (t[w] != state[0] || !starts(t, w, state) || !byte_is(t, w + state.size(), '.')) continue;
      std::size_t a = w + state.size() + 1;
      std::size_t e = skip_spaces(t, a);
      // "\s+" needs at least one space after the period. The table writes ", ", so "Austin, Tex.
      // said" becomes "Austin, said".
      if (e > a) return span(p, e);
    }
  }
  return std::nullopt;
}

// T13 "^[A-Z][A-Z\s]+(?:,\s*(?:STATES)\.\s*)?[,—]\s*"
std::optional<RuleMatch> find_t13(std::string_view t, std::size_t from) {
  // Anchored at the start of the text, and the first character must be a capital.
  if (from != 0 || !is_upper(t, 0)) return std::nullopt;
  // The run starts at 1 because the first capital is already matched; "[A-Z\s]+" then needs at
  // least one more capital or space.
  std::size_t run = skip_capitals_and_spaces(t, 1);
  if (run == 1) return std::nullopt;
  // Giving back part of the greedy run leaves a capital or a space where "," or
  // "—" is needed, so only the full run can succeed.
  std::size_t e = state_tail(t, run);
  // Example: "SPRINGFIELD, Ill. — Officials" matches through "— ", leaving "Officials".
  if (e == npos) return std::nullopt;
  return span(0, e);
}

// T14 "\n[A-Z][A-Z\s]+(?:,\s*(?:STATES)\.\s*)?[,—]\s*"
std::optional<RuleMatch> find_t14(std::string_view t, std::size_t from) {
  std::size_t p = from;
  while ((p = find_byte(t, '\n', p)) != npos) {
    // The byte after the line feed must be a capital; if it is not, this line feed fails and the
    // search goes on from the next byte.
    if (!is_upper(t, p + 1)) {
      ++p;
      continue;
    }
    std::size_t run = skip_capitals_and_spaces(t, p + 2);
    // At least one more capital or space must follow the first capital.
    if (run == p + 2) {
      ++p;
      continue;
    }
    std::size_t e = state_tail(t, run);
    if (e != npos) return span(p, e);
    // Every line feed up to `run` belongs to the same run of capitals and
    // spaces, so it would reach the same end and fail the same way.
    p = run;
  }
  return std::nullopt;
}

// T17 "\b(?:ABSTRACT|BACKGROUND|OBJECTIVE|METHODS?|RESULTS?|CONCLUSIONS?|DISCUSSION|INTRODUCTION)[\s:]*"
constexpr std::string_view kSectionStems[] = {"ABSTRACT", "BACKGROUND", "OBJECTIVE", "METHOD",
                                              "RESULT",   "CONCLUSION", "DISCUSSION", "INTRODUCTION"};

// Next position at or after `from` holding two ASCII capitals in a row.
std::size_t find_capital_pair(std::string_view t, std::size_t from) {
  // Finds where a section word could begin; the lookup table then decides which word, if any, is
  // there.
  const std::size_t n = t.size();
  const char* s = t.data();
  std::size_t i = from;
  // Each step loads kWidth bytes at i and at i + 1, so both loads must fit in the text; the scalar
  // loop handles the rest.
  for (; i + 1 + simd::kWidth <= n; i += simd::kWidth) {
    const simd::Mask pairs =
        simd::mask(simd::in_range(simd::load(s + i), 'A', 'Z') & simd::in_range(simd::load(s + i + 1), 'A', 'Z'));
    if (pairs.any()) return i + pairs.first();
  }
  for (; i + 1 < n; ++i)
    if (is_upper(t, i) && is_upper(t, i + 1)) return i;
  return npos;
}

std::optional<RuleMatch> find_t17(std::string_view t, std::size_t from) {
  // Every section word starts with two capitals; at most one word fits a
  // position since their first letters differ.
  for (std::size_t p = from; (p = find_capital_pair(t, p)) != npos;) {
    if (!word_start(t, p)) {
      // Inside a run of capitals every position follows a capital, a word
      // character, so none of them starts a word: skip the whole run.
      while (is_upper(t, p)) ++p;
      continue;
    }
    // Holds the table size to mean that no stem matched.
    std::size_t which = std::size(kSectionStems);
    for (std::size_t i = 0; i < std::size(kSectionStems); ++i) {
      if (t[p] == kSectionStems[i][0] && starts(t, p, kSectionStems[i])) {
        which = i;
        break;
      }
    }
    // No stem starts this word. The later positions in the same run of capitals are not word
    // starts, so the whole run is skipped.
    if (which == std::size(kSectionStems)) {
      while (is_upper(t, p)) ++p;
      continue;
    }
    std::size_t e = p + kSectionStems[which].size();
    // Indexes 3, 4 and 5 are METHOD, RESULT and CONCLUSION, the stems whose regex has an optional
    // trailing "S".
    if ((which == 3 || which == 4 || which == 5) && byte_is(t, e, 'S')) ++e;
    // Consumes any mix of colons and White_Space characters, as "[\s:]*" does. Example: "RESULTS:
    // \n The" ends at "The".
    while (e < t.size()) {
      if (t[e] == ':') {
        ++e;
        continue;
      }
      std::size_t w = skip_spaces(t, e);
      if (w == e) break;
      e = w;
    }
    return span(p, e);
  }
  return std::nullopt;
}

// T18 "(?:^|\n)\s*(?:BACKGROUND|OBJECTIVE|METHODS|RESULTS|CONCLUSION|CONCLUSIONS|INTRODUCTION|DISCUSSION|ABSTRACT|SUMMARY):\s*"
constexpr std::string_view kSectionLabels[] = {"BACKGROUND",   "OBJECTIVE",   "METHODS",    "RESULTS",
                                               "CONCLUSION",   "CONCLUSIONS", "INTRODUCTION", "DISCUSSION",
                                               "ABSTRACT",     "SUMMARY"};

std::optional<RuleMatch> find_t18(std::string_view t, std::size_t from) {
  for (std::size_t q = from; (q = find_byte(t, ':', q)) != npos; ++q) {
    // Every label ends in a capital, so a colon not directly after one is skipped cheaply.
    if (q == 0 || !is_upper(t, q - 1)) continue;
    for (std::string_view label : kSectionLabels) {
      // The label must end right at the colon and lie entirely at or after from.
      if (q - from < label.size() || t.substr(q - label.size(), label.size()) != label) continue;
      std::size_t k = q - label.size();
      // The spaces before the label; their run may hold line feeds, since line feeds are
      // White_Space characters.
      std::size_t w = skip_spaces_back(t, k, from);
      std::size_t start = npos;
      if (w == 0) {
        start = 0;  // "^" (from is 0 here)
      } else {
        // The first line feed in that space run starts the match, as the leftmost regex match
        // would. Example: "x\n \nRESULTS: y" matches from the first "\n" through ": ", and the
        // table writes "\n" in its place.
        const void* lf = std::memchr(t.data() + w, '\n', k - w);
        if (lf != nullptr) start = static_cast<const char*>(lf) - t.data();
      }
      if (start != npos) return span(start, skip_spaces(t, q + 1));
    }
  }
  return std::nullopt;
}

// T19 "\.\s*(?:HEADINGS)\s*\n"
std::optional<RuleMatch> find_t19(std::string_view t, std::size_t from) {
  for (std::size_t p = from; (p = find_byte(t, '.', p)) != npos; ++p) {
    // The match starts at the "." and the table writes ".\n" back, so the sentence end stays and
    // the heading line goes.
    std::size_t e = heading_line(t, p + 1, kHeadings);
    if (e != npos) return span(p, e);
  }
  return std::nullopt;
}

// T20 "^\s*(?:HEADINGS)\s*\n"
std::optional<RuleMatch> find_t20(std::string_view t, std::size_t from) {
  // Anchored at the start, as "^" is; apply_into searches from 0 only once.
  if (from != 0) return std::nullopt;
  std::size_t e = heading_line(t, 0, kHeadings);
  if (e == npos) return std::nullopt;
  return span(0, e);
}

// T21 "\.\s*Description\s*\n"
std::optional<RuleMatch> find_t21(std::string_view t, std::size_t from) {
  for (std::size_t p = from; (p = find_byte(t, '.', p)) != npos; ++p) {
    std::size_t e = heading_line(t, p + 1, kDescription);
    if (e != npos) return span(p, e);
  }
  return std::nullopt;
}

// T22 "^\s*Description\s*\n"
std::optional<RuleMatch> find_t22(std::string_view t, std::size_t from) {
  if (from != 0) return std::nullopt;
  std::size_t e = heading_line(t, 0, kDescription);
  if (e == npos) return std::nullopt;
  return span(0, e);
}

// T23 "\s+(?:EST|EDT|CST|CDT|MST|MDT|PST|PDT|GMT|UTC)([,\.]?)\s+"
std::optional<RuleMatch> find_t23(std::string_view t, std::size_t from) {
  // Every zone name holds a "T": third letter, or second in "UTC".
  for (std::size_t q = from; (q = find_byte(t, 'T', q)) != npos; ++q) {
    // Every zone's "T" directly follows a capital ("S", "D", "M" or "U"), so other positions are
    // skipped cheaply.
    if (q == 0 || !is_upper(t, q - 1)) continue;
    std::size_t k = npos;
    for (std::string_view zone : kTimeZones) {
      // UTC has its "T" second; the other zones have it third.
      std::size_t offset = zone == "UTC" ? 1 : 2;
      if (q >= offset && starts(t, q - offset, zone)) {
        k = q - offset;
        break;
      }
    }
    // "\s+" needs at least one character before the zone and within from.
    if (k == npos || k <= from) continue;
    std::size_t s = skip_spaces_back(t, k, from);
    if (s == k) continue;
    std::size_t j = k + 3;
    // The optional "," or "." is tried first, being greedy, and must be followed by White_Space.
    // It becomes the group, so "5 p.m. EST, said" becomes "5 p.m., said".
    if (byte_in(t, j, ",.")) {
      std::size_t e = skip_spaces(t, j + 1);
      if (e > j + 1) return RuleMatch{s, e, j, j + 1};
    }
    // Without the punctuation the group is empty (j, j), and White_Space must follow the zone
    // directly. So "EST,x" fails both ways.
    std::size_t e = skip_spaces(t, j);
    if (e > j) return RuleMatch{s, e, j, j};
  }
  return std::nullopt;
}

// T24 "\s+at\s+\d{1,2}:\d{2}\s*(?:AM|PM|am|pm)?\s*(?:EST|...|UTC)?\s*[,\.]?"
std::optional<RuleMatch> find_t24(std::string_view t, std::size_t from) {
  for (std::size_t q = from; (q = find_byte(t, ':', q)) != npos; ++q) {
    // One or two digits right after the spaces that follow "at".
    if (q <= from) continue;
    // Decodes the code point ending at the colon, bounded below by from; it must be a decimal
    // digit.
    auto d1 = decode_before(t, q, from);
    if (!is_decimal(d1.code_point)) continue;
    std::size_t x = q - d1.length;
    if (x <= from) continue;
    auto before = decode_before(t, x, from);
    // An optional second hour digit. After one or two digits the next character back must be
    // White_Space, so " at 123:45" fails on the '1'.
    if (is_decimal(before.code_point)) {
      x -= before.length;
      if (x <= from) continue;
      before = decode_before(t, x, from);
    }
    if (!is_space(before.code_point)) continue;
    std::size_t y = skip_spaces_back(t, x, from);
    // "at" must sit directly before the White_Space run, and inside the search range.
    if (y - from < 2 || t.substr(y - 2, 2) != "at") continue;
    std::size_t s = skip_spaces_back(t, y - 2, from);
    // "\s+" requires White_Space before "at" as well; that run is where the match starts.
    if (s == y - 2) continue;
    // Two digits after the colon.
    std::size_t e = q + 1;
    bool digits = true;
    // Needs exactly two decimal code points after the colon; a short text fails rather than
    // reading past the end.
    for (int i = 0; i < 2 && digits; ++i) {
      if (e >= t.size()) {
        digits = false;
        break;
      }
      auto d = decode_at(t, e);
      digits = is_decimal(d.code_point);
      e += d.length;
    }
    if (!digits) continue;
    // Everything after the minutes is optional, so the greedy path succeeds.
    e = skip_spaces(t, e);
    // At most one of these can start at e, so the first hit is the only one.
    for (std::string_view half : {"AM", "PM", "am", "pm"}) {
      if (starts(t, e, half)) {
        e += 2;
        break;
      }
    }
    e = skip_spaces(t, e);
    // Example: "met at 10:30 am EST, and" matches from the space after "met" through the ",", and
    // the table writes " " in its place.
    for (std::string_view zone : kTimeZones) {
      if (starts(t, e, zone)) {
        e += 3;
        break;
      }
    }
    e = skip_spaces(t, e);
    if (byte_in(t, e, ",.")) ++e;
    return span(s, e);
  }
  return std::nullopt;
}

// T25 "^This (?:paper|...|work)\s+(?:presents|...|describes)\s*"
std::optional<RuleMatch> find_t25(std::string_view t, std::size_t from) {
  if (from != 0) return std::nullopt;
  // Anchored at the start of the text, like T10 and T13.
  std::size_t e = study_opening(t, 0);
  if (e == npos) return std::nullopt;
  return span(0, e);
}

// T26 "\nThis (?:paper|...|work)\s+(?:presents|...|describes)\s*"
std::optional<RuleMatch> find_t26(std::string_view t, std::size_t from) {
  // The search looks for the line feed and "This " together, and study_opening checks from "This".
  // The match keeps the line feed, because the table writes "\n" back.
  for (std::size_t p = from; (p = find_literal(t, "\nThis ", p)) != npos; ++p) {
    std::size_t e = study_opening(t, p + 1);
    if (e != npos) return span(p, e);
  }
  return std::nullopt;
}

// "\d+\.\s+" at pos; the end or npos.
std::size_t numbered_item(std::string_view t, std::size_t pos) {
  std::size_t d = skip_digits(t, pos);
  if (d == pos || !byte_is(t, d, '.')) return npos;
  std::size_t e = skip_spaces(t, d + 1);
  // "\s+" requires at least one White_Space character after the period, so "3.5" is not a list
  // number.
  return e > d + 1 ? e : npos;
}

// T27 "^\d+\.\s+"
std::optional<RuleMatch> find_t27(std::string_view t, std::size_t from) {
  if (from != 0) return std::nullopt;
  std::size_t e = numbered_item(t, 0);
  if (e == npos) return std::nullopt;
  return span(0, e);
}

// T28 "\n\d+\.\s+"
std::optional<RuleMatch> find_t28(std::string_view t, std::size_t from) {
  for (std::size_t p = from; (p = find_byte(t, '\n', p)) != npos; ++p) {
    std::size_t e = numbered_item(t, p + 1);
    // Example: "\n12.  Item" matches "\n12.  ", which is replaced by "\n".
    if (e != npos) return span(p, e);
  }
  return std::nullopt;
}

// ---------------------------------------------------------------- base rules

// B1 "[\u{200B}-\u{200D}\u{FEFF}]"
std::optional<RuleMatch> find_b1(std::string_view t, std::size_t from) {
  // Unsigned bytes, so the comparisons with 0x80 and above work whether or not char is signed.
  const auto* s = reinterpret_cast<const unsigned char*>(t.data());
  for (std::size_t i = from; (i = find_either(t, '\xE2', '\xEF', i)) != npos; ++i) {
    // A lead byte with fewer than two bytes after it cannot start a match, and neither can any
    // later one, so the search stops.
    if (i + 2 >= t.size()) break;
    // The three-byte UTF-8 forms of U+200B to U+200D share their first two bytes and differ only
    // in the third.
    if (s[i] == 0xE2 && s[i + 1] == 0x80 && s[i + 2] >= 0x8B && s[i + 2] <= 0x8D) return span(i, i + 3);
    // The three-byte UTF-8 form of U+FEFF.
    if (s[i] == 0xEF && s[i + 1] == 0xBB && s[i + 2] == 0xBF) return span(i, i + 3);
  }
  return std::nullopt;
}

// Templated on a reference to a constexpr literal, so each literal gets its own function with the
// plain matcher signature the tables store.
template <const std::string_view& kLiteral>
std::optional<RuleMatch> find_literal_rule(std::string_view t, std::size_t from) {
  std::size_t p = find_literal(t, kLiteral, from);
  if (p == npos) return std::nullopt;
  return span(p, p + kLiteral.size());
}

constexpr std::string_view kNoBreakSpace = "\xC2\xA0";
constexpr std::string_view kMojibakeApostrophe = "\xC3\xA2\xE2\x82\xAC\xE2\x84\xA2";
constexpr std::string_view kMojibakeOpenQuote = "\xC3\xA2\xE2\x82\xAC\xC5\x93";
constexpr std::string_view kMojibakeCloseQuote = "\xC3\xA2\xE2\x82\xAC\xC2\x9D";
constexpr std::string_view kMojibakeEmDash = "\xC3\xA2\xE2\x82\xAC\"";
constexpr std::string_view kMojibakeEnDash = "\xC3\xA2\xE2\x82\xAC\xE2\x80\x9C";
constexpr std::string_view kEntityApostrophe = "&#39;";
constexpr std::string_view kEntityQuote = "&quot;";
constexpr std::string_view kEntityAmp = "&amp;";
constexpr std::string_view kEntityLt = "&lt;";
constexpr std::string_view kEntityGt = "&gt;";
constexpr std::string_view kEntityNbsp = "&nbsp;";
// B21 and B22 replace a space beside a line feed with the line feed alone.
constexpr std::string_view kSpaceLineFeed = " \n";
constexpr std::string_view kLineFeedSpace = "\n ";

// B14 "&#(\d+);"
std::optional<RuleMatch> find_b14(std::string_view t, std::size_t from) {
  for (std::size_t p = from; (p = find_literal(t, "&#", p)) != npos; ++p) {
    std::size_t d = skip_digits(t, p + 2);
    // The group is the digit run; B14's entry writes nothing in the match's place, so the whole
    // entity is removed.
    if (d > p + 2 && byte_is(t, d, ';')) return RuleMatch{p, d + 1, p + 2, d};
  }
  return std::nullopt;
}

// B15 "&?#39;?"
std::optional<RuleMatch> find_b15(std::string_view t, std::size_t from) {
  std::size_t q = find_literal(t, "#39", from);
  if (q == npos) return std::nullopt;
  // The optional "&" is taken only if it lies at or after from, so it never reaches into text
  // already consumed.
  std::size_t s = q > from && t[q - 1] == '&' ? q - 1 : q;
  // The optional ";" is included when present; either way the table writes "'".
  return span(s, byte_is(t, q + 3, ';') ? q + 4 : q + 3);
}

// B16 "&?quot;"
std::optional<RuleMatch> find_b16(std::string_view t, std::size_t from) {
  std::size_t q = find_literal(t, "quot;", from);
  if (q == npos) return std::nullopt;
  // As in B15, a "&" before "quot;" joins the match only inside the search range.
  std::size_t s = q > from && t[q - 1] == '&' ? q - 1 : q;
  return span(s, q + 5);
}

// B17 "<br\s*/?>"
std::optional<RuleMatch> find_b17(std::string_view t, std::size_t from) {
  for (std::size_t p = from; (p = find_literal(t, "<br", p)) != npos; ++p) {
    // White_Space is allowed between "<br" and "/>" or ">"; the table writes one space in its
    // place.
    std::size_t w = skip_spaces(t, p + 3);
    if (byte_is(t, w, '/') && byte_is(t, w + 1, '>')) return span(p, w + 2);
    if (byte_is(t, w, '>')) return span(p, w + 1);
  }
  return std::nullopt;
}

// B18 "</?(p|div|span|strong|em|b|i|ul|ol|li|h[1-6])>"
std::optional<RuleMatch> find_b18(std::string_view t, std::size_t from) {
  static constexpr std::string_view kTags[] = {"p", "div", "span", "strong", "em", "b", "i", "ul", "ol", "li"};
  for (std::size_t p = from; (p = find_byte(t, '<', p)) != npos; ++p) {
    // An optional "/" lets closing tags match too.
    std::size_t i = byte_is(t, p + 1, '/') ? p + 2 : p + 1;
    for (std::string_view tag : kTags) {
      // The tag name must be followed directly by ">", so "<pre>" is not taken as "p", nor "<br>"
      // as "b". The table writes nothing in its place, so the tag is removed.
      if (starts(t, i, tag) && byte_is(t, i + tag.size(), '>'))
        return RuleMatch{p, i + tag.size() + 1, i, i + tag.size()};
    }
    // Headings h1 to h6 are checked apart from the list, because of their digit.
    if (byte_is(t, i, 'h') && i + 1 < t.size() && t[i + 1] >= '1' && t[i + 1] <= '6' && byte_is(t, i + 2, '>'))
      return RuleMatch{p, i + 3, i, i + 2};
  }
  return std::nullopt;
}

// A run of `needle`'s one repeated byte, at least as long as the needle: "  +"
// and "\n\n\n+".
template <const std::string_view& kNeedle>
std::optional<RuleMatch> find_repeat(std::string_view t, std::size_t from) {
  // The needle must be one byte repeated. The literal finds the minimum run, and the loop extends
  // it over every further copy of that byte. Example: "a    b" gives one four-space match, which
  // B19 replaces with " ".
  std::size_t p = find_literal(t, kNeedle, from);
  if (p == npos) return std::nullopt;
  std::size_t e = p + kNeedle.size();
  while (e < t.size() && t[e] == kNeedle[0]) ++e;
  return span(p, e);
}

// B20 turns three or more line feeds into the two in its table entry.
constexpr std::string_view kTwoSpaces = "  ";
constexpr std::string_view kThreeLineFeeds = "\n\n\n";

// ---------------------------------------------------------------- the rule tables

const RuleProgram kTrainingPrograms[28] = {
    {"T1", "\\[\\d+\\]([\\.,;:\\)\\]])?", find_t1, "", true, "", {"[", "]"}},
    {"T2", "\\s+\\d+\\]([\\.,;])?", find_t2, "", true, "", {"]"}},
    {"T3", "\\[\\d+\\]\\s*\\n", find_t3, "\n", false, "", {"[", "]", "\n"}},
    {"T4", "\\[\\d+", find_t4, "", false, "", {"["}},
    {"T5", "\\d+\\]", find_t5, "", false, "", {"]"}},
    {"T6", "\\s*\\((?:AP|AFP|Reuters|UPI|Bloomberg)\\)\\s*", find_t6, "", false, "", {"(", ")"}},
    {"T7", "\\b(?:AP|AFP|Reuters|UPI|Bloomberg)\\s*[-—]\\s*", find_t7, "", false, "", {"-\xE2", "APRUB"}},
    {"T8", "\\s*\\([A-Z]{2,}\\)\\s*", find_t8, " ", false, "", {"(", ")"}},
    {"T9", "\\b[A-Z]{2,}\\s*[-—]\\s*", find_t9, "", false, "", {"-\xE2"}},
    {"T10", "^(?:DATELINE_CITIES)(?:,\\s*[A-Z][A-Za-z.]*\\s*)?[,—]\\s*", find_t10, "", false, "", {",\xE2"}},
    {"T11", "\\n(?:DATELINE_CITIES)(?:,\\s*[A-Za-z.]+\\s*)?[,—]\\s*", find_t11, "\n", false, "", {"\n", ",\xE2"}},
    {"T12", "—\\s+(The|A)\\s+", find_t12, " ", true, " ", {"\xE2"}},
    {"T13", "^[A-Z][A-Z\\s]+(?:,\\s*(?:STATE_ABBREVIATIONS)\\.\\s*)?[,—]\\s*", find_t13, "", false, "",
     {",\xE2"}},
    {"T14", "\\n[A-Z][A-Z\\s]+(?:,\\s*(?:STATE_ABBREVIATIONS)\\.\\s*)?[,—]\\s*", find_t14, "\n", false, "",
     {"\n", ",\xE2"}},
    {"T15", ",\\s*(?:STATE_ABBREVIATIONS)\\.\\s+", find_t15, ", ", false, "", {",", "."}},
    {"T16", "\\([A-Z]+\\)\\s*—\\s*", find_t16, "\xE2\x80\x94 ", false, "", {"(", ")", "\xE2"}},
    {"T17", "\\b(?:ABSTRACT|BACKGROUND|OBJECTIVE|METHODS?|RESULTS?|CONCLUSIONS?|DISCUSSION|INTRODUCTION)[\\s:]*",
     find_t17, "", false, "", {"ABOMRCDI"}},
    {"T18",
     "(?:^|\\n)\\s*(?:BACKGROUND|OBJECTIVE|METHODS|RESULTS|CONCLUSION|CONCLUSIONS|INTRODUCTION|DISCUSSION|"
     "ABSTRACT|SUMMARY):\\s*",
     find_t18, "\n", false, "", {":"}},
    {"T19", "\\.\\s*(?:ARTICLE_HEADINGS)\\s*\\n", find_t19, ".\n", false, "", {".", "\n"}},
    {"T20", "^\\s*(?:ARTICLE_HEADINGS)\\s*\\n", find_t20, "", false, "", {"\n"}},
    {"T21", "\\.\\s*Description\\s*\\n", find_t21, ".\n", false, "", {".", "D", "\n"}},
    {"T22", "^\\s*Description\\s*\\n", find_t22, "", false, "", {"D", "\n"}},
    {"T23", "\\s+(?:EST|EDT|CST|CDT|MST|MDT|PST|PDT|GMT|UTC)([,\\.]?)\\s+", find_t23, "", true, " ", {"T"}},
    {"T24",
     "\\s+at\\s+\\d{1,2}:\\d{2}\\s*(?:AM|PM|am|pm)?\\s*(?:EST|EDT|CST|CDT|MST|MDT|PST|PDT|GMT|UTC)?\\s*[,\\.]?",
     find_t24, " ", false, "", {":", "a", "t"}},
    {"T25",
     "^This (?:paper|study|article|abstract|research|work)\\s+(?:presents|discusses|examines|explores|"
     "investigates|demonstrates|shows|describes)\\s*",
     find_t25, "", false, "", {"T"}},
    {"T26",
     "\\nThis (?:paper|study|article|abstract|research|work)\\s+(?:presents|discusses|examines|explores|"
     "investigates|demonstrates|shows|describes)\\s*",
     find_t26, "\n", false, "", {"\n", "T"}},
    {"T27", "^\\d+\\.\\s+", find_t27, "", false, "", {"."}},
    {"T28", "\\n\\d+\\.\\s+", find_t28, "\n", false, "", {"\n", "."}},
};

// Each entry holds a label, the regex the matcher reproduces, the matcher, the text written before
// the group, whether the group is written, the text written after it, and the trigger sets.
// may_match requires at least one byte from each non-empty set.
const RuleProgram kBasePrograms[22] = {
    {"B1", "[\\u{200B}-\\u{200D}\\u{FEFF}]", find_b1, "", false, "", {"\xE2\xEF"}},
    {"B2", "\\u{00A0}", find_literal_rule<kNoBreakSpace>, " ", false, "", {"\xC2"}},
    {"B3", "\xC3\xA2\xE2\x82\xAC\xE2\x84\xA2", find_literal_rule<kMojibakeApostrophe>, "'", false, "", {"\xC3"}},
    {"B4", "\xC3\xA2\xE2\x82\xAC\xC5\x93", find_literal_rule<kMojibakeOpenQuote>, "\"", false, "", {"\xC3"}},
    {"B5", "\xC3\xA2\xE2\x82\xAC\\u{009D}", find_literal_rule<kMojibakeCloseQuote>, "\"", false, "", {"\xC3"}},
    {"B6", "\xC3\xA2\xE2\x82\xAC\"", find_literal_rule<kMojibakeEmDash>, "\xE2\x80\x94", false, "", {"\xC3"}},
    {"B7", "\xC3\xA2\xE2\x82\xAC\xE2\x80\x9C", find_literal_rule<kMojibakeEnDash>, "\xE2\x80\x93", false, "",
     {"\xC3"}},
    {"B8", "&#39;", find_literal_rule<kEntityApostrophe>, "'", false, "", {"&"}},
    {"B9", "&quot;", find_literal_rule<kEntityQuote>, "\"", false, "", {"&"}},
    {"B10", "&amp;", find_literal_rule<kEntityAmp>, "&", false, "", {"&"}},
    {"B11", "&lt;", find_literal_rule<kEntityLt>, "<", false, "", {"&"}},
    {"B12", "&gt;", find_literal_rule<kEntityGt>, ">", false, "", {"&"}},
    {"B13", "&nbsp;", find_literal_rule<kEntityNbsp>, " ", false, "", {"&"}},
    {"B14", "&#(\\d+);", find_b14, "", false, "", {"&"}},
    {"B15", "&?#39;?", find_b15, "'", false, "", {"#"}},
    {"B16", "&?quot;", find_b16, "\"", false, "", {"q"}},
    {"B17", "<br\\s*/?>", find_b17, " ", false, "", {"<"}},
    {"B18", "</?(p|div|span|strong|em|b|i|ul|ol|li|h[1-6])>", find_b18, "", false, "", {"<", ">"}},
    {"B19", "  +", find_repeat<kTwoSpaces>, " ", false, "", {" "}},
    {"B20", "\\n\\n\\n+", find_repeat<kThreeLineFeeds>, "\n\n", false, "", {"\n"}},
    {"B21", " \\n", find_literal_rule<kSpaceLineFeed>, "\n", false, "", {" ", "\n"}},
    {"B22", "\\n ", find_literal_rule<kLineFeedSpace>, "\n", false, "", {" ", "\n"}},
};

}  // namespace

// ---------------------------------------------------------------- ByteSet

namespace {

// Bit of each byte that some rule requires; 0 for the others.
struct TriggerBits {
  // Zero marks a byte that no rule lists, and such bytes never set or test a bit.
  std::array<std::uint64_t, 256> bit{};
  // The union of all given bits; ByteSet::of stops scanning once it has seen them all.
  std::uint64_t all = 0;
  // Bits go out in first-seen order, training table first, so a byte listed by several rules gets
  // one shared bit.
  TriggerBits() {
    int next = 0;
    auto track = [&](const RuleProgram& program) {
      for (std::string_view any : program.required_any) {
        for (char c : any) {
          auto b = static_cast<unsigned char>(c);
          // A byte listed again keeps the bit it already has.
          if (bit[b] != 0) continue;
          if (next == 64) std::abort();  // more trigger bytes than bits: widen ByteSet
          bit[b] = std::uint64_t{1} << next++;
          all |= bit[b];
        }
      }
    };
    for (const RuleProgram& p : kTrainingPrograms) track(p);
    for (const RuleProgram& p : kBasePrograms) track(p);
  }
};

const TriggerBits& trigger_bits() {
  // A function-local static, so it is built on the first call and then shared; C++ makes that
  // first initialization thread-safe.
  static const TriggerBits bits;
  return bits;
}

}  // namespace

// Adding a byte that no rule lists changes nothing, since its bit is zero.
void ByteSet::add(unsigned char b) { bits_ |= trigger_bits().bit[b]; }

void ByteSet::add_all(std::string_view bytes) {
  for (char c : bytes) add(static_cast<unsigned char>(c));
}

bool ByteSet::contains(unsigned char b) const {
  const std::uint64_t bit = trigger_bits().bit[b];
  // Bytes no rule lists count as present, so a test on them can never rule out a match.
  return bit == 0 || (bits_ & bit) != 0;
}

ByteSet ByteSet::of(std::string_view text) {
  const TriggerBits& t = trigger_bits();
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  // Four separate accumulators let the table lookups of four neighbouring bytes run independently;
  // they are combined at the end.
  std::uint64_t a = 0, b = 0, c = 0, d = 0;
  std::size_t i = 0;
  // Works in blocks of 256 bytes and checks after each block whether every tracked byte has been
  // seen.
  while (i + 256 <= n) {
    for (std::size_t end = i + 256; i < end; i += 4) {
      a |= t.bit[p[i]];
      b |= t.bit[p[i + 1]];
      c |= t.bit[p[i + 2]];
      d |= t.bit[p[i + 3]];
    }
    if ((a | b | c | d) == t.all) {
      i = n;  // every tracked byte seen: the rest cannot add any
      break;
    }
  }
  // The bytes left after the last full block, or all of them for texts under 256 bytes.
  for (; i < n; ++i) a |= t.bit[p[i]];
  ByteSet set;
  set.bits_ = a | b | c | d;
  return set;
}

// ---------------------------------------------------------------- CompiledRule

bool CompiledRule::may_match(const ByteSet& present) const {
  // Each non-empty set is a choice: at least one of its bytes must be present, and every set must
  // be met. Example: T7 needs '-' or 0xE2, and also one of "APRUB".
  for (std::string_view any : program_->required_any) {
    if (any.empty()) continue;
    bool found = false;
    for (char c : any) found = found || present.contains(static_cast<unsigned char>(c));
    if (!found) return false;
  }
  return true;
}

std::optional<std::string> CompiledRule::apply(std::string_view text) const {
  std::string out;
  // Returns nullopt when nothing matches, so callers learn the text is unchanged without comparing
  // strings.
  if (!apply_into(text, out)) return std::nullopt;
  return out;
}

bool CompiledRule::apply_into(std::string_view text, std::string& out) const {
  const RuleProgram& program = *program_;
  // out is not touched until a first match exists, so a call that returns false leaves the
  // caller's buffer as it was.
  std::optional<RuleMatch> m = program.find(text, 0);
  if (!m) return false;
  out.clear();
  // The input size is only a capacity hint; replacements can make the result shorter or longer.
  out.reserve(text.size());
  std::size_t copied = 0;
  while (m) {
    // Copies the unmatched text between the previous match end and this match.
    out.append(text.substr(copied, m->start - copied));
    out.append(program.before);
    // The group is written only when the program asks for it and the matcher captured one; an
    // empty group such as T23's (j, j) adds nothing.
    if (program.use_group && m->group_start != RuleMatch::npos)
      out.append(text.substr(m->group_start, m->group_end - m->group_start));
    out.append(program.after);
    copied = m->end;
    // No rule matches the empty string, so every match moves the search on.
    m = program.find(text, m->end);
  }
  // The text after the last match.
  out.append(text.substr(copied));
  return true;
}

// Rule numbers start at 1: 1 gives T1 and 28 gives T28, so number must lie in 1 to 28.
CompiledRule compile_training_rule(int number) { return CompiledRule(&kTrainingPrograms[number - 1]); }

// As for training rules, numbered from 1; number must lie in 1 to 22.
CompiledRule compile_base_rule(int number) { return CompiledRule(&kBasePrograms[number - 1]); }

}  // namespace vornik::pre_processor
