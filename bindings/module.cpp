// The extension module's entry: module definition, exec step and the two
// module-level functions.
#include <Python.h>

#include <array>
#include <mutex>
#include <new>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "arguments.h"
#include "classes.h"
#include "errors.h"
#include "int_table.h"
#include "logging_bridge.h"
#include "py_ref.h"
#include "tokenizer.h"

namespace vornik::bindings {
namespace {

constexpr const char* kVersion = "0.6.0-alpha.4";

// Appends `name` to the module's __all__ (creating the list on first use), then
// sets the attribute. Steals `value`.
bool add_to_module(PyObject* module, const char* name, PyObject* value) {
  PyRef owned(value);
  if (!owned) return false;
  PyRef all(PyObject_GetAttrString(module, "__all__"));
  if (!all) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return false;
    PyErr_Clear();
    all = PyRef(PyList_New(0));
    if (!all || PyObject_SetAttrString(module, "__all__", all.get()) < 0) return false;
  } else if (!PyList_Check(all.get())) {
    raise_cast_error(all.get(), "list");
    return false;
  }
  PyRef text(PyUnicode_FromString(name));
  if (!text || PyList_Append(all.get(), text.get()) < 0) {
    raise_with_cause(PyExc_RuntimeError, "could not append __name__ to __all__");
    return false;
  }
  return PyObject_SetAttrString(module, name, owned.get()) == 0;
}

// Keeps the cyclic garbage collector from running for the life of the object,
// then restores it as it was.
#ifndef Py_GIL_DISABLED
class PausedCollector {
 public:
  PausedCollector() : was_enabled_(PyGC_Disable() == 1) {}
  ~PausedCollector() {
    if (was_enabled_) PyGC_Enable();
  }
  PausedCollector(const PausedCollector&) = delete;
  PausedCollector& operator=(const PausedCollector&) = delete;

 private:
  bool was_enabled_;
};
#else
// Without the interpreter lock, calls that build results overlap, and the
// collector's switch is one for the whole process: the first pause switches
// it off, the last one to end restores it, so one call ending never switches
// it back on while another is still building (nor leaves it off for good).
class PausedCollector {
 public:
  PausedCollector() {
    std::lock_guard guard(lock());
    if (state().pauses++ == 0) state().resume = PyGC_Disable() == 1;
  }
  ~PausedCollector() {
    std::lock_guard guard(lock());
    if (--state().pauses == 0 && state().resume) PyGC_Enable();
  }
  PausedCollector(const PausedCollector&) = delete;
  PausedCollector& operator=(const PausedCollector&) = delete;

 private:
  struct State {
    std::size_t pauses = 0;
    bool resume = false;
  };
  // Held only around the switch itself, which runs no Python code.
  static std::mutex& lock() {
    static std::mutex m;
    return m;
  }
  static State& state() {
    static State s;
    return s;
  }
};
#endif

constexpr std::array<const char*, 1> kTokenizeParams{"text"};
constexpr ArgSpec kTokenizeSpec{nullptr, "tokenize", kTokenizeParams, 1};
constexpr std::array<const char*, 1> kReverseParams{"tokens"};
constexpr ArgSpec kReverseSpec{nullptr, "reverse_tokenize", kReverseParams, 1};

// The IDs that the calling thread encoded for its last tokenize call, kept for
// its next one: encoding into memory that is already mapped spares the page
// faults and the copies of a growing array, which are a fair share of the
// time of encoding a large text. Up to kKeptIds IDs (4 MiB) are kept.
class KeptRuns {
 public:
  static constexpr std::size_t kKeptIds = std::size_t{1} << 20;

  // Takes the thread's kept runs (a call made while another one builds its
  // result, should there be one, finds none and makes its own).
  KeptRuns() : runs_(std::exchange(kept(), {})) {}
  ~KeptRuns() {
    if (runs_.ids.capacity() <= kKeptIds && kept().ids.capacity() == 0) kept() = std::move(runs_);
  }
  KeptRuns(const KeptRuns&) = delete;
  KeptRuns& operator=(const KeptRuns&) = delete;

