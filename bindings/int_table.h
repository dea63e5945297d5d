// Python ints for token IDs, made once and shared.
//
// A list of token IDs needs one int object per token, and results hold far
// fewer distinct IDs than tokens. The process keeps one int per ID below 2**18
// (every vocabulary ID), kept until exit. The ints of IDs from 257 on lie side
// by side in one block, a fixed stride apart: the int of an ID is an address
// computed from the ID, so filling a list reads nothing but the IDs, where a
// table of pointers (2 MiB) missed a core's nearer caches at most tokens. Each
// is a copy of the int that the interpreter makes for the ID (same type,
// value and layout), living outside the object allocator as the
// interpreter's own small ints do (they are statically allocated); IDs up to
// 256 give those small ints themselves. Ints are made 4,096 IDs at a time,
// when an ID of the group is first met; the block is 8 MiB of address space
// (12 MiB on a free-threaded build), whose pages are touched as their groups
// are made.
//
// Where the interpreter lets an extension make an object immortal (3.13 by
// its reference count, 3.15 on by PyUnstable_SetImmortal), these ints are
// immortal from the start, as the small ints are: no reference count of theirs
// ever changes, so filling a result list is one pointer store per token, with
// no write to the ints. 3.14 offers no such way (its interpreter also tells
// immortal objects by a flag that only it may set), so there each item counts
// its reference as usual; the block holds one reference to each of its ints
// forever, so none is ever freed.
//
// The module lives in the main interpreter only. Should a call come from
// another one all the same, objects must not travel between interpreters: it
// gets new ints of its own, as do IDs from 2**18 on (no token's).
//
// Use with the interpreter lock held (or an attached thread state in a
// free-threaded build, where concurrent callers agree on one int per ID).
#pragma once

#include <Python.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>

namespace vornik::bindings {

class IntTable {
 public:
  static constexpr std::size_t kTableSize = std::size_t{1} << 18;  // covers the vocabulary

  IntTable() : block_(PyInterpreterState_Get() == PyInterpreterState_Main() ? Block::process() : nullptr) {}
  IntTable(const IntTable&) = delete;
  IntTable& operator=(const IntTable&) = delete;

  // A new reference to int(id), or nullptr with an error set.
  PyObject* get(std::uint32_t id) {
    PyObject* value = nullptr;
    return fill(&value, &id, 1) ? value : nullptr;
  }

  // Stores a new reference to int(ids[k]) at items[k] for every k < n. On
  // failure returns false with an error set and items from the failed one on
  // cleared to nullptr, so a list holding them can be dropped.
  bool fill(PyObject** items, const std::uint32_t* ids, std::size_t n) {
    const std::size_t done = block_ != nullptr ? fill_from_block(items, ids, n) : fill_new(items, ids, n);
    if (done == n) return true;
    std::fill(items + done, items + n, nullptr);
    return false;
  }

 private:
  // fill's work; returns how many items it stored (n unless it failed).
  std::size_t fill_from_block(PyObject** items, const std::uint32_t* ids, std::size_t n) {
    const Block& block = *block_;
    for (std::size_t k = 0;;) {
      // IDs whose group is made, in a loop that calls nothing.
      const std::uint64_t made = block.made_groups();
      for (; k < n; ++k) {
        const std::uint32_t group = ids[k] >> Block::kGroupBits;
        if (group >= 64 || ((made >> group) & 1) == 0) break;
        items[k] = Block::new_reference(block.at(ids[k]));
      }
      if (k == n) return n;
      const std::uint32_t group = ids[k] >> Block::kGroupBits;
      if (group >= 64) {
        if (fill_new(items + k, ids + k, 1) == 0) return k;
        ++k;
      } else if (!block_->make_group(group)) {
        return k;
      }
    }
  }

  static std::size_t fill_new(PyObject** items, const std::uint32_t* ids, std::size_t n) {
    for (std::size_t k = 0; k < n; ++k) {
      PyObject* value = PyLong_FromUnsignedLong(ids[k]);
      if (value == nullptr) return k;
      items[k] = value;
    }
    return n;
  }

  // The process's ints, for the main interpreter.
  class Block {
   public:
    // The process's block, or nullptr where the interpreter's ints do not fit
    // its slots (callers then get new ints).
    static Block* process() {
      static std::once_flag once;
      static Block* block = nullptr;
      std::call_once(once, [] {
        if (int_size() <= kStride) block = new Block();  // kept until exit, as its ints are
      });
      return block;
    }

    // IDs are made in groups of 2**kGroupBits, a bit each in made_groups().
    static constexpr unsigned kGroupBits = 12;
    static_assert(kTableSize >> kGroupBits <= 64);

