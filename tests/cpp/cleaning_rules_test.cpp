// Each cleaning rule alone against PCRE2 running the rule's regular expression
// (backtracking, UTF mode), over seeded random strings built from the pieces
// the rules react to. The expressions below are written out independently of
// the matchers, with White_Space, Nd and the Unicode word boundary spelled out.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "cleaning_rules.h"

namespace vornik::pre_processor {
namespace {

// White_Space written as ranges, ready to splice into a character class. It holds the same 25 code
// points listed in TextClasses.WhiteSpaceIsExactlyTheListedSet: 9 to D gives five, the block from
// 2000 to 200A gives eleven, and the single entries give nine.
constexpr std::string_view kSpaceClass =
    "\\x{9}-\\x{D}\\x{20}\\x{85}\\x{A0}\\x{1680}\\x{2000}-\\x{200A}\\x{2028}\\x{2029}\\x{202F}\\x{205F}\\x{3000}";
// The Unicode word class: alphabetic characters, marks, decimal digits, connector punctuation and
// the two joiners. translate builds the \b lookarounds from it.
constexpr std::string_view kWordClass = "\\p{Alphabetic}\\p{M}\\p{Nd}\\p{Pc}\\x{200C}\\x{200D}";

// Spells "\s", "\d" and "\b" out, inside and outside character classes.
std::string translate(std::string_view pattern) {
  const std::string word = "[" + std::string(kWordClass) + "]";
  std::string out;
  bool in_class = false;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    char c = pattern[i];
    // A trailing lone backslash is copied as an ordinary character instead of reading past the
    // end. Other escapes such as \[ or \. are copied as both characters, so they are never taken
    // for class brackets.
    if (c == '\\' && i + 1 < pattern.size()) {
      char n = pattern[++i];
      if (n == 's') {
        // Inside a class the bare ranges are spliced in, so "[\s:]" becomes "[ranges:]"; outside a
        // class they are wrapped in their own brackets.
        out += in_class ? std::string(kSpaceClass) : "[" + std::string(kSpaceClass) + "]";
      } else if (n == 'd') {
        out += "\\p{Nd}";
      } else if (n == 'b' && !in_class) {
        // \b becomes a pair of lookaround alternatives: a word character behind and none ahead, or
        // none behind and one ahead. Inside a class PCRE2 reads \b as backspace, so it is left
        // alone there.
        out += "(?:(?<=" + word + ")(?!" + word + ")|(?<!" + word + ")(?=" + word + "))";
      } else {
        out += c;
        out += n;
      }
      continue;
    }
    // Escaped brackets are consumed by the branch above, so only bare ones switch in_class.
    if (c == '[' && !in_class) in_class = true;
    else if (c == ']' && in_class) in_class = false;
    out += c;
  }
  return out;
}

// Used by T10 and T11. SAN\s*FRANCISCO matches any run of White_Space between the two words,
// including none.
const std::string kCities =
    "WASHINGTON|NEW YORK|LONDON|PARIS|BEIJING|MOSCOW|TOKYO|BERLIN|BRUSSELS|GENEVA|ROME|MADRID|SEOUL|SYDNEY|"
    "MEXICO CITY|LOS ANGELES|SAN\\s*FRANCISCO|CHICAGO|BOSTON|MIAMI|ATLANTA|HOUSTON|DALLAS|PHILADELPHIA|PHOENIX|"
    "SAN DIEGO|SEATTLE|DETROIT|DENVER";
// Dots inside abbreviations are escaped to match only a literal dot; each state is followed in the
// rules by its own escaped period.
const std::string kStates =
    "Ala|Ariz|Ark|Calif|Colo|Conn|Del|Fla|Ga|Ill|Ind|Kan|Ky|La|Md|Mass|Mich|Minn|Miss|Mo|Mont|Neb|Nev|N\\.Y|N\\.C|"
    "N\\.D|Ohio|Okla|Ore|Pa|R\\.I|S\\.C|S\\.D|Tenn|Tex|Vt|Va|Wash|W\\.Va|Wis|Wyo";
const std::string kHeadings =
    "History|Biography|Early life|Background|Career|Personal life|Death|Legacy|Education|Awards|References|"
    "External links";
const std::string kZones = "EST|EDT|CST|CDT|MST|MDT|PST|PDT|GMT|UTC";
// The trailing \s* lets T25 and T26 swallow the space before the next word.
const std::string kStudy =
    "This (?:paper|study|article|abstract|research|work)\\s+(?:presents|discusses|examines|explores|"
    "investigates|demonstrates|shows|describes)\\s*";

// name must equal the compiled program's name. replacement uses PCRE2 substitution syntax, where
// $1 is group 1.
struct Rule {
  const char* name;
  std::string pattern;
  std::string replacement;
};

// Order matters: check_rules compiles index r as rule r + 1 and asserts that the names agree, so
// inserting a rule here shifts every later number.
std::vector<Rule> training_rules() {
  return {
      {"T1", "\\[\\d+\\]([\\.,;:\\)\\]])?", "$1"},
      {"T2", "\\s+\\d+\\]([\\.,;])?", "$1"},
      {"T3", "\\[\\d+\\]\\s*\\n", "\n"},
      {"T4", "\\[\\d+", ""},
      {"T5", "\\d+\\]", ""},
      {"T6", "\\s*\\((?:AP|AFP|Reuters|UPI|Bloomberg)\\)\\s*", ""},
      {"T7", "\\b(?:AP|AFP|Reuters|UPI|Bloomberg)\\s*[-—]\\s*", ""},
      {"T8", "\\s*\\([A-Z]{2,}\\)\\s*", " "},
      {"T9", "\\b[A-Z]{2,}\\s*[-—]\\s*", ""},
      {"T10", "^(?:" + kCities + ")(?:,\\s*[A-Z][A-Za-z.]*\\s*)?[,—]\\s*", ""},
      {"T11", "\\n(?:" + kCities + ")(?:,\\s*[A-Za-z.]+\\s*)?[,—]\\s*", "\n"},
      {"T12", "—\\s+(The|A)\\s+", " $1 "},
      {"T13", "^[A-Z][A-Z\\s]+(?:,\\s*(?:" + kStates + ")\\.\\s*)?[,—]\\s*", ""},
      {"T14", "\\n[A-Z][A-Z\\s]+(?:,\\s*(?:" + kStates + ")\\.\\s*)?[,—]\\s*", "\n"},
      {"T15", ",\\s*(?:" + kStates + ")\\.\\s+", ", "},
      {"T16", "\\([A-Z]+\\)\\s*—\\s*", "— "},
      {"T17", "\\b(?:ABSTRACT|BACKGROUND|OBJECTIVE|METHODS?|RESULTS?|CONCLUSIONS?|DISCUSSION|INTRODUCTION)[\\s:]*",
       ""},
      {"T18",
       "(?:^|\\n)\\s*(?:BACKGROUND|OBJECTIVE|METHODS|RESULTS|CONCLUSION|CONCLUSIONS|INTRODUCTION|DISCUSSION|"
       "ABSTRACT|SUMMARY):\\s*",
       "\n"},
      {"T19", "\\.\\s*(?:" + kHeadings + ")\\s*\\n", ".\n"},
      {"T20", "^\\s*(?:" + kHeadings + ")\\s*\\n", ""},
      {"T21", "\\.\\s*Description\\s*\\n", ".\n"},
      {"T22", "^\\s*Description\\s*\\n", ""},
      {"T23", "\\s+(?:" + kZones + ")([,\\.]?)\\s+", "$1 "},
      {"T24", "\\s+at\\s+\\d{1,2}:\\d{2}\\s*(?:AM|PM|am|pm)?\\s*(?:" + kZones + ")?\\s*[,\\.]?", " "},
      {"T25", "^" + kStudy, ""},
      {"T26", "\\n" + kStudy, "\n"},
      {"T27", "^\\d+\\.\\s+", ""},
      {"T28", "\\n\\d+\\.\\s+", "\n"},
  };
}

// Order matters as in training_rules: each entry is paired with compile_base_rule by its position.
std::vector<Rule> base_rules() {
  return {
      {"B1", "[\\x{200B}-\\x{200D}\\x{FEFF}]", ""},
      {"B2", "\\x{A0}", " "},
      {"B3", "\\x{E2}\\x{20AC}\\x{2122}", "'"},
      {"B4", "\\x{E2}\\x{20AC}\\x{153}", "\""},
      {"B5", "\\x{E2}\\x{20AC}\\x{9D}", "\""},
      {"B6", "\\x{E2}\\x{20AC}\"", "—"},
      {"B7", "\\x{E2}\\x{20AC}\\x{201C}", "–"},
      {"B8", "&#39;", "'"},
      {"B9", "&quot;", "\""},
      {"B10", "&amp;", "&"},
      {"B11", "&lt;", "<"},
      {"B12", "&gt;", ">"},
      {"B13", "&nbsp;", " "},
      {"B14", "&#(\\d+);", ""},
      {"B15", "&?#39;?", "'"},
      {"B16", "&?quot;", "\""},
      {"B17", "<br\\s*/?>", " "},
      {"B18", "</?(p|div|span|strong|em|b|i|ul|ol|li|h[1-6])>", ""},
      {"B19", "  +", " "},
      {"B20", "\\n\\n\\n+", "\n\n"},
      {"B21", " \\n", "\n"},
      {"B22", "\\n ", "\n"},
  };
}

// Owns the compiled pattern and frees it in the destructor. Copying is deleted because two copies
// would free the same code.
class Pcre2Rule {
 public:
  explicit Pcre2Rule(const Rule& rule) : replacement_(rule.replacement) {
    const std::string pattern = translate(rule.pattern);
    int error = 0;
    PCRE2_SIZE offset = 0;
    // PCRE2_UTF makes both pattern and subject work on code points, so \x{2000} and the classes
    // match whole characters rather than bytes.
    code_ = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(), PCRE2_UTF, &error, &offset,
                          nullptr);
    if (code_ == nullptr) {
      PCRE2_UCHAR message[256];
      pcre2_get_error_message(error, message, sizeof message);
      // A pattern that fails to compile records a test failure with PCRE2's message and error
      // offset, and code_ stays null.
      ADD_FAILURE() << rule.name << ": " << reinterpret_cast<char*>(message) << " at " << offset;
    }
  }
  ~Pcre2Rule() { pcre2_code_free(code_); }
  Pcre2Rule(const Pcre2Rule&) = delete;
  Pcre2Rule& operator=(const Pcre2Rule&) = delete;

