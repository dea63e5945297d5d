/*
 * Tests the JSON form of a TfidfVectorizer in both directions: the writer (to_json_bytes,
 * append_json_bytes), the float text it uses (float_json), the reader (from_json_bytes,
 * deserialize_vocab) with its exact error texts, and round trips through both. Small helpers build
 * a vectorizer directly from parts (make_vectorizer), compare two vectorizers with floats checked
 * bit for bit (expect_same), and wrap writing and reading so that a failure still lets the test go
 * on. Two independent plain implementations, reference_number_text and reference_document, are
 * what the fast writer's output is held against byte for byte. JSON_FORM_TEST_SANITIZED only
 * shrinks the loop counts of the random tests.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "support/float_text.h"
#include "vectorizer/json_form.h"
#include "vectorizer/tfidf_vectorizer.h"

#if defined(__SANITIZE_ADDRESS__)
// GCC defines __SANITIZE_ADDRESS__ under AddressSanitizer; the random loops below then run fewer
// patterns because every memory access is slower.
#define JSON_FORM_TEST_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
// Clang reports AddressSanitizer through __has_feature instead. The nested #if keeps __has_feature
// out of any compiler that lacks it.
#define JSON_FORM_TEST_SANITIZED 1
#endif
#endif
#ifndef JSON_FORM_TEST_SANITIZED
// Without a sanitizer the macro is 0, so the tests use the full pattern counts.
#define JSON_FORM_TEST_SANITIZED 0
#endif

namespace vornik::pre_processor {
namespace {

using Tokens = std::vector<TokenId>;

// The written form always shows four 32-bit tokens, with shorter lists padded by zeros:
// key_of({5}) comes out as [5,0,0,0] and key_of({}) as [0,0,0,0].
NgramKey key_of(const Tokens& tokens) { return pack_ngram_key(tokens); }

// Builds a vectorizer without fitting, so tests can set params, columns and weights that fit would
// never give: columns that are not 0..V-1, or an idf whose length differs from the vocabulary
// size.
TfidfVectorizer make_vectorizer(std::vector<std::size_t> ngram_range, float min_df, float max_df, bool sublinear,
                                std::vector<std::pair<Tokens, std::size_t>> vocab, std::vector<float> idf) {
  TfidfVectorizer v;
  // Aggregate order: ngram_range, min_df, max_df, sublinear_tf, the same order the positional form
  // of the reader uses.
  v.count_vectorizer.params = VectorizerParams{std::move(ngram_range), min_df, max_df, sublinear};
  // insert_or_assign, so a key given twice keeps the column of its last pair.
  for (auto& [tokens, column] : vocab) v.count_vectorizer.vocab.insert_or_assign(key_of(tokens), column);
  v.idf = std::move(idf);
  return v;
}

// Floats are compared through their bits so that -0.0 and 0.0 count as different and a NaN equals
// itself; a plain == would get both of these wrong.
std::uint32_t bits(float f) { return std::bit_cast<std::uint32_t>(f); }

// Same params (floats bit for bit), same key-to-column entries, same weights bit for bit.
void expect_same(const TfidfVectorizer& a, const TfidfVectorizer& b) {
  const VectorizerParams& pa = a.count_vectorizer.params;
  const VectorizerParams& pb = b.count_vectorizer.params;
  EXPECT_EQ(pa.ngram_range, pb.ngram_range);
  EXPECT_EQ(bits(pa.min_df), bits(pb.min_df));
  EXPECT_EQ(bits(pa.max_df), bits(pb.max_df));
  EXPECT_EQ(pa.sublinear_tf, pb.sublinear_tf);
  // Equal sizes plus every key of a found in b with the same column means the two maps are equal.
  EXPECT_EQ(a.count_vectorizer.vocab.size(), b.count_vectorizer.vocab.size());
  for (const auto& [key, column] : a.count_vectorizer.vocab) {
    auto it = b.count_vectorizer.vocab.find(key);
    ASSERT_NE(it, b.count_vectorizer.vocab.end());
    EXPECT_EQ(it->second, column);
  }
  ASSERT_EQ(a.idf.size(), b.idf.size());
  // ASSERT stops at the first differing weight; with millions of weights an EXPECT would flood the
  // output.
  for (std::size_t i = 0; i < a.idf.size(); ++i) ASSERT_EQ(bits(a.idf[i]), bits(b.idf[i])) << i;
}

// A failed write is recorded and gives an empty string, so the caller's comparison fails instead
// of the test crashing on an empty optional.
std::string write(const TfidfVectorizer& v) {
  auto text = to_json_bytes(v);
  EXPECT_TRUE(text.has_value());
  return text.value_or("");
}

// On failure the whole input and the reader's message are printed and a default vectorizer is
// returned, so later checks fail without a crash.
TfidfVectorizer read(std::string_view text) {
  auto v = from_json_bytes(text);
  EXPECT_TRUE(v.has_value()) << text << "\n" << (v ? "" : v.error().message);
  return v ? std::move(*v) : TfidfVectorizer{};
}

// A parse that succeeds gives "(no error)", which matches no expected message. Every refusal these
// tests make must be of kind Format.
std::string read_error(std::string_view text) {
  auto v = from_json_bytes(text);
  if (v) return "(no error)";
  EXPECT_EQ(v.error().kind, ErrorKind::Format);
  return v.error().message;
}

// ---------------------------------------------------------------------------
// Writing

TEST(JsonForm, WritesTheDocumentsByteForByte) {
  // Its shortest text is 1.4054651, as the expected document below shows.
  const float idf1 = logf(1.5f) + 1.0f;
  // The pairs are given with column 1 first; the expected text lists column 0 first, so the writer
  // orders pairs by column, not by the order they were inserted or stored.
  const TfidfVectorizer fitted =
      make_vectorizer({2, 3, 4}, 1.0f, 1.0f, false, {{{1917, 4435}, 1}, {{9906, 1917}, 0}}, {1.0f, idf1});
  const std::string expected =
      R"({"count_vectorizer":{"params":{"ngram_range":[2,3,4],"min_df":1.0,"max_df":1.0,"sublinear_tf":false},)"
      R"("vocab":[[[9906,1917,0,0],0],[[1917,4435,0,0],1]]},"idf":[1.0,1.4054651]})";
  // The length is pinned so that a change to the literal itself is noticed apart from a change in
  // the writer.
  EXPECT_EQ(expected.size(), 174u);
  EXPECT_EQ(write(fitted), expected);

  // An empty vocabulary and an empty idf are written as [] each. 0.01f and 0.95f come out as their
  // shortest round-trip digits, not as the longer exact values of the floats.
  const TfidfVectorizer empty = make_vectorizer({2, 3, 4}, 0.01f, 0.95f, true, {}, {});
  const std::string expected_empty =
      R"({"count_vectorizer":{"params":{"ngram_range":[2,3,4],"min_df":0.01,"max_df":0.95,"sublinear_tf":true},)"
      R"("vocab":[]},"idf":[]})";
  EXPECT_EQ(expected_empty.size(), 123u);
  EXPECT_EQ(write(empty), expected_empty);

  // Appending keeps what the buffer held.
  std::string out = "prefix:";
  // append_json_bytes adds to the end of the buffer and leaves the "prefix:" already in it
  // untouched.
  append_json_bytes(empty, out);
  EXPECT_EQ(out, "prefix:" + expected_empty);
}

// Covers each value class at once: infinity, -infinity and NaN become null; -0.0 keeps its sign;
// 1e13 switches to exponent form with an explicit plus; 1.5e-7 is below the fixed range; an empty
// ngram_range gives []; an empty token list gives four zeros; and 0xFFFFFFFF is written as the
// unsigned 4294967295. Columns 3, 2, 0, 1 come out as 0, 1, 2, 3.
TEST(JsonForm, WritesEveryKindOfValue) {
  const float inf = std::numeric_limits<float>::infinity();
  const TfidfVectorizer v = make_vectorizer(
      {}, inf, -0.0f, false,
      {{{0xFFFFFFFFu, 0, 7, 0xFFFFFFFFu}, 3}, {{}, 2}, {{5}, 0}, {{1, 2, 3, 4}, 1}},
      {std::nanf(""), -inf, 1e13f, 1.5e-7f, -3.4028235e38f, 1e-45f, 0.0f});
  EXPECT_EQ(write(v),
            R"({"count_vectorizer":{"params":{"ngram_range":[],"min_df":null,"max_df":-0.0,"sublinear_tf":false},)"
            R"("vocab":[[[5,0,0,0],0],[[1,2,3,4],1],[[0,0,0,0],2],[[4294967295,0,7,4294967295],3]]},)"
            R"("idf":[null,null,1e+13,1.5e-7,-3.4028235e+38,1e-45,0.0]})");
}

// Columns that are not 0..V-1 (only a vectorizer read from a file has them)
// still come out in ascending order; entries with one column all come out.
TEST(JsonForm, SortsColumnsThatAreNoPermutation) {
  // Columns 7, 3, 7, the largest size_t and 0. Both pairs with column 7 must be written, and since
  // their relative order is not fixed the checks use min and max of their positions.
  const TfidfVectorizer v = make_vectorizer({1}, 1.0f, 1.0f, false,
                                            {{{1}, 7}, {{2}, 3}, {{3}, 7}, {{4}, 18446744073709551615ull}, {{5}, 0}}, {});
  const std::string text = write(v);
  const std::string vocab = text.substr(text.find("\"vocab\":"));
  const std::size_t c0 = vocab.find("[[5,0,0,0],0]");
  const std::size_t c3 = vocab.find("[[2,0,0,0],3]");
  const std::size_t c7a = vocab.find("[[1,0,0,0],7]");
  const std::size_t c7b = vocab.find("[[3,0,0,0],7]");
  const std::size_t cmax = vocab.find("[[4,0,0,0],18446744073709551615]");
  // Each pair must be present before the position comparisons mean anything.
  for (std::size_t at : {c0, c3, c7a, c7b, cmax}) ASSERT_NE(at, std::string::npos) << text;
  EXPECT_LT(c0, c3);
  EXPECT_LT(c3, std::min(c7a, c7b));
  EXPECT_LT(std::max(c7a, c7b), cmax);
  // A vocabulary with repeated and sparse columns must also read back unchanged.
  expect_same(read(text), v);
}

// ---------------------------------------------------------------------------
// The number text

struct NumberCase {
  float value;
  const char* text;
};

// The layout is fixed notation for decimal exponents -6 through 12 and exponent notation with an
// explicit sign outside that range; whole numbers get ".0", and every non-finite value is null.
// Example: 123456789.0f is stored as 123456792, whose shortest round-trip digits are 12345679 with
// exponent 8; eight digits fill only eight of the nine integer places, so one zero is added and
// the text is "123456790.0".
TEST(JsonForm, NumberTextTable) {
  const float inf = std::numeric_limits<float>::infinity();
  const NumberCase cases[] = {
      {1.0f, "1.0"},
      {0.5f, "0.5"},
      {0.01f, "0.01"},
      {logf(1.5f) + 1.0f, "1.4054651"},
      {1234.5678f, "1234.5677"},
      {16777216.0f, "16777216.0"},
      {123456789.0f, "123456790.0"},
      {1e12f, "1000000000000.0"},
      {1e13f, "1e+13"},
      {1.5e13f, "1.5e+13"},
      {0.000001f, "0.000001"},
      {1e-7f, "1e-7"},
      {1.5e-7f, "1.5e-7"},
      {std::numeric_limits<float>::max(), "3.4028235e+38"},
      {std::numeric_limits<float>::denorm_min(), "1e-45"},
      {-0.0f, "-0.0"},
      {0.0f, "0.0"},
      {inf, "null"},
      {-inf, "null"},
      {std::nanf(""), "null"},
      {-std::nanf(""), "null"},
      // around the fixed/exponential boundaries
      {9.999999e12f, "9999999000000.0"},
      {1.2345679e-6f, "0.0000012345679"},
      {9.999999e-7f, "9.999999e-7"},
      {-2.5f, "-2.5"},
      {100.0f, "100.0"},
      {0.1f, "0.1"},
      {std::numeric_limits<float>::min(), "1.1754944e-38"},
      {-std::numeric_limits<float>::denorm_min(), "-1e-45"},
      {std::bit_cast<float>(0x007FFFFFu), "1.1754942e-38"},  // largest subnormal
  };
  // The case text is streamed on failure so the bad row can be told apart.
  for (const NumberCase& c : cases) EXPECT_EQ(float_json(c.value), c.text) << c.text;
}

// The text the format asks for, built from the shortest scientific digits that
// std::to_chars gives (an independent shortest round-trip implementation).
std::string reference_number_text(float x) {
  if (!std::isfinite(x)) return "null";
  std::string out = std::signbit(x) ? "-" : "";
  // Zero is handled apart: the sign comes from signbit, so -0.0f gives "-0.0".
  if (x == 0.0f) return out + "0.0";
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, std::fabs(x), std::chars_format::scientific);
  const std::string_view s(buf, static_cast<std::size_t>(r.ptr - buf));
  const std::size_t epos = s.find('e');
  std::string digits;
  // Only the mantissa digits are kept, with the decimal point dropped: "1.5e-07" gives "15".
  for (std::size_t i = 0; i < epos; ++i)
    if (s[i] != '.') digits += s[i];
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
  int e = 0;
  // The '+' is skipped because std::from_chars for integers does not accept a leading plus sign.
  std::from_chars(s.data() + epos + 1 + (s[epos + 1] == '+' ? 1 : 0), s.data() + s.size(), e);
  const int k = static_cast<int>(digits.size());
  // Fixed notation range. Example 1e12: digits "1", e 12, k 1 <= 13, so twelve zeros are added and
  // then ".0".
  if (e >= -6 && e <= 12) {
    if (k <= e + 1) return out + digits + std::string(static_cast<std::size_t>(e + 1 - k), '0') + ".0";
    // Digits reach past the point: the first e + 1 of them form the integer part. For 1.5 the
    // digits are "15" with e 0, giving "1" "." "5".
    if (e >= 0) return out + digits.substr(0, static_cast<std::size_t>(e + 1)) + "." + digits.substr(static_cast<std::size_t>(e + 1));
    // Negative exponent: "0." then -e-1 zeros, then the digits. Example 1.2345679e-6: five zeros,
    // giving "0.0000012345679".
    return out + "0." + std::string(static_cast<std::size_t>(-e - 1), '0') + digits;
  }
  // Exponent form: the first digit, the rest after a point only if there is more than one, then
  // the exponent without the leading zeros to_chars writes ("e-07" becomes "e-7").
  out += digits[0];
  if (k > 1) {
    out += '.';
    out.append(digits, 1, std::string::npos);
  }
  out += e < 0 ? "e-" : "e+";
  out += std::to_string(std::abs(e));
  return out;
}

// Checks both that the text matches the reference and, for finite values, that it reads back to
// exactly the same bits. The hex bit pattern is shown on failure.
void check_number_text(float x) {
  const std::string text = float_json(x);
  ASSERT_EQ(text, reference_number_text(x)) << "bits " << std::hex << bits(x);
  if (std::isfinite(x)) {
    float back = 0;
    auto r = std::from_chars(text.data(), text.data() + text.size(), back);
    ASSERT_EQ(r.ec, std::errc()) << text;
    ASSERT_EQ(bits(back), bits(x)) << text;
  }
}

TEST(JsonForm, NumberTextMatchesShortestReference) {
  // Every class by construction: all subnormal exponents' ends, powers of ten
  // and their neighbours across the whole range, the largest finite values.
  for (std::uint32_t b = 0; b < 4096; ++b) {
    // Smallest subnormals upward from +0.0.
    check_number_text(std::bit_cast<float>(b));
    // Largest subnormals downward from 0x007FFFFF, where subnormals meet the normal range.
    check_number_text(std::bit_cast<float>(0x007FFFFFu - b));
    // Largest finite floats downward, the top of the exponent-notation range.
    check_number_text(std::bit_cast<float>(0x7F7FFFFFu - b));
    // Negative zero and negative subnormals, for the sign path.
    check_number_text(std::bit_cast<float>(0x80000000u | b));
  }
  // 1e-45 through 1e38 span the whole float range; strtof rounds each to the nearest float, 1e-45
  // to the smallest subnormal.
  for (int e = -45; e <= 38; ++e) {
    const float p = std::strtof(("1e" + std::to_string(e)).c_str(), nullptr);
    float below = p, above = p;
    // Four steps toward zero and four toward infinity around each power of ten, where the digit
    // count and the choice between fixed and exponent form change. Below the smallest subnormal
    // nextafter stays at zero.
    for (int i = 0; i < 4; ++i) {
      below = std::nextafter(below, 0.0f);
      above = std::nextafter(above, std::numeric_limits<float>::infinity());
      check_number_text(below);
      check_number_text(above);
    }
    check_number_text(p);
    check_number_text(-p);
  }
  // Every exponent field value with mantissas of zero, one, all ones and the top bit alone;
  // exponent 255 gives infinity and NaNs, which both paths must render as null.
  for (std::uint32_t exponent = 0; exponent < 256; ++exponent) {
    for (std::uint32_t m : {0u, 1u, 0x7FFFFFu, 0x400000u}) check_number_text(std::bit_cast<float>(exponent << 23 | m));
  }
  // Random bit patterns; a quarter of them subnormal.
  const int patterns = JSON_FORM_TEST_SANITIZED ? 4'000'000 : 10'000'000;
  // A fixed seed keeps any failure reproducible.
  std::mt19937_64 rng(20261214);
  for (int i = 0; i < patterns; ++i) {
    auto b = static_cast<std::uint32_t>(rng());
    // The mask clears the exponent field and keeps the sign and mantissa, so one pattern in four
    // is a subnormal or a zero.
    if (i % 4 == 0) b &= 0x807FFFFFu;
    const float x = std::bit_cast<float>(b);
    // The cheap string comparison runs on every pattern; only on the first mismatch does
    // check_number_text run to report it, and the loop then stops.
    if (float_json(x) != reference_number_text(x)) {
      check_number_text(x);  // reports the difference
      return;
    }
  }
}

// Everything written reads back as the same bits, through the reader.
TEST(JsonForm, NumbersReadBackBitForBit) {
  // Only finite weights are used, since non-finite ones are written as null and the reader refuses
  // null for a float.
  std::mt19937_64 rng(99);
  std::vector<float> weights;
  const int patterns = JSON_FORM_TEST_SANITIZED ? 200'000 : 2'000'000;
  for (int i = 0; i < patterns; ++i) {
    auto b = static_cast<std::uint32_t>(rng());
    if (i % 4 == 0) b &= 0x807FFFFFu;
    const float x = std::bit_cast<float>(b);
    if (std::isfinite(x)) weights.push_back(x);
  }
  // Adds the smallest and largest subnormals, the smallest normal, the largest finite float and
  // both zeros.
  for (std::uint32_t b : {0x00000001u, 0x007FFFFFu, 0x00800000u, 0x7F7FFFFFu, 0x80000000u, 0x00000000u})
    weights.push_back(std::bit_cast<float>(b));
  for (int e = -45; e <= 38; ++e) weights.push_back(std::strtof(("1e" + std::to_string(e)).c_str(), nullptr));
  // min_df and max_df take the first two weights, so the parameter floats go through the same
  // reader path as the idf values.
  const TfidfVectorizer v = make_vectorizer({2}, weights[0], weights[1], false, {}, weights);
  // Passes only if the writer's text and the reader's float parsing together keep each of the
  // roughly two million weights bit for bit.
  const TfidfVectorizer back = read(write(v));
  expect_same(back, v);
}

// ---------------------------------------------------------------------------
// Reading

TEST(JsonForm, ReadsTheWrittenDocuments) {
  // The document WritesTheDocumentsByteForByte expects must read back as the vectorizer it was
  // written from; the pairs are given to make_vectorizer in another order, which a map comparison
  // ignores.
  const TfidfVectorizer v = read(
      R"({"count_vectorizer":{"params":{"ngram_range":[2,3,4],"min_df":1.0,"max_df":1.0,"sublinear_tf":false},)"
      R"("vocab":[[[9906,1917,0,0],0],[[1917,4435,0,0],1]]},"idf":[1.0,1.4054651]})");
  expect_same(v, make_vectorizer({2, 3, 4}, 1.0f, 1.0f, false, {{{9906, 1917}, 0}, {{1917, 4435}, 1}},
                                 {1.0f, logf(1.5f) + 1.0f}));
}

// Layouts the reader accepts, each against the vectorizer it must give.
TEST(JsonForm, LenientLayouts) {
  // Each layout below must give exactly this vectorizer.
  const TfidfVectorizer base =
      make_vectorizer({2, 3, 4}, 0.01f, 0.95f, true, {{{7, 8}, 0}, {{9}, 1}}, {2.5f, 1.25f});
  const std::string compact = write(base);
  struct Case {
    const char* what;
    std::string text;
  };
  // Unknown members may hold any value at any depth and are skipped, including escapes, surrogate
  // pairs and a number such as 1e999999 that would be refused as a weight. Member names are
  // compared after their escapes are resolved. Objects may be replaced by positional arrays at any
  // level, and token lists shorter than four are padded.
  const Case cases[] = {
      {"compact", compact},
      {"final line feed", compact + "\n"},
      {"whitespace everywhere",
       " \t\r\n{ \"count_vectorizer\" :\n {\n  \"params\" : { \"ngram_range\" : [ 2 , 3 , 4 ] , \"min_df\" : 0.01 ,"
       " \"max_df\" : 0.95 , \"sublinear_tf\" : true } ,\n  \"vocab\" : [ [ [ 7 , 8 ] , 0 ] , [ [ 9 ] , 1 ] ]\n },\n"
       " \"idf\" : [ 2.5 , 1.25 ]\n}\r\n\t "},
      {"members in another order",
       R"({"idf":[2.5,1.25],"count_vectorizer":{"vocab":[[[7,8,0,0],0],[[9,0,0,0],1]],)"
       R"("params":{"sublinear_tf":true,"max_df":0.95,"min_df":0.01,"ngram_range":[2,3,4]}}})"},
      {"unknown members of every kind and depth",
       R"({"version":1,"count_vectorizer":{"a":[1,{"b":[[],{}]},"x\"y\\u00e9\ud83d\ude00",-1.5e-3,true,false,null],)"
       R"("params":{"ngram_range":[2,3,4],"extra":{"deep":[[[[{"k":{}}]]]]},"min_df":0.01,"max_df":0.95,)"
       R"("sublinear_tf":true},"vocab":[[[7,8],0],[[9],1]],"z":{}},"idf":[2.5,1.25],"huge":1e999999,"neg":-0})"},
      {"escaped member names",
       R"({"count_\u0076ectorizer":{"par\u0061ms":{"ngram_range":[2,3,4],"min_df":0.01,"max_df":0.95,)"
       R"("sublinear_tf":true},"vocab":[[[7,8],0],[[9],1]]},"i\u0064f":[2.5,1.25]})"},
      {"positional records", "[[[[2,3,4],0.01,0.95,true],[[[7,8],0],[[9],1]]],[2.5,1.25]]"},
      {"mixed records", R"([{"vocab":[[[7,8],0],[[9],1]],"params":[[2,3,4],0.01,0.95,true]},[2.5,1.25]])"},
      {"numbers in other spellings",
       R"({"count_vectorizer":{"params":{"ngram_range":[2,3,4],"min_df":1e-2,"max_df":95E-2,)"
       R"("sublinear_tf":true},"vocab":[[[7,8],0],[[9],1]]},"idf":[25e-1,1.250000000000000000000000001]})"},
  };
  // SCOPED_TRACE names the failing layout in every message raised inside the loop.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    expect_same(read(c.text), base);
  }
}

// Positional form: [[params, vocab], idf], with params as [ngram_range, min_df, max_df,
// sublinear_tf]. Integer text such as 1 is accepted for a float field.
TEST(JsonForm, PositionalFormOfTheSpecification) {
  expect_same(read("[[[[2,3,4],1,1,false],[[[7,8],0]]],[2.5]]"),
              make_vectorizer({2, 3, 4}, 1.0f, 1.0f, false, {{{7, 8}, 0}}, {2.5f}));
}

// Value rules: integers and doubles rounded to f32 as the format says.
TEST(JsonForm, F32Values) {
  // Every case is a valid number whose float is checked: values past the float range become
  // infinities, values below the smallest subnormal become zeros with their sign kept, and
  // integers round to the nearest float with ties to even, as 16777217 becoming 16777216 shows.
  struct Case {
    const char* text;
    float value;
  };
  const float inf = std::numeric_limits<float>::infinity();
  // "1e39" is finite as a double but too large for a float, so it gives infinity rather than an
  // error; only numbers past the double range are refused, as ErrorTexts shows for 1e400.
  const Case cases[] = {
      {"-0.0", -0.0f},
      {"-0", -0.0f},
      {"0", 0.0f},
      {"1e39", inf},
      {"-1e39", -inf},
      {"1e-50", 0.0f},
      {"-1e-50", -0.0f},
      {"16777217", 16777216.0f},
      // The integer rounds once, to nearest f32; through a double it would round twice.
      {"9007199791611905", 9007200328482816.0f},
      {"18446744073709551615", 18446744073709551616.0f},
      {"-9223372036854775808", -9223372036854775808.0f},
      {"1.7976931348623157e308", inf},
      // Exactly halfway between the largest finite f32 and 2^128: ties to even, infinity.
      {"3.4028235677973366e38", inf},
      {"3.40282356779733e38", 3.4028234663852886e38f},
      {"0.1", 0.1f},
      // Just above halfway between 1 and the next f32, but the nearest double is the
      // halfway point itself, which then rounds to even: 1.0 (read as a double first).
      {"1.00000005960464477539062500001", 1.0f},
      {"1.0000000596046449", 1.0000001f},
      {"1e-400", 0.0f},
      {"123456789012345678901234567890", 1.2345679e29f},
      {"0.000000000000000000000000000000000000000000001401298464324817", 1e-45f},
  };
  // The same text goes into min_df and into idf, so both places that read a float are checked
  // against one value.
  for (const Case& c : cases) {
    const std::string text = std::string(R"({"count_vectorizer":{"params":{"ngram_range":[],"min_df":)") + c.text +
                             R"(,"max_df":1,"sublinear_tf":false},"vocab":[]},"idf":[)" + c.text + "]}";
    const TfidfVectorizer v = read(text);
    EXPECT_EQ(bits(v.count_vectorizer.params.min_df), bits(c.value)) << c.text;
    ASSERT_EQ(v.idf.size(), 1u);
    EXPECT_EQ(bits(v.idf[0]), bits(c.value)) << c.text;
  }
}

// The largest size_t is accepted as an ngram_range entry and as a column, and the largest u32 as a
// token.
TEST(JsonForm, IntegerLimits) {
  const TfidfVectorizer v = read(
      R"({"count_vectorizer":{"params":{"ngram_range":[0,18446744073709551615],"min_df":1,"max_df":1,)"
      R"("sublinear_tf":false},"vocab":[[[4294967295,0,4294967295],18446744073709551615]]},"idf":[]})");
  EXPECT_EQ(v.count_vectorizer.params.ngram_range, (std::vector<std::size_t>{0, 18446744073709551615ull}));
  ASSERT_EQ(v.count_vectorizer.vocab.size(), 1u);
  // Three tokens are padded to four, so the key matches key_of of the same three.
  EXPECT_EQ(v.count_vectorizer.vocab.at(key_of({4294967295u, 0, 4294967295u})), 18446744073709551615ull);
}

// deserialize_vocab reads only the vocabulary array. Lists longer than four tokens keep the first
// four, trailing zero tokens give the same key as the shorter list, and when two pairs have the
// same key the later pair's column wins.
TEST(JsonForm, VocabularyPairs) {
  struct Case {
    const char* text;
    std::vector<std::pair<Tokens, std::size_t>> entries;
  };
  const Case cases[] = {
      {"[[[5],3]]", {{{5}, 3}}},
      {"[[[1,2,3,4,5],0]]", {{{1, 2, 3, 4}, 0}}},
      {"[[[],7]]", {{{}, 7}}},
      {"[[[0,0,0,0],7]]", {{{}, 7}}},
      {"[[[5,0],3]]", {{{5}, 3}}},
      {"[[[1,2],4],[[3],5],[[1,2,0,0],6]]", {{{1, 2}, 6}, {{3}, 5}}},  // the later pair wins
      {" [ ] ", {}},
      {"[[[1,2,3,4,5,6,7,8,9,10],1],[[0,1],2]]", {{{1, 2, 3, 4}, 1}, {{0, 1}, 2}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto vocab = deserialize_vocab(c.text);
    ASSERT_TRUE(vocab.has_value()) << vocab.error().message;
    EXPECT_EQ(vocab->size(), c.entries.size());
    for (const auto& [tokens, column] : c.entries) {
      auto it = vocab->find(key_of(tokens));
      ASSERT_NE(it, vocab->end());
      EXPECT_EQ(it->second, column);
    }
    // The same value inside a whole document.
    const std::string doc = std::string(R"({"count_vectorizer":{"params":[[],1,1,false],"vocab":)") + c.text +
                            R"(},"idf":[]})";
    // The vocabulary read inside a whole document must equal the one read on its own.
    EXPECT_EQ(read(doc).count_vectorizer.vocab, *vocab);
  }
  const auto bad = deserialize_vocab("[[[1],2]] x");
  ASSERT_FALSE(bad.has_value());
  // Columns count from 1 on the offending character: "x" is the eleventh character.
  EXPECT_EQ(bad.error().message, "trailing characters at line 1 column 11");
  const auto wrong = deserialize_vocab("{\"a\":1}");
  ASSERT_FALSE(wrong.has_value());
  EXPECT_EQ(wrong.error().message, "invalid type: map, expected a sequence at line 1 column 0");
}

// A vocabulary large enough to be filled while the rest of the text is read:
// later pairs still win, and an error after it leaves nothing behind.
TEST(JsonForm, LargeVocabulary) {
  // Every token value from 0 to n/2 - 1 appears twice, at i and at i + n/2, with the second token
  // seven times the first. Since the later pair wins, the column of each key must be token + n/2.
  const std::size_t n = 200000;
  std::string pairs;
  for (std::size_t i = 0; i < n; ++i) {
    if (i != 0) pairs += ',';
    // Every key appears twice; the second time with column i + n.
    const std::size_t token = i % (n / 2);
    pairs += "[[" + std::to_string(token) + "," + std::to_string(token * 7) + "]," + std::to_string(i) + "]";
  }
  const std::string head = R"({"count_vectorizer":{"params":[[2],1,1,false],"vocab":[)" + pairs + R"(]},"idf":)";
  const TfidfVectorizer v = read(head + "[1.5]}");
  ASSERT_EQ(v.count_vectorizer.vocab.size(), n / 2);
  for (std::size_t token = 0; token < n / 2; ++token) {
    ASSERT_EQ(v.count_vectorizer.vocab.at(key_of({static_cast<TokenId>(token), static_cast<TokenId>(token * 7)})),
              token + n / 2);
  }
  auto vocab = deserialize_vocab("[" + pairs + "]");
  ASSERT_TRUE(vocab.has_value());
  EXPECT_EQ(*vocab, v.count_vectorizer.vocab);
  const std::string bad = head + "[1.5,x]}";
  // "x" sits at index bad.size() - 3, the last two characters being "]}", so its one-based column
  // is bad.size() - 2.
  EXPECT_EQ(read_error(bad), "expected value at line 1 column " + std::to_string(bad.size() - 2));
  // The extra "]" after the complete array must make the standalone vocabulary read fail.
  EXPECT_FALSE(deserialize_vocab("[" + pairs + "] ]").has_value());
}

// The writer can produce text its own reader refuses: infinite min_df is written as null, and null
// is no f32.
TEST(JsonForm, InfiniteMinDfIsWrittenAsNullAndRefused) {
  const TfidfVectorizer v =
      make_vectorizer({2, 3, 4}, std::numeric_limits<float>::infinity(), 1.0f, false, {}, {});
  const std::string text = write(v);
  // find gives the zero-based index of "n"; adding 4 gives the one-based column of the final "l",
  // where the error is reported.
  const std::size_t null_end = text.find("null") + 4;
  EXPECT_EQ(read_error(text),
            "invalid type: null, expected f32 at line 1 column " + std::to_string(null_end));
}

// string_view allows texts with an embedded NUL byte, given with an explicit length.
struct ErrorCase {
  std::string_view text;
  const char* message;
};

// Exact messages, each with line and column. Lines count line feeds and the column restarts after
// each. A missing field is reported where its object closes, a duplicate where its second value
// ends. A negative integer that fits in 64 bits is reported as an integer; one beyond that, like a
// positive one past u64 or "-0", is reported as floating point. Such floats are printed in the
// double layout, fixed only for decimal exponents -5 through 15: "1e-6" and "1e+20", but "0.00001"
// and "1000000000000000.0".
TEST(JsonForm, ErrorTexts) {
  const ErrorCase cases[] = {
      {"",
       "EOF while parsing a value at line 1 column 0"},
      {"   \n  ",
       "EOF while parsing a value at line 2 column 2"},
      {"{}",
       "missing field `count_vectorizer` at line 1 column 2"},
      {"{\"idf\":[]}",
       "missing field `count_vectorizer` at line 1 column 10"},
      {"{\"count_vectorizer\":{},\"idf\":[]}",
       "missing field `params` at line 1 column 22"},
      {"{\"count_vectorizer\":{\"params\":{\"ngram_range\":[2],\"max_df\":1.0}}}",
       "missing field `min_df` at line 1 column 62"},
      {"{\"count_vectorizer\":{\"params\":{\"ngram_range\":[2],\"min_df\":1.0,\"max_df\":1.0,\"sublinear_tf\":false}}, \"idf\":[]}",
       "missing field `vocab` at line 1 column 97"},
      {"{\"idf\":[],\"idf\":[]}",
       "duplicate field `idf` at line 1 column 15"},
      {"{\"count_vectorizer\":{\"vocab\":[],\"params\":{\"ngram_range\":[2],\"min_df\":1.0,\"max_df\":1.0,\"sublinear_tf\":false},\"vocab\":[]}}",
       "duplicate field `vocab` at line 1 column 115"},
      {"[]",
       "invalid length 0, expected struct TfidfVectorizer with 2 elements at line 1 column 2"},
      {"[[[[2],1,1,false],[]]]",
       "invalid length 1, expected struct TfidfVectorizer with 2 elements at line 1 column 22"},
      {"[[[[2],1,1,false]],[]]",
       "invalid length 1, expected struct CountVectorizer with 2 elements at line 1 column 18"},
      {"[[[[2],1,1],[]],[]]",
       "invalid length 3, expected struct VectorizerParams with 4 elements at line 1 column 11"},
      {"[1]",
       "invalid type: integer `1`, expected struct CountVectorizer at line 1 column 2"},
      {"[\n nul]",
       "expected ident at line 2 column 5"},
      {"[\n null]",
       "invalid type: null, expected struct CountVectorizer at line 2 column 5"},
      {"{\"idf\":{}}",
       "invalid type: map, expected a sequence at line 1 column 7"},
      {"\"x\"",
       "invalid type: string \"x\", expected struct TfidfVectorizer at line 1 column 3"},
      {"true",
       "invalid type: boolean `true`, expected struct TfidfVectorizer at line 1 column 4"},
      {"-2.5e-300",
       "invalid type: floating point `-2.5e-300`, expected struct TfidfVectorizer at line 1 column 9"},
      {"{\"idf\":\"a\\\"b\\\\c\\n\\u0041\\u00e9\"}",
       "invalid type: string \"a\\\"b\\\\c\\nA\xc3""\xa9""\", expected a sequence at line 1 column 30"},
      {"{\"idf\":[true]}",
       "invalid type: boolean `true`, expected f32 at line 1 column 12"},
      {"{\"idf\":[null]}",
       "invalid type: null, expected f32 at line 1 column 12"},
      {"{\"idf\":[[1]]}",
       "invalid type: sequence, expected f32 at line 1 column 8"},
      {"{\"idf\":[1,x]}",
       "expected value at line 1 column 11"},
      {"{\"idf\":[1e400]}",
       "number out of range at line 1 column 13"},
      {"{\"idf\":[-1.8e308]}",
       "number out of range at line 1 column 16"},
      {"{\"idf\":[01]}",
       "invalid number at line 1 column 10"},
      {"{\"idf\":[-a]}",
       "invalid number at line 1 column 10"},
      {"{\"idf\":[1.]}",
       "invalid number at line 1 column 11"},
      {"{\"idf\":[1.e5]}",
       "invalid number at line 1 column 11"},
      {"{\"idf\":[1e+]}",
       "invalid number at line 1 column 12"},
      {"{\"idf\":[+1]}",
       "expected value at line 1 column 9"},
      {"{\"idf\":[.5]}",
       "expected value at line 1 column 9"},
      {"{\"idf\":[1",
       "EOF while parsing a list at line 1 column 9"},
      {"{\"idf\":[1,",
       "EOF while parsing a value at line 1 column 10"},
      {"{\"idf\":[",
       "EOF while parsing a list at line 1 column 8"},
      {"{\"idf\":[-",
       "EOF while parsing a value at line 1 column 9"},
      {"{\"idf\":[1.",
       "EOF while parsing a value at line 1 column 10"},
      {"{\"idf\":[1e-",
       "EOF while parsing a value at line 1 column 11"},
      {"{\"idf\":[1 2]}",
       "expected `,` or `]` at line 1 column 11"},
      {"{\"idf\":[1,]}",
       "trailing comma at line 1 column 11"},
      {"{\"idf\":[],}",
       "trailing comma at line 1 column 11"},
      {"{\"idf\":[] \"x\":1}",
       "expected `,` or `}` at line 1 column 11"},
      {"{\"idf\" []}",
       "expected `:` at line 1 column 8"},
      {"{\"idf\"",
       "EOF while parsing an object at line 1 column 6"},
      {"{\"idf\":[]",
       "EOF while parsing an object at line 1 column 9"},
      {"{\"idf\":[],",
       "EOF while parsing a value at line 1 column 10"},
      {"{",
       "EOF while parsing an object at line 1 column 1"},
      {"{\"id",
       "EOF while parsing a string at line 1 column 4"},
      {"{1:2}",
       "key must be a string at line 1 column 2"},
      {"{\"idf\":[],1:2}",
       "key must be a string at line 1 column 11"},
      {"{\"\\q\":1}",
       "invalid escape at line 1 column 4"},
      {"{\"\\u12x4\":1}",
       "unexpected end of hex escape at line 1 column 7"},
      {"{\"\\u12",
       "EOF while parsing a string at line 1 column 6"},
      {"{\"\\uD800\":1}",
       "lone leading surrogate in hex escape at line 1 column 9"},
      {"{\"\\uD800\\u0041\":1}",
       "lone leading surrogate in hex escape at line 1 column 14"},
      {"{\"\\uD800\\n\":1}",
       "lone leading surrogate in hex escape at line 1 column 10"},
      {"{\"\\uDC00\":1}",
       "invalid unicode code point at line 1 column 8"},
      {"{\"a\tb\":1}",
       "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 4"},
      {"{\"x\":tru}",
       "expected ident at line 1 column 9"},
      {"{\"x\":nul",
       "EOF while parsing a value at line 1 column 8"},
      {"{\"x\":[1,]}",
       "trailing comma at line 1 column 9"},
      {"{\"x\":{\"a\":1,}}",
       "trailing comma at line 1 column 13"},
      {"{\"x\":{\"a\" 1}}",
       "expected `:` at line 1 column 11"},
      {"{\"x\":{\"a\":1 \"b\":2}}",
       "expected `,` or `}` at line 1 column 13"},
      {"{\"x\":[1 2]}",
       "expected `,` or `]` at line 1 column 9"},
      {"{\"x\":[1}",
       "expected `,` or `]` at line 1 column 8"},
      {"{\"x\":{\"a\":1]",
       "expected `,` or `}` at line 1 column 12"},
      {"{\"x\":[[[",
       "EOF while parsing a list at line 1 column 8"},
      {"{\"x\":{\"a\":{",
       "EOF while parsing an object at line 1 column 11"},
      {"{\"x\":{\"a\":{}",
       "EOF while parsing an object at line 1 column 12"},
      {"{\"x\":[{}",
       "EOF while parsing a list at line 1 column 8"},
      {"{\"x\":[1,",
       "EOF while parsing a value at line 1 column 8"},
      {"{\"x\":{1:2}}",
       "key must be a string at line 1 column 7"},
      {"{\"x\":{\"a\":1,2:3}}",
       "key must be a string at line 1 column 13"},
      {"{\"x\":[1,]",
       "trailing comma at line 1 column 9"},
      {"{\"x\":01}",
       "invalid number at line 1 column 7"},
      {"{\"x\":\"\\x\"}",
       "invalid escape at line 1 column 8"},
      {"{\"x\":#}",
       "expected value at line 1 column 6"},
      {"{\"count_vectorizer\":{\"params\":{\"ngram_range\":[2],\"min_df\":1.0,\"max_df\":1.0,\"sublinear_tf\":false},\"vocab\":[]},\"idf\":[]}}",
       "trailing characters at line 1 column 119"},
      {"{\"count_vectorizer\":{\"params\":{\"ngram_range\":[2],\"min_df\":1.0,\"max_df\":1.0,\"sublinear_tf\":false},\"vocab\":[]},\"idf\":[]}x",
       "trailing characters at line 1 column 119"},
      {"{\"count_vectorizer\":{\"params\":{\"ngram_range\":[2],\"min_df\":1.0,\"max_df\":1.0,\"sublinear_tf\":false},\"vocab\":[]},\"idf\":[]}\n\n  x ",
       "trailing characters at line 3 column 3"},
      {"[[[[2],1,1,false],[]],[],5]",
       "trailing characters at line 1 column 26"},
      {"[[[[2],1,1,false],[]],[],]",
       "trailing comma at line 1 column 26"},
      {"[[[[2],1,1,false],[]],[],",
       "trailing characters at line 1 column 25"},
      {"[[[[2],1,1,false,true],[]],[]]",
       "trailing characters at line 1 column 18"},
      {"[[[[2] 1,1,false],[]],[]]",
       "expected `,` or `]` at line 1 column 8"},
      {"{\"count_vectorizer\":{\"params\":{\"ngram_range\":[2],\"min_df\":1.0,\"max_df\":1.0,\"sublinear_tf\":false},\"vocab\":[[[1],3.0]]},\"idf\":[]}",
       "invalid type: floating point `3.0`, expected usize at line 1 column 114"},
      {"{\"count_vectorizer\":{\"params\":{\"ngram_range\":[2],\"min_df\":1.0,\"max_df\":1.0,\"sublinear_tf\":false},\"vocab\":[[[1],1e20]]},\"idf\":[]}",
       "invalid type: floating point `1e+20`, expected usize at line 1 column 115"},
      {"{\"count_vectorizer\":{\"params\":{\"ngram_range\":[2],\"min_df\":1.0,\"max_df\":1.0,\"sublinear_tf\":false},\"vocab\":[[[4294967296],0]]},\"idf\":[]}",
       "invalid value: integer `4294967296`, expected u32 at line 1 column 118"},
      {"{\"count_vectorizer\":{\"params\":{\"ngram_range\":[2],\"min_df\":1.0,\"max_df\":1.0,\"sublinear_tf\":false},\"vocab\":[[[-1],0]]},\"idf\":[]}",
       "invalid value: integer `-1`, expected u32 at line 1 column 110"},
      {"{\"count_vectorizer\":{\"params\":{\"ngram_range\":[2],\"min_df\":1.0,\"max_df\":1.0,\"sublinear_tf\":false},\"vocab\":[[[1.5],0]]},\"idf\":[]}",
       "invalid type: floating point `1.5`, expected u32 at line 1 column 111"},
      {"{\"count_vectorizer\":{\"params\":{\"ngram_range\":[2],\"min_df\":1.0,\"max_df\":1.0,\"sublinear_tf\":false},\"vocab\":[[[\"7\"],0]]},\"idf\":[]}",
       "invalid type: string \"7\", expected u32 at line 1 column 111"},
      {"{\"count_vectorizer\":{\"params\":{\"ngram_range\":[2],\"min_df\":1.0,\"max_df\":1.0,\"sublinear_tf\":false},\"vocab\":[[[1],-3]]},\"idf\":[]}",
       "invalid value: integer `-3`, expected usize at line 1 column 113"},
      {"{\"count_vectorizer\":{\"params\":{\"ngram_range\":[2],\"min_df\":1.0,\"max_df\":1.0,\"sublinear_tf\":false},\"vocab\":[[[1],-0]]},\"idf\":[]}",
       "invalid type: floating point `-0.0`, expected usize at line 1 column 113"},
      {"{\"count_vectorizer\":{\"params\":{\"ngram_range\":[2],\"min_df\":1.0,\"max_df\":1.0,\"sublinear_tf\":false},\"vocab\":[[[1],18446744073709551616]]},\"idf\":[]}",
       "invalid type: floating point `1.8446744073709552e+19`, expected usize at line 1 column 131"},
      {"{\"count_vectorizer\":{\"params\":{\"ngram_range\":[2],\"min_df\":1.0,\"max_df\":1.0,\"sublinear_tf\":false},\"vocab\":[[[1],-9223372036854775808]]},\"idf\":[]}",
       "invalid value: integer `-9223372036854775808`, expected usize at line 1 column 131"},
      {"{\"count_vectorizer\":{\"params\":{\"ngram_range\":[2],\"min_df\":1.0,\"max_df\":1.0,\"sublinear_tf\":false},\"vocab\":[[[1],-9223372036854775809]]},\"idf\":[]}",
       "invalid type: floating point `-9.223372036854776e+18`, expected usize at line 1 column 131"},
      {"{\"count_vectorizer\":{\"params\":{\"ngram_range\":[2],\"min_df\":1.0,\"max_df\":1.0,\"sublinear_tf\":false},\"vocab\":[[[1],null]]},\"idf\":[]}",
       "invalid type: null, expected usize at line 1 column 115"},
      {"{\"count_vectorizer\":{\"params\":{\"ngram_range\":[2],\"min_df\":1.0,\"max_df\":1.0,\"sublinear_tf\":false},\"vocab\":[[[1]]]},\"idf\":[]}",
       "invalid length 1, expected a tuple of size 2 at line 1 column 111"},
      {"{\"count_vectorizer\":{\"params\":{\"ngram_range\":[2],\"min_df\":1.0,\"max_df\":1.0,\"sublinear_tf\":false},\"vocab\":[[]]},\"idf\":[]}",
       "invalid length 0, expected a tuple of size 2 at line 1 column 108"},
      {"{\"count_vectorizer\":{\"params\":{\"ngram_range\":[2],\"min_df\":1.0,\"max_df\":1.0,\"sublinear_tf\":false},\"vocab\":[[[1],2,3]]},\"idf\":[]}",
       "trailing characters at line 1 column 114"},
      {"{\"count_vectorizer\":{\"params\":{\"ngram_range\":[2],\"min_df\":1.0,\"max_df\":1.0,\"sublinear_tf\":false},\"vocab\":[[[1],2,]]},\"idf\":[]}",
       "trailing comma at line 1 column 114"},
      {"{\"count_vectorizer\":{\"params\":{\"ngram_range\":[2],\"min_df\":1.0,\"max_df\":1.0,\"sublinear_tf\":false},\"vocab\":[{}]},\"idf\":[]}",
       "invalid type: map, expected a tuple of size 2 at line 1 column 106"},
      {"{\"count_vectorizer\":{\"params\":{\"ngram_range\":[2],\"min_df\":1.0,\"max_df\":1.0,\"sublinear_tf\":false},\"vocab\":[[5,0]]},\"idf\":[]}",
       "invalid type: integer `5`, expected a sequence at line 1 column 108"},
      {"{\"count_vectorizer\":{\"params\":{\"ngram_range\":[2],\"min_df\":1.0,\"max_df\":1.0,\"sublinear_tf\":false},\"vocab\":{}},\"idf\":[]}",
       "invalid type: map, expected a sequence at line 1 column 105"},
      {"{\"count_vectorizer\":{\"params\":{\"ngram_range\":2,\"min_df\":1.0,\"max_df\":1.0,\"sublinear_tf\":false},\"vocab\":[]},\"idf\":[]}",
       "invalid type: integer `2`, expected a sequence at line 1 column 46"},
      {"{\"count_vectorizer\":{\"params\":{\"ngram_range\":[2,-1],\"min_df\":1.0,\"max_df\":1.0,\"sublinear_tf\":false},\"vocab\":[]},\"idf\":[]}",
       "invalid value: integer `-1`, expected usize at line 1 column 50"},
      {"{\"count_vectorizer\":{\"params\":{\"ngram_range\":[0.5],\"min_df\":1.0,\"max_df\":1.0,\"sublinear_tf\":false},\"vocab\":[]},\"idf\":[]}",
       "invalid type: floating point `0.5`, expected usize at line 1 column 49"},
      {"{\"count_vectorizer\":{\"params\":{\"ngram_range\":[1e-6],\"min_df\":1.0,\"max_df\":1.0,\"sublinear_tf\":false},\"vocab\":[]},\"idf\":[]}",
       "invalid type: floating point `1e-6`, expected usize at line 1 column 50"},
      {"{\"count_vectorizer\":{\"params\":{\"ngram_range\":[0.00001],\"min_df\":1.0,\"max_df\":1.0,\"sublinear_tf\":false},\"vocab\":[]},\"idf\":[]}",
       "invalid type: floating point `0.00001`, expected usize at line 1 column 53"},
      {"{\"count_vectorizer\":{\"params\":{\"ngram_range\":[1e15],\"min_df\":1.0,\"max_df\":1.0,\"sublinear_tf\":false},\"vocab\":[]},\"idf\":[]}",
       "invalid type: floating point `1000000000000000.0`, expected usize at line 1 column 50"},
      {"{\"count_vectorizer\":{\"params\":{\"ngram_range\":[],\"min_df\":null,\"max_df\":1.0,\"sublinear_tf\":false},\"vocab\":[]},\"idf\":[]}",
       "invalid type: null, expected f32 at line 1 column 61"},
      {"{\"count_vectorizer\":{\"params\":{\"ngram_range\":[],\"min_df\":\"1\",\"max_df\":1.0,\"sublinear_tf\":false},\"vocab\":[]},\"idf\":[]}",
       "invalid type: string \"1\", expected f32 at line 1 column 60"},
      {"{\"count_vectorizer\":{\"params\":{\"ngram_range\":[],\"min_df\":1,\"max_df\":1.0,\"sublinear_tf\":0},\"vocab\":[]},\"idf\":[]}",
       "invalid type: integer `0`, expected a boolean at line 1 column 88"},
      {"{\"count_vectorizer\":{\"params\":{\"ngram_range\":[],\"min_df\":1,\"max_df\":1.0,\"sublinear_tf\":null},\"vocab\":[]},\"idf\":[]}",
       "invalid type: null, expected a boolean at line 1 column 91"},
      {"{\"count_vectorizer\":{\"params\":{\"ngram_range\":[],\"min_df\":1,\"max_df\":1.0,\"sublinear_tf\":\"true\"},\"vocab\":[]},\"idf\":[]}",
       "invalid type: string \"true\", expected a boolean at line 1 column 93"},
      {"{\"count_vectorizer\":{\"params\":{\"ngram_range\":[],\"min_df\":1,\"max_df\":1.0,\"sublinear_tf\":fals},\"vocab\":[]},\"idf\":[]}",
       "expected ident at line 1 column 92"},
      {"{\"count_vectorizer\":{\"params\":[[],1,1,[]],\"vocab\":[]},\"idf\":[]}",
       "invalid type: sequence, expected a boolean at line 1 column 38"},
      {"{\"count_vectorizer\":{\"params\":5,\"vocab\":[]},\"idf\":[]}",
       "invalid type: integer `5`, expected struct VectorizerParams at line 1 column 31"},
  };
  // Each text is streamed as well, since many expected messages differ only in their column.
  for (const ErrorCase& c : cases) EXPECT_EQ(read_error(c.text), c.message) << c.text;
}

// Raw bytes that are no UTF-8, and truncated sequences, inside strings.
TEST(JsonForm, InvalidUtf8InStrings) {
  // Bytes that are not well-formed UTF-8, or a sequence cut off before the closing quote, give
  // "invalid unicode code point". Bytes before the opening brace, comments and a raw NUL byte are
  // all refused as well. In messages, control characters of a string value are shown escaped.
  const ErrorCase cases[] = {
      {"{\"\xff\":1}", "invalid unicode code point at line 1 column 3"},
      {"\xef\xbb\xbf{}", "expected value at line 1 column 1"},
      {"// c\n{}", "expected value at line 1 column 1"},
      {"{\"x\":1 /* c */}", "expected `,` or `}` at line 1 column 8"},
      {std::string_view("{\"x\":\0}", 7), "expected value at line 1 column 6"},
      {"{\"a\x80\":1}", "invalid unicode code point at line 1 column 4"},
      {"{\"\xc0\xaf\":1}", "invalid unicode code point at line 1 column 3"},
      {"{\"\xe0\x80\x80\":1}", "invalid unicode code point at line 1 column 4"},
      {"{\"\xed\xa0\x80\":1}", "invalid unicode code point at line 1 column 4"},
      {"{\"\xf4\x90\x80\x80\":1}", "invalid unicode code point at line 1 column 4"},
      {"{\"\xe2\x82\":1}", "invalid unicode code point at line 1 column 5"},
      {"{\"x\":\"\xc3\"}", "invalid unicode code point at line 1 column 8"},
      {"{\"\xe2\x82", "EOF while parsing a string at line 1 column 4"},
      {"{\"idf\":\"\xc3\xa9\xf0\x9f\x98\x80\"}", "invalid type: string \"\xc3\xa9\xf0\x9f\x98\x80\", expected a sequence at line 1 column 15"},
      {"{\"idf\":\"\x01\"}", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 9"},
      {"{\"idf\":\"\\u0001\x7f\"}", "invalid type: string \"\\u{1}\\u{7f}\", expected a sequence at line 1 column 16"},
  };
  for (const ErrorCase& c : cases) EXPECT_EQ(read_error(c.text), c.message) << c.text;
  // Valid multi-byte text in unknown members and member names passes.
  const std::string ok = "{\"\xc3\xa9\":\"\xf0\x9f\x98\x80\xe2\x82\xac\xdf\xbf\xef\xbf\xbf\xf4\x8f\xbf\xbf\"," +
                         std::string(R"("count_vectorizer":{"params":[[],1,1,false],"vocab":[]},"idf":[]})");
  // The same kinds of text pass when they are well-formed, in a member name and in an unknown
  // member's value.
  read(ok);
}

