/*
 * Builds Python exceptions from a message, a library error or a failed cast; raise_message creates
 * every exception's text and the other functions compose a message and then call it.
 * wrap_argument_error and raise_with_cause take the pending exception off, raise a new one, and
 * link the causes. Each raising function returns nullptr so callers can return its result
 * directly.
 */
#include "errors.h"

#include <string>

#include "py_ref.h"

namespace vornik::bindings {

PyObject* raise_message(PyObject* type, std::string_view message) {
  PyRef text(PyUnicode_FromStringAndSize(message.data(), static_cast<Py_ssize_t>(message.size())));
  // If the message str cannot be built, that failure stays pending instead of `type`.
  if (!text) return nullptr;
  PyErr_SetObject(type, text.get());
  return nullptr;
}

PyObject* raise_library_error(const pre_processor::Error& error) {
  using pre_processor::ErrorKind;
  PyObject* type = PyExc_RuntimeError;
  // Every other kind, including FailedPrecondition, Io, Format and Internal, stays RuntimeError.
  if (error.kind == ErrorKind::InvalidArgument) type = PyExc_ValueError;
  if (error.kind == ErrorKind::OutOfMemory) type = PyExc_MemoryError;
  return raise_message(type, error.message);
}

PyObject* raise_cast_error(PyObject* object, std::string_view target) {
  std::string message;
  if (object == Py_None) {
    message = "'None' is not an instance of '";
  } else {
    message = "'";
    PyRef qualname(PyType_GetQualName(Py_TYPE(object)));
    Py_ssize_t len = 0;
    const char* name = qualname ? PyUnicode_AsUTF8AndSize(qualname.get(), &len) : nullptr;
    if (name != nullptr) {
      message.append(name, static_cast<std::size_t>(len));
    } else {
      // Clearing the name lookup's error leaves only the TypeError pending, e.g. "'<failed to
      // extract type name>' object is not an instance of 'str'".
      PyErr_Clear();
      message += "<failed to extract type name>";
    }
    message += "' object is not an instance of '";
  }
  message += target;
  message += "'";
  return raise_message(PyExc_TypeError, message);
}

void wrap_argument_error(std::string_view name) {
  PyObject* raised = PyErr_GetRaisedException();
  if (raised == nullptr) return;
  // Exact match only: a TypeError subclass is put back unchanged.
  if (!Py_IS_TYPE(raised, reinterpret_cast<PyTypeObject*>(PyExc_TypeError))) {
    PyErr_SetRaisedException(raised);
    return;
  }
  PyRef old(raised);
  std::string message = "argument '";
  message += name;
  message += "': ";
  PyRef text(PyObject_Str(old.get()));
  Py_ssize_t len = 0;
  const char* utf8 = text ? PyUnicode_AsUTF8AndSize(text.get(), &len) : nullptr;
  if (utf8 == nullptr) {
    PyErr_Clear();
  } else {
    message.append(utf8, static_cast<std::size_t>(len));
  }
  PyRef wrapped_text(
      PyUnicode_FromStringAndSize(message.data(), static_cast<Py_ssize_t>(message.size())));
  if (!wrapped_text) return;  // the failure to build it is pending instead
  PyRef wrapped(PyObject_CallOneArg(PyExc_TypeError, wrapped_text.get()));
  if (!wrapped) return;
  // The wrapper takes over the old error's cause; the old error itself is released with `old`.
  PyException_SetCause(wrapped.get(), PyException_GetCause(old.get()));
  PyErr_SetRaisedException(wrapped.release());
}

PyObject* raise_with_cause(PyObject* type, std::string_view message) {
  PyObject* cause = PyErr_GetRaisedException();
  raise_message(type, message);
  // Without a pending exception the new one is raised with no cause.
  if (cause == nullptr) return nullptr;
  PyObject* raised = PyErr_GetRaisedException();
  if (raised == nullptr) {
    Py_DECREF(cause);
    return nullptr;
  }
  // PyException_SetCause takes over the reference to `cause`.
  PyException_SetCause(raised, cause);
  PyErr_SetRaisedException(raised);
  return nullptr;
}

}  // namespace vornik::bindings
