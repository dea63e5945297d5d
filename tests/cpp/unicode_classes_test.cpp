// The generated Unicode tables against the checked-in data they come from,
// for every code point: the pre-split classes of the tokenizer, and the
// cleaner's \s, \d and word-character classes. The data file is parsed here
// independently of the generator. A second table names code points that
// Unicode 16.0 added or changed, so the tables cannot silently fall back to an
// older version together with the data.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bpe/pre_split.h"
#include "support/text_classes.h"

namespace vornik::pre_processor {
namespace {

using o200k::CharClass;

const std::array<std::string, 12> kCategories = {"Lu", "Ll", "Lt", "Lm", "Lo", "Mn",
                                                 "Mc", "Me", "Nd", "Nl", "No", "Pc"};

struct UnicodeData {
  std::string version;
  std::vector<std::string> category = std::vector<std::string>(0x110000);  // "" when none listed
  std::vector<bool> alphabetic = std::vector<bool>(0x110000);
  std::vector<bool> white_space = std::vector<bool>(0x110000);
  std::vector<bool> join_control = std::vector<bool>(0x110000);
};

std::filesystem::path data_path() {
  return std::filesystem::path(__FILE__).parent_path().parent_path().parent_path() / "tools" / "unicode" /
         "ucd-16.0-classes.txt";
}

const UnicodeData& data() {
  static const UnicodeData parsed = [] {
    UnicodeData d;
    std::ifstream in(data_path());
    EXPECT_TRUE(in) << data_path();
    std::string line;
    std::size_t lines = 0;
    while (std::getline(in, line)) {
      if (line.starts_with("# Unicode version: ")) d.version = line.substr(19);
      if (line.empty() || line[0] == '#') continue;
      unsigned first = 0, last = 0;
      char value[32] = {};
      if (std::sscanf(line.c_str(), "%x..%x ; %31s", &first, &last, value) != 3) {
        last = 0;
        EXPECT_EQ(std::sscanf(line.c_str(), "%x ; %31s", &first, value), 2) << line;
        last = first;
      }
      EXPECT_LE(first, last) << line;
      EXPECT_LE(last, 0x10FFFFu) << line;
      const std::string v = value;
      for (unsigned cp = first; cp <= last && cp <= 0x10FFFF; ++cp) {
        if (v == "Alphabetic") d.alphabetic[cp] = true;
        else if (v == "White_Space") d.white_space[cp] = true;
        else if (v == "Join_Control") d.join_control[cp] = true;
        else {
          EXPECT_NE(std::find(kCategories.begin(), kCategories.end(), v), kCategories.end()) << line;
          EXPECT_EQ(d.category[cp], "") << line;
          d.category[cp] = v;
        }
      }
      ++lines;
    }
    EXPECT_GT(lines, 2000u);
    return d;
  }();
  return parsed;
}

CharClass expected_pre_split_class(const UnicodeData& d, char32_t cp) {
  if (cp == '\r' || cp == '\n') return CharClass::Newline;
  if (d.white_space[cp]) return CharClass::Space;
  const std::string& c = d.category[cp];
  if (c == "Lu" || c == "Lt") return CharClass::Upper;
  if (c == "Ll") return CharClass::Lower;
  if (c == "Lm" || c == "Lo") return CharClass::Letter;
  if (!c.empty() && c[0] == 'M') return CharClass::Mark;
  if (!c.empty() && c[0] == 'N') return CharClass::Number;
  return CharClass::Other;
}

bool expected_word(const UnicodeData& d, char32_t cp) {
  const std::string& c = d.category[cp];
  return (!c.empty() && (c[0] == 'L' || c[0] == 'M')) || c == "Nl" || c == "Nd" || c == "Pc" || d.alphabetic[cp] ||
         d.join_control[cp];
}

TEST(UnicodeTables, DataFileIsUnicode16) { EXPECT_EQ(data().version, "16.0.0"); }

TEST(UnicodeTables, EveryCodePointAsTheDataSays) {
  const UnicodeData& d = data();
  int mismatches = 0;
  for (char32_t cp = 0; cp <= 0x10FFFF && mismatches < 20; ++cp) {
    const auto report = [&](const char* what) {
      ADD_FAILURE() << what << " differs at U+" << std::hex << static_cast<unsigned>(cp);
      ++mismatches;
    };
    if (o200k::char_class(cp) != expected_pre_split_class(d, cp)) report("pre-split class");
    if (text::is_decimal(cp) != (d.category[cp] == "Nd")) report("\\d");
    if (text::is_word(cp) != expected_word(d, cp)) report("word character");
    if (text::is_space(cp) != d.white_space[cp]) report("\\s");
  }
  EXPECT_EQ(mismatches, 0);
}

TEST(UnicodeTables, CodePointsNewOrChangedIn16) {
  // Unassigned or of another category in Unicode 15.1.
  const struct {
    char32_t cp;
    CharClass pre_split;
    bool decimal;
    bool word;
  } cases[] = {
      {0x10D40, CharClass::Number, true, true},   // GARAY DIGIT ZERO
      {0x10D49, CharClass::Number, true, true},   // GARAY DIGIT NINE
      {0x116D0, CharClass::Number, true, true},   // MYANMAR PAO DIGIT ZERO
      {0x11BF0, CharClass::Number, true, true},   // SUNUWAR DIGIT ZERO
      {0x16D70, CharClass::Number, true, true},   // KIRAT RAI DIGIT ZERO
      {0x1CCF0, CharClass::Number, true, true},   // OUTLINED DIGIT ZERO
      {0x1E5F1, CharClass::Number, true, true},   // OL ONAL DIGIT ZERO
      {0x1C89, CharClass::Upper, false, true},    // CYRILLIC CAPITAL LETTER TJE
      {0x1C8A, CharClass::Lower, false, true},    // CYRILLIC SMALL LETTER TJE
      {0xA7CB, CharClass::Upper, false, true},    // LATIN CAPITAL LETTER RAMS HORN
      {0x10D4E, CharClass::Letter, false, true},  // GARAY VOWEL LENGTH MARK (Lm)
      {0x105C0, CharClass::Letter, false, true},  // TODHRI LETTER A
      {0x13460, CharClass::Letter, false, true},  // EGYPTIAN HIEROGLYPH-13460
      {0x0897, CharClass::Mark, false, true},     // ARABIC PEPET
      {0x10D69, CharClass::Mark, false, true},    // GARAY VOWEL SIGN E
      {0x113B8, CharClass::Mark, false, true},    // TULU-TIGALARI VOWEL SIGN AA (Mc)
      {0x1171E, CharClass::Mark, false, true},    // AHOM CONSONANT SIGN MEDIAL RA: Mn in 15.1, Mc in 16.0
      // Still unassigned in 16.0, next to the additions.
      {0x10D3A, CharClass::Other, false, false},
      {0x1C8B, CharClass::Other, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<unsigned>(c.cp));
    EXPECT_EQ(o200k::char_class(c.cp), c.pre_split);
    EXPECT_EQ(text::is_decimal(c.cp), c.decimal);
    EXPECT_EQ(text::is_word(c.cp), c.word);
  }
}

}  // namespace
}  // namespace vornik::pre_processor