// An unknown member nested ten million deep is skipped without recursion, and
// the same nesting left open or closed wrongly is refused.
TEST(JsonForm, DeepNestingCostsNoStack) {
  // Ten million brackets would need one stack frame each with a recursive reader; the test relies
  // on the reader skipping an unknown member without that.
  const std::size_t depth = 10'000'000;
  const std::string tail = R"(,"count_vectorizer":{"params":[[],1,1,false],"vocab":[]},"idf":[]})";
  std::string text = "{\"x\":";
  text.append(depth, '[');
  text.append(depth, ']');
  text += tail;
  read(text);

  std::string objects = "{\"x\":";
  // depth / 5 nested objects, two million, each opened by {"a": and closed at the end.
  for (std::size_t i = 0; i < depth / 5; ++i) objects += "{\"a\":";
  objects += "1";
  objects.append(depth / 5, '}');
  objects += tail;
  read(objects);

  std::string open = "{\"x\":";
  open.append(depth, '[');
  // A list left open reports EOF at the last character, so the column equals the text's length.
  EXPECT_EQ(read_error(open), "EOF while parsing a list at line 1 column " + std::to_string(open.size()));
  std::string wrong = "{\"x\":";
  wrong.append(depth, '[');
  wrong += '}';
  // A "}" where a list element is expected is reported as a missing value at its own column.
  EXPECT_EQ(read_error(wrong), "expected value at line 1 column " + std::to_string(wrong.size()));
  std::string mixed = "{\"x\":";
  mixed.append(depth, '[');
  mixed += "1}";
  // A "}" after the value 1 inside a list needs "," or "]" first.
  EXPECT_EQ(read_error(mixed), "expected `,` or `]` at line 1 column " + std::to_string(mixed.size()));
}

