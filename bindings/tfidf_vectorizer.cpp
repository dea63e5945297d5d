// The NativeTfidfVectorizer class.
#include "tfidf_vectorizer.h"

#include <algorithm>
#include <array>
#include <cstring>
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
#include "support/platform.h"
#include "vectorizer/params.h"
#include "vectorizer/persistence.h"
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
constexpr std::array<const char*, 1> kPathParams{"path"};
constexpr ArgSpec kSaveSpec{kClassName, "save", kPathParams, 1};
constexpr ArgSpec kLoadSpec{kClassName, "load", kPathParams, 1};
constexpr std::array<const char*, 1> kBytesParams{"bytes"};
constexpr ArgSpec kFromBytesSpec{kClassName, "from_bytes", kBytesParams, 1};
constexpr std::array<const char*, 1> kJsonParams{"json"};
constexpr ArgSpec kFromJsonSpec{kClassName, "from_json", kJsonParams, 1};

// Texts and parameters of a fit, copied out of their Python objects.
struct FitInputs {
  std::vector<std::string> texts;
  VectorizerParamsValue params;
};

// Copies the texts (a list read once, from a snapshot taken under its lock)
// and the parameters (under a shared use of the params object): fitting
// without the interpreter lock touches no Python object.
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
  // Copied out (a list from a snapshot taken under its lock); the transform
  // touches no Python object.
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
  // Copied out: the outer list and each inner list in one step under its own
  // lock (inner sequences held strongly while read).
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
  // The library writes the matrix straight into NumPy arrays that the sink
  // creates once the number of stored values is known.
  NumpyCsrSink sink;
  std::optional<Result<TfidfVectorizer>> fitted;
  {
    ReleaseGil unlocked;
    auto params = build_params(inputs.params);
    if (!params) {
      fitted.emplace(std::unexpected(std::move(params.error())));
    } else {
      fitted.emplace(TfidfVectorizer::fit_transform(inputs.texts, std::move(*params), sink));
    }
    std::vector<std::string>().swap(inputs.texts);
  }
  if (logger_raised()) return nullptr;
  if (sink.failed()) return sink.raise_failure();
  if (!*fitted) return raise_library_error(fitted->error());
  PyRef components(sink.components());
  if (!components) return nullptr;
  PyRef instance(new_tfidf_vectorizer(std::move(**fitted)));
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
  // The dict lists its entries by ascending column, the same in every process.
  std::vector<std::pair<std::size_t, const std::string*>> entries;
  entries.reserve(decoded->size());
  for (const auto& [text, column] : *decoded) entries.emplace_back(column, &text);
  std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
    return a.first != b.first ? a.first < b.first : *a.second < *b.second;
  });
  PyRef dict(PyDict_New());
  if (!dict) return nullptr;
  for (const auto& [column, text_ptr] : entries) {
    const std::string& text = *text_ptr;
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

// --- saving and loading -------------------------------------------------------
// Each runs its library work without the interpreter lock. Arguments are read
// in place from their (immutable) str and bytes objects, which the call's own
// references keep alive meanwhile.

// A new NativeTfidfVectorizer from a loader's result.
PyObject* loaded_vectorizer(std::optional<Result<TfidfVectorizer>>& loaded) {
  if (logger_raised()) return nullptr;
  if (!*loaded) return raise_library_error(loaded->error());
  return new_tfidf_vectorizer(std::move(**loaded));
}

PyObject* vectorizer_to_bytes(PyObject* self, PyObject*) {
  Borrowed vectorizer(self);
  if (!vectorizer.ok()) return nullptr;
  // The archive is written straight into the new bytes object, which nothing
  // else can see until it is returned, so the lock is not needed meanwhile.
  auto layout = pre_processor::vectorizer_archive_layout(*vectorizer);
  if (!layout) return raise_library_error(layout.error());
  PyRef bytes(PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(layout->size)));
  if (!bytes) return nullptr;
  auto* data = reinterpret_cast<std::uint8_t*>(PyBytes_AS_STRING(bytes.get()));
  {
    ReleaseGil unlocked;
    pre_processor::platform::advise_huge_pages(data, layout->size);
    pre_processor::write_archive(*vectorizer, *layout, {data, layout->size});
  }
  if (logger_raised()) return nullptr;
  return bytes.release();
}

PyObject* vectorizer_to_json(PyObject* self, PyObject*) {
  Borrowed vectorizer(self);
  if (!vectorizer.ok()) return nullptr;
  std::optional<Result<std::string>> text;
  {
    ReleaseGil unlocked;
    text.emplace(pre_processor::vectorizer_to_json(*vectorizer));
  }
  if (logger_raised()) return nullptr;
  if (!*text) return raise_library_error(text->error());
  // The JSON text is ASCII (numbers, names and punctuation only), so it is
  // copied into a compact ASCII str without decoding.
  const std::string& json = **text;
  PyObject* out = PyUnicode_New(static_cast<Py_ssize_t>(json.size()), 127);
  if (out == nullptr) return nullptr;
  std::memcpy(PyUnicode_DATA(out), json.data(), json.size());
  return out;
}

