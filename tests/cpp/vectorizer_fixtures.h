// Fixtures for the persisted-form tests: byte strings written as hex words,
// vectorizers built from explicit entries and compared field by field with
// floats by their bits.
#pragma once

#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <map>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "vectorizer/tfidf_vectorizer.h"

namespace vornik::pre_processor {

using Bytes = std::vector<std::uint8_t>;

// "01 02 ff" -> {1, 2, 255}.
inline Bytes hex(const std::string& text) {
  // Reads whitespace-separated words, each parsed as base 16 by std::stoul, which throws
  // std::invalid_argument on a word that is not hex; an empty or all-space string gives an empty
  // vector.
  Bytes out;
  std::istringstream in(text);
  std::string word;
  while (in >> word) out.push_back(static_cast<std::uint8_t>(std::stoul(word, nullptr, 16)));
  return out;
}

// Builds the vectorizer with an empty Vocabulary and fills it afterwards, so tests can state
// vocabularies entry by entry.
inline TfidfVectorizer make_vectorizer(std::vector<std::size_t> sizes, float min_df, float max_df, bool sublinear,
                                       const std::vector<std::pair<NgramKey, std::size_t>>& entries,
                                       std::vector<float> idf) {
  TfidfVectorizer v{CountVectorizer{VectorizerParams{std::move(sizes), min_df, max_df, sublinear}, Vocabulary()},
                    std::move(idf)};
  // insert_or_assign means a key listed twice ends with its last column, as an ordered map's
  // operator[] would.
  for (const auto& [key, column] : entries) v.count_vectorizer.vocab.insert_or_assign(key, column);
  return v;
}

// Compares every persisted field of two vectorizers; a mismatch reports the field but lets the
// rest still be checked.
inline void expect_same(const TfidfVectorizer& a, const TfidfVectorizer& b) {
  const VectorizerParams& pa = a.count_vectorizer.params;
  const VectorizerParams& pb = b.count_vectorizer.params;
  EXPECT_EQ(pa.ngram_range, pb.ngram_range);
  // Comparing bit patterns makes 0.0 and -0.0 differ and a NaN equal to the same NaN, so a round
  // trip must keep each float exactly.
  EXPECT_EQ(std::bit_cast<std::uint32_t>(pa.min_df), std::bit_cast<std::uint32_t>(pb.min_df));
  EXPECT_EQ(std::bit_cast<std::uint32_t>(pa.max_df), std::bit_cast<std::uint32_t>(pb.max_df));
  EXPECT_EQ(pa.sublinear_tf, pb.sublinear_tf);
  // Copying into std::map makes the comparison independent of the order in which each Vocabulary
  // iterates its slots.
  const std::map<NgramKey, std::size_t> va(a.count_vectorizer.vocab.begin(), a.count_vectorizer.vocab.end());
  const std::map<NgramKey, std::size_t> vb(b.count_vectorizer.vocab.begin(), b.count_vectorizer.vocab.end());
  EXPECT_TRUE(va == vb) << "vocabularies differ: " << va.size() << " vs " << vb.size() << " entries";
  // ASSERT rather than EXPECT, so the loop below never indexes past the shorter idf vector.
  ASSERT_EQ(a.idf.size(), b.idf.size());
  for (std::size_t i = 0; i < a.idf.size(); ++i) {
    EXPECT_EQ(std::bit_cast<std::uint32_t>(a.idf[i]), std::bit_cast<std::uint32_t>(b.idf[i])) << i;
  }
}

}  // namespace vornik::pre_processor
