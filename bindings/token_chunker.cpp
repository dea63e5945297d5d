// NativeTokenChunker: the Python face of pre_processor::TokenChunker.
//
// The instance holds one immutable TokenChunker; every member takes it for
// shared use only. chunk() runs with the interpreter lock held; chunk_batch()
// converts all sequences first, then releases the lock while the worker pool
// plans the windows of every sequence.
//
// Almost all of the cost is turning Python ints into token IDs and back, so the
// windows are filled the way a list slice would be: with the input's own int
// objects wherever the input is a list or tuple whose item at that position is
// still an exact int of the converted value (each one is checked, so a list
// changed by another thread meanwhile only loses the shortcut). Any other
// token becomes a new int from an IntTable (int_table.h).
#include <Python.h>

#include <array>
#include <cstdint>
#include <limits>
#include <new>
#include <span>
#include <vector>

#include "arguments.h"
#include "chunker.h"
#include "class_support.h"
#include "classes.h"
#include "errors.h"
#include "int_table.h"
#include "py_ref.h"
#include "support/platform.h"

namespace vornik::bindings {
namespace {

using pre_processor::TokenChunker;
using pre_processor::TokenId;
using pre_processor::TokenSequence;
using pre_processor::WindowBounds;
using ChunkerObject = Instance<TokenChunker>;

constexpr const char* kClassName = "NativeTokenChunker";

constexpr std::array<const char*, 3> kNewParams{"chunk_size", "overlap", "min_chunk_size"};
constexpr ArgSpec kNewSpec{kClassName, "__new__", kNewParams, 0};
constexpr std::array<const char*, 1> kChunkParams{"tokens"};
constexpr ArgSpec kChunkSpec{kClassName, "chunk", kChunkParams, 1};
constexpr std::array<const char*, 1> kBatchParams{"token_sequences"};
constexpr ArgSpec kBatchSpec{kClassName, "chunk_batch", kBatchParams, 1};

// The Python object a sequence was converted from, when its items can be
// shared: an exact list or tuple (strong reference held).
class SourceItems {
 public:
  explicit SourceItems(PyObject* object) {
#ifndef Py_GIL_DISABLED  // without the lock, reading another thread's list is a race
    if (object != nullptr && (PyList_CheckExact(object) || PyTuple_CheckExact(object))) {
      source_ = PyRef::borrow(object);
      is_list_ = PyList_CheckExact(object);
    }
#else
    (void)object;
#endif
  }

  // A new reference to an int equal to `value` for position `at`.
  PyObject* get(std::size_t at, TokenId value, IntTable& ints) const {
    if (source_) {
      PyObject* s = source_.get();
      const auto i = static_cast<Py_ssize_t>(at);
      if (i < (is_list_ ? PyList_GET_SIZE(s) : PyTuple_GET_SIZE(s))) {
        PyObject* item = is_list_ ? PyList_GET_ITEM(s, i) : PyTuple_GET_ITEM(s, i);
        if (PyLong_CheckExact(item)) {
          auto* number = reinterpret_cast<PyLongObject*>(item);
          if (PyUnstable_Long_IsCompact(number) && PyUnstable_Long_CompactValue(number) == Py_ssize_t{value})
            return Py_NewRef(item);
        }
      }
    }
    return ints.get(value);
  }

