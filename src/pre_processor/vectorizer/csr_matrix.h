// CsrMatrix: a compressed-sparse-row matrix of 32-bit floats.
//
// Row r occupies positions indptr[r] .. indptr[r + 1] of `indices` (columns) and
// `data` (values); indptr has rows + 1 elements and starts at 0. Every matrix the
// vectorizers hand out has strictly ascending columns within a row, all below the
// column count; make_csr_matrix checks exactly that before a matrix exists, so a
// bad vocabulary (one read from a damaged file) becomes an error, not a matrix
// that lies about its shape.
//
// A plain value type; no synchronisation. The check is one linear pass.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "error.h"

namespace vornik::pre_processor {

static_assert(sizeof(std::size_t) == 8, "columns and offsets are 64-bit machine words");

struct CsrMatrix {
  std::pair<std::size_t, std::size_t> shape{0, 0};  // (rows, columns)
  std::vector<std::size_t> indptr;
  std::vector<std::size_t> indices;
  std::vector<float> data;

  std::size_t rows() const { return shape.first; }
  std::size_t cols() const { return shape.second; }
  // Stored entries: the last offset minus the first (0 without offsets).
  std::size_t nnz() const { return indptr.empty() ? 0 : indptr.back() - indptr.front(); }
};

// Checks the arrays in a fixed order and either wraps them into a matrix of
// shape (rows, cols) or fails with the first violated rule's message:
//   "data and indices have different sizes", "Unsorted indptr",
//   "An indptr should have its len >= 1", "An indptr value is larger than allowed",
//   "Indptr length does not match dimension",
//   "Indices length and inpdtr's nnz do not match", "Indices are not sorted",
//   "Indice is larger than inner dimension".
// All failures are ErrorKind::InvalidArgument.
Result<CsrMatrix> make_csr_matrix(std::size_t rows, std::size_t cols, std::vector<std::size_t> indptr,
                                  std::vector<std::size_t> indices, std::vector<float> data);

}  // namespace vornik::pre_processor
