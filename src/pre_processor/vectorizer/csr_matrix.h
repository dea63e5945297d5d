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
//
// CsrView is the same matrix over arrays that someone else owns, and CsrSink
// hands out such arrays: a fit asks its sink for them once it knows the number
// of stored entries and writes its rows straight into them, so the matrix
// exists once, in whatever memory the caller wants it in (the Python bindings
// hand out NumPy arrays). VectorCsrSink keeps them in a CsrMatrix.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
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

// A CSR matrix in borrowed arrays, laid out as in CsrMatrix.
struct CsrView {
  std::pair<std::size_t, std::size_t> shape{0, 0};
  std::span<std::size_t> indptr;
  std::span<std::size_t> indices;
  std::span<float> data;

  std::size_t nnz() const { return indptr.empty() ? 0 : indptr.back() - indptr.front(); }
};

inline CsrView view_of(CsrMatrix& m) { return CsrView{m.shape, m.indptr, m.indices, m.data}; }

// Where a matrix is written. allocate is called at most once per matrix, on the
// thread that runs the library call, and returns uninitialised arrays of
// rows + 1, nnz and nnz elements that stay valid until the sink is gone; the
// caller fills all of them. A failure (out of memory, or whatever the sink's
// owner reports) fails the library call with that error.
class CsrSink {
 public:
  virtual ~CsrSink() = default;
  virtual Result<CsrView> allocate(std::size_t rows, std::size_t cols, std::size_t nnz) = 0;
};

// Keeps the arrays in `matrix` (on huge pages where the kernel grants them).
class VectorCsrSink final : public CsrSink {
 public:
  Result<CsrView> allocate(std::size_t rows, std::size_t cols, std::size_t nnz) override;
  CsrMatrix matrix;
};

}  // namespace vornik::pre_processor
