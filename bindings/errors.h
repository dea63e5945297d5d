// Turning failures into Python exceptions.
//
// Library errors become exceptions in one place (raise_library_error):
//   InvalidArgument    -> ValueError   (violated preconditions on values)
//   FailedPrecondition -> RuntimeError (an object or the process not in a usable state)
//   OutOfMemory        -> MemoryError
//   Io, Format, Internal -> RuntimeError
// Every function here sets the Python exception and returns nullptr, so callers
// can write `return raise_...(...)`.
#pragma once

#include <Python.h>

#include <string_view>

#include "error.h"

namespace vornik::bindings {

PyObject* raise_library_error(const pre_processor::Error& error);

// TypeError "'<type>' object is not an instance of '<target>'", or
// "'None' is not an instance of '<target>'" for None.
PyObject* raise_cast_error(PyObject* object, std::string_view target);

// Raises `type` with `message`.
PyObject* raise_message(PyObject* type, std::string_view message);

// When the pending exception is exactly TypeError, replaces it by
// TypeError("argument '<name>': <text>") whose cause is the old one's cause.
// Any other pending exception is left as it is.
void wrap_argument_error(std::string_view name);

// True when a Python logger raised while taking one of the library's records on
// this thread (the logging bridge leaves its exception pending). The call then
// reports that error instead of a result: returning a value with an exception
// set would surface as SystemError.
inline bool logger_raised() { return PyErr_Occurred() != nullptr; }

// Raises `type` with `message` and the pending exception (if any) as its cause.
PyObject* raise_with_cause(PyObject* type, std::string_view message);

}  // namespace vornik::bindings
