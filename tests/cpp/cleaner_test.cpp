/*
 * Tests text cleaning end to end. It checks a table of inputs against the expected output in each
 * of the two modes, and that text needing no change comes back as a view of the input. It also
 * covers malformed UTF-8, random bytes, batch ordering and long inputs shaped against
 * backtracking, plus the Unicode classes and decoder the cleaner uses. Every test builds its own
 * cleaner through TextCleaner::create, so no state carries from one test to the next.
 */
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "cleaner.h"
#include "support/text_classes.h"

namespace vornik::pre_processor {
namespace {

// One input with its expected output per mode. Inference rows keep the bylines, headings, clock
// times, study phrases and bracketed numbers that Training strips, while both modes decode
// entities, drop tags and squeeze whitespace alike.
struct Case {
  std::string_view input;
  std::string_view training;
  std::string_view inference;
};

// Builds a fresh cleaner per call and copies the view into a std::string, so the result outlives
// the temporary CleanedText even when that only refers to the input.
std::string cleaned(CleaningMode mode, std::string_view text) {
  return std::string(TextCleaner::create(mode).clean(text).view());
}

TEST(TextCleaner, Examples) {
  const Case cases[] = {
      {"", "", ""},
      {"  \t\n ", "", ""},
      {"Caf\xC3\xA9 &amp; bar&nbsp;&#8217;s  <b>menu</b><br/>   ", "Caf\xC3\xA9 & bar s menu",
       "Caf\xC3\xA9 & bar s menu"},
      {"It\xC3\xA2\xE2\x82\xAC\xE2\x84\xA2s", "It's", "It's"},
      {"x\xE2\x80\x8By\xEF\xBB\xBFz\xC2\xA0w", "xyz w", "xyz w"},
      {"It&#39;s &#169; 2020", "It's 2020", "It's 2020"},
      {"&amp;lt;b&amp;gt;", "", ""},
      {"\n\n\n\nx\n\n\n\ny", "x\n\ny", "x\n\ny"},
      {"\" hi \"", " hi ", " hi "},
      {"WASHINGTON (AP) \xE2\x80\x94 The president said [12]. Reuters - He left.", "The president said . He left.",
       "WASHINGTON (AP) \xE2\x80\x94 The president said [12]. Reuters - He left."},
      {"This study shows   that", "that", "This study shows that"},
      {"The meeting at 10:30 AM EST, was long", "The meeting was long", "The meeting at 10:30 AM EST, was long"},
      {"He was born.\nEarly life\nHe grew up.", "He was born.\nHe grew up.", "He was born.\nEarly life\nHe grew up."},
      {"HEADLINE\nTEXT, Tex. \xE2\x80\x94 Body", "\xE2\x80\x94 Body", "HEADLINE\nTEXT, Tex. \xE2\x80\x94 Body"},
      {"HEADLINE\nTEXT, Tex.\xE2\x80\x94 Body", "Body", "HEADLINE\nTEXT, Tex.\xE2\x80\x94 Body"},
      {"a\nBIG NEWS\nMORE, x", "a\nx", "a\nBIG NEWS\nMORE, x"},
  };
  // Every row is run in both modes, and the input is streamed on failure so the failing row can be
  // told apart from the others.
  for (const Case& c : cases) {
    EXPECT_EQ(cleaned(CleaningMode::Training, c.input), c.training) << c.input;
    EXPECT_EQ(cleaned(CleaningMode::Inference, c.input), c.inference) << c.input;
  }
}

TEST(TextCleaner, UnchangedTextIsTheInputItself) {
  const std::string text = "Nothing to clean here, really.";
  TextCleaner cleaner = TextCleaner::create(CleaningMode::Training);
  CleanedText out = cleaner.clean(text);
  // Comparing data pointers rather than contents proves that no copy was made when no rule fired.
  EXPECT_TRUE(out.is_input());
  EXPECT_EQ(out.view().data(), text.data());

  // Trimming even one leading and trailing space forces a new string, so is_input turns false.
  CleanedText trimmed = cleaner.clean(" x ");
  EXPECT_FALSE(trimmed.is_input());
  EXPECT_EQ(trimmed.view(), "x");
}

TEST(TextCleaner, ModesCarryTheirRules) {
  EXPECT_TRUE(TextCleaner::create(CleaningMode::Training).has_training_rules());
  EXPECT_FALSE(TextCleaner::create(CleaningMode::Inference).has_training_rules());
}

TEST(TextCleaner, MalformedUtf8IsCopiedThrough) {
  // Stray continuation bytes, truncated sequences, overlong forms and
  // surrogates: never a class member, never a crash, other rules still apply.
  const std::string inputs[] = {
      std::string("\x80\x80 [1] \xC2", 8),
      std::string("a  \xE2\x80", 5),
      std::string("\xC0\xA0x\xED\xA0\x80  y", 9),
      std::string("\xF4\x90\x80\x80 at 1:00", 12),
      std::string("\xE2\x80\n\xC2 ]", 6),
  };
  for (const std::string& in : inputs) {
    for (CleaningMode mode : {CleaningMode::Training, CleaningMode::Inference}) {
      std::string out = cleaned(mode, in);
      // Only a growth bound of 8 bytes is checked here, because what the rules do next to invalid
      // bytes is not pinned down; the point is that the output stays finite and the call returns.
      EXPECT_LE(out.size(), in.size() + 8);
    }
  }
  // The one exact case: the two invalid bytes pass through untouched while the double space
  // between them still collapses to one.
  EXPECT_EQ(cleaned(CleaningMode::Inference, std::string("\xFF  \xFE", 4)), std::string("\xFF \xFE", 3));
}

// Random bytes, biased to the bytes the rules and classes look at; run under
// AddressSanitizer this shows no read outside the text, whatever the input.
TEST(TextCleaner, ArbitraryBytesAreSafe) {
  // Explicit lengths keep the embedded newline, tab and quote bytes as written. The second part
  // holds non-ASCII bytes that combine at random into valid, truncated or stray UTF-8 sequences.
  const std::string alphabet = std::string("[]()-,.:;&#<>/ \n\tAPTSat19qu'\"", 29) +
                               std::string("\x80\x85\x94\x9D\xA0\xA2\xAC\xBB\xBF\xC2\xC3\xD9\xE2\xE3\xEF\xF0\xF4\xFF", 18);
  std::mt19937 rng(7);
  const TextCleaner training = TextCleaner::create(CleaningMode::Training);
  const TextCleaner inference = TextCleaner::create(CleaningMode::Inference);
  for (int i = 0; i < 20000; ++i) {
    // Texts run from 0 to 39 bytes, so the 64-byte slack checked below only rules out runaway
    // output, not an exact result.
    std::string text(rng() % 40, '\0');
    for (char& c : text) c = alphabet[rng() % alphabet.size()];
    EXPECT_LE(training.clean(text).view().size(), text.size() + 64);
    EXPECT_LE(inference.clean(text).view().size(), text.size() + 64);
  }
}

// Each text carries its own index, so any reordering by the parallel batch shows up as a mismatch
// against the single-call result at that index.
TEST(TextCleaner, BatchKeepsInputOrder) {
  std::vector<std::string> texts;
  for (int i = 0; i < 5000; ++i)
    texts.push_back(std::to_string(i) + ".  item &amp; [" + std::to_string(i % 7) + "]  ");
  TextCleaner cleaner = TextCleaner::create(CleaningMode::Training);
  std::vector<std::string> out = clean_batch_par(cleaner, texts);
  ASSERT_EQ(out.size(), texts.size());
  for (std::size_t i = 0; i < texts.size(); ++i) EXPECT_EQ(out[i], cleaner.clean(texts[i]).view()) << i;
  std::vector<std::string_view> views(texts.begin(), texts.end());
  // The string_view overload must give the same output as the std::string overload for the same
  // texts.
  EXPECT_EQ(clean_batch_par(cleaner, std::span<const std::string_view>(views)), out);
  EXPECT_TRUE(clean_batch_par(cleaner, std::span<const std::string>()).empty());
}

// Shapes that drive a backtracking engine quadratic; here they must simply give
// the right answer (their running time is measured in bench/).
TEST(TextCleaner, HostileShapes) {
  const std::size_t n = 1'000'000;
  // A million spaces must be trimmed in one pass to leave only the digits.
  EXPECT_EQ(cleaned(CleaningMode::Training, std::string(n, ' ') + "123"), "123");
  EXPECT_EQ(cleaned(CleaningMode::Training, std::string(n, '\n') + "x"), "x");
  EXPECT_EQ(cleaned(CleaningMode::Training, std::string(n, 'A')), std::string(n, 'A'));
  std::string runs;
  // Each newline starts a candidate upper-case line, and its run of capitals and whitespace can
  // extend to the end. No closing comma or dash ever follows, so nothing matches and the text
  // comes back unchanged.
  for (std::size_t i = 0; i < n / 3; ++i) runs += "\nAB";
  EXPECT_EQ(cleaned(CleaningMode::Training, "x" + runs), "x" + runs);
  std::string brackets;
  // Every "[1" is a bracketed number with no closing bracket, so all are removed and nothing is
  // left.
  for (std::size_t i = 0; i < n / 2; ++i) brackets += "[1";
  EXPECT_EQ(cleaned(CleaningMode::Training, brackets), "");
  // A million digits followed by "]" form one unopened reference, and it is removed whole.
  EXPECT_EQ(cleaned(CleaningMode::Training, std::string(n, '1') + "]"), "");
}

TEST(TextClasses, WhiteSpaceIsExactlyTheListedSet) {
  const char32_t listed[] = {0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x20, 0x85, 0xA0, 0x1680, 0x2000, 0x2001,
                             0x2002, 0x2003, 0x2004, 0x2005, 0x2006, 0x2007, 0x2008, 0x2009, 0x200A,
                             0x2028, 0x2029, 0x202F, 0x205F, 0x3000};
  std::size_t count = 0;
  // Scanning every code point up to 0x10FFFF proves that the class has no members beyond the
  // listed ones, not just that the listed ones are in it.
  for (char32_t c = 0; c < 0x110000; ++c) count += text::is_space(c);
  EXPECT_EQ(count, std::size(listed));
  for (char32_t c : listed) EXPECT_TRUE(text::is_space(c)) << static_cast<unsigned>(c);
  // Two near-misses must stay outside the set.
  EXPECT_FALSE(text::is_space(0x180E));
  EXPECT_FALSE(text::is_space(0x200B));
}

// Each row pairs a code point with its expected decimal and word membership. Word is the wider
// class, so every decimal row is also a word row, and the invalid-code-point sentinel belongs to
// neither.
TEST(TextClasses, DigitsAndWordCharacters) {
  struct {
    char32_t c;
    bool decimal;
    bool word;
  } const cases[] = {
      {'7', true, true},       {0x0663, true, true},   {0xFF11, true, true},  {0x00B2, false, false},
      {0x2460, false, false},  {0x2160, false, true},  {'_', false, true},    {0x203F, false, true},
      {0x00E9, false, true},   {0x0301, false, true},  {0x200C, false, true}, {0x200D, false, true},
      {0x24B6, false, true},   {0x1F130, false, true}, {'-', false, false},   {0x2014, false, false},
      {0x4E2D, false, true},   {' ', false, false},    {text::kInvalidCodePoint, false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(text::is_decimal(c.c), c.decimal) << static_cast<unsigned>(c.c);
    EXPECT_EQ(text::is_word(c.c), c.word) << static_cast<unsigned>(c.c);
  }
}

// Decodes forward and records where each code point starts, then walks back from the end. Each
// backward step must land on the recorded start, so both directions agree on boundaries, including
// around the stray byte that decodes as kInvalidCodePoint.
TEST(TextClasses, DecodeBothWays) {
  const std::string s = "a\xC3\xA9\xE2\x80\x94\xF0\x9F\x98\x80\x80z";
  const char32_t forward[] = {'a', 0xE9, 0x2014, 0x1F600, text::kInvalidCodePoint, 'z'};
  std::size_t pos = 0;
  std::vector<std::size_t> starts;
  for (char32_t expected : forward) {
    text::Decoded d = text::decode_at(s, pos);
    EXPECT_EQ(d.code_point, expected);
    starts.push_back(pos);
    pos += d.length;
  }
  // The stray byte must be consumed by the forward walk, or the walk would not end exactly at
  // s.size().
  EXPECT_EQ(pos, s.size());
  // The form i-- > 0 counts down from the last index to 0 without the unsigned index wrapping.
  for (std::size_t i = std::size(forward); i-- > 0;) {
    text::Decoded d = text::decode_before(s, pos);
    EXPECT_EQ(d.code_point, forward[i]) << i;
    pos -= d.length;
    EXPECT_EQ(pos, starts[i]);
  }
}

}  // namespace
}  // namespace vornik::pre_processor
