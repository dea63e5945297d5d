// The UTF-8 decoder of support/utf8.h: a table of well-formed and ill-formed
// sequences whose expected values are Python's bytes.decode ("surrogateescape"
// for the code points, one escape per undecodable byte; "replace" for the
// substitution), an exhaustive comparison with a decoder written from the
// definition (decode, then re-encode and compare), and the backward reading and
// the ASCII skip on random byte strings.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "support/utf8.h"

namespace vornik::pre_processor::utf8 {
namespace {

using namespace std::string_view_literals;

// Every undecodable unit is expected as this value, and the tests below expect it always with
// length 1.
constexpr char32_t kBad = kInvalidCodePoint;

// One table row; `replaced` is the expected output of replace_invalid_utf8, with EF BF BD (U+FFFD)
// per replaced run, so it can hold fewer replacements than `code_points` holds kBad entries:
// "\x78\xE2\x82" has two kBad but one U+FFFD.
struct Case {
  const char* name;
  std::string_view bytes;
  std::vector<char32_t> code_points;  // forward decode, kBad for each byte that starts nothing valid
  std::string_view replaced;
};

const std::vector<Case>& cases() {
  // Built once on the first call and shared by every later call.
  static const std::vector<Case> table = {
      {"empty", ""sv, {}, ""sv},
      {"ASCII and the ends of each length",
       "\x00\x7F\xC2\x80\xDF\xBF\xE0\xA0\x80\xEF\xBF\xBF\xF0\x90\x80\x80\xF4\x8F\xBF\xBF"sv,
       {0x0, 0x7F, 0x80, 0x7FF, 0x800, 0xFFFF, 0x10000, 0x10FFFF},
       "\x00\x7F\xC2\x80\xDF\xBF\xE0\xA0\x80\xEF\xBF\xBF\xF0\x90\x80\x80\xF4\x8F\xBF\xBF"sv},
      {"around the surrogates", "\xED\x9F\xBF\xEE\x80\x80"sv, {0xD7FF, 0xE000}, "\xED\x9F\xBF\xEE\x80\x80"sv},
      {"surrogates", "\xED\xA0\x80\xED\xBF\xBF"sv, {kBad, kBad, kBad, kBad, kBad, kBad},
       "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"sv},
      {"overlong two-byte", "\xC0\x80\xC1\xBF"sv, {kBad, kBad, kBad, kBad},
       "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"sv},
      {"overlong three-byte", "\xE0\x80\x80\xE0\x9F\xBF"sv, {kBad, kBad, kBad, kBad, kBad, kBad},
       "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"sv},
      {"overlong four-byte", "\xF0\x80\x80\x80\xF0\x8F\xBF\xBF"sv, {kBad, kBad, kBad, kBad, kBad, kBad, kBad, kBad},
       "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"sv},
      {"above U+10FFFF", "\xF4\x90\x80\x80\xF5\x80\x80\x80"sv, {kBad, kBad, kBad, kBad, kBad, kBad, kBad, kBad},
       "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"sv},
      {"bytes never in UTF-8", "\xF8\x88\x80\x80\x80\xFE\xFF"sv, {kBad, kBad, kBad, kBad, kBad, kBad, kBad},
       "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"sv},
      {"stray continuation bytes", "\x61\x80\xBF\x62\x80"sv, {0x61, kBad, kBad, 0x62, kBad},
       "\x61\xEF\xBF\xBD\xEF\xBF\xBD\x62\xEF\xBF\xBD"sv},
      {"lead byte without its continuation", "\xC3\x61\xE2\x82\x62\xF0\x9F\x98\x63"sv,
       {kBad, 0x61, kBad, kBad, 0x62, kBad, kBad, kBad, 0x63},
       "\xEF\xBF\xBD\x61\xEF\xBF\xBD\x62\xEF\xBF\xBD\x63"sv},
      {"truncated two-byte at the end", "\x78\xC3"sv, {0x78, kBad}, "\x78\xEF\xBF\xBD"sv},
      {"truncated three-byte at the end", "\x78\xE2\x82"sv, {0x78, kBad, kBad}, "\x78\xEF\xBF\xBD"sv},
      {"truncated four-byte at the end", "\x78\xF0\x9F\x98"sv, {0x78, kBad, kBad, kBad}, "\x78\xEF\xBF\xBD"sv},
      {"a lead byte interrupts a sequence", "\xE2\xE2\x82\xAC\xF0\xF0\x9F\x98\x80"sv, {kBad, 0x20AC, kBad, 0x1F600},
       "\xEF\xBF\xBD\xE2\x82\xAC\xEF\xBF\xBD\xF0\x9F\x98\x80"sv},
      {"extra continuation after a sequence", "\xC3\xA9\xA9"sv, {0xE9, kBad}, "\xC3\xA9\xEF\xBF\xBD"sv},
      {"ill-formed after eight ASCII bytes", "abcdefgh\xE2\x82\xACijklmnop\xED\xA0\x80q"sv,
       {'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h', 0x20AC, 'i', 'j', 'k', 'l', 'm', 'n', 'o', 'p', kBad, kBad, kBad, 'q'},
       "abcdefgh\xE2\x82\xACijklmnop\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBDq"sv},
  };
  return table;
}

// Advances by each result's length, so decode_at must consume at least one byte per step for the
// loop to end.
std::vector<Decoded> forward(std::string_view s) {
  std::vector<Decoded> out;
  for (std::size_t pos = 0; pos < s.size();) {
    out.push_back(decode_at(s, pos));
    pos += out.back().length;
  }
  return out;
}

// Never reads below `lower`; prepending keeps the results in forward order so they compare
// directly with forward().
std::vector<Decoded> backward(std::string_view s, std::size_t lower = 0) {
  std::vector<Decoded> out;
  for (std::size_t pos = s.size(); pos > lower;) {
    out.insert(out.begin(), decode_before(s, pos, lower));
    pos -= out.front().length;
  }
  return out;
}

// UTF-8 byte count chosen by value thresholds, e.g. 0x20AC is at least 0x800 but below 0x10000, so
// 3; it does not reject surrogates or values above 0x10FFFF, and callers check those separately.
std::size_t encoded_length(char32_t c) { return c < 0x80 ? 1 : c < 0x800 ? 2 : c < 0x10000 ? 3 : 4; }

TEST(Utf8Decoder, TableLikePythonsDecode) {
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.name);
    std::vector<char32_t> got;
    std::size_t bytes = 0;
    for (const Decoded& d : forward(c.bytes)) {
      got.push_back(d.code_point);
      // A valid code point must consume exactly its encoded length, and an invalid one a single
      // byte, so the lengths also sum to the input size.
      EXPECT_EQ(d.length, d.code_point == kBad ? 1u : encoded_length(d.code_point));
      bytes += d.length;
    }
    EXPECT_EQ(got, c.code_points);
    EXPECT_EQ(bytes, c.bytes.size());

