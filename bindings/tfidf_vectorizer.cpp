// The NativeTfidfVectorizer class.
#include "tfidf_vectorizer.h"

#include <array>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "arguments.h"
#include "class_support.h"
#include "classes.h"
#include "debug_render.h"
#include "errors.h"
#include "guard.h"
#include "matrix.h"
#include "py_ref.h"
#include "vectorizer/params.h"
#include "vectorizer_params.h"

namespace vornik::bindings {
namespace {

using pre_processor::CsrMatrix;
using pre_processor::Result;
using pre_processor::TfidfVectorizer;
using pre_processor::TokenSequence;
using pre_processor::VectorizerParams;
using Vectorizer = Instance<TfidfVectorizer>;

constexpr const char* kClassName = "NativeTfidfVectorizer";

constexpr std::array<const char*, 2> kFitParams{"texts", "params"};
constexpr ArgSpec kNewSpec{kClassName, "__new__", kFitParams, 2};
constexpr ArgSpec kFitTransformSpec{kClassName, "fit_transform", kFitParams, 2};
constexpr std::array<const char*, 1> kTextsParams{"texts"};
constexpr ArgSpec kTransformSpec{kClassName, "transform", kTextsParams, 1};
constexpr std::array<const char*, 1> kSequencesParams{"token_sequences"};
constexpr ArgSpec kVectorizeSpec{kClassName, "vectorize_from_tokens", kSequencesParams, 1};

// Texts and parameters of a fit, copied out of their Python objects.
struct FitInputs {
  std::vector<std::string> texts;
  VectorizerParamsValue params;
};

bool extract_fit_inputs(PyObject* texts, PyObject* params, FitInputs& out) {
  if (!extract_text_list(texts, "texts", out.texts)) return false;
  return copy_vectorizer_params_argument(params, "params", out.params);
}

Result<VectorizerParams> build_params(const VectorizerParamsValue& value) {
  return pre_processor::build_vectorizer_params(value.min_df, value.max_df, value.sublinear_tf);
}

// Takes `self` shared for the lifetime of the guard.
class Borrowed {
 public:
  explicit Borrowed(PyObject* self) {
    PyTypeObject* type = tfidf_vectorizer_type();
    if (type == nullptr || !check_instance(self, type, kClassName)) return;
    use_.emplace(reinterpret_cast<Vectorizer*>(self));
    if (!use_->ok()) use_.reset();
  }
  bool ok() const { return use_.has_value(); }
  const TfidfVectorizer& operator*() const { return **use_; }
  const TfidfVectorizer* operator->() const { return &**use_; }

