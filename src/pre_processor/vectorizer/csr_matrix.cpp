#include "vectorizer/csr_matrix.h"

#include <cstdint>
#include <future>
#include <limits>

#include "support/platform.h"
#include "support/worker_pool.h"

namespace vornik::pre_processor {

Result<CsrMatrix> make_csr_matrix(std::size_t rows, std::size_t cols, std::vector<std::size_t> indptr,
                                  std::vector<std::size_t> indices, std::vector<float> data) {
  auto fail = [](const char* message) { return make_error(ErrorKind::InvalidArgument, message); };
  if (data.size() != indices.size()) return fail("data and indices have different sizes");
  for (std::size_t i = 1; i < indptr.size(); ++i)
    if (indptr[i] < indptr[i - 1]) return fail("Unsorted indptr");
  if (indptr.empty()) return fail("An indptr should have its len >= 1");
  if (indptr.back() > static_cast<std::size_t>(std::numeric_limits<std::int64_t>::max()))
    return fail("An indptr value is larger than allowed");
  // rows + 1 cannot wrap: indptr.size() is a real allocation, so compare without adding.
  if (indptr.size() - 1 != rows) return fail("Indptr length does not match dimension");
  const std::size_t base = indptr.front();
  if (indptr.back() - base != indices.size()) return fail("Indices length and inpdtr's nnz do not match");
  for (std::size_t r = 0; r < rows; ++r) {
    const std::size_t begin = indptr[r] - base;
    const std::size_t end = indptr[r + 1] - base;
    for (std::size_t i = begin + 1; i < end; ++i)
      if (indices[i] <= indices[i - 1]) return fail("Indices are not sorted");
    if (end > begin && indices[end - 1] >= cols) return fail("Indice is larger than inner dimension");
  }
  CsrMatrix m;
  m.shape = {rows, cols};
  m.indptr = std::move(indptr);
  m.indices = std::move(indices);
  m.data = std::move(data);
  return m;
}

namespace {

// Sizes an empty vector to n elements. Filling fresh memory costs mostly page
// faults, 512 times fewer on huge pages, so the kernel is asked for them (a
// hint it may ignore) before the vector's memory is first touched.
template <class T>
void size_on_huge_pages(std::vector<T>& v, std::size_t n) {
  v.reserve(n);
  platform::advise_huge_pages(v.data(), n * sizeof(T));
  v.resize(n);
}

}  // namespace

Result<CsrView> VectorCsrSink::allocate(std::size_t rows, std::size_t cols, std::size_t nnz) {
  matrix = CsrMatrix();
  matrix.shape = {rows, cols};
  // Zeroing the arrays is serial work; with more than one pool thread, `data`
  // is sized on a helper thread meanwhile.
  if (pool::size() > 1) {
    auto sized = std::async(std::launch::async, [&] { size_on_huge_pages(matrix.data, nnz); });
    size_on_huge_pages(matrix.indices, nnz);
    sized.get();
  } else {
    size_on_huge_pages(matrix.indices, nnz);
    size_on_huge_pages(matrix.data, nnz);
  }
  matrix.indptr.resize(rows + 1);
  return view_of(matrix);
}

}  // namespace vornik::pre_processor