    std::vector<char32_t> back;
    for (const Decoded& d : backward(c.bytes)) back.push_back(d.code_point);
    EXPECT_EQ(back, c.code_points);

    EXPECT_EQ(replace_invalid_utf8(c.bytes), c.replaced);
    // The rows are built so that input equals its replacement exactly when it is valid.
    EXPECT_EQ(is_valid_utf8(c.bytes), c.bytes == c.replaced);
  }
}

// The definition, written independently: a sequence of length k is well formed
// when its lead byte announces k bytes, the others are continuation bytes, and
// the value is a scalar value that needs exactly k bytes.
Decoded reference_decode(const unsigned char* p, std::size_t left) {
  const unsigned b0 = p[0];
  // Lead patterns 0xxxxxxx, 110xxxxx, 1110xxxx and 11110xxx give 1 to 4; continuation bytes and
  // F8..FF give 0. F5 still gives 4 here and is rejected later by the range check.
  std::size_t k = b0 < 0x80 ? 1 : (b0 >> 5) == 0x6 ? 2 : (b0 >> 4) == 0xE ? 3 : (b0 >> 3) == 0x1E ? 4 : 0;
  // Too few bytes left, or no possible lead: only this one byte is consumed.
  if (k == 0 || k > left) return {kBad, 1};
  // 0x7F >> k keeps the lead's payload bits: 0x1F for two bytes, 0x0F for three, 0x07 for four.
  char32_t c = k == 1 ? b0 : b0 & (0x7F >> k);
  for (std::size_t i = 1; i < k; ++i) {
    // Only the lead is consumed on a non-continuation byte, so the next byte is decoded afresh, as
    // in the "a lead byte interrupts a sequence" row.
    if ((p[i] >> 6) != 0x2) return {kBad, 1};
    c = (c << 6) | (p[i] & 0x3F);
  }
  const bool scalar = c <= 0x10FFFF && !(c >= 0xD800 && c <= 0xDFFF);
  // Rejects surrogates, values past 0x10FFFF and overlongs: C0 80 builds 0, which needs one byte,
  // not two.
  if (!scalar || encoded_length(c) != k) return {kBad, 1};
  return {c, k};
}

