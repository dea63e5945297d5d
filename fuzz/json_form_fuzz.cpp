// Coverage-guided fuzzing of the JSON reader: any bytes either fail with a
// positioned message or give a vectorizer that writes and reads back to the
// same vectorizer (and the same text).
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "vectorizer/json_form.h"

namespace {

using namespace vornik::pre_processor;

[[noreturn]] void fail(const char* what) {
  __builtin_fprintf(stderr, "json_form_fuzz: %s\n", what);
  std::abort();
}

bool same(const TfidfVectorizer& a, const TfidfVectorizer& b) {
  const VectorizerParams& pa = a.count_vectorizer.params;
  const VectorizerParams& pb = b.count_vectorizer.params;
  if (pa.ngram_range != pb.ngram_range || pa.sublinear_tf != pb.sublinear_tf) return false;
  // Non-finite values are written as null, which does not read back.
  for (auto [x, y] : {std::pair{pa.min_df, pb.min_df}, std::pair{pa.max_df, pb.max_df}}) {
    if (std::bit_cast<std::uint32_t>(x) != std::bit_cast<std::uint32_t>(y)) return false;
  }
  if (a.idf.size() != b.idf.size()) return false;
  for (std::size_t i = 0; i < a.idf.size(); ++i) {
    if (std::bit_cast<std::uint32_t>(a.idf[i]) != std::bit_cast<std::uint32_t>(b.idf[i])) return false;
  }
  return a.count_vectorizer.vocab == b.count_vectorizer.vocab;
}

bool has_non_finite(const TfidfVectorizer& v) {
  auto bad = [](float x) { return !(x - x == 0.0f); };
  if (bad(v.count_vectorizer.params.min_df) || bad(v.count_vectorizer.params.max_df)) return true;
  for (float x : v.idf)
    if (bad(x)) return true;
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto read = from_json_bytes(text);
  // The vocabulary reader on its own sees the same bytes.
  (void)deserialize_vocab(text);
  if (!read) {
    const std::string& message = read.error().message;
    if (read.error().kind != ErrorKind::Format || message.find(" at line ") == std::string::npos) {
      fail("read error without a position");
    }
    return 0;
  }
  auto written = to_json_bytes(*read);
  if (!written) fail("writing failed");
  if (has_non_finite(*read)) {
    // Infinite values come out as null, which the reader refuses as an f32.
    if (from_json_bytes(*written)) fail("a null f32 was accepted");
    return 0;
  }
  auto again = from_json_bytes(*written);
  if (!again) fail("the written text does not read back");
  if (!same(*read, *again)) fail("the written text reads back differently");
  auto rewritten = to_json_bytes(*again);
  // Equal columns make the order of their pairs unspecified; otherwise the
  // text is a fixed point.
  std::size_t distinct = 0;
  {
    std::vector<bool> seen;
    for (const auto& [key, column] : read->count_vectorizer.vocab) {
      if (column < read->count_vectorizer.vocab.size()) {
        if (seen.empty()) seen.resize(read->count_vectorizer.vocab.size());
        if (!seen[column]) ++distinct;
        seen[column] = true;
      }
    }
  }
  if (distinct == read->count_vectorizer.vocab.size() && *rewritten != *written) fail("the text is no fixed point");
  return 0;
}
