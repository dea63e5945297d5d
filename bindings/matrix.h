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
#pragma once

#include <Python.h>

#include "vectorizer/csr_matrix.h"

namespace vornik::bindings {

// New reference to the components tuple, or nullptr with an exception set.
PyObject* matrix_components_to_python(const pre_processor::CsrMatrix& matrix);

}  // namespace vornik::bindings