  pre_processor::TokenRuns& get() { return runs_; }

 private:
  static pre_processor::TokenRuns& kept() {
    thread_local pre_processor::TokenRuns runs;
    return runs;
  }
  pre_processor::TokenRuns runs_;
};

// A new list of the ints of `ids`. Its item array is not zeroed first, as
// PyList_New's is (a few percent of tokenize's time): the collector does not
// see the list until every item is stored. The free-threaded build keeps its
// item arrays in a layout of its own and gets PyList_New's list.
PyObject* id_list(IntTable& ints, std::span<const pre_processor::TokenId> ids) {
  const auto n = static_cast<Py_ssize_t>(ids.size());
#ifdef Py_GIL_DISABLED
  PyObject* list = PyList_New(n);
  if (list == nullptr) return nullptr;
#else
  if (ids.size() > PY_SSIZE_T_MAX / sizeof(PyObject*)) return PyErr_NoMemory();
  auto** items = static_cast<PyObject**>(PyMem_Malloc(ids.size() * sizeof(PyObject*)));
  if (items == nullptr) return PyErr_NoMemory();
  PyObject* list = PyList_New(0);
  if (list == nullptr) {
    PyMem_Free(items);
    return nullptr;
  }
  PyObject_GC_UnTrack(list);
  auto* l = reinterpret_cast<PyListObject*>(list);
  l->ob_item = items;
  l->allocated = n;
  Py_SET_SIZE(list, n);
#endif
  // fill clears the items it did not store when it fails.
  const bool filled = ints.fill(reinterpret_cast<PyListObject*>(list)->ob_item, ids.data(), ids.size());
#ifndef Py_GIL_DISABLED
  PyObject_GC_Track(list);
#endif
  if (filled) return list;
  Py_DECREF(list);
  return nullptr;
}

// tokenize's result: a list of `count` lists of ints, list i from ids_of(i),
// a contiguous range of token IDs. Call with the lock held.
template <class IdsOf>
PyObject* id_lists(std::size_t count, IdsOf ids_of) {
  // The lists hold only ints, so they can never be part of a cycle; keeping
  // the collector from walking the growing result at every few hundred new
  // lists saves most of the building time of a large batch.
  const PausedCollector paused;
  PyRef outer(PyList_New(static_cast<Py_ssize_t>(count)));
  if (!outer) return nullptr;
  IntTable ints;
  for (std::size_t i = 0; i < count; ++i) {
    PyObject* inner = id_list(ints, ids_of(i));
    if (inner == nullptr) return nullptr;
    PyList_SET_ITEM(outer.get(), static_cast<Py_ssize_t>(i), inner);
  }
  return outer.release();
}

PyObject* tokenize(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  std::array<PyObject*, 1> values{};
  if (!parse_fastcall(kTokenizeSpec, args, nargs, kwnames, values)) return nullptr;
  try {
    // Reads the sequence once (a list from a snapshot taken under its lock);
    // `texts` holds each str strongly and views its cached UTF-8 in place (a
    // str never changes), so other threads may change or drop the list while
    // the texts are tokenized without the interpreter lock.
    TextViews texts;
    if (!extract_text_views(values[0], "text", texts)) return nullptr;
    if (!pre_processor::tokenizes_on_pool(texts.views)) {
      // Encoded on this thread: all IDs in one array, reused from the thread's
      // last call.
      KeptRuns kept;
      pre_processor::TokenRuns& runs = kept.get();
      {
        ReleaseGil unlocked;
        pre_processor::tokenize_views_here(texts.views, runs);
      }
      texts = TextViews();  // with the lock held: drops the references to the texts
      if (logger_raised()) return nullptr;
      return id_lists(runs.ends.size(), [&](std::size_t i) { return runs.text(i); });
    }
    std::vector<pre_processor::TokenSequence> sequences;
    {
      ReleaseGil unlocked;
      sequences = pre_processor::tokenize_views(texts.views);
    }
    texts = TextViews();
    if (logger_raised()) return nullptr;
    return id_lists(sequences.size(),
                    [&](std::size_t i) { return std::span<const pre_processor::TokenId>(sequences[i]); });
  } catch (const std::bad_alloc&) {
    return PyErr_NoMemory();
  }
}

PyObject* reverse_tokenize(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  std::array<PyObject*, 1> values{};
  if (!parse_fastcall(kReverseSpec, args, nargs, kwnames, values)) return nullptr;
  try {
    // The IDs are copied out (a list's ints in one step under its lock);
    // nothing of the argument is touched once the interpreter lock is released.
    std::vector<std::uint32_t> ids;
    if (!extract_token_ids(values[0], ids)) {
      wrap_argument_error("tokens");
      return nullptr;
    }
    pre_processor::Result<std::string> text;
    {
      ReleaseGil unlocked;
      text = pre_processor::decode_tokens(ids);
    }
    if (logger_raised()) return nullptr;
    if (!text) return raise_library_error(text.error());
    return PyUnicode_DecodeUTF8(text->data(), static_cast<Py_ssize_t>(text->size()), "strict");
  } catch (const std::bad_alloc&) {
    return PyErr_NoMemory();
  }
}

PyMethodDef kTokenizeDef{"tokenize", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(tokenize)),
                         METH_FASTCALL | METH_KEYWORDS,
                         "tokenize(text)\n--\n\nEncode text into BPE token IDs\n"
                         "This is a utility function to expose tokenization to Python."};
