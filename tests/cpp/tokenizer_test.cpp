#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bpe/ascii_runs.h"
#include "bpe/byte_pair.h"
#include "bpe/encoder.h"
#include "bpe/piece_cache.h"
#include "bpe/pre_split.h"
#include "bpe/vocabulary.h"
#include "support/progress_bar.h"
#include "support/utf8.h"
#include "tokenizer.h"

namespace vp = vornik::pre_processor;
namespace o200k = vornik::pre_processor::o200k;

namespace {

std::vector<std::string> pieces(std::string_view text) {
  std::vector<std::string> out;
  o200k::for_each_piece(text, [&](std::string_view p) { out.emplace_back(p); });
  return out;
}

// The piece ends of text, cut one piece at a time.
std::vector<std::size_t> ends_one_at_a_time(std::string_view text) {
  std::vector<std::size_t> ends;
  for (std::size_t p = 0; p < text.size();) ends.push_back(p = o200k::next_piece(text, p));
  return ends;
}

// The same, cut in batches of random size (1 to 32); a batch of none ends the
// cutting, so the ends then fall short.
std::vector<std::size_t> ends_in_batches(std::string_view text, std::mt19937& rng) {
  std::vector<std::size_t> all;
  std::size_t ends[32];
  for (std::size_t p = 0; p < text.size();) {
    const std::size_t count = o200k::next_pieces(text, p, ends, 1 + rng() % 32);
    if (count == 0) break;
    all.insert(all.end(), ends, ends + count);
    p = ends[count - 1];
  }
  return all;
}

std::string token_bytes(const std::vector<std::uint32_t>& ids) {
  const auto& vocab = o200k::Vocabulary::embedded();
  std::string out;
  for (auto id : ids) out += vocab.token(id);
  return out;
}

}  // namespace

