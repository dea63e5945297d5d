// Python ints for token IDs, made once and shared.
//
// A list of token IDs needs one int object per token, and results hold far
// fewer distinct IDs than tokens. The process keeps one int per ID below 2**18
// (every vocabulary ID), made when the ID is first met and kept until exit (at
// most 2**18 ints and their slots, 10 MiB). Where the interpreter lets an
// extension make an object immortal (3.13 by its reference count, 3.15 on by
// PyUnstable_SetImmortal), these ints are immortal from the start, as the
// small ints are: no reference count of theirs ever changes, so filling a
// result list is one pointer store per token, with no write to the ints, which
// lie scattered over the heap. 3.14 offers no such way (its interpreter also
// tells immortal objects by a flag that only it may set), so there each item
// counts its reference as usual.
//
// The module lives in the main interpreter only. Should a call come from
// another one all the same, objects must not travel between interpreters: it
// gets new ints of its own, as do IDs from 2**18 on (no token's).
//
// Use with the interpreter lock held (or an attached thread state in a
// free-threaded build, where concurrent callers agree on one int per ID).
#pragma once

#include <Python.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <new>

#include "support/platform.h"

namespace vornik::bindings {

class IntTable {
 public:
  static constexpr std::size_t kTableSize = std::size_t{1} << 18;  // covers the vocabulary

  IntTable() : slots_(PyInterpreterState_Get() == PyInterpreterState_Main() ? process_slots() : nullptr) {}
  IntTable(const IntTable&) = delete;
  IntTable& operator=(const IntTable&) = delete;

  // A new reference to int(id), or nullptr with an error set.
  PyObject* get(std::uint32_t id) {
    PyObject* value = nullptr;
    return fill(&value, &id, 1) ? value : nullptr;
  }

  // Stores a new reference to int(ids[k]) at items[k] for every k < n. On
  // failure returns false with an error set; items from the failed one on are
  // left as they were.
  bool fill(PyObject** items, const std::uint32_t* ids, std::size_t n) {
    if (slots_ == nullptr) return fill_new(items, ids, n);
    for (std::size_t k = 0; k < n; ++k) {
      // The slot of a token 16 places on is requested now: the slots (2 MiB)
      // outgrow a core's nearer caches, and rarer tokens' IDs land anywhere.
      if (k + 16 < n && ids[k + 16] < kTableSize) pre_processor::platform::prefetch(&slots_[ids[k + 16]]);
      const std::uint32_t id = ids[k];
      if (id >= kTableSize) {
        if (!fill_new(items + k, ids + k, 1)) return false;
        continue;
      }
      PyObject* value = slots_[id].load(kSlotOrder);
      if (value == nullptr) {
        bool owned = false;
        value = first_use(id, owned);
        if (value == nullptr) return false;
        if (owned) {
          items[k] = value;
          continue;
        }
      }
      items[k] = kImmortalInts ? value : Py_NewRef(value);
    }
    return true;
  }

 private:
  static bool fill_new(PyObject** items, const std::uint32_t* ids, std::size_t n) {
    for (std::size_t k = 0; k < n; ++k) {
      PyObject* value = PyLong_FromUnsignedLong(ids[k]);
      if (value == nullptr) return false;
      items[k] = value;
    }
    return true;
  }

  static std::atomic<PyObject*>* process_slots() {
    static std::once_flag once;
    static std::atomic<PyObject*>* slots = nullptr;
    std::call_once(once, [] {
      slots = static_cast<std::atomic<PyObject*>*>(std::calloc(kTableSize, sizeof(std::atomic<PyObject*>)));
      if (slots == nullptr) throw std::bad_alloc();
    });
    return slots;
  }

#if PY_VERSION_HEX >= 0x030E0000 && PY_VERSION_HEX < 0x030F0000
  static constexpr bool kImmortalInts = false;
#else
  static constexpr bool kImmortalInts = true;
#endif

  // Makes an int that this thread has just created, and that nothing else
  // refers to, immortal; false when that could not be done.
  static bool make_immortal(PyObject* value) {
#if PY_VERSION_HEX >= 0x030F0000
    return PyUnstable_IsImmortal(value) || PyUnstable_SetImmortal(value) != 0;
#elif PY_VERSION_HEX < 0x030E0000 && defined(Py_GIL_DISABLED)
    // A count past 32 bits on an object its own thread owns makes it immortal.
    Py_SET_REFCNT(value, static_cast<Py_ssize_t>(UINT32_MAX) + 1);
    return true;
#elif PY_VERSION_HEX < 0x030E0000
    Py_SET_REFCNT(value, _Py_IMMORTAL_REFCNT);  // the count that marks immortal objects in 3.13
    return true;
#else
    (void)value;
    return false;
#endif
  }

  // The process's int for id, made now unless another thread just made it;
  // nullptr with an error set on failure. One thread at a time makes ints, so
  // an int is immortal before any other thread can see it and no ID gets two.
  // (A PyMutex lets the thread's state go while it waits, as a free-threaded
  // build needs.) Sets `owned` when the int could not be made immortal where
  // ints are: it is then the caller's own reference and is not kept.
  PyObject* first_use(std::uint32_t id, bool& owned) {
    static PyMutex making{};
    PyMutex_Lock(&making);
    PyObject* value = slots_[id].load(std::memory_order_acquire);
    if (value == nullptr) {
      value = PyLong_FromUnsignedLong(id);
      if (value != nullptr && kImmortalInts && !make_immortal(value))
        owned = true;
      else if (value != nullptr)
        slots_[id].store(value, std::memory_order_release);  // the table's reference
    }
    PyMutex_Unlock(&making);
    return value;
  }

#ifdef Py_GIL_DISABLED
  static constexpr std::memory_order kSlotOrder = std::memory_order_acquire;
#else
  static constexpr std::memory_order kSlotOrder = std::memory_order_relaxed;  // the lock orders them
#endif
  std::atomic<PyObject*>* slots_;
};

}  // namespace vornik::bindings