    std::uint64_t made_groups() const { return made_.load(kMadeOrder); }

    // The int of id; its group must be made.
    PyObject* at(std::uint32_t id) const {
      // A select rather than a branch: IDs on either side of it are common.
      const auto small = reinterpret_cast<std::uintptr_t>(small_[std::min<std::uint32_t>(id, kLastSmall)]);
      const auto copied = reinterpret_cast<std::uintptr_t>(ints_) + std::uintptr_t{id} * kStride;
      const std::uintptr_t is_small = std::uintptr_t{0} - static_cast<std::uintptr_t>(id <= kLastSmall);
      return reinterpret_cast<PyObject*>((small & is_small) | (copied & ~is_small));
    }

    // A new reference to one of the block's ints.
    static PyObject* new_reference(PyObject* value) { return kImmortalInts ? value : Py_NewRef(value); }

    // Makes the ints of a group unless another thread just made them; false
    // with an error set on failure. One thread at a time makes ints, and a
    // group's ints are complete (and immortal where ints are) before its bit
    // is set, so no thread sees them earlier and no ID gets two. (A PyMutex
    // lets the thread's state go while it waits, as a free-threaded build
    // needs.)
    bool make_group(std::uint32_t group) {
      static PyMutex making{};
      PyMutex_Lock(&making);
      bool ok = true;
      if (((made_.load(std::memory_order_relaxed) >> group) & 1) == 0) {
        const std::uint32_t first = std::max(group << kGroupBits, kLastSmall + 1);
        for (std::uint32_t id = first; ok && id < (group + 1) << kGroupBits; ++id) ok = make_locked(id);
        if (ok) made_.fetch_or(std::uint64_t{1} << group, std::memory_order_release);
      }
      PyMutex_Unlock(&making);
      return ok;
    }

   private:
    static constexpr std::uint32_t kLastSmall = 256;  // the interpreter's small ints are 0..256
    // Room for an int of one digit (every ID), rounded up to the allocator's
    // alignment.
    static constexpr std::size_t kStride = (sizeof(PyLongObject) + 15) & ~std::size_t{15};

#if PY_VERSION_HEX >= 0x030E0000 && PY_VERSION_HEX < 0x030F0000
    static constexpr bool kImmortalInts = false;
#else
    static constexpr bool kImmortalInts = true;
#endif
#ifdef Py_GIL_DISABLED
    static constexpr std::memory_order kMadeOrder = std::memory_order_acquire;
#else
    static constexpr std::memory_order kMadeOrder = std::memory_order_relaxed;  // the lock orders them
#endif

    Block() {
      ints_ = static_cast<unsigned char*>(std::malloc(kTableSize * kStride));  // pages are touched as IDs are met
      if (ints_ == nullptr) throw std::bad_alloc();
      for (std::uint32_t i = 0; i <= kLastSmall; ++i) {
        small_[i] = PyLong_FromUnsignedLong(i);  // immortal: the interpreter never frees these
        if (small_[i] == nullptr) {
          PyErr_Clear();
          throw std::bad_alloc();
        }
      }
    }

    // Makes the block's int of id (above kLastSmall); false with an error set
    // on failure. A group already made in part is made again whole later,
    // over the same slots: their ints are not referred to yet.
    bool make_locked(std::uint32_t id) {
      PyObject* value = PyLong_FromUnsignedLong(id);
      if (value == nullptr) return false;
      const bool fits = PyUnstable_Long_IsCompact(reinterpret_cast<PyLongObject*>(value));  // one digit
      auto* copy = reinterpret_cast<PyObject*>(ints_ + std::size_t{id} * kStride);
      if (fits) std::memcpy(copy, value, int_size());
      Py_DECREF(value);
      if (!fits) {
        PyErr_SetString(PyExc_SystemError, "a token's int takes more than one digit");
        return false;
      }
      Py_SET_REFCNT(copy, 1);  // the block's own reference, never given back
      if (kImmortalInts && !make_immortal(copy)) {
        PyErr_SetString(PyExc_SystemError, "could not make a token's int immortal");
        return false;
      }
      return true;
    }

    // The size of an int of one digit: the fixed part of an int and the digit.
    static std::size_t int_size() {
      return static_cast<std::size_t>(PyLong_Type.tp_basicsize + PyLong_Type.tp_itemsize);
    }

    // Makes an int that this thread has just made, and that nothing else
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

    unsigned char* ints_ = nullptr;
    PyObject* small_[kLastSmall + 1] = {};
    std::atomic<std::uint64_t> made_{0};
  };

  Block* block_;
};

}  // namespace vornik::bindings
