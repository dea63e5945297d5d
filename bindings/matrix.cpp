#include "matrix.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <mutex>
#include <string>

#include "errors.h"
#include "py_ref.h"
#include "support/platform.h"
#include "support/worker_pool.h"

namespace vornik::bindings {
namespace {

// The three slots of NumPy's C-API table used here; their numbers are the same
// in NumPy 1.x and 2.x.
constexpr int kArrayTypeSlot = 2;
constexpr int kDescrFromTypeSlot = 45;
constexpr int kNewFromDescrSlot = 94;

constexpr int kNpyUlong = 8;
constexpr int kNpyFloat = 11;

using npy_intp = Py_ssize_t;
using DescrFromType = PyObject* (*)(int type_num);
using NewFromDescr = PyObject* (*)(PyTypeObject* subtype, PyObject* descr, int nd, const npy_intp* dims,
                                   const npy_intp* strides, void* data, int flags, PyObject* obj);

// The leading fields of every ndarray object, stable across NumPy versions.
struct ArrayHead {
  PyObject_HEAD
  char* data;
};

// Process-wide cells, filled at most once each; a failed step leaves its cell
// empty so that the next call repeats the lookup.
std::mutex lookup_lock;
std::atomic<const std::string*> core_package{nullptr};
std::atomic<const std::string*> multiarray_module{nullptr};
std::atomic<void**> array_api{nullptr};

// "TypeName: message" of the pending exception, which stays pending.
std::string describe_pending_error() {
  PyObject* raised = PyErr_GetRaisedException();
  if (raised == nullptr) return "unknown error";
  std::string text;
  PyRef type_name(PyType_GetName(Py_TYPE(raised)));
  if (type_name) {
    if (const char* s = PyUnicode_AsUTF8(type_name.get())) text = s;
  }
  PyRef message(PyObject_Str(raised));
  if (message) {
    Py_ssize_t len = 0;
    if (const char* s = PyUnicode_AsUTF8AndSize(message.get(), &len); s != nullptr && len > 0) {
      if (!text.empty()) text += ": ";
      text.append(s, static_cast<std::size_t>(len));
    }
  }
  PyErr_Clear();  // anything raised while describing the error is dropped
  PyErr_SetRaisedException(raised);
  return text.empty() ? "unknown error" : text;
}

PyObject* raise_lookup_failure() {
  std::string message = "Failed to access NumPy array API capsule: " + describe_pending_error();
  return raise_with_cause(PyExc_RuntimeError, message);
}

// Steps 1-3: NumPy's major version (numpy.lib.NumpyVersion) picks the core package.
const std::string* find_core_package() {
  if (const std::string* done = core_package.load(std::memory_order_acquire)) return done;
  PyRef numpy(PyImport_ImportModule("numpy"));
  if (!numpy) return nullptr;
  PyRef version(PyObject_GetAttrString(numpy.get(), "__version__"));
  if (!version) return nullptr;
  PyRef lib(PyImport_ImportModule("numpy.lib"));
  if (!lib) return nullptr;
  PyRef numpy_version(PyObject_GetAttrString(lib.get(), "NumpyVersion"));
  if (!numpy_version) return nullptr;
  PyRef parsed(PyObject_CallOneArg(numpy_version.get(), version.get()));
  if (!parsed) return nullptr;
  PyRef major_object(PyObject_GetAttrString(parsed.get(), "major"));
  if (!major_object) return nullptr;
  const long long major = PyLong_AsLongLong(major_object.get());
  if (major == -1 && PyErr_Occurred()) {
    if (PyErr_ExceptionMatches(PyExc_OverflowError)) {
      PyErr_Clear();
      raise_message(PyExc_OverflowError, "out of range integral type conversion attempted");
    }
    return nullptr;
  }
  if (major < 0 || major > 255) {
    raise_message(PyExc_OverflowError, "out of range integral type conversion attempted");
    return nullptr;
  }
  auto* name = new std::string(major >= 2 ? "numpy._core" : "numpy.core");
  core_package.store(name, std::memory_order_release);
  return name;
}

// Steps 4-5: the multiarray module and its `_ARRAY_API` capsule.
void** find_array_api() {
  const std::string* core = find_core_package();
  if (core == nullptr) return nullptr;
  const std::string* module_name = multiarray_module.load(std::memory_order_acquire);
  if (module_name == nullptr) {
    module_name = new std::string(*core + ".multiarray");
    multiarray_module.store(module_name, std::memory_order_release);
  }
  PyRef module(PyImport_ImportModule(module_name->c_str()));
  if (!module) return nullptr;
  PyRef capsule(PyObject_GetAttrString(module.get(), "_ARRAY_API"));
  if (!capsule) return nullptr;
  if (!PyCapsule_CheckExact(capsule.get())) {
    raise_cast_error(capsule.get(), "PyCapsule");
    return nullptr;
  }
  void* table = PyCapsule_GetPointer(capsule.get(), nullptr);
  if (table == nullptr) {
    if (!PyErr_Occurred()) raise_message(PyExc_ValueError, "the _ARRAY_API capsule holds a null pointer");
    return nullptr;
  }
  // The capsule is kept for the rest of the process, so the table stays valid.
  capsule.release();
  return static_cast<void**>(table);
}

void** numpy_array_api() {
  if (void** done = array_api.load(std::memory_order_acquire)) return done;
  std::unique_lock guard(lookup_lock, std::try_to_lock);
  if (!guard.owns_lock()) {
    Py_BEGIN_ALLOW_THREADS
    guard.lock();
    Py_END_ALLOW_THREADS
  }
  if (void** done = array_api.load(std::memory_order_acquire)) return done;
  void** table = find_array_api();
  if (table == nullptr) {
    raise_lookup_failure();
    return nullptr;
  }
  array_api.store(table, std::memory_order_release);
  return table;
}

// A new one-dimensional array of `count` elements of `type_num`, its memory
// owned by NumPy and not yet filled.
PyObject* new_array(void** api, int type_num, std::size_t count) {
  auto descr_from_type = reinterpret_cast<DescrFromType>(api[kDescrFromTypeSlot]);
  auto new_from_descr = reinterpret_cast<NewFromDescr>(api[kNewFromDescrSlot]);
  auto* array_type = static_cast<PyTypeObject*>(api[kArrayTypeSlot]);
  PyObject* descr = descr_from_type(type_num);
  if (descr == nullptr) return nullptr;
  const npy_intp dims[1] = {static_cast<npy_intp>(count)};
  // Steals the descriptor reference, also on failure.
  return new_from_descr(array_type, descr, 1, dims, nullptr, nullptr, 0, nullptr);
}

char* array_data(PyObject* array) { return reinterpret_cast<ArrayHead*>(array)->data; }

// Copies of this many bytes or more are split over the worker pool, with the
// interpreter lock released; the arrays are new and referenced by nobody else.
constexpr std::size_t kParallelCopyBytes = std::size_t{1} << 24;
constexpr std::size_t kCopyBlock = std::size_t{1} << 22;

struct Copy {
  char* to;
  const void* from;
  std::size_t bytes;
};

void copy_all(const std::array<Copy, 3>& copies) {
  std::size_t total = 0;
  for (const Copy& c : copies) total += c.bytes;
  if (total < kParallelCopyBytes) {
    for (const Copy& c : copies)
      if (c.bytes > 0) std::memcpy(c.to, c.from, c.bytes);
    return;
  }
  ReleaseGil unlocked;
  for (const Copy& c : copies) {
    const std::size_t blocks = (c.bytes + kCopyBlock - 1) / kCopyBlock;
    pre_processor::pool::parallel_for(blocks, [&](std::size_t b) {
      const std::size_t begin = b * kCopyBlock;
      const std::size_t len = std::min(kCopyBlock, c.bytes - begin);
      std::memcpy(c.to + begin, static_cast<const char*>(c.from) + begin, len);
    });
  }
}

}  // namespace

PyObject* matrix_components_to_python(const pre_processor::CsrMatrix& matrix) {
  static_assert(sizeof(unsigned long) == sizeof(std::size_t), "NPY_ULONG holds a machine word");
  void** api = numpy_array_api();
  if (api == nullptr) return nullptr;
  PyRef data(new_array(api, kNpyFloat, matrix.data.size()));
  if (!data) return nullptr;
  PyRef indices(new_array(api, kNpyUlong, matrix.indices.size()));
  if (!indices) return nullptr;
  PyRef indptr(new_array(api, kNpyUlong, matrix.indptr.size()));
  if (!indptr) return nullptr;
  copy_all({Copy{array_data(data.get()), matrix.data.data(), matrix.data.size() * sizeof(float)},
            Copy{array_data(indices.get()), matrix.indices.data(), matrix.indices.size() * sizeof(std::size_t)},
            Copy{array_data(indptr.get()), matrix.indptr.data(), matrix.indptr.size() * sizeof(std::size_t)}});
  PyRef rows(PyLong_FromUnsignedLongLong(matrix.shape.first));
  if (!rows) return nullptr;
  PyRef cols(PyLong_FromUnsignedLongLong(matrix.shape.second));
  if (!cols) return nullptr;
  PyRef shape(PyTuple_Pack(2, rows.get(), cols.get()));
  if (!shape) return nullptr;
  return PyTuple_Pack(4, shape.get(), data.get(), indices.get(), indptr.get());
}


NumpyCsrSink::~NumpyCsrSink() {
  if (data_ == nullptr && indices_ == nullptr && indptr_ == nullptr && raised_ == nullptr) return;
  TakeGil locked;
  Py_XDECREF(data_);
  Py_XDECREF(indices_);
  Py_XDECREF(indptr_);
  Py_XDECREF(raised_);
}

pre_processor::Result<pre_processor::CsrView> NumpyCsrSink::allocate(std::size_t rows, std::size_t cols,
                                                                     std::size_t nnz) {
  static_assert(sizeof(unsigned long) == sizeof(std::size_t), "NPY_ULONG holds a machine word");
  TakeGil locked;
  // A logger may have left its exception on this thread for the caller to
  // report; it is set aside while NumPy is called and put back afterwards.
  PyObject* pending = PyErr_GetRaisedException();
  auto fail = [&]() -> pre_processor::Result<pre_processor::CsrView> {
    // Kept, not left pending: log records may still pass through Python
    // before the call returns.
    Py_XDECREF(raised_);
    raised_ = PyErr_GetRaisedException();
    if (pending != nullptr) PyErr_SetRaisedException(pending);
    return pre_processor::make_error(pre_processor::ErrorKind::Internal, "the matrix arrays could not be created");
  };
  void** api = numpy_array_api();
  if (api == nullptr) return fail();
  PyRef data(new_array(api, kNpyFloat, nnz));
  if (!data) return fail();
  PyRef indices(new_array(api, kNpyUlong, nnz));
  if (!indices) return fail();
  PyRef indptr(new_array(api, kNpyUlong, rows + 1));
  if (!indptr) return fail();
  rows_ = rows;
  cols_ = cols;
  Py_XDECREF(data_);
  Py_XDECREF(indices_);
  Py_XDECREF(indptr_);
  data_ = data.release();
  indices_ = indices.release();
  indptr_ = indptr.release();
  auto* d = reinterpret_cast<float*>(array_data(data_));
  auto* i = reinterpret_cast<std::size_t*>(array_data(indices_));
  auto* p = reinterpret_cast<std::size_t*>(array_data(indptr_));
  // The arrays are first touched by the pool; fewer page faults on huge pages.
  pre_processor::platform::advise_huge_pages(d, nnz * sizeof(float));
  pre_processor::platform::advise_huge_pages(i, nnz * sizeof(std::size_t));
  if (pending != nullptr) PyErr_SetRaisedException(pending);
  return pre_processor::CsrView{{rows, cols}, {p, rows + 1}, {i, nnz}, {d, nnz}};
}

PyObject* NumpyCsrSink::raise_failure() {
  PyErr_SetRaisedException(std::exchange(raised_, nullptr));
  return nullptr;
}

PyObject* NumpyCsrSink::components() {
  if (data_ == nullptr) {
    // Only a library that skipped allocate gets here.
    PyErr_SetString(PyExc_SystemError, "the matrix arrays were never created");
    return nullptr;
  }
  PyRef rows(PyLong_FromUnsignedLongLong(rows_));
  if (!rows) return nullptr;
  PyRef cols(PyLong_FromUnsignedLongLong(cols_));
  if (!cols) return nullptr;
  PyRef shape(PyTuple_Pack(2, rows.get(), cols.get()));
  if (!shape) return nullptr;
  return PyTuple_Pack(4, shape.get(), data_, indices_, indptr_);
}

}  // namespace vornik::bindings