// Python's "replace": the longest prefix that some well-formed sequence starts with.
std::size_t reference_ill_formed_length(const unsigned char* p, std::size_t left) {
  // A prefix of k >= 2 bytes fixes the lead and second byte; any continuation
  // bytes can complete it, so completing with 0x80 decides.
  std::size_t longest = 1;
  // Stops at the first prefix no well-formed sequence extends, since any longer prefix contains
  // it. Example: "\xE2\x82" at the end pads to E2 82 80, which decodes to U+2080 at length 3, so
  // the result is 2 and one U+FFFD; ED A0 pads to a surrogate, so it stays 1.
  for (std::size_t k = 2; k <= std::min<std::size_t>(left, 4); ++k) {
    unsigned char full[4] = {0x80, 0x80, 0x80, 0x80};
    std::copy(p, p + k, full);
    bool completes = false;
    // The prefix length does not fix the announced length, so each total length up to 4 is tried;
    // decoding exactly `len` bytes succeeds only when the lead announces `len`.
    for (std::size_t len = k; len <= 4 && !completes; ++len) {
      const Decoded d = reference_decode(full, len);
      completes = d.code_point != kBad && d.length == len;
    }
    if (!completes) break;
    longest = k;
  }
  return longest;
}

// Calls check(bytes, left) for every first byte from `first_lo`, every second
// byte, third and fourth bytes from `later`, and every length 1 to 4.
template <std::size_t N, class Check>
void for_each_short_sequence(unsigned first_lo, const unsigned char (&later)[N], Check check) {
  // Each iteration overwrites all four bytes; `left` then presents the same bytes as inputs of
  // length 1 to 4, covering truncation.
  unsigned char buf[4];
  for (unsigned b0 = first_lo; b0 < 256; ++b0) {
    for (unsigned b1 = 0; b1 < 256; ++b1) {
      for (unsigned char b2 : later) {
        for (unsigned char b3 : later) {
          buf[0] = static_cast<unsigned char>(b0);
          buf[1] = static_cast<unsigned char>(b1);
          buf[2] = b2;
          buf[3] = b3;
          for (std::size_t left = 1; left <= 4; ++left) {
            check(buf, left);
            // A failed ASSERT only returns from the check lambda, so this test of the fatal flag
            // stops the whole enumeration after the first mismatch.
            if (::testing::Test::HasFatalFailure()) return;  // one report, not thousands
          }
        }
      }
    }
  }
}

// Prints all four buffer bytes in decimal, including those beyond `left`, then `left`.
std::string show(const unsigned char* buf, std::size_t left) {
  return std::to_string(buf[0]) + " " + std::to_string(buf[1]) + " " + std::to_string(buf[2]) + " " +
         std::to_string(buf[3]) + " " + std::to_string(left);
}

// The later-byte values sit where the rules change: ASCII against continuation, the 0x8F/0x90 and
// 0x9F/0xA0 second-byte limits, the last continuation against lead bytes. That is 256*256*14*14*4,
// about 51 million calls, so the count check catches an enumeration that ran far short.
TEST(Utf8Decoder, EveryShortSequenceLikeTheDefinition) {
  // Every lead byte, every second byte, and third and fourth bytes from the
  // values where the rules change.
  const unsigned char later[] = {0x00, 0x41, 0x7F, 0x80, 0x8F, 0x90, 0x9F, 0xA0, 0xBF, 0xC0, 0xC2, 0xE0, 0xF0, 0xFF};
  std::size_t checked = 0;
  for_each_short_sequence(0, later, [&](const unsigned char* buf, std::size_t left) {
    const Decoded want = reference_decode(buf, left);
    const Decoded got = decode(buf, left);
    ASSERT_EQ(got.code_point, want.code_point) << show(buf, left);
    ASSERT_EQ(got.length, want.length) << show(buf, left);
    ++checked;
  });
  EXPECT_GT(checked, 1000000u);
}

// Starts at 0x80, since ASCII leads always decode, and compares only where decode rejects the
// input, the only place ill_formed_length is called.
TEST(Utf8Decoder, IllFormedLengthIsTheLongestCompletablePrefix) {
  const unsigned char later[] = {0x41, 0x80, 0x8F, 0x90, 0x9F, 0xA0, 0xBF, 0xC2};
  for_each_short_sequence(0x80, later, [&](const unsigned char* buf, std::size_t left) {
    if (decode(buf, left).code_point != kBad) return;
    ASSERT_EQ(ill_formed_length(buf, left), reference_ill_formed_length(buf, left)) << show(buf, left);
  });
}