  // Replaces every match: GLOBAL replaces every match, and UNSET_EMPTY turns $1 into an empty
  // string when an optional group such as T1's took no part. With OVERFLOW_LENGTH a first buffer
  // that is too small makes PCRE2 return NOMEMORY and store the needed size in length, so one
  // retry with that size is enough; a 10-byte text first gets 84 bytes.
  std::string replace_all(const std::string& text) const {
    std::string out(text.size() * 2 + 64, '\0');
    PCRE2_SIZE length = out.size();
    const uint32_t options = PCRE2_SUBSTITUTE_GLOBAL | PCRE2_SUBSTITUTE_UNSET_EMPTY | PCRE2_SUBSTITUTE_OVERFLOW_LENGTH;
    int rc = pcre2_substitute(code_, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), 0, options, nullptr,
                              nullptr, reinterpret_cast<PCRE2_SPTR>(replacement_.data()), replacement_.size(),
                              reinterpret_cast<PCRE2_UCHAR*>(out.data()), &length);
    if (rc == PCRE2_ERROR_NOMEMORY) {
      out.assign(length, '\0');
      rc = pcre2_substitute(code_, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), 0, options, nullptr,
                            nullptr, reinterpret_cast<PCRE2_SPTR>(replacement_.data()), replacement_.size(),
                            reinterpret_cast<PCRE2_UCHAR*>(out.data()), &length);
    }
    // A negative rc is an error code; zero or more is the number of substitutions made.
    EXPECT_GE(rc, 0) << "pcre2_substitute failed";
    // After success, length holds the output size without the terminator, so the string is cut to
    // exactly the replaced text.
    out.resize(length);
    return out;
  }

 private:
  pcre2_code* code_ = nullptr;
  std::string replacement_;
};

