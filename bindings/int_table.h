// Python ints for token IDs, shared within one result.
//
// Building a list of token IDs allocates one int object per token; a result of
// millions of tokens holds far fewer distinct IDs. IntTable creates each
// distinct ID's int once per call and hands out new references to it (ints are
// immutable, so sharing is invisible to Python). The slot array is zeroed
// lazily by the allocator, so a call that touches few IDs pays for few pages;
// below kMinTokens output tokens the table is skipped and ints are created
// directly. Use with the interpreter lock held; one table per call.
#pragma once

#include <Python.h>

#include <cstdint>
#include <cstdlib>
#include <vector>

namespace vornik::bindings {

class IntTable {
 public:
  static constexpr std::size_t kTableSize = std::size_t{1} << 18;  // covers the vocabulary
  static constexpr std::size_t kMinTokens = std::size_t{1} << 15;

  explicit IntTable(std::size_t output_tokens) {
    if (output_tokens >= kMinTokens)
      slots_ = static_cast<PyObject**>(std::calloc(kTableSize, sizeof(PyObject*)));
  }
  ~IntTable() {
    for (std::uint32_t id : filled_) Py_DECREF(slots_[id]);
    std::free(slots_);
  }
  IntTable(const IntTable&) = delete;
  IntTable& operator=(const IntTable&) = delete;

  // A new reference to int(id), or nullptr with an error set.
  PyObject* get(std::uint32_t id) {
    if (slots_ == nullptr || id >= kTableSize) return PyLong_FromUnsignedLong(id);
    if (PyObject* cached = slots_[id]) return Py_NewRef(cached);
    filled_.push_back(id);  // may throw bad_alloc, before anything needs freeing
    PyObject* created = PyLong_FromUnsignedLong(id);
    if (created == nullptr) {
      filled_.pop_back();
      return nullptr;
    }
    slots_[id] = created;
    return Py_NewRef(created);
  }

 private:
  PyObject** slots_ = nullptr;
  std::vector<std::uint32_t> filled_;
};

}  // namespace vornik::bindings