 private:
  PyRef source_;
  bool is_list_ = false;
};

std::size_t output_tokens(std::span<const WindowBounds> windows) {
  std::size_t n = 0;
  for (const WindowBounds& w : windows) n += w.end - w.start;
  return n;
}

// Bytes of the Python lists that hold `windows` windows of `tokens` tokens in
// all: a list object with its collector header per window, and one pointer
// per item (the ints themselves are shared). Saturates.
std::uint64_t result_bytes(std::uint64_t windows, std::uint64_t tokens) {
  constexpr std::uint64_t kListBytes = 64;
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  const std::uint64_t per_window = kListBytes + sizeof(PyObject*);
  if (windows > kMax / per_window || tokens > kMax / sizeof(PyObject*)) return kMax;
  const std::uint64_t a = windows * per_window, b = tokens * sizeof(PyObject*);
  return a > kMax - b ? kMax : a + b;
}

// A result that can never fit fails before it is built, rather than meeting
// the out-of-memory killer half-way.
bool check_result_fits(std::uint64_t windows, std::uint64_t tokens) {
  if (result_bytes(windows, tokens) <= pre_processor::platform::memory_ceiling_bytes()) return true;
  raise_message(PyExc_MemoryError, "not enough memory for the token windows");
  return false;
}

// [[int, ...], ...] for one sequence's windows; new reference or nullptr.
PyObject* windows_to_list(std::span<const WindowBounds> windows, std::span<const TokenId> tokens,
                          const SourceItems& source, IntTable& ints) {
  PyRef outer(PyList_New(static_cast<Py_ssize_t>(windows.size())));
  if (!outer) return nullptr;
  for (std::size_t w = 0; w < windows.size(); ++w) {
    const auto [start, end] = windows[w];
    PyObject* inner = PyList_New(static_cast<Py_ssize_t>(end - start));
    if (inner == nullptr) return nullptr;
    PyList_SET_ITEM(outer.get(), static_cast<Py_ssize_t>(w), inner);  // outer owns it from here
    for (std::uint64_t at = start; at < end; ++at) {
      PyObject* value = source.get(at, tokens[at], ints);
      if (value == nullptr) return nullptr;
      PyList_SET_ITEM(inner, static_cast<Py_ssize_t>(at - start), value);
    }
  }
  return outer.release();
}

ChunkerObject* as_chunker(PyObject* self) { return reinterpret_cast<ChunkerObject*>(self); }

bool check_self(PyObject* self) { return check_instance(self, token_chunker_type(), kClassName); }

PyObject* chunker_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  std::array<PyObject*, 3> values{};
  if (!parse_tuple_dict(kNewSpec, args, kwargs, values)) return nullptr;
  TokenChunker chunker;  // the defaults 150, 15 and 30
  std::uint64_t* fields[] = {&chunker.chunk_size, &chunker.overlap, &chunker.min_chunk_size};
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (values[i] != nullptr && !extract_u64(values[i], kNewParams[i], *fields[i])) return nullptr;
  }
  return new_instance(type, chunker);
}

PyObject* chunk(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  std::array<PyObject*, 1> values{};
  if (!parse_fastcall(kChunkSpec, args, nargs, kwnames, values)) return nullptr;
  if (!check_self(self)) return nullptr;
  SharedUse<TokenChunker> use(as_chunker(self));
  if (!use.ok()) return nullptr;
  try {
    // The IDs are copied out (a list's ints in one step under its lock); the
    // windows are then filled from `tokens`, and from the argument's own ints
    // only with the interpreter lock (SourceItems).
    TokenSequence tokens;
    if (!extract_token_ids(values[0], tokens)) {
      wrap_argument_error("tokens");
      return nullptr;
    }
    auto windows = use->window_bounds(tokens.size());
    if (!windows) return raise_library_error(windows.error());
    if (!check_result_fits(windows->size(), output_tokens(*windows))) return nullptr;
    IntTable ints;
    return windows_to_list(*windows, tokens, SourceItems(values[0]), ints);
  } catch (const std::bad_alloc&) {
    return PyErr_NoMemory();
  }
}