// Pieces the rules react to: every kind of White_Space and a non-space that
// looks like one (U+180E), digits of other scripts, word characters outside
// ASCII, dashes, brackets, entities, mojibake, and near-misses of the words.
const std::vector<std::string> kPieces = {
    " ", " ", "  ", "\n", "\n", "\n\n", "\t", "\r", "\xC2\x85", "\xC2\xA0", "\xE1\x9A\x80", "\xE2\x80\x83",
    "\xE2\x80\xA8", "\xE2\x80\xAF", "\xE3\x80\x80", "\xE1\xA0\x8E", "\xE2\x80\x8B", "\xE2\x80\x8C", "\xEF\xBB\xBF",
    "0", "1", "12", "39", "\xD9\xA3", "\xEF\xBC\x91", "\xC2\xB2", "[", "]", "(", ")", ".", ",", ";", ":", "-",
    "\xE2\x80\x94", "'", "\"", "/", "<", ">", "&", "#", "a", "x", "T", "A", "\xC3\xA9", "\xCC\x81", "_",
    "\xE2\x92\xB6", "\xE2\x85\xA0", "\xE4\xB8\xAD", "\xF0\x9F\x98\x80", "AP", "AFP", "Reuters", "UPI", "Bloomberg",
    "NASA", "AB", "WASHINGTON", "NEW YORK", "SAN", "FRANCISCO", "SAN DIEGO", "Calif", "N.Y", "Mo", "Mont", "W.Va",
    "ABSTRACT", "METHOD", "METHODS", "RESULT", "CONCLUSION", "CONCLUSIONS", "SUMMARY", "History", "Early life",
    "Description", "EST", "UTC", "GMT", "at", "AM", "pm", "The", "This ", "study", "shows", "presents",
    "&amp;", "&lt;", "&gt;", "&quot;", "quot;", "&#39;", "#39", "&nbsp;", "&#169;", "&#", "<br", "<br/>", "<p>", "</p>",
    "<P>", "<h3>", "<h7>", "<li>", "\xC3\xA2\xE2\x82\xAC\xE2\x84\xA2", "\xC3\xA2\xE2\x82\xAC\xC5\x93",
    "\xC3\xA2\xE2\x82\xAC\xC2\x9D", "\xC3\xA2\xE2\x82\xAC\"", "\xC3\xA2\xE2\x82\xAC\xE2\x80\x9C",
    "\xC3\xA2\xE2\x82\xAC", "[12]", " 12]", "(AP) ", "AP - ", "\nPARIS, x, ", "NEW YORK, N.Y. \xE2\x80\x94 ",
    "\xE2\x80\x94 The ", ", Calif. ", "\nA B\nC, Ga. , ", "\nSUMMARY: ", ". History\n", ". Description\n",
    " at 9:05", " at 10:30 AM EST, ", " EST ", "This study shows ", "\nThis paper presents", "\n2. ", "1. ",
    "&amp;amp;", "<br  />", "[[1]2]\n", "[4]]", "[3].", "x[9", "9]", "Description \n", "\nHistory\n",
    "(ABC) \xE2\x80\x94 ", "COVID-", "\nDENVER \xE2\x80\x94", ",Mont.  ", "\nAB\n\nCD,", "RESULTS: ",
    "\xE2\x80\x94\tA\xE3\x80\x80", "\tat\xE2\x80\x83" "7:45pm.", " at \xD9\xA1\xD9\xA2:\xD9\xA3\xD9\xA4 ",
    "&#\xD9\xA1;", "\nSAN\xE2\x80\xA8" "FRANCISCO, x, ", " PDT,x", " GMT.\n",
};