 private:
  std::optional<SharedUse<TfidfVectorizer>> use_;
};

PyObject* to_str(const std::string& text) {
  return PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
}

PyObject* vectorizer_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  std::array<PyObject*, 2> values{};
  if (!parse_tuple_dict(kNewSpec, args, kwargs, values)) return nullptr;
  FitInputs inputs;
  if (!extract_fit_inputs(values[0], values[1], inputs)) return nullptr;
  std::optional<Result<TfidfVectorizer>> fitted;
  {
    ReleaseGil unlocked;
    auto params = build_params(inputs.params);
    if (!params) {
      fitted.emplace(std::unexpected(std::move(params.error())));
    } else {
      fitted.emplace(TfidfVectorizer::fit(inputs.texts, std::move(*params)));
    }
    std::vector<std::string>().swap(inputs.texts);
  }
  if (logger_raised()) return nullptr;
  if (!*fitted) return raise_library_error(fitted->error());
  return new_instance(type, std::move(**fitted));
}

PyObject* vectorizer_transform(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  std::array<PyObject*, 1> values{};
  if (!parse_fastcall(kTransformSpec, args, nargs, kwnames, values)) return nullptr;
  Borrowed vectorizer(self);
  if (!vectorizer.ok()) return nullptr;
  std::vector<std::string> texts;
  if (!extract_text_list(values[0], "texts", texts)) return nullptr;
  std::optional<Result<CsrMatrix>> matrix;
  {
    ReleaseGil unlocked;
    matrix.emplace(vectorizer->transform(texts));
    std::vector<std::string>().swap(texts);
  }
  if (logger_raised()) return nullptr;
  if (!*matrix) return raise_library_error(matrix->error());
  return matrix_components_to_python(**matrix);
}

PyObject* vectorizer_vectorize_from_tokens(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                           PyObject* kwnames) {
  std::array<PyObject*, 1> values{};
  if (!parse_fastcall(kVectorizeSpec, args, nargs, kwnames, values)) return nullptr;
  Borrowed vectorizer(self);
  if (!vectorizer.ok()) return nullptr;
  std::vector<TokenSequence> sequences;
  if (!extract_token_sequences(values[0], sequences)) return nullptr;
  std::optional<Result<CsrMatrix>> matrix;
  {
    ReleaseGil unlocked;
    matrix.emplace(vectorizer->vectorize_from_tokens(sequences));
    std::vector<TokenSequence>().swap(sequences);
  }
  if (logger_raised()) return nullptr;
  if (!*matrix) return raise_library_error(matrix->error());
  return matrix_components_to_python(**matrix);
}

PyObject* vectorizer_fit_transform(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  std::array<PyObject*, 2> values{};
  if (!parse_fastcall(kFitTransformSpec, args, nargs, kwnames, values)) return nullptr;
  FitInputs inputs;
  if (!extract_fit_inputs(values[0], values[1], inputs)) return nullptr;
  std::optional<Result<std::pair<TfidfVectorizer, CsrMatrix>>> fitted;
  {
    ReleaseGil unlocked;
    auto params = build_params(inputs.params);
    if (!params) {
      fitted.emplace(std::unexpected(std::move(params.error())));
    } else {
      fitted.emplace(TfidfVectorizer::fit_transform(inputs.texts, std::move(*params)));
    }
    std::vector<std::string>().swap(inputs.texts);
  }
  if (logger_raised()) return nullptr;
  if (!*fitted) return raise_library_error(fitted->error());
  PyRef components(matrix_components_to_python((*fitted)->second));
  if (!components) return nullptr;
  (*fitted)->second = CsrMatrix();
  PyRef instance(new_tfidf_vectorizer(std::move((*fitted)->first)));
  if (!instance) return nullptr;
  return PyTuple_Pack(2, instance.get(), components.get());
}

PyObject* vectorizer_repr(PyObject* self) {
  Borrowed vectorizer(self);
  if (!vectorizer.ok()) return nullptr;
  return to_str("NativeTfidfVectorizer(vocabulary_size=" +
                std::to_string(vectorizer->count_vectorizer.vocab.size()) + ")");
}

PyObject* vectorizer_str(PyObject* self) {
  Borrowed vectorizer(self);
  if (!vectorizer.ok()) return nullptr;
  using namespace pre_processor;
  std::string text;
  DebugRecord(DebugOut{text, DebugStyle::Indented}, kClassName).field("inner", *vectorizer).finish();
  return to_str(text);
}

PyObject* get_num_features(PyObject* self, void*) {
  Borrowed vectorizer(self);
  if (!vectorizer.ok()) return nullptr;
  return PyLong_FromSize_t(vectorizer->count_vectorizer.vocab.size());
}

PyObject* get_vocabulary(PyObject* self, void*) {
  Borrowed vectorizer(self);
  if (!vectorizer.ok()) return nullptr;
  auto decoded = vectorizer->count_vectorizer.decode_vocabulary();
  if (logger_raised()) return nullptr;
  if (!decoded) return raise_library_error(decoded.error());
  PyRef dict(PyDict_New());
  if (!dict) return nullptr;
  for (const auto& [text, column] : *decoded) {
    PyRef key(to_str(text));
    if (!key) return nullptr;
    PyRef value(PyLong_FromSize_t(column));
    if (!value) return nullptr;
    if (PyDict_SetItem(dict.get(), key.get(), value.get()) < 0) return nullptr;
  }
  return dict.release();
}

PyObject* get_params(PyObject* self, void*) {
  Borrowed vectorizer(self);
  if (!vectorizer.ok()) return nullptr;
  const VectorizerParams& params = vectorizer->count_vectorizer.params;
  auto last = pre_processor::max_ngram_size(params);
  if (!last) return raise_library_error(last.error());
  VectorizerParamsValue value;
  value.ngram_first = params.ngram_range.front();
  value.ngram_last = *last;
  value.min_df = params.min_df;
  value.max_df = params.max_df;
  value.sublinear_tf = params.sublinear_tf;
  return new_vectorizer_params(value);
}

template <class F>
PyCFunction fastcall(F f) {
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(f));
}

