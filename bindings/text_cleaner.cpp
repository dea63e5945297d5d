// NativeCleaningMode and NativeTextCleaner: the Python face of the text cleaner.
//
// NativeCleaningMode has exactly two instances, the class attributes Training
// and Inference, made once per process; it cannot be instantiated and keeps the
// default identity equality and hash. NativeTextCleaner owns a copy of its
// mode's cleaner; clean() runs with the interpreter lock held, clean_batch()
// copies the texts, releases the lock and cleans them on the worker pool.
#include <Python.h>

#include <array>
#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "arguments.h"
#include "class_support.h"
#include "classes.h"
#include "cleaner.h"
#include "errors.h"
#include "guard.h"
#include "py_ref.h"
#include "str_list.h"

namespace vornik::bindings {
namespace {

using pre_processor::CleanedText;
using pre_processor::CleaningMode;
using pre_processor::TextCleaner;

constexpr const char* kModeClass = "NativeCleaningMode";
constexpr const char* kCleanerClass = "NativeTextCleaner";

using ModeObject = Instance<CleaningMode>;

struct CleanerValue {
  TextCleaner text_cleaner;
  CleaningMode mode;
};
using CleanerObject = Instance<CleanerValue>;

// ---------------------------------------------------------------- NativeCleaningMode

// The object of `mode`, made once per process. Waiting for another thread's
// build happens without the interpreter lock; a failed allocation leaves the
// cell empty so that a later call tries again.
PyObject* cleaning_mode_singleton(PyTypeObject* type, CleaningMode mode) {
  static std::atomic<PyObject*> cells[2];
  static std::mutex locks[2];
  const auto index = static_cast<std::size_t>(mode);
  if (PyObject* made = cells[index].load(std::memory_order_acquire)) return Py_NewRef(made);
  std::unique_lock guard(locks[index], std::defer_lock);
  {
    ReleaseGil unlocked;
    guard.lock();
  }
  if (PyObject* made = cells[index].load(std::memory_order_acquire)) return Py_NewRef(made);
  PyObject* object = new_instance(type, CleaningMode(mode));
  if (object == nullptr) return nullptr;
  cells[index].store(object, std::memory_order_release);  // the cell keeps this reference
  return Py_NewRef(object);
}

PyObject* make_training(PyTypeObject* type) { return cleaning_mode_singleton(type, CleaningMode::Training); }
PyObject* make_inference(PyTypeObject* type) { return cleaning_mode_singleton(type, CleaningMode::Inference); }

// Reads the mode of a NativeCleaningMode, taking it shared for the read.
bool read_mode(PyObject* object, CleaningMode& out) {
  if (!check_instance(object, cleaning_mode_type(), kModeClass)) return false;
  SharedUse<CleaningMode> use(reinterpret_cast<ModeObject*>(object));
  if (!use.ok()) return false;
  out = *use;
  return true;
}

PyObject* mode_repr(PyObject* self) {
  CleaningMode mode;
  if (!read_mode(self, mode)) return nullptr;
  return PyUnicode_FromString(mode == CleaningMode::Training ? "NativeCleaningMode.Training"
                                                             : "NativeCleaningMode.Inference");
}

PyObject* mode_int(PyObject* self) {
  CleaningMode mode;
  if (!read_mode(self, mode)) return nullptr;
  return PyLong_FromLong(static_cast<long>(mode));
}

PyType_Slot kModeSlots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc_instance<CleaningMode>)},
    {Py_tp_repr, reinterpret_cast<void*>(mode_repr)},
    {Py_nb_int, reinterpret_cast<void*>(mode_int)},
    {0, nullptr},
};

PyType_Spec kModeSpec = {
    "builtins.NativeCleaningMode",
    static_cast<int>(sizeof(ModeObject)),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION,
    kModeSlots,
};

// ---------------------------------------------------------------- NativeTextCleaner

constexpr std::array<const char*, 1> kModeParams{"mode"};
constexpr ArgSpec kNewSpec{kCleanerClass, "__new__", kModeParams, 1};
constexpr std::array<const char*, 1> kTextParams{"text"};
constexpr ArgSpec kCleanSpec{kCleanerClass, "clean", kTextParams, 1};
constexpr std::array<const char*, 1> kTextsParams{"texts"};
constexpr ArgSpec kCleanBatchSpec{kCleanerClass, "clean_batch", kTextsParams, 1};

