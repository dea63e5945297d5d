/*
 * These tests check the reader of the legacy vectorizer byte form, which `read` wraps. The form is
 * a count of n-gram sizes and the sizes, the min_df and max_df floats, a sublinear flag byte, a
 * count of vocabulary entries each holding a key and a column, and a count of idf weights.
 * `Encoder` writes that form and records where each field lies, so that `encode_random` can build
 * random inputs together with the vectorizer they must give back. Fixed byte strings check the
 * varint forms, the exact error texts and lenient readings, and seeded random rounds check round
 * trips, every truncation and single-byte mutations.
 */
#include "vectorizer/legacy_form.h"

#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <cstring>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "vectorizer_fixtures.h"

namespace vornik::pre_processor {
namespace {

// Joins the parts in order into one buffer, so a test can put a value between a fixed head and
// tail.
Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

// Builds the full error text the reader must give: the shared legacy-form prefix, a colon and
// space, then the detail.
std::string message(const std::string& what) { return std::string(kLegacyFormMessage) + ": " + what; }


// Every test goes through this one entry point, so all inputs meet the reader in the same way.
Result<TfidfVectorizer> read(const Bytes& bytes) { return from_legacy_bytes(bytes); }

// A writer of the legacy form for the tests, recording where each field lies.
class Encoder {
 public:
  // Shortest encoding unless `tag` (251..254) forces a longer one.
  void varint(NgramKey value, int tag = 0) {
    // Without a tag, the value picks its shortest form: up to 250 is one byte, and 251, 252, 253
    // and 254 carry 2, 4, 8 and 16 following bytes. For example, 300 goes past 250 but fits in 16
    // bits, so it becomes tag 251 and is written FB 2C 01.
    if (tag == 0) tag = value <= 250 ? 1 : value <= 0xFFFF ? 251 : value <= 0xFFFFFFFFu ? 252 : (value >> 64) == 0 ? 253 : 254;
    const std::size_t start = out.size();
    if (tag == 1) {
      out.push_back(static_cast<std::uint8_t>(value));
    } else {
      const std::size_t length = tag == 251 ? 2 : tag == 252 ? 4 : tag == 253 ? 8 : 16;
      out.push_back(static_cast<std::uint8_t>(tag));
      // Payload bytes go low byte first, so a forced longer tag just pads with zeros: 5 under tag
      // 252 becomes FC 05 00 00 00.
      for (std::size_t i = 0; i < length; ++i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
    }
    // A varint is recorded as one field that spans tag and payload, which lets the prefix test
    // tell a cut before the tag from a cut inside the payload.
    fields.push_back({start, out.size() - start, true});
  }
  void f32(float x) {
    const auto bits = std::bit_cast<std::uint32_t>(x);
    // The field is recorded before writing, so its start is the offset of the float's lowest byte.
    fields.push_back({out.size(), 4, false});
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(bits >> (8 * i)));
  }
  void byte(std::uint8_t b) {
    fields.push_back({out.size(), 1, false});
    out.push_back(b);
  }

