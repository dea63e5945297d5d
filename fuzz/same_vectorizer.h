// What the fuzz targets compare: two vectorizers equal field by field, floats
// by their bits.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>

#include "vectorizer/tfidf_vectorizer.h"

namespace vornik::pre_processor {

inline bool same_vectorizer(const TfidfVectorizer& a, const TfidfVectorizer& b) {
  const VectorizerParams& pa = a.count_vectorizer.params;
  const VectorizerParams& pb = b.count_vectorizer.params;
  return pa.ngram_range == pb.ngram_range &&
         std::bit_cast<std::uint32_t>(pa.min_df) == std::bit_cast<std::uint32_t>(pb.min_df) &&
         std::bit_cast<std::uint32_t>(pa.max_df) == std::bit_cast<std::uint32_t>(pb.max_df) &&
         pa.sublinear_tf == pb.sublinear_tf && a.count_vectorizer.vocab == b.count_vectorizer.vocab &&
         a.idf.size() == b.idf.size() &&
         (a.idf.empty() || std::memcmp(a.idf.data(), b.idf.data(), 4 * a.idf.size()) == 0);
}

}  // namespace vornik::pre_processor
