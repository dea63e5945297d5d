#include "vectorizer/archive_form.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "vectorizer_fixtures.h"

namespace vornik::pre_processor {
namespace {

Bytes repeat(std::uint8_t byte, std::size_t count) { return Bytes(count, byte); }

Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

Bytes to_vector(const ArchiveBytes& archive) { return Bytes(archive.data(), archive.data() + archive.size()); }


void expect_archive_error(const Result<TfidfVectorizer>& result) {
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind, ErrorKind::Format);
  EXPECT_EQ(result.error().message, kArchiveReadError);
}

Result<TfidfVectorizer> read(const Bytes& bytes) { return from_archive_bytes(bytes); }

Bytes write(const TfidfVectorizer& v) {
  auto archive = to_archive_bytes(v);
  EXPECT_TRUE(archive.has_value());
  if (!archive) return {};
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(archive->data()) % 16, 0u);
  EXPECT_EQ(archive->span().size(), archive->size());
  return to_vector(*archive);
}

// ---------------------------------------------------------------------------
// Independent models of the layout, written plainly from the format's rules.

std::uint32_t u32_at(const Bytes& b, long long at) {
  std::uint32_t v;
  std::memcpy(&v, b.data() + at, 4);
  return v;
}
std::int32_t i32_at(const Bytes& b, long long at) { return static_cast<std::int32_t>(u32_at(b, at)); }
void put_u32(Bytes& b, long long at, std::uint32_t v) { std::memcpy(b.data() + at, &v, 4); }
void put_i32(Bytes& b, long long at, std::int32_t v) { put_u32(b, at, static_cast<std::uint32_t>(v)); }

// The control-byte count for a capacity, by its definition.
long long control_count_of(long long cap) { return (cap + 15) / 16 * 16 + 15; }

// A plain reader that follows the validation rules one by one.
std::optional<TfidfVectorizer> model_read(const Bytes& b) {
  const long long size = static_cast<long long>(b.size());
  if (size < 40 || (size - 40) % 4 != 0) return std::nullopt;
  const long long r = size - 40;
  const long long p = r + i32_at(b, r);
  const long long g = u32_at(b, r + 4);
  if (!(p % 4 == 0 && p >= 0 && p + 4 * g <= r)) return std::nullopt;
  long long end = p + 4 * g;
  if (b[r + 16] > 1) return std::nullopt;
  const long long n = u32_at(b, r + 24);
  const long long cap = u32_at(b, r + 28);
  long long t = 0;
  const bool table = !(n == 0 && cap == 0);
  if (table) {
    if (!(n < cap)) return std::nullopt;
    t = r + 20 + i32_at(b, r + 20);
    const long long e = t - 32 * cap;
    const long long cc = control_count_of(cap);
    if (!(e >= 0 && e % 16 == 0 && t + cc <= r && e >= end)) return std::nullopt;
    long long full = 0;
    for (long long i = 0; i < cap; ++i) full += b[t + i] < 0x80;
    if (full < n) return std::nullopt;
    for (long long i = cap; i < std::min(2 * cap, cc); ++i) {
      if (b[t + i] != b[t + i - cap]) return std::nullopt;
    }
    end = t + cc;
  }
  const long long q = r + 32 + i32_at(b, r + 32);
  const long long w = u32_at(b, r + 36);
  if (!(q % 4 == 0 && q >= end && q + 4 * w <= r)) return std::nullopt;

  TfidfVectorizer v;
  for (long long i = 0; i < g; ++i) v.count_vectorizer.params.ngram_range.push_back(u32_at(b, p + 4 * i));
  std::memcpy(&v.count_vectorizer.params.min_df, b.data() + r + 8, 4);
  std::memcpy(&v.count_vectorizer.params.max_df, b.data() + r + 12, 4);
  v.count_vectorizer.params.sublinear_tf = b[r + 16] == 1;
  if (table) {
    long long taken = 0;
    for (long long s = 0; s < cap && taken < n; ++s) {
      if (b[t + s] >= 0x80) continue;
      NgramKey key;
      std::memcpy(&key, b.data() + t - 32 * (s + 1), 16);
      v.count_vectorizer.vocab.insert_or_assign(key, u32_at(b, t - 32 * (s + 1) + 16));
      ++taken;
    }
  }
  for (long long i = 0; i < w; ++i) {
    float x;
    std::memcpy(&x, b.data() + q + 4 * i, 4);
    v.idf.push_back(x);
  }
  return v;
}

// A plain writer that inserts the vocabulary by ascending column, ties by
// key, so its bytes must equal the library's exactly.
Bytes model_write(const TfidfVectorizer& v) {
  const VectorizerParams& params = v.count_vectorizer.params;
  const Vocabulary& vocab = v.count_vectorizer.vocab;
  Bytes out;
  auto append_u32 = [&](std::uint32_t x) {
    out.resize(out.size() + 4);
    put_u32(out, static_cast<long long>(out.size()) - 4, x);
  };
  for (std::size_t size : params.ngram_range) append_u32(static_cast<std::uint32_t>(size));
  const long long n = static_cast<long long>(vocab.size());
  long long t = 0, cap = 0;
  if (n >= 1) {
    while (out.size() % 16 != 0) out.push_back(0);
    cap = std::max(n * 8 / 7, n + 1);
    const long long probe_cap = (cap + 15) / 16 * 16;
    const long long cc = probe_cap + 15;
    long long mask = 1;
    while (mask < cc) mask *= 2;
    mask -= 1;
    std::vector<std::uint8_t> control(cc, 0xFF);
    std::vector<const Vocabulary::value_type*> slots(cap, nullptr);
    std::vector<const Vocabulary::value_type*> order;
    for (const auto& entry : vocab) order.push_back(&entry);
    std::sort(order.begin(), order.end(), [](const auto* a, const auto* b) {
      return a->second != b->second ? a->second < b->second : a->first < b->first;
    });
    for (const Vocabulary::value_type* entry_ptr : order) {
      const Vocabulary::value_type& entry = *entry_ptr;
      const std::uint64_t h = archive_key_hash(entry.first);
      unsigned long long pos = h % static_cast<unsigned long long>(cap), stride = 0;
      for (;;) {
        long long found = -1;
        for (int j = 0; j < 16 && found < 0; ++j) {
          if (control[pos + j] >= 0x80) found = static_cast<long long>(pos) + j;
        }
        if (found >= 0) {
          const long long s = found % cap;
          control[s] = static_cast<std::uint8_t>(h >> 57);
          if (s < cc - cap) control[cap + s] = static_cast<std::uint8_t>(h >> 57);
          slots[s] = &entry;
          break;
        }
        do {
          stride += 16;
          pos = (pos + stride) & static_cast<unsigned long long>(mask);
        } while (pos >= static_cast<unsigned long long>(probe_cap));
      }
    }
    for (long long s = cap - 1; s >= 0; --s) {
      Bytes entry(32, 0);
      if (slots[s] != nullptr) {
        std::memcpy(entry.data(), &slots[s]->first, 16);
        put_u32(entry, 16, static_cast<std::uint32_t>(slots[s]->second));
      }
      out.insert(out.end(), entry.begin(), entry.end());
    }
    t = static_cast<long long>(out.size());
    out.insert(out.end(), control.begin(), control.end());
  }
  while (out.size() % 4 != 0) out.push_back(0);
  const long long i = static_cast<long long>(out.size());
  for (float x : v.idf) append_u32(std::bit_cast<std::uint32_t>(x));
  const long long r = static_cast<long long>(out.size());
  out.resize(out.size() + 40, 0);
  put_i32(out, r, static_cast<std::int32_t>(-r));
  put_u32(out, r + 4, static_cast<std::uint32_t>(params.ngram_range.size()));
  put_u32(out, r + 8, std::bit_cast<std::uint32_t>(params.min_df));
  put_u32(out, r + 12, std::bit_cast<std::uint32_t>(params.max_df));
  out[r + 16] = params.sublinear_tf ? 1 : 0;
  put_i32(out, r + 20, n >= 1 ? static_cast<std::int32_t>(t - (r + 20)) : 1);
  put_u32(out, r + 24, static_cast<std::uint32_t>(n));
  put_u32(out, r + 28, static_cast<std::uint32_t>(cap));
  put_i32(out, r + 32, static_cast<std::int32_t>(i - (r + 32)));
  put_u32(out, r + 36, static_cast<std::uint32_t>(v.idf.size()));
  return out;
}

