// NativeTfidfVectorizerBuilder: batch-by-batch fitting seen from Python.
//
// The instance holds an optional TfidfVectorizerBuilder: present from
// construction until finalize takes it out, after which the object is
// finalized for good (also when that finalize fails). partial_fit and finalize
// take the object exclusively for their whole run, the interpreter lock
// released meanwhile; the properties and repr() take it shared. Nothing waits:
// a call that finds the object in use fails at once ("Already borrowed" /
// "Already mutably borrowed"), so readers only ever see the builder between
// batches, when its table and document count agree.
//
// A partial_fit that fails inside the library (out of memory) may have added
// part of its batch to the table; the builder is then dropped, so that it can
// never finalize into a vectorizer with wrong document frequencies, and later
// calls report it finalized.
#include <Python.h>

#include <array>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "arguments.h"
#include "class_support.h"
#include "classes.h"
#include "errors.h"
#include "guard.h"
#include "py_ref.h"
#include "tfidf_vectorizer.h"
#include "vectorizer/builder.h"
#include "vectorizer/params.h"
#include "vectorizer_params.h"

namespace vornik::bindings {
namespace {

using pre_processor::Result;
using pre_processor::TfidfVectorizer;
using pre_processor::TfidfVectorizerBuilder;
using pre_processor::VectorizerParams;
using BuilderSlot = std::optional<TfidfVectorizerBuilder>;
using BuilderObject = Instance<BuilderSlot>;

constexpr const char* kClassName = "NativeTfidfVectorizerBuilder";

constexpr std::array<const char*, 1> kNewParams{"params"};
constexpr ArgSpec kNewSpec{kClassName, "__new__", kNewParams, 1};
constexpr std::array<const char*, 1> kPartialFitParams{"texts"};
constexpr ArgSpec kPartialFitSpec{kClassName, "partial_fit", kPartialFitParams, 1};

constexpr char kFinalizedPartialFit[] =
    "Builder has been finalized. Create a new TfidfVectorizerBuilder to process more data.";
constexpr char kFinalizedTwice[] = "Builder has already been finalized. Each builder can only be finalized once.";

BuilderObject* checked_self(PyObject* self) {
  PyTypeObject* type = tfidf_vectorizer_builder_type();
  if (type == nullptr || !check_instance(self, type, kClassName)) return nullptr;
  return as_instance<BuilderSlot>(self);
}

PyObject* builder_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  std::array<PyObject*, 1> values{};
  if (!parse_tuple_dict(kNewSpec, args, kwargs, values)) return nullptr;
  // Copied under a shared use of the params object.
  VectorizerParams params;
  if (!vectorizer_params_argument(values[0], "params", params)) return nullptr;
  return new_instance(type, BuilderSlot(TfidfVectorizerBuilder::create(std::move(params))));
}

PyObject* builder_partial_fit(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  std::array<PyObject*, 1> values{};
  if (!parse_fastcall(kPartialFitSpec, args, nargs, kwnames, values)) return nullptr;
  BuilderObject* object = checked_self(self);
  if (object == nullptr) return nullptr;
  ExclusiveUse<BuilderSlot> slot(object);
  if (!slot.ok()) return nullptr;
  // Copied out (a list from a snapshot taken under its lock): the batch is
  // counted without the interpreter lock and touches no Python object.
  std::vector<std::string> texts;
  if (!extract_text_list(values[0], "texts", texts)) return nullptr;
  if (!slot->has_value()) return raise_message(PyExc_RuntimeError, kFinalizedPartialFit);
  {
    ReleaseGil unlocked;
    try {
      (*slot)->partial_fit(texts);
    } catch (...) {
      // Part of the batch may be in the table already: the builder cannot be
      // trusted any more, and dropping it gives its memory back at once.
      slot->reset();
      throw;
    }
    std::vector<std::string>().swap(texts);
  }
  if (logger_raised()) return nullptr;
  Py_RETURN_NONE;
}

PyObject* builder_finalize(PyObject* self, PyObject*) {
  BuilderObject* object = checked_self(self);
  if (object == nullptr) return nullptr;
  ExclusiveUse<BuilderSlot> slot(object);
  if (!slot.ok()) return nullptr;
  if (!slot->has_value()) return raise_message(PyExc_RuntimeError, kFinalizedTwice);
  // From here on the object is finalized, whatever happens next.
  std::optional<TfidfVectorizerBuilder> taken(std::move(**slot));
  slot->reset();
  std::optional<Result<TfidfVectorizer>> fitted;
  {
    ReleaseGil unlocked;
    fitted.emplace(TfidfVectorizerBuilder::finalize(std::move(*taken)));
    taken.reset();
  }
  if (logger_raised()) return nullptr;
  if (!*fitted) return raise_library_error(fitted->error());
  return new_tfidf_vectorizer(std::move(**fitted));
}

PyObject* get_total_docs(PyObject* self, void*) {
  BuilderObject* object = checked_self(self);
  if (object == nullptr) return nullptr;
  SharedUse<BuilderSlot> slot(object);
  if (!slot.ok()) return nullptr;
  return PyLong_FromUnsignedLongLong(slot->has_value() ? (*slot)->total_docs() : 0);
}

PyObject* get_raw_vocab_size(PyObject* self, void*) {
  BuilderObject* object = checked_self(self);
  if (object == nullptr) return nullptr;
  SharedUse<BuilderSlot> slot(object);
  if (!slot.ok()) return nullptr;
  return PyLong_FromUnsignedLongLong(slot->has_value() ? (*slot)->raw_vocab_size() : 0);
}

PyObject* builder_repr(PyObject* self) {
  BuilderObject* object = checked_self(self);
  if (object == nullptr) return nullptr;
  SharedUse<BuilderSlot> slot(object);
  if (!slot.ok()) return nullptr;
  if (!slot->has_value()) return PyUnicode_FromString("NativeTfidfVectorizerBuilder(finalized)");
  const std::string text = "NativeTfidfVectorizerBuilder(total_docs=" + std::to_string((*slot)->total_docs()) +
                           ", raw_vocab_size=" + std::to_string((*slot)->raw_vocab_size()) + ")";
  return PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
}

template <class F>
PyCFunction fastcall(F f) {
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(f));
}