PyObject* vectorizer_save(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  std::array<PyObject*, 1> values{};
  if (!parse_fastcall(kSaveSpec, args, nargs, kwnames, values)) return nullptr;
  Borrowed vectorizer(self);
  if (!vectorizer.ok()) return nullptr;
  // The path is the str's cached UTF-8, read in place: the caller's reference
  // keeps the str alive for the whole call and a str never changes.
  std::string_view path;
  if (!extract_str_view(values[0], "path", path)) return nullptr;
  std::optional<Result<void>> saved;
  {
    ReleaseGil unlocked;
    saved.emplace(pre_processor::save_vectorizer(*vectorizer, std::string(path)));
  }
  if (logger_raised()) return nullptr;
  if (!*saved) return raise_library_error(saved->error());
  Py_RETURN_NONE;
}

PyObject* vectorizer_from_bytes(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  std::array<PyObject*, 1> values{};
  if (!parse_fastcall(kFromBytesSpec, args, nargs, kwnames, values)) return nullptr;
  // Read in place without the lock: a bytes object never changes, and the
  // caller's reference keeps it alive for the whole call.
  std::string_view bytes;
  if (!extract_bytes_view(values[0], "bytes", bytes)) return nullptr;
  std::optional<Result<TfidfVectorizer>> loaded;
  {
    ReleaseGil unlocked;
    loaded.emplace(pre_processor::vectorizer_from_archive(
        {reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()}));
  }
  return loaded_vectorizer(loaded);
}

PyObject* vectorizer_load(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  std::array<PyObject*, 1> values{};
  if (!parse_fastcall(kLoadSpec, args, nargs, kwnames, values)) return nullptr;
  // The path is the str's cached UTF-8, read in place: the caller's reference
  // keeps the str alive for the whole call and a str never changes.
  std::string_view path;
  if (!extract_str_view(values[0], "path", path)) return nullptr;
  std::optional<Result<TfidfVectorizer>> loaded;
  {
    ReleaseGil unlocked;
    loaded.emplace(pre_processor::load_vectorizer(std::string(path)));
  }
  return loaded_vectorizer(loaded);
}

PyObject* vectorizer_from_json(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  std::array<PyObject*, 1> values{};
  if (!parse_fastcall(kFromJsonSpec, args, nargs, kwnames, values)) return nullptr;
  // The str's cached UTF-8 is read in place without the lock: a str never
  // changes, and the caller's reference keeps it alive for the whole call.
  std::string_view text;
  if (!extract_str_view(values[0], "json", text)) return nullptr;
  std::optional<Result<TfidfVectorizer>> loaded;
  {
    ReleaseGil unlocked;
    loaded.emplace(pre_processor::vectorizer_from_json(text));
  }
  return loaded_vectorizer(loaded);
}

template <class F>
PyCFunction fastcall(F f) {
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(f));
}

// The second docstring line of save and load: the two writable forms, each
// with the label of its writer.
#define kFormsLine "Supports .zarc (zarc) and .json (compact JSON)."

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
    {"to_bytes", guarded<vectorizer_to_bytes>, METH_NOARGS,
     "to_bytes($self)\n--\n\n"
     "Serialize the vectorizer to bytes using zarc format.\n"
     "Returns a bytes object that can be saved to disk or passed to `from_bytes`.\n"
     "Return the inner vectorizer serialized as bytes so it is compatible with Native side."},
    {"to_json", guarded<vectorizer_to_json>, METH_NOARGS,
     "to_json($self)\n--\n\n"
     "Serialize the vectorizer to JSON string.\n"
     "Returns a JSON string that can be saved to disk or passed to `from_json`.\n"
     "Return the inner vectorizer serialized as JSON so it is compatible with Native side."},
    {"save", fastcall(guarded<vectorizer_save>), METH_FASTCALL | METH_KEYWORDS,
     "save($self, path)\n--\n\n"
     "Save the vectorizer to a path based on the file extension.\n" kFormsLine},
    {"from_bytes", fastcall(guarded<vectorizer_from_bytes>), METH_FASTCALL | METH_KEYWORDS | METH_STATIC,
     "from_bytes(bytes)\n--\n\n"
     "Deserialize the vectorizer from bytes (zarc format).\n\n"
     "Args:\n"
     "    bytes: A bytes object containing the serialized vectorizer\n\n"
     "Returns:\n"
     "    A new `NativeTfidfVectorizer` instance"},
    {"load", fastcall(guarded<vectorizer_load>), METH_FASTCALL | METH_KEYWORDS | METH_STATIC,
     "load(path)\n--\n\n"
     "Load a vectorizer from a path based on the file extension.\n" kFormsLine},
    {"from_json", fastcall(guarded<vectorizer_from_json>), METH_FASTCALL | METH_KEYWORDS | METH_STATIC,
     "from_json(json)\n--\n\n"
     "Deserialize the vectorizer from JSON string.\n\n"
     "Args:\n"
     "    json: A JSON string containing the serialized vectorizer\n\n"
     "Returns:\n"
     "    A new `NativeTfidfVectorizer` instance"},
    {nullptr, nullptr, 0, nullptr},
};
#undef kFormsLine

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
