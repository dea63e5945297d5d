// Machinery shared by the module's six classes.
//
// Instance<T>: the object header, the native value, then the borrow flag.
// The flag is -1 while one call uses the object exclusively, 0 when unused and
// n > 0 while n calls use it shared; it is only changed atomically and nothing
// ever waits on it: a use that cannot be taken fails at once with RuntimeError
// "Already borrowed" (exclusive wanted) or "Already mutably borrowed" (shared
// wanted while exclusive). SharedUse / ExclusiveUse hold a use for their scope.
//
// ClassObject: one class object per process, built on first need from a
// PyType_Spec named "builtins.<Class>" (no base-type flag, not GC-tracked), with
// optional class attributes computed once. A nested request from the thread that
// is building returns the class at once; other threads wait (without holding the
// interpreter lock) for the build to finish. Failures raise RuntimeError
// "An error occurred while initializing class <Class>" with the cause chained.
//
// A class's PyType_Spec: name "builtins.<Class>", basicsize sizeof(Instance<T>),
// flags kClassFlags (kClassFlagsWithoutConstructor when the class has no
// constructor), a deallocator (dealloc_instance<T>, or dealloc_plain when the
// value has nothing to drop) and a docstring "<signature>\n--\n\n<text>".
#pragma once

#include <Python.h>

#include <atomic>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "borrow_flag.h"
#include "errors.h"
#include "py_ref.h"

namespace vornik::bindings {

// No base-type flag (cannot be subclassed) and no GC flag (never tracked).
inline constexpr unsigned long kClassFlags = Py_TPFLAGS_DEFAULT;
inline constexpr unsigned long kClassFlagsWithoutConstructor = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION;

template <class T>
struct Instance {
  PyObject_HEAD
  T value;
  BorrowFlag borrow_flag;
};

inline bool try_borrow_shared(BorrowFlag& flag) {
  if (try_take_shared(flag)) return true;
  raise_message(PyExc_RuntimeError, "Already mutably borrowed");
  return false;
}

inline bool try_borrow_exclusive(BorrowFlag& flag) {
  if (try_take_exclusive(flag)) return true;
  raise_message(PyExc_RuntimeError, "Already borrowed");
  return false;
}

// A shared use of an Instance<T>; check ok() after construction.
template <class T>
class SharedUse {
 public:
  explicit SharedUse(Instance<T>* object) : object_(object) {
    if (!try_borrow_shared(object_->borrow_flag)) object_ = nullptr;
  }
  ~SharedUse() {
    if (object_ != nullptr) end_shared(object_->borrow_flag);
  }
  SharedUse(const SharedUse&) = delete;
  SharedUse& operator=(const SharedUse&) = delete;
  bool ok() const { return object_ != nullptr; }
  const T& operator*() const { return object_->value; }
  const T* operator->() const { return &object_->value; }

 private:
  Instance<T>* object_;
};

template <class T>
class ExclusiveUse {
 public:
  explicit ExclusiveUse(Instance<T>* object) : object_(object) {
    if (!try_borrow_exclusive(object_->borrow_flag)) object_ = nullptr;
  }
  ~ExclusiveUse() {
    if (object_ != nullptr) end_exclusive(object_->borrow_flag);
  }
  ExclusiveUse(const ExclusiveUse&) = delete;
  ExclusiveUse& operator=(const ExclusiveUse&) = delete;
  bool ok() const { return object_ != nullptr; }
  T& operator*() const { return object_->value; }
  T* operator->() const { return &object_->value; }

