// Matrix results for Python: a CsrMatrix becomes the tuple
// ((rows, columns), data, indices, indptr), with data a float32 NumPy array and
// indices/indptr unsigned-long (64-bit) NumPy arrays. Each array is a fresh,
// C-contiguous, writeable ndarray owning a copy of the native array. Large
// copies (16 MiB and up) run on the worker pool with the interpreter lock
// released: the new arrays are referenced by nobody else yet.
//
// NumPy is reached through its C-API table (the `_ARRAY_API` capsule of
// numpy._core.multiarray from NumPy 2 on, numpy.core.multiarray before), found
// once per process on first use. A failed lookup leaves nothing cached, so the
// next call tries again; it raises RuntimeError
// "Failed to access NumPy array API capsule: <the Python error>".
//
// Call with the interpreter lock held. Safe under concurrent first use: one
// thread looks NumPy up while the others wait without holding the lock.
//
// NumpyCsrSink hands the library NumPy arrays to write a matrix into, so that a
// fit's matrix exists once: the library asks for the arrays (at their final
// size) from the thread that runs the call without the interpreter lock; the
// sink takes the lock just long enough to create them, in the order data,
// indices, indptr, and the library fills them on the pool without it. The
// arrays own their memory as any NumPy array does.
#pragma once

#include <Python.h>

#include "py_ref.h"
#include "vectorizer/csr_matrix.h"

namespace vornik::bindings {

// New reference to the components tuple, or nullptr with an exception set.
PyObject* matrix_components_to_python(const pre_processor::CsrMatrix& matrix);

class NumpyCsrSink final : public pre_processor::CsrSink {
 public:
  NumpyCsrSink() = default;
  NumpyCsrSink(const NumpyCsrSink&) = delete;
  NumpyCsrSink& operator=(const NumpyCsrSink&) = delete;
  // Drops the arrays and a kept exception; takes the interpreter lock if needed.
  ~NumpyCsrSink() override;

  // Call without the interpreter lock, from a thread that has a Python thread
  // state (the one that released the lock). A failure (NumPy missing, out of
  // memory) keeps the Python exception for raise_failure().
  pre_processor::Result<pre_processor::CsrView> allocate(std::size_t rows, std::size_t cols,
                                                         std::size_t nnz) override;

  // With the interpreter lock held: true when allocate failed; raise_failure()
  // then sets that exception again and returns nullptr.
  bool failed() const { return raised_ != nullptr; }
  PyObject* raise_failure();

  // With the interpreter lock held, after the library filled the arrays: the
  // components tuple (shape, data, indices, indptr), or nullptr with an
  // exception set.
  PyObject* components();

 private:
  std::size_t rows_ = 0;
  std::size_t cols_ = 0;
  PyObject* data_ = nullptr;
  PyObject* indices_ = nullptr;
  PyObject* indptr_ = nullptr;
  PyObject* raised_ = nullptr;
};

}  // namespace vornik::bindings
