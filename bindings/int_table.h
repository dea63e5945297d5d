// Python ints for token IDs, made once and shared.
//
// A list of token IDs needs one int object per token, and results hold far
// fewer distinct IDs than tokens. IntTable hands out new references to one int
// per distinct ID (ints are immutable, so sharing is invisible to Python), so
// filling a result list is one reference count and one pointer store per token.
//
// In the main interpreter the ints live in one table for the whole process,
// made as IDs are first met and kept until exit (at most 2**18 ints, 8 MiB with
// their slots), so later calls allocate no int at all. Other interpreters get a
// table of their own call, released when the IntTable goes away, since objects
// must not travel between interpreters.
//
// With the interpreter lock (not in a free-threaded build), fill() on the
// process's table stores only the pointer per token: it counts the references
// each int gains and adds the counts to the ints when the IntTable goes away,
// once per distinct ID. A result holds far more tokens than distinct IDs, and
// the counts lie in one array instead of in ints scattered over the heap.
// Until then an int's count is low by its pending references, so the filled
// items must not be released before the IntTable goes away (make it after the
// object that holds them). The table keeps one reference of its own, so no int
// is freed meanwhile.
//
// Use with the interpreter lock held (in a free-threaded build the shared
// slots are filled by compare-and-swap, so concurrent callers agree on one int
// per ID).
#pragma once

#include <Python.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <new>
#include <vector>

#include "support/platform.h"

namespace vornik::bindings {

class IntTable {
 public:
  static constexpr std::size_t kTableSize = std::size_t{1} << 18;  // covers the vocabulary

  // output_tokens: how many ints the call will hand out (unused; kept for
  // callers that size their table by it).
  explicit IntTable(std::size_t output_tokens = 0) {
    (void)output_tokens;
    if (PyInterpreterState_Get() == PyInterpreterState_Main()) {
      slots_ = process_slots();
      shared_ = true;
    } else {
      slots_ = static_cast<std::atomic<PyObject*>*>(std::calloc(kTableSize, sizeof(std::atomic<PyObject*>)));
      if (slots_ == nullptr) throw std::bad_alloc();
    }
  }
  ~IntTable() {
    add_pending();
    if (shared_) return;
    for (std::uint32_t id : filled_) Py_DECREF(slots_[id].load(std::memory_order_relaxed));
    std::free(slots_);
  }
  IntTable(const IntTable&) = delete;
  IntTable& operator=(const IntTable&) = delete;

  // A new reference to int(id), or nullptr with an error set.
  PyObject* get(std::uint32_t id) {
    PyObject* value = nullptr;
    return fill_each(&value, &id, 1) ? value : nullptr;
  }

  // Stores a new reference to int(ids[k]) at items[k] for every k < n (counted
  // and added later, see above, where that applies). On failure returns false
  // with an error set; items from the failed one on are left as they were.
  bool fill(PyObject** items, const std::uint32_t* ids, std::size_t n) {
#ifndef Py_GIL_DISABLED
    if (shared_) {
      if (pending_ == nullptr) pending_ = Pending::take();
      // Room for every ID first: a count is never raised without its ID being
      // listed.
      pending_->ids.reserve(std::min(pending_->ids.size() + n, kTableSize));
      std::uint32_t* counts = pending_->counts;
      for (std::size_t k = 0; k < n; ++k) {
        // The slot and count of a token 16 places on are requested now: the
        // two tables (3 MiB) exceed a core's cache, and the IDs of rarer
        // tokens land anywhere in them.
        if (k + 16 < n && ids[k + 16] < kTableSize) {
          pre_processor::platform::prefetch(&slots_[ids[k + 16]]);
          pre_processor::platform::prefetch(&counts[ids[k + 16]]);
        }
        const std::uint32_t id = ids[k];
        if (id >= kTableSize) return fill_each(items + k, ids + k, n - k);
        PyObject* value = slots_[id].load(std::memory_order_relaxed);
        if (value == nullptr) {
          value = first_use(id);
          if (value == nullptr) return false;
        }
        items[k] = value;
        if (counts[id]++ == 0) pending_->ids.push_back(id);
      }
      return true;
    }
#endif
    return fill_each(items, ids, n);
  }

 private:
  // References that ints of the process's table have gained but not yet been
  // given: counts by ID, and the IDs whose count is not zero. One is kept for
  // the next IntTable (all counts zero again); a nested IntTable (a call made
  // while another one fills) makes its own.
  struct Pending {
    std::uint32_t counts[kTableSize] = {};
    std::vector<std::uint32_t> ids;

    static Pending* take() {
      Pending* kept = spare().exchange(nullptr, std::memory_order_acquire);
      return kept != nullptr ? kept : new Pending;
    }
    static void give_back(Pending* p) {
      Pending* expected = nullptr;
      if (!spare().compare_exchange_strong(expected, p, std::memory_order_release)) delete p;
    }
    static std::atomic<Pending*>& spare() {
      static std::atomic<Pending*> kept{nullptr};
      return kept;
    }
  };

  void add_pending() {
    if (pending_ == nullptr) return;
    for (const std::uint32_t id : pending_->ids) {
      PyObject* value = slots_[id].load(std::memory_order_relaxed);
      Py_SET_REFCNT(value, Py_REFCNT(value) + pending_->counts[id]);  // leaves immortal ints alone
      pending_->counts[id] = 0;
    }
    pending_->ids.clear();
    if (pending_->ids.capacity() > (std::size_t{1} << 16)) pending_->ids = {};
    Pending::give_back(pending_);
    pending_ = nullptr;
  }

  bool fill_each(PyObject** items, const std::uint32_t* ids, std::size_t n) {
    for (std::size_t k = 0; k < n; ++k) {
      const std::uint32_t id = ids[k];
      if (id >= kTableSize) {  // no token ID; kept correct all the same
        PyObject* value = PyLong_FromUnsignedLong(id);
        if (value == nullptr) return false;
        items[k] = value;
        continue;
      }
      PyObject* value = slots_[id].load(std::memory_order_acquire);
      if (value == nullptr) {
        value = first_use(id);
        if (value == nullptr) return false;
      }
      items[k] = Py_NewRef(value);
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

  // The table's int for id (a borrowed reference), made now.
  PyObject* first_use(std::uint32_t id) {
    if (!shared_) filled_.reserve(filled_.size() + 1);  // may throw bad_alloc, before anything needs freeing
    PyObject* created = PyLong_FromUnsignedLong(id);
    if (created == nullptr) return nullptr;
    PyObject* expected = nullptr;
    if (!slots_[id].compare_exchange_strong(expected, created, std::memory_order_acq_rel)) {
      Py_DECREF(created);
      return expected;
    }
    if (!shared_) filled_.push_back(id);
    return created;
  }

  std::atomic<PyObject*>* slots_ = nullptr;
  bool shared_ = false;
  Pending* pending_ = nullptr;
  std::vector<std::uint32_t> filled_;
};

}  // namespace vornik::bindings