 private:
  Instance<T>* object_;
};

// Allocates an instance of `type` holding `value` (borrow flag 0).
template <class T>
PyObject* new_instance(PyTypeObject* type, T&& value) {
  using V = std::remove_cvref_t<T>;
  PyObject* object = type->tp_alloc(type, 0);
  if (object == nullptr) return nullptr;
  auto* instance = reinterpret_cast<Instance<V>*>(object);
  try {
    new (&instance->value) V(std::forward<T>(value));
  } catch (const std::exception&) {  // bad_alloc or length_error from copying the value
    // The value was never built: free the bare object without the deallocator.
    type->tp_free(object);
    Py_DECREF(type);
    return PyErr_NoMemory();
  }
  new (&instance->borrow_flag) BorrowFlag(0);
  return object;
}

// Deallocator for Instance<T>: drops the native value and frees the object.
template <class T>
void dealloc_instance(PyObject* object) {
  auto* instance = reinterpret_cast<Instance<T>*>(object);
  instance->value.~T();
  PyTypeObject* type = Py_TYPE(object);
  type->tp_free(object);
  Py_DECREF(type);  // heap types own a reference from each instance
}

// Deallocator of classes whose native value has nothing to drop.
inline void dealloc_plain(PyObject* object) {
  PyTypeObject* type = Py_TYPE(object);
  type->tp_free(object);
  Py_DECREF(type);
}

template <class T>
Instance<T>* as_instance(PyObject* object) {
  return reinterpret_cast<Instance<T>*>(object);
}

// Instance check: `object` is of `type` (or a subclass), else a cast error.
inline bool check_instance(PyObject* object, PyTypeObject* type, const char* class_name) {
  if (type != nullptr && PyObject_TypeCheck(object, type)) return true;
  if (type != nullptr) raise_cast_error(object, class_name);
  return false;
}

// A class attribute computed once when the class is built.
struct ClassAttribute {
  const char* name;
  PyObject* (*make)(PyTypeObject* type);  // new reference or nullptr with an error
};

class ClassObject {
 public:
  ClassObject(const char* class_name, PyType_Spec* spec, std::vector<ClassAttribute> attributes = {})
      : class_name_(class_name), spec_(spec), attributes_(std::move(attributes)) {}

  // The class object (borrowed, lives for the process), or nullptr with an error.
  PyTypeObject* get() {
    if (PyTypeObject* done = ready_.load(std::memory_order_acquire)) return done;
    if (building_thread_.load(std::memory_order_acquire) == std::this_thread::get_id()) {
      // A nested request from the thread that is building: the class object if
      // it exists already, else there is nothing to return yet.
      if (building_ == nullptr)
        raise_message(PyExc_RuntimeError, std::string("An error occurred while initializing class ") + class_name_);
      return building_;
    }
    std::unique_lock guard(lock_, std::try_to_lock);
    if (!guard.owns_lock()) {
      Py_BEGIN_ALLOW_THREADS
      guard.lock();
      Py_END_ALLOW_THREADS
    }
    if (PyTypeObject* done = ready_.load(std::memory_order_acquire)) return done;
    building_thread_.store(std::this_thread::get_id(), std::memory_order_release);
    PyTypeObject* built = build();
    building_thread_.store(std::thread::id(), std::memory_order_release);
    building_ = nullptr;
    if (built != nullptr) ready_.store(built, std::memory_order_release);
    return built;
  }

 private:
  PyTypeObject* build() {
    PyRef type(PyType_FromSpec(spec_));
    if (!type) return fail();
    building_ = reinterpret_cast<PyTypeObject*>(type.get());
    if (!attributes_.empty()) {
      std::vector<std::pair<const char*, PyRef>> values;
      for (const ClassAttribute& a : attributes_) {
        PyRef value(a.make(building_));
        if (!value) {
          raise_with_cause(PyExc_RuntimeError, std::string("An error occurred while initializing `") +
                                                   class_name_ + "." + a.name + "`");
          return fail();
        }
        values.emplace_back(a.name, std::move(value));
      }
      for (auto& [name, value] : values) {
        if (PyObject_SetAttrString(type.get(), name, value.get()) < 0) {
          raise_with_cause(PyExc_RuntimeError,
                           std::string("An error occurred while initializing `") + class_name_ + ".__dict__`");
          return fail();
        }
      }
    }
    return reinterpret_cast<PyTypeObject*>(type.release());
  }

  PyTypeObject* fail() {
    building_ = nullptr;
    raise_with_cause(PyExc_RuntimeError, std::string("An error occurred while initializing class ") + class_name_);
    return nullptr;
  }

  const char* class_name_;
  PyType_Spec* spec_;
  std::vector<ClassAttribute> attributes_;
  std::mutex lock_;
  std::atomic<PyTypeObject*> ready_{nullptr};
  std::atomic<std::thread::id> building_thread_{};
  PyTypeObject* building_ = nullptr;
};

}  // namespace vornik::bindings
