/*
 * Writes the debug text for bools, floats, 64-bit integers, NgramKey and VectorizerParams;
 * NgramKey and VectorizerParams go through the tuple and record builders, so DebugOut's style
 * picks compact or indented output.
 */
#include "debug_render.h"

#include "support/float_text.h"

namespace vornik::pre_processor {

std::string u128_decimal(NgramKey value) {
  // The largest 128-bit value has 39 decimal digits, so 40 is enough.
  char digits[40];
  std::size_t n = 0;
  // A do-while, so zero still writes "0".
  do {
    digits[n++] = static_cast<char>('0' + static_cast<int>(value % 10));
    value /= 10;
  } while (value != 0);
  // Digits were produced lowest first, so they are read back in reverse.
  return std::string(std::make_reverse_iterator(digits + n), std::make_reverse_iterator(digits));
}

void render_debug(DebugOut out, bool value) { out.text += value ? "true" : "false"; }

void render_debug(DebugOut out, float value) { append_float_debug(out.text, value); }

void render_debug(DebugOut out, std::uint64_t value) { out.text += std::to_string(value); }

void render_debug(DebugOut out, NgramKey key) {
  render_debug_tuple(out, "NgramKey", [&](DebugOut o) { o.text += u128_decimal(key); });
}

void render_debug(DebugOut out, const VectorizerParams& params) {
  DebugRecord(out, "VectorizerParams")
      .field("ngram_range", params.ngram_range)
      .field("min_df", params.min_df)
      .field("max_df", params.max_df)
      .field("sublinear_tf", params.sublinear_tf)
      .finish();
}

}  // namespace vornik::pre_processor
