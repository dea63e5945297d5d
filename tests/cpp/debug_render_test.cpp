/*
 * Pins the exact text of the debug renderer in its compact and indented styles. Compact puts a
 * record on one line as "Name { field: value, ... }"; indented puts each field or element on its
 * own line, four spaces deeper per level and followed by a comma, while empty lists and maps stay
 * "[]" and "{}". Cases cover VectorizerParams, NgramKey values up to the all-ones key, a nested
 * record assembled with DebugRecord, and a pair rendered from a given starting depth.
 */
#include <gtest/gtest.h>

#include <limits>
#include <map>
#include <string>
#include <vector>

#include "debug_render.h"

namespace vornik::pre_processor {
namespace {

VectorizerParams params_of(std::vector<std::size_t> sizes, float min_df, float max_df, bool sublinear) {
  return VectorizerParams{std::move(sizes), min_df, max_df, sublinear};
}

TEST(DebugRender, VectorizerParams) {
  struct Case {
    VectorizerParams params;
    const char* compact;
    const char* indented;
  };
  // Floats keep ".0" on whole numbers, switch to exponent form for 1e16, 1e-5 and 2.5e-7 but not
  // for 0.0001, and print inf, NaN and -0.0 by name; only cases with an indented text check that
  // style.
  const Case cases[] = {
      {params_of({2, 3, 4}, 1.0f, 1.0f, false),
       "VectorizerParams { ngram_range: [2, 3, 4], min_df: 1.0, max_df: 1.0, sublinear_tf: false }",
       "VectorizerParams {\n    ngram_range: [\n        2,\n        3,\n        4,\n    ],\n    min_df: 1.0,\n"
       "    max_df: 1.0,\n    sublinear_tf: false,\n}"},
      {params_of({}, 0.01f, 1e16f, true),
       "VectorizerParams { ngram_range: [], min_df: 0.01, max_df: 1e16, sublinear_tf: true }",
       "VectorizerParams {\n    ngram_range: [],\n    min_df: 0.01,\n    max_df: 1e16,\n    sublinear_tf: true,\n}"},
      {params_of({7}, 0.00001f, 0.0001f, false),
       "VectorizerParams { ngram_range: [7], min_df: 1e-5, max_df: 0.0001, sublinear_tf: false }",
       "VectorizerParams {\n    ngram_range: [\n        7,\n    ],\n    min_df: 1e-5,\n    max_df: 0.0001,\n"
       "    sublinear_tf: false,\n}"},
      {params_of({2}, std::numeric_limits<float>::infinity(), std::nanf(""), false),
       "VectorizerParams { ngram_range: [2], min_df: inf, max_df: NaN, sublinear_tf: false }", nullptr},
      {params_of({18446744073709551615ull}, -0.0f, 1.4054651f, false),
       "VectorizerParams { ngram_range: [18446744073709551615], min_df: -0.0, max_df: 1.4054651, sublinear_tf: false }",
       nullptr},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(debug_compact(c.params), c.compact);
    if (c.indented != nullptr) {
      EXPECT_EQ(debug_indented(c.params), c.indented);
    }
  }
}

TEST(DebugRender, NgramKey) {
  const std::vector<TokenId> pair{1, 2};
  EXPECT_EQ(debug_compact(pack_ngram_key(pair)), "NgramKey(8589934593)");
  EXPECT_EQ(debug_indented(pack_ngram_key(pair)), "NgramKey(\n    8589934593,\n)");
  // All bits set prints as 2^128 - 1, so the key is printed as a full 128-bit unsigned value.
  const NgramKey max = ~NgramKey{0};
  EXPECT_EQ(debug_compact(max), "NgramKey(340282366920938463463374607431768211455)");
  EXPECT_EQ(debug_compact(NgramKey{0}), "NgramKey(0)");
  // 2^64 is the first value past the 64-bit range, so the decimal conversion must carry into the
  // high half.
  EXPECT_EQ(u128_decimal(NgramKey{1} << 64), "18446744073709551616");
}

// A record holding a map with tuple-record keys and a list of floats: the
// shape of a fitted vectorizer.
struct Fitted {
  VectorizerParams params;
  std::map<NgramKey, std::uint64_t> vocab;
  std::vector<float> idf;
};

// Fields are emitted in call order; field renders values the renderer already knows, field_with
// hands the map to a callback with the current output, and finish closes the record.
void render_debug(DebugOut out, const Fitted& f) {
  DebugRecord(out, "Fitted")
      .field("params", f.params)
      .field_with("vocab", [&](DebugOut o) { render_debug_map(o, f.vocab); })
      .field("idf", f.idf)
      .finish();
}

TEST(DebugRender, NestedRecordMapAndList) {
  const Fitted empty{params_of({2}, 1.0f, 1.0f, false), {}, {}};
  EXPECT_EQ(debug_compact(empty),
            "Fitted { params: VectorizerParams { ngram_range: [2], min_df: 1.0, max_df: 1.0, sublinear_tf: false }, "
            "vocab: {}, idf: [] }");
  EXPECT_EQ(debug_indented(empty),
            "Fitted {\n"
            "    params: VectorizerParams {\n"
            "        ngram_range: [\n"
            "            2,\n"
            "        ],\n"
            "        min_df: 1.0,\n"
            "        max_df: 1.0,\n"
            "        sublinear_tf: false,\n"
            "    },\n"
            "    vocab: {},\n"
            "    idf: [],\n"
            "}");
  // Map entries render as "key: value" in the map's key order, and in indented style each key
  // nests one level deeper than its entry.
  const Fitted full{params_of({2}, 1.0f, 1.0f, false), {{NgramKey{5}, 0}, {NgramKey{7}, 1}}, {1.5f, 2.5e-7f}};
  EXPECT_EQ(debug_compact(full),
            "Fitted { params: VectorizerParams { ngram_range: [2], min_df: 1.0, max_df: 1.0, sublinear_tf: false }, "
            "vocab: {NgramKey(5): 0, NgramKey(7): 1}, idf: [1.5, 2.5e-7] }");
  EXPECT_EQ(debug_indented(full),
            "Fitted {\n"
            "    params: VectorizerParams {\n"
            "        ngram_range: [\n"
            "            2,\n"
            "        ],\n"
            "        min_df: 1.0,\n"
            "        max_df: 1.0,\n"
            "        sublinear_tf: false,\n"
            "    },\n"
            "    vocab: {\n"
            "        NgramKey(\n"
            "            5,\n"
            "        ): 0,\n"
            "        NgramKey(\n"
            "            7,\n"
            "        ): 1,\n"
            "    },\n"
            "    idf: [\n"
            "        1.5,\n"
            "        2.5e-7,\n"
            "    ],\n"
            "}");
}

TEST(DebugRender, Pair) {
  std::string text;
  render_debug_pair(DebugOut{text, DebugStyle::Compact}, std::size_t{2}, std::size_t{4});
  EXPECT_EQ(text, "(2, 4)");
  text.clear();
  // A starting depth of 1 indents the elements two levels and the closing parenthesis one, leaving
  // the opening line to wherever the caller already is.
  render_debug_pair(DebugOut{text, DebugStyle::Indented, 1}, std::size_t{2}, std::size_t{4});
  EXPECT_EQ(text, "(\n        2,\n        4,\n    )");
}

}  // namespace
}  // namespace vornik::pre_processor
