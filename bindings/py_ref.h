// Small RAII helpers for the CPython API.
//
// PyRef owns one strong reference and drops it when it goes out of scope;
// release() hands the reference to the caller. ReleaseGil lets other Python
// threads run for the scope it lives in: nothing inside that scope may touch a
// Python object. TakeGil is the other way round: it attaches a thread that may
// not hold the lock (a worker-pool thread) for its scope. The others are used
// with the interpreter lock held (except, naturally, inside a ReleaseGil
// scope).
#pragma once

#include <Python.h>

#include <utility>

namespace vornik::bindings {

class PyRef {
 public:
  PyRef() = default;
  // Takes ownership of a new reference (may be null).
  explicit PyRef(PyObject* owned) : p_(owned) {}
  static PyRef borrow(PyObject* borrowed) { return PyRef(Py_XNewRef(borrowed)); }
  PyRef(const PyRef&) = delete;
  PyRef& operator=(const PyRef&) = delete;
  PyRef(PyRef&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  PyRef& operator=(PyRef&& o) noexcept {
    if (this != &o) {
      Py_XDECREF(p_);
      p_ = std::exchange(o.p_, nullptr);
    }
    return *this;
  }
  ~PyRef() { Py_XDECREF(p_); }

  PyObject* get() const { return p_; }
  PyObject* release() { return std::exchange(p_, nullptr); }
  explicit operator bool() const { return p_ != nullptr; }

 private:
  PyObject* p_ = nullptr;
};

class ReleaseGil {
 public:
  ReleaseGil() : state_(PyEval_SaveThread()) {}
  ~ReleaseGil() { PyEval_RestoreThread(state_); }
  ReleaseGil(const ReleaseGil&) = delete;
  ReleaseGil& operator=(const ReleaseGil&) = delete;

 private:
  PyThreadState* state_;
};

// Attaches the calling thread (any thread, a worker-pool thread included) to
// the interpreter and holds its lock for its lifetime.
class TakeGil {
 public:
  TakeGil() : state_(PyGILState_Ensure()) {}
  ~TakeGil() { PyGILState_Release(state_); }
  TakeGil(const TakeGil&) = delete;
  TakeGil& operator=(const TakeGil&) = delete;

 private:
  PyGILState_STATE state_;
};

}  // namespace vornik::bindings