PyMethodDef kMethods[] = {
    {"partial_fit", fastcall(guarded<builder_partial_fit>), METH_FASTCALL | METH_KEYWORDS,
     "partial_fit($self, texts)\n--\n\n"
     "Process a batch of texts, updating document frequencies.\n\n"
     "Can be called multiple times with different batches.\n\n"
     "# Errors\n\n"
     "Returns `RuntimeError` if called after `finalize()`."},
    {"finalize", guarded<builder_finalize>, METH_NOARGS,
     "finalize($self)\n--\n\n"
     "Finalize the vectorizer and return a fitted `TfidfVectorizer`.\n\n"
     "After calling this method, the builder is consumed and cannot be used again.\n\n"
     "# Errors\n\n"
     "Returns `RuntimeError` if called more than once."},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef kGetSet[] = {
    {"total_docs", guarded<get_total_docs>, nullptr, "Get current number of documents processed.", nullptr},
    {"raw_vocab_size", guarded<get_raw_vocab_size>, nullptr, "Get current vocabulary size (before filtering).",
     nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

constexpr const char kDoc[] =
    "NativeTfidfVectorizerBuilder(params)\n--\n\n"
    "Python wrapper for [`TfidfVectorizerBuilder`].\n\n"
    "Supports incremental training with `partial_fit()` for large datasets.";

PyType_Slot kSlots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc_instance<BuilderSlot>)},
    {Py_tp_new, reinterpret_cast<void*>(guarded<builder_new>)},
    {Py_tp_repr, reinterpret_cast<void*>(guarded<builder_repr>)},
    {Py_tp_methods, kMethods},
    {Py_tp_getset, kGetSet},
    {Py_tp_doc, const_cast<char*>(kDoc)},
    {0, nullptr},
};

PyType_Spec kSpec{
    "builtins.NativeTfidfVectorizerBuilder",
    static_cast<int>(sizeof(BuilderObject)),
    0,
    kClassFlags,
    kSlots,
};

}  // namespace

PyTypeObject* tfidf_vectorizer_builder_type() {
  static ClassObject class_object(kClassName, &kSpec);
  return class_object.get();
}

}  // namespace vornik::bindings
