// The NativeVectorizerParams class.
#include "vectorizer_params.h"

#include <array>
#include <string>
#include <type_traits>

#include "arguments.h"
#include "class_support.h"
#include "classes.h"
#include "debug_render.h"
#include "errors.h"
#include "py_ref.h"
#include "support/float_text.h"

namespace vornik::bindings {
namespace {

using Params = Instance<VectorizerParamsValue>;
constexpr const char* kClassName = "NativeVectorizerParams";

// params_new reads all three values without a null check, so none of the three may be left
// optional in this spec.
constexpr std::array<const char*, 3> kNewParams{"min_df", "max_df", "sublinear_tf"};
constexpr ArgSpec kNewSpec{kClassName, "__new__", kNewParams, 3};

// A Python float as it is, anything else through float(); then narrowed to f32
// with round-to-nearest (out-of-range values become infinities).
bool extract_f32(PyObject* object, std::string_view name, float& out) {
  // PyFloat_AsDouble returns -1.0 both on failure and for a genuine -1.0, so only a pending error
  // marks failure; min_df=-1.0 itself gets through.
  const double value = PyFloat_AsDouble(object);
  if (value == -1.0 && PyErr_Occurred()) {
    wrap_argument_error(name);
    return false;
  }
  // Narrowing loses precision. For example, 0.1 becomes the nearest float, and the getters widen
  // it back, so min_df reads back as 0.10000000149011612.
  out = static_cast<float>(value);
  return true;
}

// NumPy's boolean scalar type, recognised by its module and type name so that
// NumPy need not be imported here.
bool is_numpy_bool_type(PyTypeObject* type) {
  // A missing or non-string __module__ just means "not NumPy". The error is cleared so that the
  // caller raises its own cast error instead.
  PyRef module(PyObject_GetAttrString(reinterpret_cast<PyObject*>(type), "__module__"));
  if (!module || !PyUnicode_Check(module.get())) {
    PyErr_Clear();
    return false;
  }
  if (PyUnicode_CompareWithASCIIString(module.get(), "numpy") != 0) return false;
  PyRef name(PyType_GetName(type));
  if (!name) {
    PyErr_Clear();
    return false;
  }
  return PyUnicode_CompareWithASCIIString(name.get(), "bool_") == 0 ||
         PyUnicode_CompareWithASCIIString(name.get(), "bool") == 0;
}

bool extract_bool_unwrapped(PyObject* object, bool& out) {
  // Only real Python bools take this path. An int such as 1 goes on to the NumPy check and fails
  // there with a cast error.
  if (PyBool_Check(object)) {
    out = object == Py_True;
    return true;
  }
  PyTypeObject* type = Py_TYPE(object);
  if (!is_numpy_bool_type(type)) {
    raise_cast_error(object, "bool");
    return false;
  }
  // The type's own nb_bool slot is called instead of PyObject_IsTrue. A type without that slot is
  // then an error, rather than falling back to length or to True.
  inquiry truth = type->tp_as_number != nullptr ? type->tp_as_number->nb_bool : nullptr;
  if (truth == nullptr) {
    PyRef type_text(PyObject_Str(reinterpret_cast<PyObject*>(type)));
    if (!type_text) return false;
    PyErr_Format(PyExc_TypeError, "object of type '%U' does not define a '__bool__' conversion", type_text.get());
    return false;
  }
  // nb_bool gives -1 with an error set, otherwise 0 or 1.
  const int result = truth(object);
  if (result < 0) return false;
  out = result == 1;
  return true;
}

bool extract_bool(PyObject* object, std::string_view name, bool& out) {
  // Whichever error extract_bool_unwrapped left pending is handed to wrap_argument_error together
  // with the parameter name.
  if (extract_bool_unwrapped(object, out)) return true;
  wrap_argument_error(name);
  return false;
}

PyObject* params_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  std::array<PyObject*, 3> values{};
  if (!parse_tuple_dict(kNewSpec, args, kwargs, values)) return nullptr;
  // The arguments never set ngram_first and ngram_last, so they keep the type's default values.
  VectorizerParamsValue value;
  if (!extract_f32(values[0], "min_df", value.min_df)) return nullptr;
  if (!extract_f32(values[1], "max_df", value.max_df)) return nullptr;
  if (!extract_bool(values[2], "sublinear_tf", value.sublinear_tf)) return nullptr;
  return new_instance(type, std::move(value));
}

// Runs `read` on the value under shared use of `self`.
template <class Read>
PyObject* read_shared(PyObject* self, Read&& read) {
  PyTypeObject* type = vectorizer_params_type();
  // A nullptr type or a failed instance check returns nullptr without calling `read`.
  if (type == nullptr || !check_instance(self, type, kClassName)) return nullptr;
  SharedUse<VectorizerParamsValue> use(as_instance<VectorizerParamsValue>(self));
  if (!use.ok()) return nullptr;
  // `read` runs while the shared use is held, so it must not try to take exclusive use of the same
  // object.
  return read(*use);
}

PyObject* get_ngram_range(PyObject* self, void*) {
  return read_shared(self, [](const VectorizerParamsValue& v) -> PyObject* {
    // Each PyRef drops its reference on return. PyTuple_Pack takes its own references, and if
    // `last` fails, `first` is released.
    PyRef first(PyLong_FromSize_t(v.ngram_first));
    if (!first) return nullptr;
    PyRef last(PyLong_FromSize_t(v.ngram_last));
    if (!last) return nullptr;
    return PyTuple_Pack(2, first.get(), last.get());
  });
}

PyObject* get_min_df(PyObject* self, void*) {
  return read_shared(self, [](const VectorizerParamsValue& v) { return PyFloat_FromDouble(v.min_df); });
}

PyObject* get_max_df(PyObject* self, void*) {
  return read_shared(self, [](const VectorizerParamsValue& v) { return PyFloat_FromDouble(v.max_df); });
}

PyObject* get_sublinear_tf(PyObject* self, void*) {
  return read_shared(self, [](const VectorizerParamsValue& v) { return PyBool_FromLong(v.sublinear_tf); });
}

PyObject* to_python(const std::string& text) {
  return PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
}

PyObject* params_repr(PyObject* self) {
  return read_shared(self, [](const VectorizerParamsValue& v) {
    // Booleans are written as lowercase true/false, so this repr is not a Python expression.
    std::string text = "NativeVectorizerParams(ngram_range=(";
    text += std::to_string(v.ngram_first);
    text += ", ";
    text += std::to_string(v.ngram_last);
    text += "), min_df=";
    pre_processor::append_float_plain(text, v.min_df);
    text += ", max_df=";
    pre_processor::append_float_plain(text, v.max_df);
    text += ", sublinear_tf=";
    text += v.sublinear_tf ? "true" : "false";
    text += ')';
    return to_python(text);
  });
}

PyObject* params_str(PyObject* self) {
  return read_shared(self, [](const VectorizerParamsValue& v) {
    using namespace pre_processor;
    std::string text;
    // str() uses the indented debug layout, while repr() stays on one line.
    DebugRecord(DebugOut{text, DebugStyle::Indented}, kClassName)
        .field_with("ngram_range", [&](DebugOut o) { render_debug_pair(o, v.ngram_first, v.ngram_last); })
        .field("min_df", v.min_df)
        .field("max_df", v.max_df)
        .field("sublinear_tf", v.sublinear_tf)
        .finish();
    return to_python(text);
  });
}

// No setters are given, so all four attributes are read-only and the value never changes after
// __new__.
PyGetSetDef kGetSet[] = {
    {"ngram_range", get_ngram_range, nullptr, nullptr, nullptr},
    {"min_df", get_min_df, nullptr, nullptr, nullptr},
    {"max_df", get_max_df, nullptr, nullptr, nullptr},
    {"sublinear_tf", get_sublinear_tf, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

constexpr const char kDoc[] =
    "NativeVectorizerParams(min_df, max_df, sublinear_tf)\n--\n\n"
    "Python wrapper for [`VectorizerParams`].\n\n"
    "Configuration parameters for TF-IDF vectorization exposed to Python.";

PyType_Slot kSlots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc_plain)},
    {Py_tp_new, reinterpret_cast<void*>(params_new)},
    {Py_tp_repr, reinterpret_cast<void*>(params_repr)},
    {Py_tp_str, reinterpret_cast<void*>(params_str)},
    {Py_tp_getset, kGetSet},
    {Py_tp_doc, const_cast<char*>(kDoc)},
    {0, nullptr},
};