PyObject* cleaner_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  std::array<PyObject*, 1> values{};
  if (!parse_tuple_dict(kNewSpec, args, kwargs, values)) return nullptr;
  CleaningMode mode;
  if (!read_mode(values[0], mode)) {
    wrap_argument_error("mode");
    return nullptr;
  }
  TextCleaner cleaner = TextCleaner::create(mode);
  return new_instance(type, CleanerValue{std::move(cleaner), mode});
}


PyObject* cleaner_clean(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  std::array<PyObject*, 1> values{};
  if (!parse_fastcall(kCleanSpec, args, nargs, kwnames, values)) return nullptr;
  if (!check_instance(self, text_cleaner_type(), kCleanerClass)) return nullptr;
  SharedUse<CleanerValue> use(reinterpret_cast<CleanerObject*>(self));
  if (!use.ok()) return nullptr;
  // The str's cached UTF-8 is read in place: the caller's reference keeps it
  // alive for the call and a str never changes, whatever other threads do.
  std::string_view text;
  if (!extract_str_view(values[0], "text", text)) return nullptr;
  CleanedText cleaned = use->text_cleaner.clean(text);
  std::string_view out = cleaned.view();
  return PyUnicode_FromStringAndSize(out.data(), static_cast<Py_ssize_t>(out.size()));
}

PyObject* cleaner_clean_batch(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  std::array<PyObject*, 1> values{};
  if (!parse_fastcall(kCleanBatchSpec, args, nargs, kwnames, values)) return nullptr;
  if (!check_instance(self, text_cleaner_type(), kCleanerClass)) return nullptr;
  SharedUse<CleanerValue> use(reinterpret_cast<CleanerObject*>(self));
  if (!use.ok()) return nullptr;
  // The texts are read in place from their str objects, which `texts` keeps
  // alive (and which cannot change) while the lock is released. The list
  // itself is read once, from a snapshot taken under its lock, so other
  // threads may change it meanwhile.
  TextViews texts;
  if (!extract_text_views(values[0], "texts", texts)) return nullptr;
  std::vector<std::string> cleaned;
  {
    ReleaseGil unlocked;
    cleaned = pre_processor::clean_batch_par(use->text_cleaner, std::span<const std::string_view>(texts.views));
  }
  return build_str_list(cleaned);
}

PyObject* cleaner_is_training_mode(PyObject* self, PyObject*) {
  if (!check_instance(self, text_cleaner_type(), kCleanerClass)) return nullptr;
  SharedUse<CleanerValue> use(reinterpret_cast<CleanerObject*>(self));
  if (!use.ok()) return nullptr;
  return PyBool_FromLong(use->mode == CleaningMode::Training);
}

PyMethodDef kCleanerMethods[] = {
    {"clean", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(guarded<cleaner_clean>)),
     METH_FASTCALL | METH_KEYWORDS, "clean($self, text)\n--\n\nClean a single text string"},
    {"clean_batch", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(guarded<cleaner_clean_batch>)),
     METH_FASTCALL | METH_KEYWORDS, "clean_batch($self, texts)\n--\n\nClean multiple texts in parallel"},
    {"is_training_mode", cleaner_is_training_mode, METH_NOARGS, "is_training_mode($self)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot kCleanerSlots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc_instance<CleanerValue>)},
    {Py_tp_new, reinterpret_cast<void*>(guarded<cleaner_new>)},
    {Py_tp_methods, kCleanerMethods},
    {Py_tp_doc, const_cast<char*>("NativeTextCleaner(mode)\n--\n\n")},
    {0, nullptr},
};

PyType_Spec kCleanerSpec = {
    "builtins.NativeTextCleaner",
    static_cast<int>(sizeof(CleanerObject)),
    0,
    Py_TPFLAGS_DEFAULT,
    kCleanerSlots,
};

}  // namespace

PyTypeObject* cleaning_mode_type() {
  static ClassObject cls(kModeClass, &kModeSpec,
                         {ClassAttribute{"Training", make_training}, ClassAttribute{"Inference", make_inference}});
  return cls.get();
}

PyTypeObject* text_cleaner_type() {
  static ClassObject cls(kCleanerClass, &kCleanerSpec);
  return cls.get();
}

}  // namespace vornik::bindings
