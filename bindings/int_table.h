// Python ints for token IDs, made once and shared.
//
// A list of token IDs needs one int object per token, and results hold far
// fewer distinct IDs than tokens. The process keeps one int per ID below 2**18
// (every vocabulary ID), made when the ID is first met and immortal from then
// on, as the small ints are: never freed, and no reference count of theirs ever
// changes. So filling a result list is one pointer store per token, with no
// write to the ints themselves, which lie scattered over the heap (at most
// 2**18 ints and their slots, 10 MiB, kept until exit).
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

  // output_tokens: how many ints the call will hand out (unused; kept for
  // callers that size their table by it).
  explicit IntTable(std::size_t output_tokens = 0)
      : slots_(PyInterpreterState_Get() == PyInterpreterState_Main() ? process_slots() : nullptr) {
    (void)output_tokens;
  }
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
        value = first_use(id);
        if (value == nullptr) return false;
      }
      items[k] = value;  // immortal: the reference needs no count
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

  // Makes an int that this thread has just created immortal.
  static void make_immortal(PyObject* value) {
#if defined(Py_GIL_DISABLED)
    // A count past 32 bits on an object its own thread owns makes it immortal.
    Py_SET_REFCNT(value, static_cast<Py_ssize_t>(UINT32_MAX) + 1);
#elif defined(_Py_IMMORTAL_INITIAL_REFCNT)
    Py_SET_REFCNT(value, static_cast<Py_ssize_t>(_Py_IMMORTAL_INITIAL_REFCNT));
#else
    Py_SET_REFCNT(value, _Py_IMMORTAL_REFCNT);
#endif
  }

  // The process's int for id, made now unless another thread just made it.
  // One thread at a time makes ints, so every int is immortal before any
  // other thread can see it and no int is made twice. (A PyMutex lets the
  // thread's state go while it waits, as a free-threaded build needs.)
  PyObject* first_use(std::uint32_t id) {
    static PyMutex making{};
    PyMutex_Lock(&making);
    PyObject* value = slots_[id].load(std::memory_order_acquire);
    if (value == nullptr) {
      value = PyLong_FromUnsignedLong(id);
      if (value != nullptr) {
        make_immortal(value);
        slots_[id].store(value, std::memory_order_release);
      }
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
