#include "vectorizer/csr_matrix.h"

#include <cstdint>
#include <limits>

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

}  // namespace vornik::pre_processor