// Appends until the size reaches n, so the result can exceed n by up to nine bytes; n of zero
// gives an empty string.
std::string random_bytes(std::mt19937& rng, std::size_t n) {
  // Mostly pieces of real UTF-8, with ASCII runs and loose bytes in between.
  static const std::string_view pieces[] = {"a", "abcdefghij", " ", "\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x98\x80",
                                            "\x80", "\xBF", "\xC3", "\xE2\x82", "\xF0\x9F", "\xED\xA0\x80", "\xFF",
                                            "\xF4\x90\x80\x80", "\xC0\xAF"};
  std::string s;
  while (s.size() < n) {
    // One step in four adds a uniformly random byte instead of a piece.
    if (rng() % 4 == 0) s += static_cast<char>(rng() % 256);
    else s += pieces[rng() % std::size(pieces)];
  }
  return s;
}

TEST(Utf8Decoder, BackwardReadsWhatForwardReads) {
  // Fixed seed, so a failing round number reproduces the same input.
  std::mt19937 rng(7);
  for (int round = 0; round < 3000; ++round) {
    const std::string s = random_bytes(rng, rng() % 40);
    const auto f = forward(s);
    // Backward reading must find the same unit boundaries as forward reading, including around
    // stray continuation bytes and truncated sequences.
    const auto b = backward(s);
    ASSERT_EQ(f.size(), b.size()) << round;
    for (std::size_t i = 0; i < f.size(); ++i) {
      ASSERT_EQ(f[i].code_point, b[i].code_point) << round << " " << i;
      ASSERT_EQ(f[i].length, b[i].length) << round << " " << i;
    }
  }
}

// The euro sign occupies bytes 1 to 3; a bound of 2 or 3 hides its lead, so only the final byte is
// read, as one invalid byte.
TEST(Utf8Decoder, BackwardStopsAtTheLowerBound) {
  const std::string s = "x\xE2\x82\xAC";
  EXPECT_EQ(decode_before(s, 4, 0).code_point, 0x20ACu);
  EXPECT_EQ(decode_before(s, 4, 1).code_point, 0x20ACu);
  for (std::size_t lower : {2u, 3u}) {
    const Decoded d = decode_before(s, 4, lower);
    EXPECT_EQ(d.code_point, kBad) << lower;
    EXPECT_EQ(d.length, 1u) << lower;
  }
}

TEST(Utf8Decoder, SkipAsciiStopsAtTheFirstHighByte) {
  std::mt19937 rng(5);
  for (std::size_t n = 0; n <= 40; ++n) {
    // `high` is the one byte given its top bit; when it equals n no such byte exists and the scan
    // must stop at the end.
    for (std::size_t high = 0; high <= n; ++high) {
      std::string s(n, 'a');
      for (char& c : s) c = static_cast<char>(rng() % 128);
      if (high < n) s[high] = static_cast<char>(0x80 | rng() % 128);
      const auto* p = reinterpret_cast<const unsigned char*>(s.data());
      // From every start at or before the high byte, the result must be that byte's index, not the
      // start.
      for (std::size_t from = 0; from <= std::min(high, n); ++from) ASSERT_EQ(skip_ascii(p, n, from), high);
    }
  }
}

// Rebuilds the expected replacement with the reference functions: valid sequences are copied, and
// each ill-formed run becomes one U+FFFD covering its longest completable prefix; any replacement
// makes the input invalid.
TEST(Utf8Decoder, RandomBytesLikeTheDefinition) {
  std::mt19937 rng(9);
  for (int round = 0; round < 3000; ++round) {
    const std::string s = random_bytes(rng, rng() % 60);
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    std::string replaced;
    bool valid = true;
    for (std::size_t i = 0; i < s.size();) {
      const Decoded d = reference_decode(p + i, s.size() - i);
      if (d.code_point != kBad) {
        replaced.append(s, i, d.length);
        i += d.length;
      } else {
        valid = false;
        replaced += "\xEF\xBF\xBD";
        i += reference_ill_formed_length(p + i, s.size() - i);
      }
    }
    ASSERT_EQ(replace_invalid_utf8(s), replaced) << round;
    ASSERT_EQ(is_valid_utf8(s), valid) << round;
  }
}

}  // namespace
}  // namespace vornik::pre_processor::utf8