PyMethodDef kReverseDef{"reverse_tokenize",
                        reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(reverse_tokenize)),
                        METH_FASTCALL | METH_KEYWORDS,
                        "reverse_tokenize(tokens)\n--\n\nDecode BPE token IDs back to text"};

bool add_function(PyObject* module, PyMethodDef* def) {
  PyRef module_name(PyModule_GetNameObject(module));
  if (!module_name) return false;
  PyRef function(PyCFunction_NewEx(def, module, module_name.get()));
  if (!function) return false;
  PyRef name(PyObject_GetAttrString(function.get(), "__name__"));
  if (!name) return false;
  const char* utf8 = PyUnicode_AsUTF8(name.get());
  if (utf8 == nullptr) return false;
  return add_to_module(module, utf8, function.release());
}

int exec_module(PyObject* module) {
  if (module == nullptr) {
    if (!PyErr_Occurred())
      PyErr_SetString(PyExc_SystemError, "attempted to fetch exception but none was set");
    return -1;
  }
  if (!PyModule_Check(module)) {
    raise_cast_error(module, "module");
    return -1;
  }
  // The class objects, the mode singletons, the logging bridge and NumPy's
  // function table are process-wide and belong to the main interpreter; another
  // interpreter must not share them.
  if (PyInterpreterState_Get() != PyInterpreterState_Main()) {
    PyErr_SetString(PyExc_ImportError,
                    "_vornik_preprocessing_native_bindings can only be imported in the main interpreter");
    return -1;
  }
  if (!install_logging_bridge()) return -1;
  if (!add_to_module(module, "__version__", PyUnicode_FromString(kVersion))) return -1;
  for (const ClassEntry& entry : module_classes()) {
    PyTypeObject* type = entry.get();
    if (type == nullptr) return -1;
    if (!add_to_module(module, entry.name, Py_NewRef(reinterpret_cast<PyObject*>(type)))) return -1;
  }
  if (!add_function(module, &kTokenizeDef)) return -1;
  if (!add_function(module, &kReverseDef)) return -1;
  return 0;
}

PyModuleDef_Slot kSlots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(exec_module)},
    {Py_mod_gil, Py_MOD_GIL_NOT_USED},
    {0, nullptr},
};

PyModuleDef kModule = {
    PyModuleDef_HEAD_INIT,
    "_vornik_preprocessing_native_bindings",
    "",
    0,
    nullptr,
    kSlots,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace
}  // namespace vornik::bindings

PyMODINIT_FUNC PyInit__vornik_preprocessing_native_bindings() {
  return PyModuleDef_Init(&vornik::bindings::kModule);
}