// Joins 0 to 24 random pieces. One piece in eight is repeated 1 to 10 times, which produces runs
// such as repeated "[12]" that stress the repetition in the rules; a count of 0 gives the empty
// string.
std::string random_text(std::mt19937& rng) {
  std::uniform_int_distribution<int> count(0, 24);
  std::uniform_int_distribution<std::size_t> pick(0, kPieces.size() - 1);
  std::uniform_int_distribution<int> repeat(1, 10);
  std::string text;
  for (int i = count(rng); i > 0; --i) {
    const std::string& piece = kPieces[pick(rng)];
    for (int r = (rng() % 8 == 0) ? repeat(rng) : 1; r > 0; --r) text += piece;
  }
  return text;
}

// Every rule in a set is run on the same 6000 texts, fixed by seed, and each rule is compared
// alone against its own PCRE2 reference.
void check_rules(const std::vector<Rule>& rules, CompiledRule (*compile)(int), unsigned seed) {
  std::mt19937 rng(seed);
  std::vector<std::string> texts;
  for (int i = 0; i < 6000; ++i) texts.push_back(random_text(rng));
  for (std::size_t r = 0; r < rules.size(); ++r) {
    const Pcre2Rule reference(rules[r]);
    const CompiledRule rule = compile(static_cast<int>(r) + 1);
    ASSERT_STREQ(rule.program().name, rules[r].name);
    int changed = 0;
    int failures = 0;
    for (const std::string& text : texts) {
      const std::string expected = reference.replace_all(text);
      // apply gives no value when nothing changed; in that case the text itself stands as the
      // actual result and must equal PCRE2's output.
      const std::optional<std::string> got = rule.apply(text);
      const std::string& actual = got ? *got : text;
      changed += got.has_value();
      // Only the first three mismatches per rule are reported, so one broken rule does not flood
      // the log.
      if (actual != expected && ++failures <= 3)
        ADD_FAILURE() << rules[r].name << " on \"" << text << "\"\n  got      \"" << actual
                      << "\"\n  expected \"" << expected << "\"";
      // The prefilter must never skip a rule that matches.
      if (got && !rule.may_match(ByteSet::of(text))) ADD_FAILURE() << rules[r].name << " skipped wrongly";
    }
    // A rule that the corpus never triggers would pass trivially, so each rule must change at
    // least one text.
    EXPECT_GT(changed, 0) << rules[r].name << " never matched: the corpus does not reach it";
  }
}

// Each rule set gets its own seed, so the training and base rules are checked over different
// corpora.
TEST(CleaningRules, TrainingRulesMatchPcre2) { check_rules(training_rules(), compile_training_rule, 1); }

TEST(CleaningRules, BaseRulesMatchPcre2) { check_rules(base_rules(), compile_base_rule, 2); }

}  // namespace
}  // namespace vornik::pre_processor
