// Keeps C++ exceptions from crossing into the interpreter.
//
// Library calls report their errors as results, but allocation can still throw
// (std::bad_alloc, std::length_error), also from worker threads, whose exceptions
// the pool rethrows in the calling thread. guarded<F> is F with those turned into
// MemoryError (any other std::exception into RuntimeError), so a slot or method
// never lets an exception unwind through C frames. Scope guards inside F (the
// released interpreter lock, borrow flags, owned references) unwind first, so the
// lock is held again when the Python error is raised.
#pragma once

#include <Python.h>

#include <exception>
#include <new>
#include <stdexcept>

#include "errors.h"

namespace vornik::bindings {

template <auto F>
struct Guarded;

template <class... A, PyObject* (*F)(A...)>
struct Guarded<F> {
  static PyObject* call(A... args) noexcept {
    try {
      return F(args...);
    } catch (const std::bad_alloc&) {
      return PyErr_NoMemory();
    } catch (const std::length_error&) {
      return PyErr_NoMemory();
    } catch (const std::exception& e) {
      return raise_message(PyExc_RuntimeError, e.what());
    }
  }
};

template <auto F>
inline constexpr auto guarded = &Guarded<F>::call;

}  // namespace vornik::bindings
