// NativeTokenChunker: the Python face of pre_processor::TokenChunker.
//
// The instance holds one immutable TokenChunker; every member takes it for
// shared use only. chunk() runs with the interpreter lock held; chunk_batch()
// converts all sequences first, then releases the lock while the worker pool
// cuts them. Most of the cost of both is turning Python ints into token IDs and
// back, so results are built from a per-call table of int objects: each
// distinct token ID becomes a Python int once and is shared by every window
// that holds it (ints are immutable, so sharing is invisible to callers).
#include <Python.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <new>
#include <vector>

#include "arguments.h"
#include "chunker.h"
#include "class_support.h"
#include "classes.h"
#include "errors.h"
#include "py_ref.h"

namespace vornik::bindings {
namespace {

using pre_processor::TokenChunker;
using pre_processor::TokenId;
using pre_processor::TokenSequence;
using ChunkerObject = Instance<TokenChunker>;

constexpr const char* kClassName = "NativeTokenChunker";

constexpr std::array<const char*, 3> kNewParams{"chunk_size", "overlap", "min_chunk_size"};
constexpr ArgSpec kNewSpec{kClassName, "__new__", kNewParams, 0};
constexpr std::array<const char*, 1> kChunkParams{"tokens"};
constexpr ArgSpec kChunkSpec{kClassName, "chunk", kChunkParams, 1};
constexpr std::array<const char*, 1> kBatchParams{"token_sequences"};
constexpr ArgSpec kBatchSpec{kClassName, "chunk_batch", kBatchParams, 1};

// Python ints for token IDs, created at most once per distinct ID below
// kTableSize during one call. The table is zeroed lazily by the allocator, so a
// call that touches few IDs pays for few pages. Below kMinTokens output tokens
// the table is not worth its setup and ints are created directly.
class IntTable {
 public:
  static constexpr std::size_t kTableSize = std::size_t{1} << 18;  // covers the vocabulary
  static constexpr std::size_t kMinTokens = std::size_t{1} << 12;

  explicit IntTable(std::size_t output_tokens) {
    if (output_tokens >= kMinTokens)
      slots_ = static_cast<PyObject**>(std::calloc(kTableSize, sizeof(PyObject*)));
  }
  ~IntTable() {
    for (TokenId id : filled_) Py_DECREF(slots_[id]);
    std::free(slots_);
  }
  IntTable(const IntTable&) = delete;
  IntTable& operator=(const IntTable&) = delete;

  // A new reference to int(id), or nullptr with an error set.
  PyObject* get(TokenId id) {
    if (slots_ == nullptr || id >= kTableSize) return PyLong_FromUnsignedLong(id);
    if (PyObject* cached = slots_[id]) return Py_NewRef(cached);
    PyObject* created = PyLong_FromUnsignedLong(id);
    if (created == nullptr) return nullptr;
    filled_.push_back(id);  // may throw bad_alloc before the slot owns anything
    slots_[id] = created;
    return Py_NewRef(created);
  }

 private:
  PyObject** slots_ = nullptr;
  std::vector<TokenId> filled_;
};

std::size_t total_tokens(const std::vector<TokenSequence>& windows) {
  std::size_t n = 0;
  for (const TokenSequence& w : windows) n += w.size();
  return n;
}

// [[int, ...], ...] for one sequence's windows; new reference or nullptr.
PyObject* windows_to_list(const std::vector<TokenSequence>& windows, IntTable& ints) {
  PyRef outer(PyList_New(static_cast<Py_ssize_t>(windows.size())));
  if (!outer) return nullptr;
  for (std::size_t w = 0; w < windows.size(); ++w) {
    const TokenSequence& window = windows[w];
    PyObject* inner = PyList_New(static_cast<Py_ssize_t>(window.size()));
    if (inner == nullptr) return nullptr;
    PyList_SET_ITEM(outer.get(), static_cast<Py_ssize_t>(w), inner);  // outer owns it from here
    for (std::size_t i = 0; i < window.size(); ++i) {
      PyObject* value = ints.get(window[i]);
      if (value == nullptr) return nullptr;
      PyList_SET_ITEM(inner, static_cast<Py_ssize_t>(i), value);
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
    TokenSequence tokens;
    if (!extract_token_ids(values[0], tokens)) {
      wrap_argument_error("tokens");
      return nullptr;
    }
    auto windows = use->chunk(tokens);
    if (!windows) return raise_library_error(windows.error());
    IntTable ints(total_tokens(*windows));
    return windows_to_list(*windows, ints);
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
    std::vector<TokenSequence> sequences;
    if (!extract_token_sequences(values[0], sequences)) return nullptr;
    pre_processor::Result<std::vector<std::vector<TokenSequence>>> result;
    {
      ReleaseGil unlocked;
      result = pre_processor::chunk_batch_par(*use, sequences);
      std::vector<TokenSequence>().swap(sequences);  // the input is no longer needed
    }
    if (!result) return raise_library_error(result.error());

    std::size_t output_tokens = 0;
    for (const auto& windows : *result) output_tokens += total_tokens(windows);
    IntTable ints(output_tokens);
    PyRef list(PyList_New(static_cast<Py_ssize_t>(result->size())));
    if (!list) return nullptr;
    for (std::size_t i = 0; i < result->size(); ++i) {
      PyObject* entry = windows_to_list((*result)[i], ints);
      if (entry == nullptr) return nullptr;
      PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), entry);
    }
    {
      // Freeing hundreds of thousands of windows needs no interpreter.
      ReleaseGil unlocked;
      result = {};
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