PyType_Spec kSpec{
    "builtins.NativeVectorizerParams",
    static_cast<int>(sizeof(Params)),
    0,
    kClassFlags,
    kSlots,
};

// If VectorizerParamsValue ever gains a member that needs destruction, this fails the build
// instead of letting dealloc_plain leak it.
static_assert(std::is_trivially_destructible_v<VectorizerParamsValue>, "dealloc_plain drops nothing");

}  // namespace

PyTypeObject* vectorizer_params_type() {
  // The class object is a function-local static, built on the first call and shared by every later
  // call.
  static ClassObject class_object(kClassName, &kSpec);
  return class_object.get();
}

PyObject* check_vectorizer_params(PyObject* object) {
  PyTypeObject* type = vectorizer_params_type();
  if (type == nullptr || !check_instance(object, type, kClassName)) return nullptr;
  // The caller's own borrowed reference is returned unchanged. No new reference is taken.
  return object;
}

bool copy_vectorizer_params_argument(PyObject* object, std::string_view name, VectorizerParamsValue& out) {
  if (check_vectorizer_params(object) == nullptr) {
    wrap_argument_error(name);
    return false;
  }
  // The value is copied out under shared use, so the caller's copy stays valid after the use ends.
  SharedUse<VectorizerParamsValue> use(as_instance<VectorizerParamsValue>(object));
  if (!use.ok()) return false;
  out = *use;
  return true;
}

bool vectorizer_params_argument(PyObject* object, std::string_view name, pre_processor::VectorizerParams& out) {
  VectorizerParamsValue value;
  if (!copy_vectorizer_params_argument(object, name, value)) return false;
  // params_new stores any floats, including NaN or infinities. This call is where their
  // combination can be rejected, so a bad value only surfaces when the params are consumed, as in
  // builder construction.
  auto built = pre_processor::build_vectorizer_params(value.min_df, value.max_df, value.sublinear_tf);
  if (!built) {
    raise_library_error(built.error());
    return false;
  }
  out = std::move(*built);
  return true;
}

PyObject* new_vectorizer_params(const VectorizerParamsValue& value) {
  PyTypeObject* type = vectorizer_params_type();
  if (type == nullptr) return nullptr;
  // The instance gets its own copy of `value`, so later changes to the caller's struct do not
  // reach it.
  return new_instance(type, VectorizerParamsValue(value));
}

}  // namespace vornik::bindings