PyObject* chunk_batch(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  std::array<PyObject*, 1> values{};
  if (!parse_fastcall(kBatchSpec, args, nargs, kwnames, values)) return nullptr;
  if (!check_self(self)) return nullptr;
  SharedUse<TokenChunker> use(as_chunker(self));
  if (!use.ok()) return nullptr;
  try {
    // Copied out: the outer list and each inner list in one step under its own
    // lock (inner sequences held strongly while read); the windows are planned
    // without the interpreter lock from these copies alone.
    std::vector<TokenSequence> sequences;
    if (!extract_token_sequences(values[0], sequences)) return nullptr;
    pre_processor::Result<std::vector<std::vector<WindowBounds>>> result;
    {
      ReleaseGil unlocked;
      std::vector<std::uint64_t> lengths(sequences.size());
      for (std::size_t i = 0; i < sequences.size(); ++i) lengths[i] = sequences[i].size();
      result = pre_processor::window_bounds_par(*use, lengths);
    }
    if (!result) return raise_library_error(result.error());

    // The outer object is the caller's argument, alive for the whole call;
    // its items are re-read (and kept alive) one sequence at a time.
    PyObject* outer = values[0];
#ifdef Py_GIL_DISABLED
    const bool shareable = false;
#else
    const bool shareable = PyList_CheckExact(outer) || PyTuple_CheckExact(outer);
#endif
    std::size_t total = 0, window_count = 0;
    for (const auto& windows : *result) {
      total += output_tokens(windows);
      window_count += windows.size();
    }
    if (!check_result_fits(window_count + result->size(), total)) return nullptr;
    IntTable ints;
    PyRef list(PyList_New(static_cast<Py_ssize_t>(result->size())));
    if (!list) return nullptr;
    for (std::size_t i = 0; i < result->size(); ++i) {
      PyObject* item = nullptr;
      if (shareable) {
        const auto at = static_cast<Py_ssize_t>(i);
        const bool is_list = PyList_CheckExact(outer);
        if (at < (is_list ? PyList_GET_SIZE(outer) : PyTuple_GET_SIZE(outer)))
          item = is_list ? PyList_GET_ITEM(outer, at) : PyTuple_GET_ITEM(outer, at);
      }
      PyObject* entry = windows_to_list((*result)[i], sequences[i], SourceItems(item), ints);
      if (entry == nullptr) return nullptr;
      PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), entry);
    }
    return list.release();
  } catch (const std::bad_alloc&) {
    return PyErr_NoMemory();
  }
}

PyObject* to_dict(PyObject* self, PyObject*) {
  if (!check_self(self)) return nullptr;
  SharedUse<TokenChunker> use(as_chunker(self));
  if (!use.ok()) return nullptr;
  PyRef dict(PyDict_New());
  if (!dict) return nullptr;
  const std::pair<const char*, std::uint64_t> settings[] = {
      {"chunk_size", use->chunk_size}, {"overlap", use->overlap}, {"min_chunk_size", use->min_chunk_size}};
  for (const auto& [key, value] : settings) {
    PyRef number(PyLong_FromUnsignedLongLong(value));
    if (!number || PyDict_SetItemString(dict.get(), key, number.get()) < 0) return nullptr;
  }
  return dict.release();
}

template <auto F>
PyCFunction as_cfunction() {
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(F));
}

PyMethodDef kMethods[] = {
    {"chunk", as_cfunction<chunk>(), METH_FASTCALL | METH_KEYWORDS,
     "chunk($self, tokens)\n--\n\nChunk a single token sequence"},
    {"chunk_batch", as_cfunction<chunk_batch>(), METH_FASTCALL | METH_KEYWORDS,
     "chunk_batch($self, token_sequences)\n--\n\nChunk multiple token sequences in parallel"},
    {"to_dict", as_cfunction<to_dict>(), METH_NOARGS, "to_dict($self)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot kSlots[] = {
    {Py_tp_new, reinterpret_cast<void*>(chunker_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc_instance<TokenChunker>)},
    {Py_tp_methods, kMethods},
    {Py_tp_doc, const_cast<char*>("NativeTokenChunker(chunk_size=150, overlap=15, min_chunk_size=30)\n--\n\n")},
    {0, nullptr},
};

PyType_Spec kSpec{"builtins.NativeTokenChunker", sizeof(ChunkerObject), 0, Py_TPFLAGS_DEFAULT, kSlots};

}  // namespace

PyTypeObject* token_chunker_type() {
  static ClassObject kClass(kClassName, &kSpec);
  return kClass.get();
}

}  // namespace vornik::bindings