PyMethodDef kMethods[] = {
    {"transform", fastcall(guarded<vectorizer_transform>), METH_FASTCALL | METH_KEYWORDS,
     "transform($self, texts)\n--\n\n"
     "Transforms the input texts and returns the TF-IDF matrix components.\n"
     "The returned tuple contains:\n"
     "- shape: (usize, usize) | (number of rows, number of columns)\n"
     "- data: np.ndarray of f32 | values of the non-zero entries\n"
     "- indices: np.ndarray of usize | column indices of the non-zero entries\n"
     "- indptr: np.ndarray of usize | index pointers to the start of each row"},
    {"fit_transform", fastcall(guarded<vectorizer_fit_transform>), METH_FASTCALL | METH_KEYWORDS | METH_STATIC,
     "fit_transform(texts, params)\n--\n\n"
     "Fits the vectorizer and transforms the input texts in one step.\n"
     "Returns a tuple of (vectorizer, `tfidf_matrix_components`).\n"
     "The `tfidf_matrix_components` is the same as returned by `transform`."},
    {"vectorize_from_tokens", fastcall(guarded<vectorizer_vectorize_from_tokens>), METH_FASTCALL | METH_KEYWORDS,
     "vectorize_from_tokens($self, token_sequences)\n--\n\n"
     "Transform pre-tokenized sequences to TF-IDF matrix"},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef kGetSet[] = {
    {"num_features", guarded<get_num_features>, nullptr, "Getter for the number of features (vocabulary size).", nullptr},
    {"vocabulary", guarded<get_vocabulary>, nullptr, "Getter for the vocabulary mapping (token to index).", nullptr},
    {"params", guarded<get_params>, nullptr, "Getter for the vectorizer parameters.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

constexpr const char kDoc[] =
    "NativeTfidfVectorizer(texts, params)\n--\n\n"
    "A wrapper function around `TfidfVectorizer` to expose it to Python.";

PyType_Slot kSlots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc_instance<TfidfVectorizer>)},
    {Py_tp_new, reinterpret_cast<void*>(guarded<vectorizer_new>)},
    {Py_tp_repr, reinterpret_cast<void*>(guarded<vectorizer_repr>)},
    {Py_tp_str, reinterpret_cast<void*>(guarded<vectorizer_str>)},
    {Py_tp_methods, kMethods},
    {Py_tp_getset, kGetSet},
    {Py_tp_doc, const_cast<char*>(kDoc)},
    {0, nullptr},
};

PyType_Spec kSpec{
    "builtins.NativeTfidfVectorizer",
    static_cast<int>(sizeof(Vectorizer)),
    0,
    Py_TPFLAGS_DEFAULT,
    kSlots,
};

}  // namespace

PyTypeObject* tfidf_vectorizer_type() {
  static ClassObject class_object(kClassName, &kSpec);
  return class_object.get();
}

PyObject* new_tfidf_vectorizer(TfidfVectorizer&& vectorizer) {
  PyTypeObject* type = tfidf_vectorizer_type();
  if (type == nullptr) return nullptr;
  return new_instance(type, std::move(vectorizer));
}

}  // namespace vornik::bindings