  // One written item: its byte offset in `out`, its length, and whether it is a varint, whose
  // missing-byte count behaves differently when cut.
  struct Field {
    std::size_t start, length;
    bool varint;
  };
  Bytes out;
  // Entries follow `out` in write order, so each start is larger than the one before.
  std::vector<Field> fields;
};

// Random shape: n-gram sizes, keys and columns of every width, each encoded in
// its shortest form or a random longer one.
Encoder encode_random(std::mt19937_64& rng, TfidfVectorizer& expected) {
  Encoder e;
  auto varint = [&](NgramKey value, bool key) {
    // The width index 0..4 matches the shortest tag (none, 251, 252, 253, 254). The choice is
    // drawn from that width upward, so the form is never too short to hold the value.
    const int width = value <= 250 ? 0 : value <= 0xFFFF ? 1 : value <= 0xFFFFFFFFu ? 2 : (value >> 64) == 0 ? 3 : 4;
    // Only keys accept the 128-bit tag 254. Sizes, counts and columns stop at tag 253, because the
    // reader rejects 254 for them.
    const int max_width = key ? 4 : 3;
    const int chosen = width + static_cast<int>(rng() % (max_width - width + 1));
    // Index 0 passes tag 0 for the shortest form, and 1..4 turns into tags 251..254.
    e.varint(value, chosen == 0 ? 0 : 250 + chosen);
  };
  auto random_value = [&](bool wide) -> NgramKey {
    // One range for each varint width. The fifth case, a key built from two 64-bit halves, is
    // allowed only when `wide` is set, that is for vocabulary keys.
    switch (rng() % (wide ? 5 : 4)) {
      case 0: return rng() % 251;
      case 1: return rng() % 65536;
      case 2: return rng() % (std::uint64_t{1} << 32);
      case 3: return rng();
      default: return make_ngram_key(rng(), rng());
    }
  };
  // Between zero and four sizes, so an empty size list is also covered.
  const std::size_t sizes = rng() % 5;
  varint(sizes, false);
  std::vector<std::size_t> ngram_range;
  for (std::size_t i = 0; i < sizes; ++i) {
    ngram_range.push_back(static_cast<std::size_t>(random_value(false)));
    varint(ngram_range.back(), false);
  }
  // Any 32-bit pattern becomes the float, so unusual float values are also read back.
  const float min_df = std::bit_cast<float>(static_cast<std::uint32_t>(rng()));
  const float max_df = std::bit_cast<float>(static_cast<std::uint32_t>(rng()));
  const bool sublinear = rng() % 2 == 1;
  e.f32(min_df);
  e.f32(max_df);
  e.byte(sublinear ? 1 : 0);
  const std::size_t entries = rng() % 40;
  varint(entries, false);
  std::vector<std::pair<NgramKey, std::size_t>> vocab;
  for (std::size_t i = 0; i < entries; ++i) {
    // Now and then a key again, which keeps its last column.
    const NgramKey key = !vocab.empty() && rng() % 8 == 0 ? vocab[rng() % vocab.size()].first : random_value(true);
    const auto column = static_cast<std::size_t>(random_value(false));
    vocab.emplace_back(key, column);
    varint(key, true);
    varint(column, false);
  }
  // The weight count is drawn apart from the entry count, since the form does not tie the two
  // together.
  const std::size_t weights = rng() % 40;
  varint(weights, false);
  std::vector<float> idf;
  for (std::size_t i = 0; i < weights; ++i) {
    idf.push_back(std::bit_cast<float>(static_cast<std::uint32_t>(rng())));
    e.f32(idf.back());
  }
  expected = make_vectorizer(std::move(ngram_range), min_df, max_df, sublinear, vocab, std::move(idf));
  return e;
}

// These 19 bytes hold one size 2, min_df 0.5, max_df 1.0, flag 0, one entry with key 5 and column
// 0, and one weight 1.0. They match `expected` below.
const Bytes kExample = hex("01 02 00 00 00 3F 00 00 80 3F 00 01 05 00 01 00 00 80 3F");

TEST(LegacyForm, ReadsTheDocumentedExampleAndIgnoresTrailingBytes) {
  ASSERT_EQ(kExample.size(), 19u);
  const TfidfVectorizer expected = make_vectorizer({2}, 0.5f, 1.0f, false, {{5, 0}}, {1.0f});
  // Each tail, including a whole second copy of the example, must leave the result unchanged, so
  // reading stops after the last weight.
  for (const Bytes& tail : {Bytes{}, Bytes{0}, Bytes{0xFF}, Bytes{0xFF, 0xFE, 0x00}, kExample}) {
    SCOPED_TRACE(tail.size());
    auto v = read(concat({kExample, tail}));
    ASSERT_TRUE(v.has_value()) << v.error().message;
    expect_same(*v, expected);
  }
}

// The varint forms, read once as an n-gram size and once as a key.
TEST(LegacyForm, VarintForms) {
  struct Case {
    const char* encoded;
    NgramKey value;
  };
  const Case cases[] = {
      {"00", 0},
      {"05", 5},
      {"FA", 250},
      {"FB 05 00", 5},  // a longer form than needed
      {"FB FB 00", 251},
      {"FB FF FF", 0xFFFF},
      {"FC 05 00 00 00", 5},
      {"FC 00 00 01 00", 0x10000},
      {"FC FF FF FF FF", 0xFFFFFFFFu},
      {"FD 02 00 00 00 00 00 00 00", 2},
      {"FD 08 07 06 05 04 03 02 01", 0x0102030405060708ull},
      {"FD FF FF FF FF FF FF FF FF", ~0ull},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.encoded);
    const Bytes value = hex(c.encoded);
    // Here the value is the only n-gram size, and the bytes after it give floats, flag 0, no
    // entries and no weights.
    auto as_size = read(concat({hex("01"), value, hex("00 00 00 3F 00 00 80 3F 00 00 00")}));
    ASSERT_TRUE(as_size.has_value()) << as_size.error().message;
    EXPECT_EQ(as_size->count_vectorizer.params.ngram_range, std::vector<std::size_t>{static_cast<std::size_t>(c.value)});
    // Here there are no sizes, then the floats and flag, then one entry whose key is the value and
    // whose column is 3, then no weights.
    auto as_key = read(concat({hex("00 00 00 00 3F 00 00 80 3F 00 01"), value, hex("03 00")}));
    ASSERT_TRUE(as_key.has_value()) << as_key.error().message;
    ASSERT_EQ(as_key->count_vectorizer.vocab.size(), 1u);
    EXPECT_TRUE(as_key->count_vectorizer.vocab.begin()->first == c.value);
    EXPECT_EQ(as_key->count_vectorizer.vocab.begin()->second, 3u);
  }
  // Tag 254 carries a 128-bit key, low bytes first.
  auto wide = read(hex("00 00 00 00 3F 00 00 80 3F 00 01 FE 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F 10 07 00"));
  // The first eight payload bytes 01..08 form the low half 0x0807060504030201, and the next eight
  // form the high half.
  ASSERT_TRUE(wide.has_value()) << wide.error().message;
  ASSERT_EQ(wide->count_vectorizer.vocab.size(), 1u);
  EXPECT_TRUE(wide->count_vectorizer.vocab.begin()->first ==
              make_ngram_key(0x0807060504030201ull, 0x100F0E0D0C0B0A09ull));
  EXPECT_EQ(wide->count_vectorizer.vocab.begin()->second, 7u);
}

TEST(LegacyForm, ErrorsNameWhatWentWrong) {
  const std::string tag254 = "varint tag 254 announces a 128-bit value where a 64-bit value was expected";
  const std::string tag255_64 = "varint tag 255 announces a reserved encoding where a 64-bit value was expected";
  const std::string tag255_128 = "varint tag 255 announces a reserved encoding where a 128-bit value was expected";
  // Params up to and including the flag: one size 2, min_df 0.5, max_df 1.0, flag 0.
  const std::string head = "01 02 00 00 00 3F 00 00 80 3F 00";
  struct Case {
    const char* what;
    std::string input;
    std::string error;
  };
  // The "size missing" case announces two sizes but supplies one. "flag 255" starts with a zero
  // size count, so its eight zero bytes are the two floats.
  const Case cases[] = {
      {"empty input", "", "unexpected end of input: 1 byte missing"},
      {"count tag 252 with two bytes", "FC 01 02", "unexpected end of input: 2 bytes missing"},
      {"count tag 253 alone", "FD", "unexpected end of input: 8 bytes missing"},
      {"count tag 251 with one byte", "FB 01", "unexpected end of input: 1 byte missing"},
      {"size missing", "02 02", "unexpected end of input: 1 byte missing"},
      {"count tag 255", "FF", tag255_64},
      {"count tag 254", "FE 01 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00", tag254},
      {"size tag 254", "01 FE", tag254},
      {"size tag 255", "01 FF", tag255_64},
      {"min_df cut short", "01 02 00 00", "unexpected end of input: 2 bytes missing"},
      {"max_df cut short", "01 02 00 00 00 3F 00", "unexpected end of input: 3 bytes missing"},
      {"flag missing", "01 02 00 00 00 3F 00 00 80 3F", "unexpected end of input: 1 byte missing"},
      {"flag 2", "01 02 00 00 00 3F 00 00 80 3F 02", "invalid sublinear_tf flag byte 2 (expected 0 or 1)"},
      {"flag 255", "00 00 00 00 00 00 00 00 00 FF", "invalid sublinear_tf flag byte 255 (expected 0 or 1)"},
      {"entry count missing", head, "unexpected end of input: 1 byte missing"},
      {"entry count tag 254", head + " FE", tag254},
      {"key missing", head + " 01", "unexpected end of input: 1 byte missing"},
      {"key tag 255", head + " 01 FF", tag255_128},
      {"key tag 254 cut short", head + " 01 FE 01 02 03 04 05 06 07 08 09 0A", "unexpected end of input: 6 bytes missing"},
      {"column missing", head + " 01 05", "unexpected end of input: 1 byte missing"},
      {"column tag 254", head + " 01 05 FE", tag254},
      {"column tag 255", head + " 01 05 FF", tag255_64},
      {"weight count missing", head + " 01 05 00", "unexpected end of input: 1 byte missing"},
      {"weight count tag 254", head + " 00 FE", tag254},
      {"weight count tag 255", head + " 00 FF", tag255_64},
      {"weight with three bytes", head + " 00 01 00 00 80", "unexpected end of input: 1 byte missing"},
      {"second weight with one byte", head + " 00 03 00 00 80 3F 00", "unexpected end of input: 3 bytes missing"},
      {"no weight bytes", head + " 00 02", "unexpected end of input: 4 bytes missing"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto v = read(hex(c.input));
    ASSERT_FALSE(v.has_value());
    EXPECT_EQ(v.error().kind, ErrorKind::Format);
    EXPECT_EQ(v.error().message, message(c.error));
  }
}

// A count that the remaining bytes cannot back ends where reading runs out, with
// the error of the item being read, without reserving room for the count.
TEST(LegacyForm, CountsBeyondTheInputFailWhereTheBytesRunOut) {
  const std::string head = "01 02 00 00 00 3F 00 00 80 3F 00";
  const std::string max64 = "FD FF FF FF FF FF FF FF FF";
  struct Case {
    const char* what;
    std::string input;
    std::string error;
  };
  // For example, in "2^40 entries, cut inside a key" the first entry is key 5 and column 0. The
  // second key's tag FC needs four bytes and only one is present, so 3 are missing.
  const Case cases[] = {
      // The float and flag bytes are read as sizes until the input ends.
      {"2^64 - 1 sizes", max64 + " 02 00 00 00 3F", "unexpected end of input: 1 byte missing"},
      {"2^62 sizes", "FD 00 00 00 00 00 00 00 40 01 02", "unexpected end of input: 1 byte missing"},
      {"2^64 - 1 entries", head + " " + max64 + " 05 00 06", "unexpected end of input: 1 byte missing"},
      {"2^40 entries, cut inside a key", head + " FD 00 00 00 00 00 01 00 00 05 00 FC 01",
       "unexpected end of input: 3 bytes missing"},
      {"2^64 - 1 weights", head + " 00 " + max64 + " 00 00 80 3F 00 00", "unexpected end of input: 2 bytes missing"},
      {"2^61 weights, none present", head + " 00 FD 00 00 00 00 00 00 00 20", "unexpected end of input: 4 bytes missing"},
      {"entries stop at an invalid tag first", head + " " + max64 + " 05 00 FF", "varint tag 255 announces a reserved "
                                                                                 "encoding where a 128-bit value was expected"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto v = read(hex(c.input));
    ASSERT_FALSE(v.has_value());
    EXPECT_EQ(v.error().message, message(c.error));
  }
}

TEST(LegacyForm, TakesEverythingAsRead) {
  struct Case {
    const char* what;
    std::string input;
    TfidfVectorizer expected;
  };
  // The third case gives one size 0, a key 9 whose column needs tag 253 to reach 2^32, and two
  // weights, 0.0 and -1.0, next to a single column.
  const Case cases[] = {
      {"a repeated key keeps the later column",
       "01 02 00 00 00 3F 00 00 80 3F 00 03 05 00 06 01 05 07 00",
       make_vectorizer({2}, 0.5f, 1.0f, false, {{5, 7}, {6, 1}}, {})},
      {"no sizes, entries or weights; sublinear", "00 00 00 00 00 00 00 00 00 01 00 00",
       make_vectorizer({}, 0.0f, 0.0f, true, {}, {})},
      {"columns and weights need not match", "01 00 00 00 80 7F 00 00 C0 7F 00 01 09 FD 00 00 00 00 01 00 00 00 02 "
                                             "00 00 00 00 00 00 80 BF",
       make_vectorizer({0}, std::bit_cast<float>(0x7F800000u), std::bit_cast<float>(0x7FC00000u), false,
                       {{9, std::size_t{1} << 32}}, {0.0f, -1.0f})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto v = read(hex(c.input));
    ASSERT_TRUE(v.has_value()) << v.error().message;
    expect_same(*v, c.expected);
  }
}

// Random vectorizers in random encodings read back exactly; every proper prefix
// fails with the number of bytes missing from the field it cuts.
TEST(LegacyForm, RandomEncodingsAndTheirPrefixes) {
  // A fixed seed makes every round, and so every failing cut, the same on each run.
  std::mt19937_64 rng(11);
  for (int round = 0; round < 300; ++round) {
    SCOPED_TRACE(round);
    TfidfVectorizer expected;
    const Encoder e = encode_random(rng, expected);
    auto v = read(e.out);
    ASSERT_TRUE(v.has_value()) << v.error().message;
    expect_same(*v, expected);
    for (const Encoder::Field& f : e.fields) {
      for (std::size_t cut = f.start; cut < f.start + f.length; ++cut) {
        // A cut right at a varint's start is missing only its tag byte, because the payload length
        // is not known yet. After the tag, the rest of the field is missing. For a field FB 2C 01
        // at offset 10, cuts at 10, 11 and 12 report 1, 2 and 1 bytes missing.
        const std::size_t missing = f.varint && cut == f.start ? 1 : f.start + f.length - cut;
        auto short_read = read(Bytes(e.out.begin(), e.out.begin() + cut));
        ASSERT_FALSE(short_read.has_value()) << cut;
        ASSERT_EQ(short_read.error().message,
                  message("unexpected end of input: " + std::to_string(missing) + (missing == 1 ? " byte" : " bytes") +
                          " missing"))
            << cut;
      }
    }
  }
}

// Any change of any byte gives a vectorizer or one of the reader's errors.
TEST(LegacyForm, MutatedInputsNeverEscape) {
  // The values written over each byte are small numbers and every tag byte from 251 to 255, which
  // reach the size, flag and reserved-tag branches.
  std::mt19937_64 rng(5);
  for (int round = 0; round < 20; ++round) {
    TfidfVectorizer expected;
    const Encoder e = encode_random(rng, expected);
    for (std::size_t at = 0; at < e.out.size(); ++at) {
      for (std::uint8_t value : {0x00, 0x01, 0x02, 0xFB, 0xFC, 0xFD, 0xFE, 0xFF}) {
        Bytes mutated = e.out;
        mutated[at] = value;
        auto v = read(mutated);
        if (!v) {
          EXPECT_EQ(v.error().kind, ErrorKind::Format);
          // rfind with position 0 can only match at the start, so this checks that the message
          // begins with the legacy-form prefix.
          EXPECT_EQ(v.error().message.rfind(std::string(kLegacyFormMessage) + ": ", 0), 0u) << v.error().message;
        }
      }
    }
  }
}

}  // namespace
}  // namespace vornik::pre_processor