// Looks `key` up in the stored table the way an in-place reader would: along
// the probe sequence, comparing tags, until a group holds an empty byte.
bool table_finds(const Bytes& b, NgramKey key, std::size_t column) {
  const long long r = static_cast<long long>(b.size()) - 40;
  const long long cap = u32_at(b, r + 28);
  if (cap == 0) return false;
  const long long t = r + 20 + i32_at(b, r + 20);
  const long long probe_cap = (cap + 15) / 16 * 16;
  const long long mask = static_cast<long long>(std::bit_ceil(static_cast<unsigned long long>(probe_cap + 15))) - 1;
  const std::uint64_t h = archive_key_hash(key);
  const std::uint8_t tag = static_cast<std::uint8_t>(h >> 57);
  long long pos = static_cast<long long>(h % static_cast<std::uint64_t>(cap)), stride = 0;
  for (long long steps = 0; steps <= mask; ++steps) {
    bool empty = false;
    for (int j = 0; j < 16; ++j) {
      const std::uint8_t c = b[t + pos + j];
      empty = empty || c >= 0x80;
      if (c != tag) continue;
      const long long s = (pos + j) % cap;
      NgramKey stored;
      std::memcpy(&stored, b.data() + t - 32 * (s + 1), 16);
      if (stored == key) return u32_at(b, t - 32 * (s + 1) + 16) == static_cast<std::uint32_t>(column);
    }
    if (empty) return false;
    do {
      stride += 16;
      pos = (pos + stride) & mask;
    } while (pos >= probe_cap);
  }
  return false;
}

// Every entry found by a look-up, every empty slot all zero, every full slot's
// padding zero.
void expect_table_usable_in_place(const Bytes& b, const TfidfVectorizer& v) {
  for (const auto& [key, column] : v.count_vectorizer.vocab) {
    ASSERT_TRUE(table_finds(b, key, column)) << "key " << static_cast<std::uint64_t>(key);
  }
  const long long r = static_cast<long long>(b.size()) - 40;
  const long long cap = u32_at(b, r + 28);
  if (cap == 0) return;
  const long long t = r + 20 + i32_at(b, r + 20);
  for (long long s = 0; s < cap; ++s) {
    const std::uint8_t* entry = b.data() + t - 32 * (s + 1);
    const bool full = b[t + s] < 0x80;
    const long long zero_from = full ? 20 : 0;
    for (long long k = zero_from; k < 32; ++k) ASSERT_EQ(entry[k], 0) << "slot " << s << " byte " << k;
    if (full) {
      NgramKey key;
      std::memcpy(&key, entry, 16);
      EXPECT_EQ(b[t + s], archive_key_hash(key) >> 57);
    }
  }
  for (long long i = 2 * cap; i < control_count_of(cap); ++i) EXPECT_EQ(b[t + i], 0xFF) << i;
}

// ---------------------------------------------------------------------------

const Bytes kEmptyArchive = hex(
    "02 00 00 00 03 00 00 00 04 00 00 00 "
    "F4 FF FF FF 03 00 00 00 00 00 80 3F 00 00 80 3F 00 00 00 00 01 00 00 00 00 00 00 00 00 00 00 00 "
    "E0 FF FF FF 00 00 00 00");

const Bytes kOneEntryArchive = concat({
    hex("02 00 00 00 03 00 00 00 04 00 00 00 00 00 00 00"),
    hex("01 00 00 00 02 00 00 00"), repeat(0, 8), repeat(0, 4), repeat(0, 12),  // slot 1
    repeat(0, 32),                                                                // slot 0
    hex("FF 35 FF 35"), repeat(0xFF, 27), hex("00"),                              // control bytes, fill
    hex("00 00 80 3F"),                                                           // idf
    hex("8C FF FF FF 03 00 00 00 00 00 80 3F 00 00 80 3F 00 00 00 00 C8 FF FF FF 01 00 00 00 02 00 00 00 "
        "DC FF FF FF 01 00 00 00"),
});

TfidfVectorizer empty_vectorizer() { return make_vectorizer({2, 3, 4}, 1.0f, 1.0f, false, {}, {}); }
TfidfVectorizer one_entry_vectorizer() {
  return make_vectorizer({2, 3, 4}, 1.0f, 1.0f, false, {{make_ngram_key(0x0000000200000001ull, 0), 0}}, {1.0f});
}

TEST(ArchiveForm, WritesTheDocumentedExamplesByteForByte) {
  ASSERT_EQ(kEmptyArchive.size(), 52u);
  ASSERT_EQ(kOneEntryArchive.size(), 156u);
  EXPECT_EQ(write(empty_vectorizer()), kEmptyArchive);
  EXPECT_EQ(write(one_entry_vectorizer()), kOneEntryArchive);

  auto empty = read(kEmptyArchive);
  ASSERT_TRUE(empty.has_value());
  expect_same(*empty, empty_vectorizer());
  auto one = read(kOneEntryArchive);
  ASSERT_TRUE(one.has_value());
  expect_same(*one, one_entry_vectorizer());
  EXPECT_EQ(write(*one), kOneEntryArchive);
}

TEST(ArchiveForm, KeyHash) {
  struct Case {
    NgramKey key;
    std::uint64_t hash;
  };
  const Case cases[] = {
      {make_ngram_key(0x0000000200000001ull, 0), 0x6BA6E79EA806202Full},
      {0, 0},
      {5, 0x12C2DAC282E1721Aull},
      {make_ngram_key(~0ull, ~0ull), 0xDDAD330963926E52ull},
      {make_ngram_key(0x0000000800000007ull, 0x0000000A00000009ull), 0x3DF931EF5569ABF3ull},
  };
  for (const Case& c : cases) EXPECT_EQ(archive_key_hash(c.key), c.hash) << std::hex << c.hash;
  EXPECT_EQ(archive_key_hash(cases[0].key) >> 57, 0x35u);
}