// Cases where the backtracking of the split pattern decides the boundaries.
TEST(PreSplit, PiecesFollowThePattern) {
  const struct {
    std::string text;
    std::vector<std::string> expected;
  } cases[] = {
      {"Hello world", {"Hello", " world"}},
      {"don't DON'T", {"don't", " DON'T"}},
      {"it'\xC5\xBF 's", {"it'\xC5\xBF", " '", "s"}},  // long s matches 's case-insensitively
      {"HTTPServer", {"HTTPServer"}},
      {"\xCA\xB0" "AB", {"\xCA\xB0", "AB"}},           // modifier letter, then capitals
      {"\xCC\x81" "AB", {"\xCC\x81", "AB"}},           // combining mark, then capitals
      {" \xCC\x81" "AB", {" \xCC\x81", "AB"}},
      {"x\xCC\x81" "AB", {"x\xCC\x81", "AB"}},
      {"ABC def", {"ABC", " def"}},
      {"12345", {"123", "45"}},
      {" 123", {" ", "123"}},
      {"a  \n\n  b", {"a", "  \n\n", " ", " b"}},
      {"   x", {"  ", " x"}},
      {"trail  ", {"trail", "  "}},
      {"!!!\n\n/x", {"!!!\n\n/", "x"}},
      {" ?!", {" ?!"}},
      {"\t\tfoo", {"\t", "\tfoo"}},
      {"a\r\nb", {"a", "\r\n", "b"}},
      {"\xE3\x80\x80\xE4\xB8\xAD", {"\xE3\x80\x80\xE4\xB8\xAD"}},  // ideographic space prefixes a letter
      {"don\xE2\x80\x99t", {"don", "\xE2\x80\x99t"}},
      {"''s", {"''", "s"}},
      {"'re", {"'re"}},
      {"", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(pieces(c.text), c.expected) << c.text;
}

TEST(PreSplit, IllFormedBytesAreSplitSafely) {
  const std::string text = "ab\xFF\xC3 \xE4\xB8" "cd\x80\xF0\x9F\x98";
  const auto got = pieces(text);
  std::string joined;
  for (const auto& p : got) {
    EXPECT_FALSE(p.empty());
    joined += p;
  }
  EXPECT_EQ(joined, text);
  // Every byte string round-trips through the encoder.
  std::mt19937 rng(9);
  for (int i = 0; i < 2000; ++i) {
    std::string s(rng() % 40, '\0');
    for (char& ch : s) ch = static_cast<char>(rng());
    std::vector<std::uint32_t> ids;
    o200k::encode(o200k::Vocabulary::embedded(), s, ids);
    EXPECT_EQ(token_bytes(ids), s);
  }
}

TEST(PreSplit, CharacterClasses) {
  EXPECT_EQ(o200k::char_class('A'), o200k::CharClass::Upper);
  EXPECT_EQ(o200k::char_class(0x01C5), o200k::CharClass::Upper);   // Lt
  EXPECT_EQ(o200k::char_class('z'), o200k::CharClass::Lower);
  EXPECT_EQ(o200k::char_class(0x4E2D), o200k::CharClass::Letter);
  EXPECT_EQ(o200k::char_class(0x02B0), o200k::CharClass::Letter);  // Lm
  EXPECT_EQ(o200k::char_class(0x0301), o200k::CharClass::Mark);
  EXPECT_EQ(o200k::char_class(0x0661), o200k::CharClass::Number);
  EXPECT_EQ(o200k::char_class(0x00BD), o200k::CharClass::Number);  // No
  EXPECT_EQ(o200k::char_class(0x3000), o200k::CharClass::Space);
  EXPECT_EQ(o200k::char_class(0x0085), o200k::CharClass::Space);
  EXPECT_EQ(o200k::char_class('\r'), o200k::CharClass::Newline);
  EXPECT_EQ(o200k::char_class(0x200B), o200k::CharClass::Other);  // not White_Space
  EXPECT_EQ(o200k::char_class(0x10D50), o200k::CharClass::Upper);  // added in Unicode 16.0
  EXPECT_EQ(o200k::char_class(0x110000), o200k::CharClass::Other);
}

TEST(PreSplit, MillionCharacterRunsAreOnePiece) {
  for (const std::string unit : {"a", "A", "\xE4\xB8\xAD", " ", "!", "\xCC\x81"}) {
    std::string text;
    for (int i = 0; i < 1'000'000; ++i) text += unit;
    EXPECT_EQ(o200k::next_piece(text, 0), text.size()) << unit;
  }
}

TEST(Vocabulary, EveryTokenLooksUpToItsOwnId) {
  const auto& vocab = o200k::Vocabulary::embedded();
  ASSERT_EQ(vocab.size(), vp::kVocabularySize);
  for (std::uint32_t id = 0; id < vocab.size(); ++id) {
    const auto t = vocab.token(id);
    ASSERT_FALSE(t.empty());
    ASSERT_EQ(vocab.rank(reinterpret_cast<const unsigned char*>(t.data()), t.size()), id);
  }
  for (int b = 0; b < 256; ++b) EXPECT_EQ(vocab.token(vocab.byte_rank(static_cast<unsigned char>(b))), std::string(1, static_cast<char>(b)));
  const unsigned char missing[] = "not-a-token-at-all-xyzzy";
  EXPECT_EQ(vocab.rank(missing, sizeof missing - 1), o200k::kNoRank);
  EXPECT_EQ(vocab.rank(missing, 0), o200k::kNoRank);
}

// The small-array merge and the heap merge are independent implementations of
// the same rule: they must agree on every piece.
TEST(BytePair, SmallAndHeapMergesAgree) {
  const auto& vocab = o200k::Vocabulary::embedded();
  std::mt19937 rng(42);
  const std::string alphabet[] = {"a", "b", "e", "t", "h", " ", "in", "\xE4\xB8\xAD", "\xE6\x96\x87", "1", "ing", "!"};
  for (int i = 0; i < 3000; ++i) {
    std::string s;
    const int len = 1 + static_cast<int>(rng() % 60);
    for (int k = 0; k < len; ++k) s += alphabet[rng() % std::size(alphabet)];
    std::vector<std::uint32_t> small, heap;
    o200k::merge_small(vocab, s, small);
    o200k::merge_heap(vocab, s, heap);
    ASSERT_EQ(small, heap) << s;
    ASSERT_EQ(token_bytes(small), s);
  }
  for (const std::string unit : {"a", " ", "ab", "\xE4\xB8\xAD", "0"}) {
    std::string s;
    while (s.size() < 5000) s += unit;
    std::vector<std::uint32_t> small, heap;
    o200k::merge_small(vocab, s, small);
    o200k::merge_heap(vocab, s, heap);
    EXPECT_EQ(small, heap) << unit;
  }
}

TEST(BytePair, WholeTokensAndSingleBytes) {
  const auto& vocab = o200k::Vocabulary::embedded();
  std::vector<std::uint32_t> ids;
  o200k::encode_piece(vocab, " world", ids);
  o200k::encode_piece(vocab, "!", ids);
  o200k::encode_piece(vocab, "", ids);
  ASSERT_EQ(ids.size(), 2u);
  EXPECT_EQ(vocab.token(ids[0]), " world");
  EXPECT_EQ(ids[1], 0u);
  // A piece that is a token comes out as that one token, also when it is
  // longer than the small-merge limit.
  for (std::uint32_t id = 0; id < vocab.size(); ++id) {
    if (vocab.token_length(id) < 40) continue;
    std::vector<std::uint32_t> whole;
    o200k::encode_piece(vocab, vocab.token(id), whole);
    ASSERT_EQ(whole, std::vector<std::uint32_t>{id});
  }
}

namespace {

// Texts whose pieces mostly need merging (no single token), from a fixed seed.
std::vector<std::string> merge_heavy_texts(std::uint32_t seed, int count) {
  std::mt19937 rng(seed);
  const std::string alphabet[] = {"q", "x", "z", "k", "th", "e", "\xC3\xA9", "\xD0\xB6", "\xE4\xB8\xAD", "'", "ll"};
  std::vector<std::string> texts;
  for (int i = 0; i < count; ++i) {
    std::string text;
    const int words = 1 + static_cast<int>(rng() % 40);
    for (int w = 0; w < words; ++w) {
      text += ' ';
      const int len = 1 + static_cast<int>(rng() % 9);
      for (int k = 0; k < len; ++k) text += alphabet[rng() % std::size(alphabet)];
    }
    texts.push_back(std::move(text));
  }
  return texts;
}

std::vector<std::uint32_t> encode_with(std::string_view text, o200k::PieceCache* cache) {
  std::vector<std::uint32_t> ids;
  o200k::encode(o200k::Vocabulary::embedded(), text, ids, cache);
  return ids;
}

}  // namespace

// The vector and scalar versions of the ASCII run scan agree at every offset
// and length, whatever the bytes around the run.
TEST(PreSplit, AsciiRunsMatchTheScalarScan) {
  std::mt19937 rng(5);
  const std::string alphabet = "abcxyzABCXYZ019 _'\x7F\x80\xC3\xFF`{@[";
  for (int i = 0; i < 2000; ++i) {
    std::string s;
    const int len = static_cast<int>(rng() % 70);
    const bool runs = rng() % 2 == 0;
    for (int k = 0; k < len; ++k) s += runs && rng() % 8 != 0 ? 'a' + static_cast<char>(rng() % 26) : alphabet[rng() % alphabet.size()];
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    for (const auto& [lo, hi] : {std::pair{'a', 'z'}, std::pair{'A', 'Z'}, std::pair{'0', '9'}})
      for (std::size_t at = 0; at <= s.size(); at += 1 + rng() % 5)
        ASSERT_EQ(o200k::span_in_range(p + at, s.size() - at, lo, hi),
                  o200k::span_in_range_scalar(p + at, s.size() - at, lo, hi))
            << s << " at " << at;
  }
}

// Cutting many pieces at once (the encoder's way, from one classification of a
// block of bytes) gives the pieces that cutting one piece at a time gives, for
// texts made of the fragments where the pattern's cases meet: letter runs of
// both cases and every length around the block size, contractions, digit runs,
// symbols with their line-break and slash tails, white space runs with and
// without line breaks, and characters of more than one byte (letters, marks,
// non-ASCII digits, spaces and symbols, the long s of contractions) and
// ill-formed bytes right after ASCII runs.
TEST(PreSplit, ManyPiecesAtOnceMatchOneAtATime) {
  const std::vector<std::string> fragments = {
      "a", "Z", "hello", "World", "HTTPServer", "xYz", "'s", "'T", "'re", "'LL", "'d", "'x", "\xC5\xBF", "'",
      "0", "12", "12345", "\xD9\xA3", " ", "  ", "\t", "\r\n", "\n\n", "\r", " \n ", "\x0B\x0C", "/", "//",
      ".", "...", "?!", "_", "-", "@", "\x7F", "\x1F", "\xC3\xA9", "\xCC\x81", "\xE4\xB8\xAD", "\xC2\xA0",
      "\xC2\x85", "\xE2\x80\x94", "\xF0\x9F\x98\x80", "\x80", "\xFF", "\xC3", "\xE4\xB8"};
  std::mt19937 rng(11);
  for (int t = 0; t < 20000; ++t) {
    std::string text;
    const int parts = static_cast<int>(rng() % 40);
    for (int k = 0; k < parts; ++k) {
      if (rng() % 16 == 0) {  // a letter or digit run near a block's length
        text.append(20 + rng() % 60, "aA0"[rng() % 3]);
      } else {
        text += fragments[rng() % fragments.size()];
      }
    }
    ASSERT_EQ(ends_in_batches(text, rng), ends_one_at_a_time(text)) << testing::PrintToString(text);
  }
}

// The same for texts long enough for the 64-byte block cutter, made of ASCII
// and two-byte characters, built so that its cases meet at every offset of a
// block: contractions and their look-alikes (also chained, and at a block's
// end), capitals after small letters, digit runs of every length, symbols with
// line-break and slash tails, white space runs with line breaks, blanks and
// symbols before letters, runs crossing a block's end; two-byte capitals,
// small letters (the long s too) and symbols among them; and, in some texts,
// the characters the cutter leaves to the other scanners: two-byte letters of
// other classes, marks, digits and white space, longer characters and
// ill-formed bytes.
TEST(PreSplit, BlocksMatchOneAtATime) {
  const std::vector<std::string> ascii = {
      "a", "b", "s", "Z", "T", "word", "Word", "WORD", "xY", "ABc", "'", "'s", "'S", "'t", "'m", "'d", "'re", "'RE",
      "'ve", "'ll", "'Ll", "'r", "'l", "'x", "''", "'s's", "0", "7", "12", "2024", "1234567", " ", " ", " ", "  ",
      "    ", "\t", "\x0B", "\x0C", "\n", "\r\n", "\n\n", " \n ", "\n  ", "/", "//", ".", "..", "?!", "{", ";",
      std::string(1, '\0'), "\x1F", "\x7F", "-", "_"};
  const std::vector<std::string> two_byte = {
      "\xC3\xA9",                  // e acute, small
      "\xC3\x89",                  // E acute, capital
      "\xD0\xB4\xD0\xB0",          // Cyrillic small letters
      "\xD0\x94\xD0\x90",          // Cyrillic capitals
      "\xC5\xBF",                  // long s, also a contraction's s
      "\xC7\x85",                  // title case digraph, a capital here
      "\xC2\xAB", "\xC2\xBB",      // guillemets
      "\xC2\xA7", "\xC3\x97",      // section sign, multiplication sign
      "\xC2\x80"};                 // a C1 control
  const std::vector<std::string> others = {
      "\xC2\xA0",      // no-break space
      "\xC2\x85",      // next line
      "\xCA\xB0",      // modifier letter
      "\xD7\x90",      // Hebrew letter
      "\xCC\x81",      // combining mark
      "\xD9\xA3",      // Arabic-Indic digit
      "\xE2\x80\x94", "\xE4\xB8\xAD", "\xF0\x9F\x98\x80", "\x80", "\xC3", "\xC3(", "\xE4\xB8", "\xFF"};
  std::mt19937 rng(17);
  for (int t = 0; t < 30000; ++t) {
    std::string text;
    const std::size_t size = rng() % 400;
    const unsigned mix = t % 3;  // ASCII only; with two-byte letters and symbols; with everything
    while (text.size() < size) {
      const unsigned pick = rng() % 8;
      if (rng() % 40 == 0)
        text.append(1 + rng() % 70, " a0\n."[rng() % 5]);
      else if (mix >= 1 && pick == 0)
        text += two_byte[rng() % two_byte.size()];
      else if (mix == 2 && pick == 1 && rng() % 4 == 0)
        text += others[rng() % others.size()];
      else
        text += ascii[rng() % ascii.size()];
    }
    ASSERT_EQ(ends_in_batches(text, rng), ends_one_at_a_time(text)) << testing::PrintToString(text);
  }
}

// The same for texts of ASCII and characters of two and three bytes in every
// class the block cutter meets: capitals and small letters, letters that are
// in both letter runs and marks (inside and after words of either case, after
// spaces, symbols and digits, at a block's start), symbols as prefixes and in
// runs with line-break tails, and what it leaves to the other scanners (digits
// and white space of other scripts, four-byte characters, surrogates and
// overlong forms, cut characters).
TEST(PreSplit, BlocksOfLongerCharactersMatchOneAtATime) {
  const std::vector<std::string> ascii = {"a", "Z", "word", "Word", "WORD", "'s", "'RE", "'ll", "0", "12", " ",
                                          "  ", "\n", " \n", "\r\n", "/", ".", "?!", "-", "'"};
  const std::vector<std::string> longer = {
      "\xE4\xB8\xAD", "\xE6\x96\x87\xE5\xAD\x97",  // CJK letters
      "\xE4\xB7\x80", "\xE9\xBF\xBF", "\xEA\x80\x80",  // a hexagram symbol among them; U+9FFF, U+A000
      "\xE3\x81\x8B\xE3\x81\xAA",                      // kana
      "\xE0\xA4\x95", "\xE0\xA4\xBE", "\xE0\xA5\x8D",  // Devanagari letter, vowel sign, virama
      "\xE0\xB8\x81\xE0\xB8\xB1",                      // Thai letter and mark
      "\xE1\xBA\x80", "\xE1\xBA\x81",                  // Latin capital and small of three bytes
      "\xE1\xBE\x88",                                    // Greek title case
      "\xD7\x90", "\xD8\xA8", "\xCA\xB0",              // Hebrew, Arabic, modifier letter
      "\xCC\x81", "\xD9\x8B",                            // combining marks of two bytes
      "\xC3\xA9", "\xC3\x89", "\xD0\xB4", "\xD0\x94", "\xC5\xBF",  // two-byte small and capital letters
      "\xE2\x80\x94", "\xE2\x80\x9C", "\xE2\x80\xA6", "\xEF\xBC\x8C", "\xE3\x80\x82",  // symbols
      "\xC2\xAB", "\xC2\xA7"};                           // two-byte symbols
  const std::vector<std::string> left_to_others = {
      "\xE0\xA5\xA6", "\xD9\xA3", "\xE3\x80\x80", "\xE2\x80\x83", "\xC2\xA0",  // digits, spaces
      "\xF0\x9F\x98\x80", "\xF0\xA0\x80\x80",       // four bytes: a symbol, a letter
      "\xED\xA0\x80", "\xE0\x80\x80", "\xE4\xB8", "\xE4"};  // surrogate, overlong, cut
  std::mt19937 rng(23);
  for (int t = 0; t < 40000; ++t) {
    std::string text;
    const std::size_t size = rng() % 300;
    const unsigned longer_share = 1 + t % 4;  // of 5 picks
    while (text.size() < size) {
      if (rng() % 40 == 0) {
        text.append(1 + rng() % 70, " a\n."[rng() % 4]);
      } else if (rng() % 5 < longer_share) {
        text += rng() % 16 != 0 ? longer[rng() % longer.size()] : left_to_others[rng() % left_to_others.size()];
      } else {
        text += ascii[rng() % ascii.size()];
      }
    }
    ASSERT_EQ(ends_in_batches(text, rng), ends_one_at_a_time(text)) << testing::PrintToString(text);
  }
}

// Keys that share their first 8 or 16 bytes, differ in length by one, or differ
// only in their last byte each keep their own IDs.
TEST(PieceCache, KeysThatDifferLateKeepTheirOwnIds) {
  o200k::PieceCache cache(64 << 20);  // roomy: no key evicts another
  std::vector<std::string> keys;
  std::string base;
  while (base.size() < o200k::PieceCache::kMaxKey) base += "abcdefghijklmnopqrstuvwxyz0123456789"[base.size() % 36];
  for (std::size_t n = 1; n <= o200k::PieceCache::kMaxKey; ++n) {
    keys.push_back(base.substr(0, n));
    std::string last = base.substr(0, n);
    last.back() = '#';
    keys.push_back(last);
  }
  auto bytes = [](const std::string& k) { return reinterpret_cast<const unsigned char*>(k.data()); };
  for (std::size_t i = 0; i < keys.size(); ++i) {
    const std::uint32_t ids[] = {static_cast<std::uint32_t>(i), 7, static_cast<std::uint32_t>(1000 + i)};
    cache.store(bytes(keys[i]), keys[i].size(), o200k::key_hash(bytes(keys[i]), keys[i].size()), ids, 1 + i % 3);
  }
  for (std::size_t i = 0; i < keys.size(); ++i) {
    std::vector<std::uint32_t> got;
    ASSERT_TRUE(cache.find(bytes(keys[i]), keys[i].size(), o200k::key_hash(bytes(keys[i]), keys[i].size()), got))
        << keys[i];
    const std::vector<std::uint32_t> all = {static_cast<std::uint32_t>(i), 7, static_cast<std::uint32_t>(1000 + i)};
    EXPECT_EQ(got, std::vector<std::uint32_t>(all.begin(), all.begin() + 1 + i % 3)) << keys[i];
  }
  // Under one hash (one set), a key never answers for another of its length.
  const std::uint64_t same_hash = 0x0123'4567'89AB'CDEFull;
  for (std::size_t i = 0; i + 1 < keys.size(); i += 2) {
    const std::uint32_t id = 99;
    cache.store(bytes(keys[i]), keys[i].size(), same_hash, &id, 1);
    std::vector<std::uint32_t> got;
    EXPECT_FALSE(cache.find(bytes(keys[i + 1]), keys[i + 1].size(), same_hash, got)) << keys[i + 1];
    EXPECT_TRUE(cache.find(bytes(keys[i]), keys[i].size(), same_hash, got)) << keys[i];
  }
  // Too long a key, or too many IDs, is not kept.
  const std::string long_key(o200k::PieceCache::kMaxKey + 1, 'a');
  const std::uint32_t many[o200k::PieceCache::max_tokens(4) + 1] = {};
  cache.store(bytes(long_key), long_key.size(), 1, many, 1);
  cache.store(bytes(keys[0]) , 0, 2, many, 1);
  const std::string other = "zzzz";
  cache.store(bytes(other), other.size(), o200k::key_hash(bytes(other), 4), many, o200k::PieceCache::max_tokens(4) + 1);
  const std::string wide = "wide";
  const std::uint32_t beyond[] = {5, std::uint32_t{1} << 21};
  cache.store(bytes(wide), wide.size(), o200k::key_hash(bytes(wide), 4), beyond, 2);
  std::vector<std::uint32_t> got;
  EXPECT_FALSE(cache.find(bytes(long_key), long_key.size(), 1, got));
  EXPECT_FALSE(cache.find(bytes(other), other.size(), o200k::key_hash(bytes(other), 4), got));
  EXPECT_FALSE(cache.find(bytes(wide), wide.size(), o200k::key_hash(bytes(wide), 4), got));
  EXPECT_TRUE(got.empty());
  // IDs up to the largest kept come back in order, as many as a key of each
  // size holds, or four (short pieces of four IDs or fewer have a table of
  // their own, which takes first IDs below 2**18).
  for (const std::size_t n : {std::size_t{3}, std::size_t{16}, std::size_t{17}, o200k::PieceCache::kMaxKey})
    for (const std::uint32_t top : {(std::uint32_t{1} << 18) - 1, (std::uint32_t{1} << 21) - 1})
      for (const std::size_t count : {std::size_t{4}, o200k::PieceCache::max_tokens(n)}) {
        const std::string key(n, static_cast<char>('a' + count + (top >> 18)));
        std::vector<std::uint32_t> full(count);
        for (std::size_t i = 0; i < count; ++i) full[i] = top - static_cast<std::uint32_t>(i * 9991);
        cache.store(bytes(key), n, o200k::key_hash(bytes(key), n), full.data(), full.size());
        std::vector<std::uint32_t> back;
        ASSERT_TRUE(cache.find(bytes(key), n, o200k::key_hash(bytes(key), n), back)) << n << " " << count;
        EXPECT_EQ(back, full) << n << " " << count;
      }
}

// A cache of one set keeps evicting; an evicted piece is merged again, gives
// the same IDs, and is found once stored again.
TEST(PieceCache, EvictedPiecesAreEncodedAgain) {
  o200k::PieceCache cache(128);
  ASSERT_EQ(cache.tiny_capacity(), 4u);
  ASSERT_EQ(cache.short_capacity(), 2u);
  ASSERT_EQ(cache.long_capacity(), 2u);
  const std::string first = " qxzkthq";
  const auto want = encode_with(first, nullptr);
  ASSERT_GT(want.size(), 1u);
  EXPECT_EQ(encode_with(first, &cache), want);
  auto bytes = reinterpret_cast<const unsigned char*>(first.data());
  std::vector<std::uint32_t> got;
  // Encoding on another thread skips this thread's recent pieces, so the pieces
  // reach the shared cache.
  for (const std::string& text : merge_heavy_texts(3, 50))
    std::thread([&] { EXPECT_EQ(encode_with(text, &cache), encode_with(text, nullptr)); }).join();
  EXPECT_FALSE(cache.find(bytes, first.size(), o200k::key_hash(bytes, first.size()), got));
  std::thread([&] { EXPECT_EQ(encode_with(first, &cache), want); }).join();
  EXPECT_TRUE(cache.find(bytes, first.size(), o200k::key_hash(bytes, first.size()), got));
  EXPECT_EQ(got, want);
}

// Eight threads storing and finding through a small shared cache (constant
// eviction, writers racing for the same entries) get exactly the IDs that
// encoding without any shared cache gives.
TEST(PieceCache, EvictionUnderManyThreadsKeepsIdsExact) {
  // More distinct pieces than a thread's recent pieces hold, so that most
  // lookups reach the shared cache.
  o200k::PieceCache cache(4096);
  const auto texts = merge_heavy_texts(11, 3000);
  std::vector<std::vector<std::uint32_t>> want;
  for (const auto& t : texts) want.push_back(encode_with(t, nullptr));
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < 2; ++round)
        for (std::size_t i = 0; i < texts.size(); ++i) {
          const std::size_t k = (i * 7 + t * 131 + round) % texts.size();
          if (encode_with(texts[k], &cache) != want[k]) ++wrong;
        }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
}

namespace {

// Each piece encoded on its own, with no table of earlier pieces: its rank when
// it is a token, else the merge.
std::vector<std::uint32_t> encode_uncached(std::string_view text) {
  const auto& vocab = o200k::Vocabulary::embedded();
  std::vector<std::uint32_t> ids;
  o200k::for_each_piece(text, [&](std::string_view p) {
    const std::uint32_t whole = vocab.rank(reinterpret_cast<const unsigned char*>(p.data()), p.size());
    if (whole != o200k::kNoRank)
      ids.push_back(whole);
    else
      o200k::merge_small(vocab, p, ids);
  });
  return ids;
}

}  // namespace

// A thread's tables of recent pieces answer each piece with its own IDs: pieces
// of 3 to 8 bytes that are equal once zero-padded (runs of NUL bytes), pieces
// of up to 8 bytes with more than three tokens, and enough distinct pieces that
// entries keep replacing each other. Every text is encoded twice in a fresh
// thread, so the second time is answered from the tables.
TEST(PieceCache, RecentPiecesKeepEveryPieceItsOwnIds) {
  std::mt19937 rng(7);
  const std::string alphabet[] = {std::string(1, '\0'), "\x01", "\x7f", "a", "Q", "z", " ", "!", "1", "\xC3\xA9",
                                  "\xF0\x9F\x98\x80", "\xE4\xB8\xAD", "\xFF"};
  std::vector<std::string> texts;
  for (std::size_t n = 1; n <= 10; ++n) {
    const std::string nuls(n, '\0');
    texts.push_back(" " + nuls + " " + nuls + "!");
  }
  for (int i = 0; i < 4000; ++i) {
    std::string text;
    const int pieces = 1 + static_cast<int>(rng() % 30);
    for (int k = 0; k < pieces; ++k) {
      const int len = 1 + static_cast<int>(rng() % 6);
      for (int c = 0; c < len; ++c) text += alphabet[rng() % std::size(alphabet)];
    }
    texts.push_back(std::move(text));
  }
  std::thread([&] {
    for (int pass = 0; pass < 2; ++pass)
      for (const std::string& t : texts) ASSERT_EQ(encode_with(t, nullptr), encode_uncached(t)) << pass << " " << t;
  }).join();
}

// A thread's tables of recent pieces, given far more distinct pieces than they
// hold, keep replacing entries; through all of it every piece keeps its own
// IDs. The pieces: random words of 1 to 16 bytes, keys of exactly 8 and 16
// bytes, pieces that end a text (their bytes are not read past the text's
// end), zero bytes, three-byte characters and pieces of more tokens than a
// short entry keeps. Each text is encoded twice on a fresh thread, without the
// shared cache, so the second pass is answered by the tables where they can.
TEST(PieceCache, RecentPiecesStayExactPastTheirCapacity) {
  std::mt19937 rng(23);
  const std::string others[] = {std::string(1, '\0'), "\xE4\xB8\xAD", "\xFF\xFE\xFD\xFC\xFB\xFA\xF9\xF8", "7",
                                "!?", "\xC3\xA9"};
  std::vector<std::string> texts;
  for (int t = 0; t < 700; ++t) {
    std::string text;
    for (int k = 0; k < 1000; ++k) {
      if (rng() % 8 == 0) {
        text += others[rng() % std::size(others)];
        continue;
      }
      const std::size_t len = rng() % 4 == 0 ? (rng() % 2 == 0 ? 8 : 16) : 1 + rng() % 16;
      text += ' ';
      for (std::size_t c = 1; c < len; ++c) text += static_cast<char>('a' + rng() % 26);
    }
    texts.push_back(std::move(text));
  }
  std::vector<std::vector<std::uint32_t>> want;
  for (const std::string& t : texts) want.push_back(encode_uncached(t));
  std::thread([&] {
    for (int pass = 0; pass < 2; ++pass)
      for (std::size_t i = 0; i < texts.size(); ++i) {
        ASSERT_EQ(encode_with(texts[i], nullptr), want[i]) << pass << " " << i;
        // Its last piece alone, so that it ends the text.
        const std::string_view last = std::string_view(texts[i]).substr(texts[i].rfind(' '));
        ASSERT_EQ(encode_with(last, nullptr), encode_uncached(last)) << pass << " " << last;
      }
  }).join();
}

// Pieces that neither the thread's short tables nor the shared cache keep
// (longer than the longest key, or of more tokens than an entry holds) are
// kept by the thread once merged: a second and third pass over them merge
// nothing, and give the same IDs.
TEST(PieceCache, PiecesTooBigForTheTablesAreMergedOnce) {
  std::mt19937 rng(5);
  std::vector<std::string> texts;
  for (int i = 0; i < 40; ++i) {
    std::string letters(" ");
    const std::size_t len = o200k::PieceCache::kMaxKey + 1 + rng() % 300;
    while (letters.size() < len) letters += static_cast<char>('a' + rng() % 26);
    std::string ideographs;  // one piece of many tokens
    for (int k = 0; k < 24; ++k) {
      const std::uint32_t cp = 0x4E00 + rng() % 0x5000;
      ideographs += {static_cast<char>(0xE0 | cp >> 12), static_cast<char>(0x80 | ((cp >> 6) & 0x3F)),
                     static_cast<char>(0x80 | (cp & 0x3F))};
    }
    texts.push_back(letters + "!" + ideographs);
  }
  std::thread([&] {
    for (int pass = 0; pass < 3; ++pass) {
      const std::uint64_t merges_before = o200k::piece_counts().merges;
      for (const std::string& t : texts) ASSERT_EQ(encode_with(t, nullptr), encode_uncached(t)) << pass;
      const std::uint64_t merges = o200k::piece_counts().merges - merges_before;
      if (pass == 0)
        EXPECT_GE(merges, 2 * texts.size());
      else
        EXPECT_EQ(merges, 0u) << pass;
    }
  }).join();
}

// Far more such pieces than a thread keeps: the kept ones are dropped and
// filling starts over, again and again, and every piece keeps its own IDs.
// Some are too long to be kept at all.
TEST(PieceCache, PiecesTooBigForTheTablesStayExactPastTheThreadsBound) {
  std::mt19937 rng(9);
  std::vector<std::string> texts;
  for (int i = 0; i < 300; ++i) {
    std::string text;
    for (int k = 0; k < 25; ++k) {
      const std::size_t len = rng() % 50 == 0 ? 1025 + rng() % 200 : 65 + rng() % 250;
      text += ' ';
      for (std::size_t c = 1; c < len; ++c) text += static_cast<char>('a' + rng() % 26);
      text += rng() % 2 == 0 ? "." : "\n";
    }
    texts.push_back(std::move(text));
  }
  std::vector<std::vector<std::uint32_t>> want;
  for (const std::string& t : texts) want.push_back(encode_uncached(t));
  std::thread([&] {
    for (int pass = 0; pass < 2; ++pass)
      for (std::size_t i = 0; i < texts.size(); ++i) ASSERT_EQ(encode_with(texts[i], nullptr), want[i]) << pass << " " << i;
  }).join();
}

// Texts that share a long cached prefix and differ only after it.
TEST(PieceCache, TextsDifferingPastACachedPrefix) {
  o200k::PieceCache cache(1 << 16);
  const std::string prefix = " qxzkthqxzkthqxzkthqxz";  // one piece of 22 bytes
  const std::string texts[] = {prefix, prefix + "k", prefix + "kt", prefix + "q", prefix.substr(0, 21),
                               prefix + "kthqx", prefix + " next"};
  for (int pass = 0; pass < 2; ++pass)
    for (const std::string& t : texts) EXPECT_EQ(encode_with(t, &cache), encode_with(t, nullptr)) << t;
}

TEST(Utf8, MaximalIllFormedSubsequencesBecomeOneReplacementEach) {
  const std::string r = "\xEF\xBF\xBD";
  const struct {
    std::string in, out;
  } cases[] = {
      {"plain", "plain"},
      {"\x61\xF1\x80\x80\xE1\x80\xC2\x62\x80\x63\x80\xBF\x64", "a" + r + r + r + "b" + r + "c" + r + r + "d"},
      {"\xED\xA0\x80", r + r + r},       // surrogate
      {"\xF4\x90\x80\x80", r + r + r + r},  // above U+10FFFF
      {"\xC0\xAF", r + r},               // overlong
      {"\xE0\x80\xAF", r + r + r},
      {"\xF0\x9F\x98", r},               // truncated at the end
      {"\xF0\x9F\x98\x80\xF0", "\xF0\x9F\x98\x80" + r},
      {"\xE4\xB8\xAD\xE6\x96", "\xE4\xB8\xAD" + r},
      {"", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(vp::utf8::replace_invalid_utf8(c.in), c.out);
    EXPECT_EQ(vp::utf8::is_valid_utf8(c.in), c.in == c.out);
  }
}

TEST(Tokenizer, DecodeChecksIdsBeforeDecoding) {
  const std::vector<vp::TokenId> ok{0, 199'997};
  auto text = vp::decode_tokens(ok);
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(text->substr(0, 1), "!");
  for (vp::TokenId bad : {199'998u, 200'018u, 0xFFFF'FFFFu}) {
    const std::vector<vp::TokenId> ids{0, bad};
    auto r = vp::decode_tokens(ids);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, vp::ErrorKind::InvalidArgument);
    EXPECT_NE(r.error().message.find(std::to_string(bad)), std::string::npos);
  }
  EXPECT_EQ(vp::decode_tokens({}).value(), "");
}

TEST(Tokenizer, BothPathsGiveTheSameResultInInputOrder) {
  std::vector<std::string> texts;
  std::mt19937 rng(1);
  const std::string words[] = {"alpha", " Beta", "\xE4\xB8\xAD\xE6\x96\x87", "  ", "\n", "123456", "it's", ""};
  for (int i = 0; i < 2500; ++i) {
    std::string t;
    for (int k = static_cast<int>(rng() % 8); k > 0; --k) t += words[rng() % std::size(words)];
    texts.push_back(t);
  }
  const auto together = vp::tokenize(texts);  // pool path: 2,500 texts in runs of 1,000
  ASSERT_EQ(together.size(), texts.size());
  for (std::size_t i = 0; i < texts.size(); ++i) {
    const auto alone = vp::tokenize(std::span<const std::string>(&texts[i], 1));
    ASSERT_EQ(together[i], alone[0]) << i;
    ASSERT_EQ(token_bytes(together[i]), texts[i]);
  }
  EXPECT_TRUE(vp::tokenize({}).empty());
}


// tokenize_each_run hands over every sequence exactly once, at its index, in
// runs of work_chunk_size texts on the pool path and in one call otherwise.
TEST(Tokenizer, EachRunCoversEveryTextOnce) {
  std::vector<std::string> texts;
  for (int i = 0; i < 2500; ++i) texts.push_back("text " + std::to_string(i * 7919) + (i % 3 ? " more" : ""));
  const auto expected = vp::tokenize(texts);
  struct Case {
    std::size_t count;
    std::vector<std::size_t> firsts;  // sorted
  };
  const Case cases[] = {{2500, {0, 1000, 2000}}, {999, {0}}, {5, {0}}, {0, {0}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.count);
    std::mutex lock;
    std::vector<std::size_t> firsts;
    std::vector<vp::TokenSequence> got(c.count);
    vp::tokenize_each_run(std::span<const std::string>(texts.data(), c.count),
                          [&](std::size_t first, std::vector<vp::TokenSequence>& run) {
                            std::lock_guard<std::mutex> guard(lock);
                            firsts.push_back(first);
                            ASSERT_LE(first + run.size(), c.count);
                            for (std::size_t i = 0; i < run.size(); ++i) got[first + i] = std::move(run[i]);
                          });
    std::sort(firsts.begin(), firsts.end());
    EXPECT_EQ(firsts, c.firsts);
    for (std::size_t i = 0; i < c.count; ++i) ASSERT_EQ(got[i], expected[i]) << i;
  }
}
// The calling-thread form fills one reused TokenRuns with exactly what
// tokenize gives, whatever the previous call left in it: calls go from a large
// result to smaller ones, to none and back.
TEST(Tokenizer, RunsOnTheCallingThreadMatchTokenize) {
  std::mt19937 rng(5);
  const std::string words[] = {"alpha", " Beta", "\xE4\xB8\xAD\xE6\x96\x87", "  ", "\n", "123456", "it's", ""};
  std::string large;
  for (int i = 0; i < 20000; ++i) large += words[rng() % std::size(words)];
  const std::vector<std::vector<std::string>> calls = {
      {large}, {"short"}, {"", "two words", ""}, {}, {large, "after", large.substr(0, 999)}, {""}, {large}};
  vp::TokenRuns runs;
  for (std::size_t c = 0; c < calls.size(); ++c) {
    SCOPED_TRACE(c);
    const std::vector<std::string_view> views(calls[c].begin(), calls[c].end());
    ASSERT_FALSE(vp::tokenizes_on_pool(views));
    vp::tokenize_views_here(views, runs);
    const auto want = vp::tokenize(calls[c]);
    ASSERT_EQ(runs.ends.size(), want.size());
    std::size_t total = 0;
    for (std::size_t i = 0; i < want.size(); ++i) {
      const auto got = runs.text(i);
      EXPECT_EQ(std::vector<vp::TokenId>(got.begin(), got.end()), want[i]) << i;
      total += want[i].size();
    }
    EXPECT_EQ(runs.ids.size(), total);
  }
}

// Which texts go to the pool: never fewer than 8, always 1,000 or more, and in
// between once they hold 1,000,000 bytes.
TEST(Tokenizer, PoolRule) {
  struct Case {
    std::size_t texts;
    std::size_t bytes_each;
    bool pool;
  };
  const Case cases[] = {{0, 0, false},       {7, 2'000'000, false}, {8, 124'999, false}, {8, 125'000, true},
                        {999, 1'001, false}, {999, 1'002, true},    {1000, 0, true}};
  for (const Case& c : cases) {
    const std::string text(c.bytes_each, 'x');
    const std::vector<std::string_view> views(c.texts, text);
    EXPECT_EQ(vp::tokenizes_on_pool(views), c.pool) << c.texts << " x " << c.bytes_each;
  }
}

TEST(WorkChunks, SizeRule) {
  EXPECT_EQ(vp::work_chunk_size(0), 1000u);
  EXPECT_EQ(vp::work_chunk_size(8), 1000u);
  EXPECT_EQ(vp::work_chunk_size(100'099), 1000u);
  EXPECT_EQ(vp::work_chunk_size(250'000), 2500u);
}

namespace {

std::string read_all(int fd) {
  std::string out;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

}  // namespace

TEST(ProgressBar, RendersTheTemplate) {
  vp::ProgressBar bar(10, false, -1);
  bar.set_style("{msg} [{bar:10.cyan/blue}] {pos}/{len} ({eta})", "#>-");
  bar.set_message("Working");
  EXPECT_EQ(bar.render(), "Working [\x1b[36m>\x1b[0m\x1b[34m---------\x1b[0m] 0/10 (0s)");
  bar.inc(5);
  const std::string half = bar.render();
  EXPECT_EQ(half.substr(0, 45), "Working [\x1b[36m#####>\x1b[0m\x1b[34m----\x1b[0m] 5/10 (");
  bar.finish_with_message("Done");
  EXPECT_EQ(bar.render(), "Done [\x1b[36m##########\x1b[0m] 10/10 (0s)");
  vp::ProgressBar plain(4, false, -1);
  plain.set_style("{bar:4} {unknown} {pos}", "=>.");
  plain.inc(1);
  EXPECT_EQ(plain.render(), "=>.. {unknown} 1");
}

TEST(ProgressBar, HiddenBarWritesNothing) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  {
    vp::ProgressBar bar(100, false, fds[1]);
    bar.set_message("x");
    for (int i = 0; i < 100; ++i) bar.inc(1);
    bar.finish_with_message("y");
    EXPECT_EQ(bar.position(), 100u);
  }
  ::close(fds[1]);
  EXPECT_EQ(read_all(fds[0]), "");
  ::close(fds[0]);
}

TEST(ProgressBar, ConcurrentIncrementsAreCountedAndTheFinalLineStays) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  std::string written;
  std::thread reader([&] { written = read_all(fds[0]); });
  {
    vp::ProgressBar bar(80'000, true, fds[1]);
    bar.set_style("{msg} [{bar:40.cyan/blue}] {pos}/{len} ({eta})", "#>-");
    bar.set_message("Working");
    std::vector<std::thread> workers;
    for (int t = 0; t < 8; ++t)
      workers.emplace_back([&] {
        for (int i = 0; i < 10'000; ++i) bar.inc(1);
      });
    for (auto& w : workers) w.join();
    EXPECT_EQ(bar.position(), 80'000u);
    bar.finish_with_message("Finished");
  }
  ::close(fds[1]);
  reader.join();
  ::close(fds[0]);
  ASSERT_FALSE(written.empty());
  EXPECT_EQ(written.front(), '\r');
  EXPECT_EQ(written.back(), '\n');
  const std::string last = written.substr(written.rfind('\r') + 1);
  EXPECT_EQ(last.rfind("Finished [", 0), 0u) << last;
  EXPECT_NE(last.find("] 80000/80000 ("), std::string::npos) << last;
  // Every redraw is a whole line: no two threads interleaved their output.
  std::size_t lines = 0;
  for (std::size_t at = 0; (at = written.find('\r', at)) != std::string::npos; ++at) {
    ++lines;
    EXPECT_TRUE(written.compare(at + 1, 7, "Working") == 0 || written.compare(at + 1, 8, "Finished") == 0);
  }
  EXPECT_GE(lines, 2u);
}