// Hostile sizes: long numbers and strings are handled in one pass.
TEST(JsonForm, LongTokens) {
  // A million-digit integer is past the double range; the error is at the last digit, column 8 +
  // digits.size(), since the prefix {"idf":[ takes eight columns.
  const std::string digits(1'000'000, '7');
  EXPECT_EQ(read_error(R"({"idf":[)" + digits + "]}"), "number out of range at line 1 column " +
                                                         std::to_string(8 + digits.size()));
  // The same digits after "0." are one valid number rounding to 0.7777778f; count_vectorizer
  // follows idf and is given positionally.
  const TfidfVectorizer small = read(R"({"idf":[0.)" + digits + R"(],"count_vectorizer":[[[],1,1,false],[]]})");
  ASSERT_EQ(small.idf.size(), 1u);
  EXPECT_EQ(small.idf[0], 0.7777778f);
  const std::string long_string(1'000'000, 's');
  // A million-character string in an unknown member must simply be skipped.
  read(R"({"note":")" + long_string + R"(","count_vectorizer":[[[],1,1,false],[]],"idf":[]})");
  // An unterminated string reports EOF at its last character, column 11 of this 11-character text.
  EXPECT_EQ(read_error(R"({"idf":"abc)"), "EOF while parsing a string at line 1 column 11");
}

// ---------------------------------------------------------------------------
// Round trips

TEST(JsonForm, RandomVectorizersRoundTrip) {
  std::mt19937_64 rng(5);
  for (int round = 0; round < 30; ++round) {
    // Round 0 has an empty vocabulary; the others up to 2999 pairs.
    const std::size_t n = round == 0 ? 0 : static_cast<std::size_t>(rng() % 3000);
    TfidfVectorizer v;
    v.count_vectorizer.params = VectorizerParams{{2, 3, 4}, 0.5f, 0.25f, round % 2 == 1};
    std::vector<std::size_t> columns(n);
    for (std::size_t i = 0; i < n; ++i) columns[i] = i;
    // The shuffled columns are distinct, so no two pairs tie and the written order is fixed.
    std::shuffle(columns.begin(), columns.end(), rng);
    for (std::size_t i = 0; i < n; ++i) {
      Tokens tokens(rng() % 5);
      // Every third round draws tokens from only five values, so many keys repeat;
      // insert_or_assign then overwrites them, leaving fewer entries and columns that are no
      // longer exactly 0..size-1.
      for (auto& t : tokens) t = static_cast<TokenId>(rng() % (round % 3 == 0 ? 5 : 200000));
      v.count_vectorizer.vocab.insert_or_assign(key_of(tokens), columns[i]);
    }
    // One weight per vocabulary entry that survived the overwrites.
    for (std::size_t i = 0; i < v.count_vectorizer.vocab.size(); ++i) {
      v.idf.push_back(1.0f + static_cast<float>(rng() % 100000) / 7.0f);
    }
    const std::string text = write(v);
    const TfidfVectorizer back = read(text);
    expect_same(back, v);
    // Writing what was read must give the same bytes again.
    EXPECT_EQ(write(back), text);
  }
}

// The document built the plain way: pairs in column order, weights with the
// reference number text.
std::string reference_document(const TfidfVectorizer& v) {
  // Builds the same document serially, with std::to_string for integers and reference_number_text
  // for floats.
  const VectorizerParams& p = v.count_vectorizer.params;
  std::string out = R"({"count_vectorizer":{"params":{"ngram_range":[)";
  for (std::size_t i = 0; i < p.ngram_range.size(); ++i) {
    if (i != 0) out += ',';
    out += std::to_string(p.ngram_range[i]);
  }
  out += R"(],"min_df":)";
  out += reference_number_text(p.min_df);
  out += R"(,"max_df":)";
  out += reference_number_text(p.max_df);
  out += R"(,"sublinear_tf":)";
  out += p.sublinear_tf ? "true" : "false";
  out += R"(},"vocab":[)";
  std::vector<std::pair<std::size_t, NgramKey>> by_column;
  for (const auto& [key, column] : v.count_vectorizer.vocab) by_column.emplace_back(column, key);
  // std::sort is not stable, so with repeated columns this order is not fixed; the test using it
  // gives every pair its own column.
  std::sort(by_column.begin(), by_column.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  for (std::size_t i = 0; i < by_column.size(); ++i) {
    out += i ? ",[[" : "[[";
    for (int w = 0; w < 4; ++w) {
      // The key is written as four 32-bit words, lowest bits first, which matches [5,0,0,0] for
      // key_of({5}) in the writer's expected texts.
      out += std::to_string(static_cast<std::uint32_t>(by_column[i].second >> (32 * w)));
      out += w < 3 ? "," : "],";
    }
    out += std::to_string(by_column[i].first);
    out += ']';
  }
  out += R"(]},"idf":[)";
  for (std::size_t i = 0; i < v.idf.size(); ++i) {
    if (i != 0) out += ',';
    out += reference_number_text(v.idf[i]);
  }
  out += "]}";
  return out;
}

// Large enough for the pairs and the weights to be written in several chunks
// on the worker pool: the text equals the plain one byte for byte.
TEST(JsonForm, LargeVectorizerMatchesPlainWriter) {
  // Pass one uses columns 0..n-1; pass two uses column * 3 + 1, distinct and sparse, so sorting is
  // needed but ties never happen.
  std::mt19937_64 rng(17);
  for (bool permutation : {true, false}) {
    TfidfVectorizer v;
    v.count_vectorizer.params = VectorizerParams{{4, 2}, 0.001f, 0.999f, true};
    const std::size_t n = 300000;
    std::size_t column = 0;
    while (v.count_vectorizer.vocab.size() < n) {
      // Shifting the high half right by a random amount gives keys whose high part ranges from
      // full width down to zero.
      const auto low = rng(), high = rng() >> (rng() % 64);
      // Without a permutation: distinct, sparse columns (no ties, so the order is fixed).
      if (v.count_vectorizer.vocab.emplace(make_ngram_key(low, high), permutation ? column : column * 3 + 1).second) {
        // emplace refuses a key already present, and the column advances only on a real insert, so
        // columns stay distinct and dense in their pattern.
        ++column;
      }
    }
    // The idf has 12345 more entries than the vocabulary; every third is a random bit pattern, so
    // NaN, infinities, subnormals and extremes all reach the weight writer.
    for (std::size_t i = 0; i < n + 12345; ++i) {
      const float x = std::bit_cast<float>(static_cast<std::uint32_t>(rng()));
      v.idf.push_back(i % 3 == 0 ? x : 1.0f + static_cast<float>(i % 1000) / 3.0f);
    }
    const std::string text = write(v);
    // Any divergence of the writer's output from the serial reference, in pair order or in a
    // single weight's text, fails here.
    ASSERT_EQ(text, reference_document(v));
    std::string appended = "[";
    // Appending to a buffer that already holds text must give the same bytes after it.
    append_json_bytes(v, appended);
    EXPECT_EQ(appended, "[" + text);
  }
}

// A real fit, with words of several byte lengths, must survive a round trip and then transform the
// same texts into identical matrices.
TEST(JsonForm, FittedVectorizerRoundTripsAndTransformsAlike) {
  std::mt19937 rng(11);
  const char* words[] = {"alpha", "beta", "gamma", "delta", "the", "of", "ümlaut", "数据", "data", "7", "!"};
  std::vector<std::string> texts(400);
  for (auto& t : texts) {
    const int n = static_cast<int>(rng() % 30);
    for (int i = 0; i < n; ++i) t += std::string(words[rng() % std::size(words)]) + " ";
  }
  for (bool sublinear : {false, true}) {
    // params must build successfully before fitting; the remaining arguments are the same for both
    // passes.
    auto params = build_vectorizer_params(1.0f, 0.9f, sublinear);
    ASSERT_TRUE(params.has_value());
    auto fitted = TfidfVectorizer::fit(texts, *params);
    ASSERT_TRUE(fitted.has_value());
    // Over 100 entries make sure the round trip covers a vocabulary of some size.
    ASSERT_GT(fitted->count_vectorizer.vocab.size(), 100u);
    const std::string text = write(*fitted);
    const TfidfVectorizer back = read(text);
    expect_same(back, *fitted);
    // The re-written text must equal the first one byte for byte.
    EXPECT_EQ(write(back), text);
    auto a = fitted->transform(texts);
    auto b = back.transform(texts);
    ASSERT_TRUE(a.has_value() && b.has_value());
    EXPECT_EQ(a->indptr, b->indptr);
    EXPECT_EQ(a->indices, b->indices);
    ASSERT_EQ(a->data.size(), b->data.size());
    // memcmp compares the transformed values as raw bytes, so even a difference in the sign of
    // zero or a NaN payload would fail.
    EXPECT_EQ(std::memcmp(a->data.data(), b->data.data(), a->data.size() * sizeof(float)), 0);
  }
}

}  // namespace
}  // namespace vornik::pre_processor
