/*
 * Checks that make_csr_matrix validates shape, offsets and column indices in a fixed order and
 * reports only the first failing check. Each case gives rows, columns, indptr, indices and a data
 * length; data is all ones because only its length matters. A valid case must come back unchanged
 * with nnz equal to the number of indices, and every failure must carry the InvalidArgument kind
 * and the exact message.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "vectorizer/csr_matrix.h"

namespace vornik::pre_processor {
namespace {

using Offsets = std::vector<std::size_t>;

TEST(CsrMatrix, ChecksRunInOrderAndReportTheFirstFailure) {
  // 2^63 is one past the largest signed 64-bit value.
  constexpr std::size_t kHuge = std::size_t{1} << 63;
  struct Case {
    const char* what;
    std::size_t rows, cols;
    Offsets indptr, indices;
    std::size_t data_len;
    const char* message;  // nullptr: valid
  };
  // Within one row sortedness is checked before range, a repeated column counts as unsorted, and a
  // column equal to the width is already out of range, even when the width is 0.
  const Case cases[] = {
      {"valid", 2, 5, {0, 2, 3}, {1, 4, 0}, 3, nullptr},
      {"no rows", 0, 7, {0}, {}, 0, nullptr},
      {"empty rows", 3, 0, {0, 0, 0, 0}, {}, 0, nullptr},
      // data/indices length is checked before everything else, even a decreasing indptr.
      {"sizes differ", 2, 5, {0, 3, 2}, {1, 4, 0}, 2, "data and indices have different sizes"},
      {"unsorted indptr before empty", 1, 5, {2, 1}, {}, 0, "Unsorted indptr"},
      {"empty indptr", 0, 5, {}, {}, 0, "An indptr should have its len >= 1"},
      {"indptr beyond signed", 1, 5, {0, kHuge}, {}, 0, "An indptr value is larger than allowed"},
      {"too many offsets", 1, 5, {0, 0, 0}, {}, 0, "Indptr length does not match dimension"},
      {"too few offsets", 3, 5, {0, 0}, {}, 0, "Indptr length does not match dimension"},
      {"nnz mismatch", 1, 5, {0, 1}, {1, 2}, 2, "Indices length and inpdtr's nnz do not match"},
      {"repeated column", 1, 5, {0, 2}, {3, 3}, 2, "Indices are not sorted"},
      {"descending column", 2, 5, {0, 1, 3}, {0, 4, 2}, 3, "Indices are not sorted"},
      {"column at width", 1, 5, {0, 2}, {1, 5}, 2, "Indice is larger than inner dimension"},
      {"column in empty-width matrix", 1, 0, {0, 1}, {0}, 1, "Indice is larger than inner dimension"},
      // Rows are checked in order: the out-of-range column of row 0 wins over the
      // unsorted row 1.
      {"row order", 2, 5, {0, 1, 3}, {9, 4, 2}, 3, "Indice is larger than inner dimension"},
      {"sort before range in one row", 1, 5, {0, 2}, {9, 1}, 2, "Indices are not sorted"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto m = make_csr_matrix(c.rows, c.cols, c.indptr, c.indices, std::vector<float>(c.data_len, 1.0f));
    if (c.message == nullptr) {
      ASSERT_TRUE(m.has_value()) << m.error().message;
      EXPECT_EQ(m->shape, std::make_pair(c.rows, c.cols));
      EXPECT_EQ(m->indptr, c.indptr);
      EXPECT_EQ(m->indices, c.indices);
      EXPECT_EQ(m->nnz(), c.indices.size());
    } else {
      ASSERT_FALSE(m.has_value());
      EXPECT_EQ(m.error().message, c.message);
      EXPECT_EQ(m.error().kind, ErrorKind::InvalidArgument);
    }
  }
}

}  // namespace
}  // namespace vornik::pre_processor