TEST(ArchiveForm, TableShape) {
  struct Case {
    std::uint64_t n, cap, probe_cap, control_count, mask;
  };
  const Case cases[] = {
      {1, 2, 16, 31, 31},          {6, 7, 16, 31, 31},           {7, 8, 16, 31, 31},
      {14, 16, 16, 31, 31},        {15, 17, 32, 47, 63},         {16, 18, 32, 47, 63},
      {100, 114, 128, 143, 255},   {1000, 1142, 1152, 1167, 2047},
      {3500000, 4000000, 4000000, 4000015, (1u << 22) - 1},
  };
  for (const Case& c : cases) {
    const ArchiveTableShape s = archive_table_shape(c.n);
    EXPECT_EQ(s.cap, c.cap) << c.n;
    EXPECT_EQ(s.probe_cap, c.probe_cap) << c.n;
    EXPECT_EQ(s.control_count, c.control_count) << c.n;
    EXPECT_EQ(s.mask, c.mask) << c.n;
  }
}

// The writer's only failure: an offset past the signed 32-bit range. Checked on
// the layout alone, which the writer computes before it allocates anything.
TEST(ArchiveForm, LayoutRefusesOffsetsBeyond32Bits) {
  constexpr std::uint64_t k2g = std::uint64_t{1} << 31;
  struct Case {
    const char* what;
    std::uint64_t g, n, w;
    std::optional<std::uint64_t> size;  // nullopt: refused
  };
  const Case cases[] = {
      {"the 52-byte example", 3, 0, 0, 52},
      {"the 156-byte example", 3, 1, 1, 156},
      // 8 sizes put the weights at 32, so the root lands exactly on 2^31.
      {"root at 2^31", 8, 0, (k2g - 32) / 4, k2g + 40},
      {"root one weight past 2^31", 8, 0, (k2g - 32) / 4 + 1, std::nullopt},
      {"n-gram sizes alone past 2^31", k2g / 4 + 1, 0, 0, std::nullopt},
      // Without sizes or table the weights start at 0 and their offset, -(R + 32),
      // leaves the range before -R does.
      {"weights offset out of range first", 0, 0, k2g / 4 - 4, std::nullopt},
      {"weights offset at the limit", 0, 0, k2g / 4 - 8, k2g - 32 + 40},
      // cap 57,142,857: entries from 16, 57,142,879 control bytes, 1 fill byte, 1 weight, the root.
      {"large table fits", 3, 50'000'000, 1, 16 + 32ull * 57'142'857 + 57'142'879 + 1 + 4 + 40},
      {"table past 2^31", 3, 60'000'000, 0, std::nullopt},
      {"absurd counts", 0, std::uint64_t{1} << 62, 0, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto layout = archive_layout(c.g, c.n, c.w);
    if (c.size) {
      ASSERT_TRUE(layout.has_value());
      EXPECT_EQ(layout->size, *c.size);
      EXPECT_EQ(layout->root + 40, layout->size);
    } else {
      ASSERT_FALSE(layout.has_value());
      EXPECT_EQ(layout.error().kind, ErrorKind::Format);
      EXPECT_EQ(layout.error().message, kArchiveOffsetOutOfRange);
    }
  }
}

// A copy of `base` with the given bytes replaced.
struct Patch {
  long long at;  // negative: from the end
  Bytes bytes;
};
Bytes patched(Bytes base, const std::vector<Patch>& patches) {
  for (const Patch& p : patches) {
    const long long at = p.at < 0 ? static_cast<long long>(base.size()) + p.at : p.at;
    std::copy(p.bytes.begin(), p.bytes.end(), base.begin() + at);
  }
  return base;
}
Bytes le32(std::int64_t v) {
  Bytes b(4);
  const auto u = static_cast<std::uint32_t>(v);
  std::memcpy(b.data(), &u, 4);
  return b;
}

// An archive of one n-gram size, no weights and a table with the given slots
// (key and column, or empty) and entry count; tags 0x01.
Bytes hand_table(std::uint32_t n, const std::vector<std::optional<std::pair<NgramKey, std::uint32_t>>>& slots) {
  const long long cap = static_cast<long long>(slots.size());
  const long long cc = control_count_of(cap);
  Bytes out = hex("02 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00");  // g = 1, fill to 16
  for (long long s = cap - 1; s >= 0; --s) {
    Bytes entry(32, 0);
    if (slots[s]) {
      std::memcpy(entry.data(), &slots[s]->first, 16);
      put_u32(entry, 16, slots[s]->second);
    }
    out.insert(out.end(), entry.begin(), entry.end());
  }
  const long long t = static_cast<long long>(out.size());
  Bytes control(cc, 0xFF);
  for (long long s = 0; s < cap; ++s) control[s] = slots[s] ? 0x01 : 0xFF;
  for (long long i = cap; i < std::min(2 * cap, cc); ++i) control[i] = control[i - cap];
  out.insert(out.end(), control.begin(), control.end());
  while (out.size() % 4 != 0) out.push_back(0);
  const long long r = static_cast<long long>(out.size());
  out.resize(out.size() + 40, 0);
  put_i32(out, r, static_cast<std::int32_t>(-r));
  put_u32(out, r + 4, 1);
  put_u32(out, r + 8, std::bit_cast<std::uint32_t>(0.5f));
  put_u32(out, r + 12, std::bit_cast<std::uint32_t>(0.75f));
  put_i32(out, r + 20, static_cast<std::int32_t>(t - (r + 20)));
  put_u32(out, r + 24, n);
  put_u32(out, r + 28, static_cast<std::uint32_t>(cap));
  put_i32(out, r + 32, static_cast<std::int32_t>(r - (r + 32)));
  return out;
}

TEST(ArchiveForm, RejectsEveryMalformedShape) {
  // Root fields, from the end: sizes offset -40, g -36, sublinear -24, table
  // offset -20, n -16, cap -12, idf offset -8, w -4. In the one-entry example
  // R = 116, T = 80, E = 16, the weights at 112.
  const Bytes& one = kOneEntryArchive;
  const Bytes& empty = kEmptyArchive;
  struct Case {
    const char* what;
    Bytes bytes;
  };
  const Case cases[] = {
      {"no bytes", {}},
      {"39 bytes", Bytes(one.end() - 39, one.end())},
      {"length minus 40 not a multiple of 4", concat({one, Bytes{0}})},
      {"two bytes appended", concat({one, Bytes{0, 0}})},
      {"sizes offset not a multiple of 4", patched(one, {{-40, le32(-115)}})},
      {"sizes before the first byte", patched(one, {{-40, le32(-120)}})},
      {"sizes past the root", patched(one, {{-36, le32(30)}})},
      {"sizes count at the 32-bit maximum", patched(one, {{-36, le32(0xFFFFFFFF)}})},
      {"sizes offset at the 32-bit minimum", patched(one, {{-40, le32(INT32_MIN)}})},
      {"sublinear_tf 2", patched(one, {{-24, {2}}})},
      {"sublinear_tf 0xFF", patched(empty, {{-24, {0xFF}}})},
      {"entry count equal to the capacity", patched(one, {{-16, le32(2)}})},
      {"entry count above the capacity", patched(one, {{-16, le32(3)}})},
      {"entries without a capacity", patched(empty, {{-16, le32(1)}})},
      {"every slot full and counted", hand_table(3, {std::pair<NgramKey, std::uint32_t>{1, 0},
                                                     std::pair<NgramKey, std::uint32_t>{2, 1},
                                                     std::pair<NgramKey, std::uint32_t>{3, 2}})},
      {"changed repeated control byte", patched(one, {{83, {0xFF}}})},
      {"repeated control byte full where its slot is empty", patched(one, {{82, {0x35}}})},
      {"no full slot for the one entry", patched(one, {{81, {0xFF}}, {83, {0xFF}}})},
      {"empty with the other top-bit byte", patched(one, {{81, {0x80}}, {83, {0x80}}})},
      {"entries not 16-aligned", patched(one, {{-20, le32(-56 + 4)}})},
      {"control bytes run into the root", patched(one, {{-20, le32(-56 + 32)}})},
      {"table after the root", patched(one, {{-20, le32(INT32_MAX)}})},
      {"table before the first byte", patched(one, {{-20, le32(-56 - 32)}})},
      {"table overlaps the n-gram sizes", patched(one, {{-36, le32(5)}})},
      {"larger capacity than the bytes hold", patched(one, {{-12, le32(3)}})},
      {"capacity at the 32-bit maximum", patched(one, {{-12, le32(0xFFFFFFFF)}})},
      {"weights offset not a multiple of 4", patched(one, {{-8, le32(-35)}})},
      {"weights inside the control bytes", patched(one, {{-8, le32(-40)}})},
      {"weights run into the root", patched(one, {{-4, le32(2)}})},
      {"weights after the root", patched(one, {{-8, le32(8)}})},
      {"weights count at the 32-bit maximum", patched(empty, {{-4, le32(0xFFFFFFFF)}})},
      {"weights where the sizes are", patched(empty, {{-8, le32(-44 + 4)}, {-4, le32(1)}})},
      {"weights without room", patched(empty, {{-4, le32(1)}})},
      {"an empty table that does not fit", patched(empty, {{-12, le32(1)}})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    expect_archive_error(read(c.bytes));
    EXPECT_FALSE(model_read(c.bytes).has_value());
  }
}

TEST(ArchiveForm, ReadsWhateverTheChecksAdmit) {
  const Bytes& one = kOneEntryArchive;
  const Bytes& empty = kEmptyArchive;
  const NgramKey key12 = make_ngram_key(0x0000000200000001ull, 0);
  const TfidfVectorizer same_one = one_entry_vectorizer();
  const TfidfVectorizer same_empty = empty_vectorizer();
  struct Case {
    const char* what;
    Bytes bytes;
    TfidfVectorizer expected;
  };
  const Case cases[] = {
      {"sixteen zero bytes prepended", concat({repeat(0, 16), one}), same_one},
      {"forty-eight bytes prepended", concat({repeat(0xAB, 48), one}), same_one},
      // Without a table only 4-byte alignment matters.
      {"four bytes prepended to an archive without table", concat({repeat(0, 4), empty}), same_empty},
      {"table offset ignored when there is no table", patched(empty, {{-20, le32(-1000)}}), same_empty},
      {"tags need not match the keys", patched(one, {{81, {0x00}}, {83, {0x00}}}), same_one},
      {"control bytes past twice the capacity are not read", patched(one, {{84, {0x00, 0x12, 0x7F}}, {110, {0}}}),
       same_one},
      {"fill bytes are not read", patched(one, {{12, {1, 2, 3, 4}}, {111, {9}}, {-23, {7, 7, 7}}}), same_one},
      {"padding of slot entries is not read", patched(one, {{36, repeat(0xEE, 12)}, {48, repeat(0xCC, 32)}}),
       same_one},
      {"a table of zero entries", patched(one, {{-16, le32(0)}}),
       make_vectorizer({2, 3, 4}, 1.0f, 1.0f, false, {}, {1.0f})},
      {"first full slot taken when more are full than counted",
       patched(one, {{48, le32(7)}, {64, le32(3)}, {80, {0x11}}, {82, {0x11}}}),
       make_vectorizer({2, 3, 4}, 1.0f, 1.0f, false, {{7, 3}}, {1.0f})},
      {"columns need not be below n or the weights", patched(one, {{32, le32(0xFFFFFFFF)}}),
       make_vectorizer({2, 3, 4}, 1.0f, 1.0f, false, {{key12, 0xFFFFFFFFu}}, {1.0f})},
      {"stored sizes as they are", patched(one, {{0, le32(0)}, {8, le32(0xFFFFFFFF)}}),
       make_vectorizer({0, 3, 0xFFFFFFFFu}, 1.0f, 1.0f, false, {{key12, 0}}, {1.0f})},
      {"no n-gram sizes", patched(empty, {{-36, le32(0)}}), make_vectorizer({}, 1.0f, 1.0f, false, {}, {})},
      {"sizes read from a later place", patched(empty, {{-40, le32(-8)}, {-36, le32(1)}}),
       make_vectorizer({3}, 1.0f, 1.0f, false, {}, {})},
      {"weights may start where an empty n-gram list stands",
       patched(empty, {{-36, le32(0)}, {-8, le32(-44)}, {-4, le32(3)}}),
       make_vectorizer({}, 1.0f, 1.0f, false, {},
                       {std::bit_cast<float>(2u), std::bit_cast<float>(3u), std::bit_cast<float>(4u)})},
      {"sublinear_tf 1", patched(one, {{-24, {1}}}), make_vectorizer({2, 3, 4}, 1.0f, 1.0f, true, {{key12, 0}}, {1.0f})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto v = read(c.bytes);
    ASSERT_TRUE(v.has_value());
    expect_same(*v, c.expected);
    auto model = model_read(c.bytes);
    ASSERT_TRUE(model.has_value());
    expect_same(*model, c.expected);
  }
}

TEST(ArchiveForm, RebuildTakesTheFirstFullSlotsInSlotOrder) {
  using Slot = std::optional<std::pair<NgramKey, std::uint32_t>>;
  struct Case {
    const char* what;
    std::uint32_t n;
    std::vector<Slot> slots;
    std::vector<std::pair<NgramKey, std::size_t>> expected;
  };
  const Case cases[] = {
      {"a repeated key keeps the higher slot's column", 3,
       {Slot{{9, 1}}, std::nullopt, Slot{{4, 2}}, Slot{{9, 7}}, std::nullopt}, {{9, 7}, {4, 2}}},
      {"full slots past the count are left out", 2,
       {std::nullopt, Slot{{1, 0}}, Slot{{2, 1}}, Slot{{3, 2}}, std::nullopt}, {{1, 0}, {2, 1}}},
      {"columns need not be distinct", 2, {Slot{{1, 5}}, Slot{{2, 5}}, std::nullopt}, {{1, 5}, {2, 5}}},
      {"a capacity far above the writer's", 1,
       {std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt,
        std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt,
        std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt, Slot{{42, 3}}},
       {{42, 3}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Bytes bytes = hand_table(c.n, c.slots);
    auto v = read(bytes);
    ASSERT_TRUE(v.has_value());
    expect_same(*v, make_vectorizer({2}, 0.5f, 0.75f, false, c.expected, {}));
  }
}

// A table of many blocks of slots is read on the pool: the count must still
// stop at the n-th full slot wherever it falls, and a key repeated across
// blocks keep the higher slot's column.
TEST(ArchiveForm, RebuildOfALargeTableTakesTheFirstFullSlotsInSlotOrder) {
  using Slot = std::optional<std::pair<NgramKey, std::uint32_t>>;
  std::mt19937_64 rng(99);
  const std::size_t cap = 400000;
  std::vector<Slot> slots(cap);
  for (std::size_t s = 0; s < cap; ++s) {
    if (s >= 70000 && s < 140000) continue;  // whole empty blocks
    if (rng() % 3 != 0) slots[s] = Slot{{make_ngram_key(rng() % 50000, rng() % 2), static_cast<std::uint32_t>(s)}};
  }
  std::uint32_t full = 0;
  for (const Slot& slot : slots) full += slot.has_value() ? 1 : 0;
  for (const std::uint32_t n : {full, full - 1, full / 2, 1u}) {
    SCOPED_TRACE(n);
    std::map<NgramKey, std::size_t> last;
    std::uint32_t taken = 0;
    for (const Slot& slot : slots) {
      if (!slot || taken == n) continue;
      last[slot->first] = slot->second;
      ++taken;
    }
    auto v = read(hand_table(n, slots));
    ASSERT_TRUE(v.has_value());
    expect_same(*v, make_vectorizer({2}, 0.5f, 0.75f, false, {last.begin(), last.end()}, {}));
  }
}

TEST(ArchiveForm, WritesLowBitsOfWideSizesAndColumns) {
  const NgramKey key = make_ngram_key(0x0000000200000001ull, 0);
  const TfidfVectorizer wide =
      make_vectorizer({(std::size_t{1} << 32) + 2, (std::size_t{1} << 33) + 3, (std::size_t{1} << 40) + 4}, 1.0f,
                      1.0f, false, {{key, std::size_t{1} << 32}}, {1.0f});
  const Bytes bytes = write(wide);
  EXPECT_EQ(bytes, kOneEntryArchive);
  auto back = read(bytes);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->count_vectorizer.params.ngram_range, (std::vector<std::size_t>{2, 3, 4}));
  EXPECT_EQ(back->count_vectorizer.vocab.at(key), 0u);
}

TEST(ArchiveForm, FloatBitsSurviveUnchanged) {
  const std::uint32_t patterns[] = {
      0x7FC00000u,  // quiet NaN
      0xFFC00001u,  // negative NaN with payload
      0x7F800001u,  // signalling NaN
      0x7F800000u,  // +inf
      0xFF800000u,  // -inf
      0x80000000u,  // -0
      0x00000001u,  // smallest subnormal
  };
  for (std::uint32_t bits : patterns) {
    SCOPED_TRACE(bits);
    const float x = std::bit_cast<float>(bits);
    TfidfVectorizer v = make_vectorizer({2, 3, 4}, x, x, true, {{77, 0}}, {x, 1.0f});
    const Bytes bytes = write(v);
    EXPECT_EQ(bytes, model_write(v));
    auto back = read(bytes);
    ASSERT_TRUE(back.has_value());
    expect_same(*back, v);
  }
}

// Random keys of every width, columns a permutation with a few wide ones.
TfidfVectorizer random_vectorizer(std::mt19937_64& rng, std::size_t n, std::size_t weights) {
  std::vector<std::size_t> sizes(rng() % 5);
  for (auto& s : sizes) s = rng() % 6;
  TfidfVectorizer v = make_vectorizer(std::move(sizes), std::bit_cast<float>(static_cast<std::uint32_t>(rng())),
                                      std::bit_cast<float>(static_cast<std::uint32_t>(rng())), rng() % 2 == 1, {}, {});
  v.count_vectorizer.vocab.reserve(n);
  while (v.count_vectorizer.vocab.size() < n) {
    const int shape = static_cast<int>(rng() % 4);
    const std::uint64_t lo = shape == 0 ? rng() % 1000 : rng();
    const std::uint64_t hi = shape <= 1 ? 0 : rng() >> (shape == 2 ? 32 : 0);
    v.count_vectorizer.vocab.emplace(make_ngram_key(lo, hi), v.count_vectorizer.vocab.size());
  }
  for (std::size_t i = 0; i < weights; ++i) v.idf.push_back(std::bit_cast<float>(static_cast<std::uint32_t>(rng())));
  return v;
}

void expect_round_trip(const TfidfVectorizer& v) {
  const Bytes bytes = write(v);
  ASSERT_EQ(bytes, model_write(v));
  expect_table_usable_in_place(bytes, v);
  auto back = read(bytes);
  ASSERT_TRUE(back.has_value());
  expect_same(*back, v);
  // The read vectorizer's map yields its entries in another order, so the slots
  // may differ; everything else, and the table's content, must not.
  const Bytes again = write(*back);
  ASSERT_EQ(again.size(), bytes.size());
  expect_table_usable_in_place(again, v);
  auto back_again = read(again);
  ASSERT_TRUE(back_again.has_value());
  expect_same(*back_again, v);
}

TEST(ArchiveForm, RoundTripsRandomVocabularies) {
  std::mt19937_64 rng(20240611);
  for (std::size_t n = 0; n <= 300; ++n) {
    SCOPED_TRACE(n);
    expect_round_trip(random_vectorizer(rng, n, n % 7 == 0 ? 0 : n + rng() % 3));
  }
  for (std::size_t n : {1000u, 4095u, 4096u, 50000u}) {
    SCOPED_TRACE(n);
    expect_round_trip(random_vectorizer(rng, n, n));
  }
}

// Keys that all share one home slot force long probe sequences through the
// triangular steps, the groups past the capacity and their repeats.
TEST(ArchiveForm, RoundTripsKeysThatCollide) {
  std::mt19937_64 rng(7);
  for (std::size_t n : {2u, 13u, 14u, 15u, 16u, 17u, 28u, 29u, 30u, 31u, 60u, 113u, 200u}) {
    const std::uint64_t cap = archive_table_shape(n).cap;
    for (std::uint64_t home : {std::uint64_t{0}, cap / 2, cap - 1}) {
      SCOPED_TRACE(testing::Message() << "n " << n << " home " << home);
      TfidfVectorizer v = make_vectorizer({2}, 1.0f, 1.0f, false, {}, {});
      while (v.count_vectorizer.vocab.size() < n) {
        const NgramKey key = make_ngram_key(rng(), rng() % 4);
        if (archive_key_hash(key) % cap == home) v.count_vectorizer.vocab.emplace(key, v.count_vectorizer.vocab.size());
      }
      expect_round_trip(v);
    }
  }
}

// ---------------------------------------------------------------------------
// Large tables. Their entries may go in in another order than by column, so
// the bytes are checked against what the layout asks rather than against
// model_write: a table that inserting the same entries one by one by the probe
// rule gives, in SOME order.

// Whether slot s's entry could have been put there by the probe rule once the
// slots it depends on were full, and which slots those are: every slot of each
// group the probe passes before reaching s, and those before s in its own group.
// False when the probe meets an empty slot, or a byte that is never full, first.
bool probe_dependencies(const Bytes& b, long long t, long long cap, long long s, std::vector<long long>& before) {
  const long long probe_cap = (cap + 15) / 16 * 16;
  const long long mask = static_cast<long long>(std::bit_ceil(static_cast<unsigned long long>(probe_cap + 15))) - 1;
  NgramKey key;
  std::memcpy(&key, b.data() + t - 32 * (s + 1), 16);
  long long pos = static_cast<long long>(archive_key_hash(key) % static_cast<std::uint64_t>(cap)), stride = 0;
  before.clear();
  for (long long steps = 0; steps <= mask / 16 + 1; ++steps) {
    for (long long j = 0; j < 16; ++j) {
      const long long i = pos + j;
      if (i >= 2 * cap) return false;  // bytes past twice the capacity stay empty
      const long long slot = i >= cap ? i - cap : i;
      if (slot == s) return true;
      if (b[t + slot] >= 0x80) return false;
      before.push_back(slot);
    }
    do {
      stride += 16;
      pos = (pos + stride) & mask;
    } while (pos >= probe_cap);
  }
  return false;
}

// Whether inserting the table's entries one by one in SOME order gives its
// placement: each full slot's entry needs the slots that probe_dependencies
// names full before it goes in, so an order exists exactly when "must be full
// before" has no cycle. Empty when it does, else what is wrong.
std::string placement_fault(const Bytes& b, long long t, long long cap) {
  // needs[first[s] .. first[s + 1]): the slots that must be full before slot s's entry goes in.
  std::vector<long long> needs, first(cap + 1, 0), before;
  long long full = 0;
  for (long long s = 0; s < cap; ++s) {
    first[s] = static_cast<long long>(needs.size());
    if (b[t + s] >= 0x80) continue;
    ++full;
    if (!probe_dependencies(b, t, cap, s, before)) return "slot " + std::to_string(s) + " is off its probe sequence";
    needs.insert(needs.end(), before.begin(), before.end());
  }
  first[cap] = static_cast<long long>(needs.size());
  // The same relation turned around: after[start[u] .. start[u + 1]) need slot u.
  std::vector<long long> start(cap + 1, 0), after(needs.size());
  for (long long u : needs) ++start[u + 1];
  for (long long u = 0; u < cap; ++u) start[u + 1] += start[u];
  std::vector<long long> fill(start.begin(), start.end() - 1);
  for (long long s = 0; s < cap; ++s) {
    for (long long k = first[s]; k < first[s + 1]; ++k) after[fill[needs[k]]++] = s;
  }
  // Put in every entry whose needs are met until none is left or none can go.
  std::vector<long long> waiting(cap), ready;
  for (long long s = 0; s < cap; ++s) {
    waiting[s] = first[s + 1] - first[s];
    if (b[t + s] < 0x80 && waiting[s] == 0) ready.push_back(s);
  }
  long long placed = 0;
  while (!ready.empty()) {
    const long long u = ready.back();
    ready.pop_back();
    ++placed;
    for (long long k = start[u]; k < start[u + 1]; ++k) {
      if (--waiting[after[k]] == 0) ready.push_back(after[k]);
    }
  }
  if (placed != full) return "no insertion order gives this placement";
  return {};
}

// Everything the layout asks of a written table, placement included: exactly n
// full slots; every full slot's tag that of its key, its padding zero; every
// empty slot zero; the repeated control bytes; a placement that one-by-one
// insertion gives (placement_fault). Then the bytes read back as `v`.
void expect_sequential_placement(const Bytes& b, const TfidfVectorizer& v) {
  const long long r = static_cast<long long>(b.size()) - 40;
  const long long n = u32_at(b, r + 24);
  const long long cap = u32_at(b, r + 28);
  ASSERT_EQ(n, static_cast<long long>(v.count_vectorizer.vocab.size()));
  ASSERT_EQ(cap, std::max(n * 8 / 7, n + 1));
  const long long t = r + 20 + i32_at(b, r + 20);
  const long long cc = control_count_of(cap);
  long long full = 0;
  for (long long s = 0; s < cap; ++s) full += b[t + s] < 0x80;
  ASSERT_EQ(full, n);
  for (long long i = cap; i < cc; ++i) ASSERT_EQ(b[t + i], i < 2 * cap ? b[t + i - cap] : 0xFF) << "control byte " << i;
  expect_table_usable_in_place(b, v);
  if (testing::Test::HasFatalFailure()) return;
  EXPECT_EQ(placement_fault(b, t, cap), "");
  auto back = read(b);
  ASSERT_TRUE(back.has_value());
  expect_same(*back, v);
}

// Slot contents (key or nothing) after inserting `order` one by one by the
// probe rule into an empty table of `cap` slots.
std::vector<std::optional<NgramKey>> place_in_order(const std::vector<NgramKey>& order, long long cap) {
  const long long probe_cap = (cap + 15) / 16 * 16;
  const long long cc = probe_cap + 15;
  const long long mask = static_cast<long long>(std::bit_ceil(static_cast<unsigned long long>(cc))) - 1;
  std::vector<bool> full(cc, false);
  std::vector<std::optional<NgramKey>> slots(cap);
  for (NgramKey key : order) {
    long long pos = static_cast<long long>(archive_key_hash(key) % static_cast<std::uint64_t>(cap)), stride = 0;
    for (;;) {
      long long j = 0;
      while (j < 16 && full[pos + j]) ++j;
      if (j < 16) {
        const long long s = (pos + j) % cap;
        full[s] = true;
        if (s < cc - cap) full[cap + s] = true;
        slots[s] = key;
        break;
      }
      do {
        stride += 16;
        pos = (pos + stride) & mask;
      } while (pos >= probe_cap);
    }
  }
  return slots;
}

// The placement checker against brute force: small crowded tables, placed in
// a random order and then disturbed (two entries swapped, or one moved to an
// empty slot), are judged placeable exactly when one of all n! insertion
// orders gives them.
TEST(ArchiveForm, PlacementCheckerAgreesWithTryingEveryOrder) {
  std::mt19937_64 rng(5);
  std::size_t placeable = 0, not_placeable = 0;
  for (int round = 0; round < 400; ++round) {
    const long long n = 3 + static_cast<long long>(rng() % 5);  // 3..7 entries
    const long long cap = std::max(n * 8 / 7, n + 1);
    std::vector<NgramKey> keys;
    while (static_cast<long long>(keys.size()) < n) {
      const NgramKey key = make_ngram_key(rng(), rng() % 2);
      // Homes crowd into three slots, so entries pass over each other.
      const auto home = static_cast<long long>(archive_key_hash(key) % static_cast<std::uint64_t>(cap));
      if ((home < 2 || home == cap - 1) && std::find(keys.begin(), keys.end(), key) == keys.end()) keys.push_back(key);
    }
    std::shuffle(keys.begin(), keys.end(), rng);
    std::vector<std::optional<NgramKey>> slots = place_in_order(keys, cap);
    const long long a = static_cast<long long>(rng() % cap);
    const long long b = static_cast<long long>(rng() % cap);
    std::swap(slots[a], slots[b]);

    std::vector<std::optional<std::pair<NgramKey, std::uint32_t>>> table;
    for (const auto& slot : slots) {
      table.push_back(slot ? std::optional(std::pair<NgramKey, std::uint32_t>{*slot, 0}) : std::nullopt);
    }
    Bytes bytes = hand_table(static_cast<std::uint32_t>(n), table);
    const long long r = static_cast<long long>(bytes.size()) - 40;
    const long long t = r + 20 + i32_at(bytes, r + 20);
    for (long long s = 0; s < cap; ++s) {
      if (slots[s]) bytes[t + s] = static_cast<std::uint8_t>(archive_key_hash(*slots[s]) >> 57);
    }
    for (long long i = cap; i < std::min(2 * cap, control_count_of(cap)); ++i) bytes[t + i] = bytes[t + i - cap];

    std::sort(keys.begin(), keys.end());
    bool any = false;
    do {
      any = place_in_order(keys, cap) == slots;
    } while (!any && std::next_permutation(keys.begin(), keys.end()));
    EXPECT_EQ(placement_fault(bytes, t, cap).empty(), any) << "round " << round;
    ++(any ? placeable : not_placeable);
  }
  EXPECT_GT(placeable, 50u);
  EXPECT_GT(not_placeable, 50u);
}

// The inverse of the hash's last multiplication, so that keys can be made for
// any hash value: with lo chosen, hi = (h / K) XOR rotl(lo K, 5).
constexpr std::uint64_t kHashMultiplier = 0x517CC1B727220A95ull;
constexpr std::uint64_t inverse_of(std::uint64_t k) {
  std::uint64_t x = k;  // Newton's iteration doubles the correct low bits each step
  for (int i = 0; i < 6; ++i) x *= 2 - k * x;
  return x;
}
static_assert(kHashMultiplier * inverse_of(kHashMultiplier) == 1);

NgramKey key_with_home(std::mt19937_64& rng, std::uint64_t cap, std::uint64_t home) {
  const std::uint64_t lo = rng();
  const std::uint64_t a = lo * kHashMultiplier;
  const std::uint64_t h = home + cap * (rng() % (~std::uint64_t{0} / cap));
  const NgramKey key = make_ngram_key(lo, (h * inverse_of(kHashMultiplier)) ^ ((a << 5) | (a >> 59)));
  EXPECT_EQ(archive_key_hash(key) % cap, home);
  return key;
}

// n entries, columns 0..n-1 in insertion order, homes drawn by `home(rng)`.
template <class Home>
TfidfVectorizer vectorizer_with_homes(std::mt19937_64& rng, std::size_t n, Home home) {
  const std::uint64_t cap = archive_table_shape(n).cap;
  TfidfVectorizer v = make_vectorizer({1, 2}, 1.0f, 1.0f, false, {}, {});
  v.count_vectorizer.vocab.reserve(n);
  while (v.count_vectorizer.vocab.size() < n) {
    v.count_vectorizer.vocab.emplace(key_with_home(rng, cap, home(rng, cap)), v.count_vectorizer.vocab.size());
  }
  for (std::size_t i = 0; i < n; ++i) v.idf.push_back(static_cast<float>(i % 97) * 0.25f);
  return v;
}

// The same entries inserted in reverse into a map of three times the room,
// which iterates them in another order.
TfidfVectorizer reinserted(const TfidfVectorizer& v) {
  std::vector<std::pair<NgramKey, std::size_t>> entries(v.count_vectorizer.vocab.begin(),
                                                         v.count_vectorizer.vocab.end());
  TfidfVectorizer copy = make_vectorizer(v.count_vectorizer.params.ngram_range, v.count_vectorizer.params.min_df,
                                         v.count_vectorizer.params.max_df, v.count_vectorizer.params.sublinear_tf,
                                         {}, v.idf);
  copy.count_vectorizer.vocab.reserve(3 * entries.size());
  for (auto it = entries.rbegin(); it != entries.rend(); ++it) copy.count_vectorizer.vocab.emplace(it->first, it->second);
  EXPECT_FALSE(std::equal(entries.begin(), entries.end(), copy.count_vectorizer.vocab.begin(),
                          [](const auto& a, const auto& b) { return a.first == b.first; }));
  return copy;
}

// A valid placement, and the same bytes for the same entries however the map
// iterates them, and again after a read back.
void expect_large_table_valid_and_stable(const TfidfVectorizer& v) {
  const Bytes bytes = write(v);
  expect_sequential_placement(bytes, v);
  if (testing::Test::HasFatalFailure()) return;
  EXPECT_TRUE(write(v) == bytes) << "a second write differs";
  EXPECT_TRUE(write(reinserted(v)) == bytes) << "another iteration order changes the bytes";
  auto back = read(bytes);
  ASSERT_TRUE(back.has_value());
  EXPECT_TRUE(write(*back) == bytes) << "writing a read archive again changes the bytes";
}

TEST(ArchiveForm, LargeTablesArePlacedByTheProbeRuleAndStable) {
  std::mt19937_64 rng(2026);
  struct Case {
    const char* what;
    std::size_t n;
    std::function<std::uint64_t(std::mt19937_64&, std::uint64_t)> home;
  };
  const std::uint64_t window = 20000;
  const Case cases[] = {
      {"random homes", 140000, [](std::mt19937_64& g, std::uint64_t cap) { return g() % cap; }},
      {"random homes, other size", 262147, [](std::mt19937_64& g, std::uint64_t cap) { return g() % cap; }},
      // A tenth of the keys crowd into 20,000 slots, where the spread-out rest
      // already fill 7 in 8: far more than fit.
      {"one overfull window", 150000,
       [&](std::mt19937_64& g, std::uint64_t cap) { return g() % 10 == 0 ? cap / 3 + g() % window : g() % cap; }},
      // Clusters of keys sharing one home a little before every multiple of
      // 4096 (so at the edges of any power-of-two cut of the slots), keys at
      // the first and last slots (whose groups reach the repeated control
      // bytes), and 1600 keys of one home.
      {"clusters at cut points and ends", 160000,
       [](std::mt19937_64& g, std::uint64_t cap) -> std::uint64_t {
         const std::uint64_t pick = g() % 1000;
         if (pick < 100) return std::min(cap - 1, (1 + g() % (cap / 4096)) * 4096 - 1 - g() % 3);
         if (pick < 103) return g() % 24;
         if (pick < 106) return cap - 1 - g() % 24;
         if (pick < 116) return 3 * 16384 - 5;
         return g() % cap;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    expect_large_table_valid_and_stable(vectorizer_with_homes(rng, c.n, c.home));
    if (testing::Test::HasFatalFailure()) return;
  }
}

// Columns that are no permutation (only a vectorizer read from a file has
// them): repeated, past n, wide. The order of insertion then comes from a sort.
TEST(ArchiveForm, LargeTablesWithIrregularColumns) {
  std::mt19937_64 rng(11);
  const std::size_t n = 140000;
  TfidfVectorizer v = make_vectorizer({3}, 2.0f, 0.5f, true, {}, {});
  v.count_vectorizer.vocab.reserve(n);
  while (v.count_vectorizer.vocab.size() < n) {
    const std::uint64_t pick = rng() % 10;
    const std::size_t column = pick < 6 ? rng() % (n / 4) : pick < 9 ? rng() % (4 * n) : (std::size_t{1} << 32) - 1 - rng() % 5;
    v.count_vectorizer.vocab.emplace(make_ngram_key(rng(), rng() % 3), column);
  }
  expect_large_table_valid_and_stable(v);
}

std::vector<std::string> generated_texts(std::size_t count) {
  static const char* const words[] = {"the",   "model", "reads", "short", "texts", "and",    "long",  "ones",
                                      "with",  "many",  "words", "data",  "saved", "loaded", "again", "über",
                                      "naïve", "日本",  "код",   "42",    "3.14",  "!",      "—",     "emoji 🙂"};
  std::mt19937_64 rng(99);
  std::vector<std::string> texts;
  for (std::size_t i = 0; i < count; ++i) {
    std::string text;
    const std::size_t len = 1 + rng() % 40;
    for (std::size_t j = 0; j < len; ++j) {
      if (j) text += ' ';
      text += words[rng() % std::size(words)];
    }
    texts.push_back(std::move(text));
  }
  return texts;
}

TEST(ArchiveForm, FittedVectorizerRoundTripsAndTransformsIdentically) {
  const std::vector<std::string> texts = generated_texts(400);
  for (bool sublinear : {false, true}) {
    auto params = build_vectorizer_params(sublinear ? 2.0f : 1.0f, sublinear ? 0.9f : 1.0f, sublinear);
    ASSERT_TRUE(params.has_value());
    auto fitted = TfidfVectorizer::fit(texts, *params);
    ASSERT_TRUE(fitted.has_value());
    ASSERT_GT(fitted->count_vectorizer.vocab.size(), 1000u);
    expect_round_trip(*fitted);
    auto back = read(write(*fitted));
    ASSERT_TRUE(back.has_value());
    auto expected = fitted->transform(texts);
    auto actual = back->transform(texts);
    ASSERT_TRUE(expected.has_value());
    ASSERT_TRUE(actual.has_value());
    EXPECT_EQ(actual->shape, expected->shape);
    EXPECT_EQ(actual->indptr, expected->indptr);
    EXPECT_EQ(actual->indices, expected->indices);
    ASSERT_EQ(actual->data.size(), expected->data.size());
    EXPECT_EQ(std::memcmp(actual->data.data(), expected->data.data(), 4 * actual->data.size()), 0);
  }
}

// Every byte of written archives changed to a few values, every prefix and a
// few thousand random multi-byte changes in the root: the reader either refuses
// with the archive error or reads exactly what the rules admit.
TEST(ArchiveForm, MutatedArchivesAreRefusedOrReadAsTheRulesSay) {
  std::mt19937_64 rng(3);
  std::vector<Bytes> archives = {kEmptyArchive, kOneEntryArchive};
  for (std::size_t n : {12u, 40u}) archives.push_back(write(random_vectorizer(rng, n, n)));
  std::size_t accepted = 0, refused = 0;
  auto check = [&](const Bytes& bytes) {
    auto actual = read(bytes);
    auto model = model_read(bytes);
    ASSERT_EQ(actual.has_value(), model.has_value());
    if (actual) {
      expect_same(*actual, *model);
      ++accepted;
    } else {
      expect_archive_error(actual);
      ++refused;
    }
  };
  for (const Bytes& archive : archives) {
    SCOPED_TRACE(archive.size());
    for (std::size_t at = 0; at < archive.size(); ++at) {
      const std::uint8_t old = archive[at];
      for (std::uint8_t value : {std::uint8_t{0x00}, std::uint8_t{0xFF}, std::uint8_t{0x80}, std::uint8_t{0x7F},
                                 static_cast<std::uint8_t>(old ^ 0x01), static_cast<std::uint8_t>(old ^ 0x10),
                                 static_cast<std::uint8_t>(old + 0x20)}) {
        Bytes mutated = archive;
        mutated[at] = value;
        check(mutated);
        if (testing::Test::HasFatalFailure()) return;
      }
    }
    for (std::size_t len = 0; len <= archive.size(); ++len) check(Bytes(archive.begin(), archive.begin() + len));
    for (int k = 0; k < 3000; ++k) {
      Bytes mutated = archive;
      const int changes = 1 + static_cast<int>(rng() % 4);
      for (int c = 0; c < changes; ++c) {
        const std::size_t at = mutated.size() - 1 - rng() % 40;
        // Small offsets and counts are the interesting ones.
        mutated[at] = rng() % 2 ? static_cast<std::uint8_t>(rng()) : static_cast<std::uint8_t>(mutated[at] + rng() % 9 - 4);
      }
      check(mutated);
      if (testing::Test::HasFatalFailure()) return;
    }
  }
  // Both outcomes must have been exercised a good deal.
  EXPECT_GT(accepted, 1000u);
  EXPECT_GT(refused, 1000u);
}

// write_archive fills a caller's buffer at any alignment with the same bytes,
// overwriting whatever was there.
TEST(ArchiveForm, WritesIntoACallersBuffer) {
  std::mt19937_64 rng(17);
  const TfidfVectorizer v = random_vectorizer(rng, 500, 500);
  auto layout = archive_layout(v);
  ASSERT_TRUE(layout.has_value());
  const Bytes expected = model_write(v);
  ASSERT_EQ(layout->size, expected.size());
  for (std::size_t shift : {0u, 1u, 3u, 8u}) {
    Bytes buffer(shift + layout->size, 0xA5);
    write_archive(v, *layout, std::span<std::uint8_t>(buffer.data() + shift, layout->size));
    EXPECT_TRUE(std::equal(expected.begin(), expected.end(), buffer.begin() + shift)) << shift;
  }
}

TEST(ArchiveForm, ArchiveBytesOwnsAnAlignedBuffer) {
  for (std::size_t size : {std::size_t{40}, std::size_t{1} << 23}) {
    ArchiveBytes bytes(size);
    ASSERT_EQ(bytes.size(), size);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(bytes.data()) % ArchiveBytes::kAlignment, 0u);
    std::memset(bytes.data(), 0x5A, size);
    ArchiveBytes moved(std::move(bytes));
    EXPECT_EQ(bytes.size(), 0u);  // a moved-from buffer is empty
    EXPECT_EQ(bytes.data(), nullptr);
    EXPECT_EQ(moved.size(), size);
    EXPECT_EQ(moved.span().back(), 0x5A);
    ArchiveBytes assigned;
    assigned = std::move(moved);
    EXPECT_EQ(moved.size(), 0u);
    EXPECT_EQ(assigned.span().size(), size);
  }
}

TEST(ArchiveForm, ReadsFromAnyAlignment) {
  // The reader reads the input where it lies, so every field may sit at any
  // address; under UBSan a misaligned typed load would be reported.
  std::mt19937_64 rng(99);
  const TfidfVectorizer many = random_vectorizer(rng, 1000, 1000);
  const std::pair<Bytes, TfidfVectorizer> cases[] = {
      {Bytes(kOneEntryArchive.begin(), kOneEntryArchive.end()), one_entry_vectorizer()},
      {write(many), many},
  };
  for (const auto& [archive, expected] : cases) {
    for (std::size_t shift = 0; shift < 16; ++shift) {
      Bytes buffer(shift + archive.size() + 16);
      std::copy(archive.begin(), archive.end(), buffer.begin() + shift);
      auto v = from_archive_bytes(std::span<const std::uint8_t>(buffer.data() + shift, archive.size()));
      ASSERT_TRUE(v.has_value()) << shift;
      expect_same(*v, expected);
    }
  }
}

}  // namespace
}  // namespace vornik::pre_processor
