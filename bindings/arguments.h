// Argument parsing and conversion shared by every function, method and
// constructor of the module.
//
// An ArgSpec names a callable and its parameters (all positional-or-keyword, the
// first `required` of them required). parse_* fill one borrowed PyObject* per
// parameter (nullptr where an optional parameter was not given) or raise the
// interpreter-style TypeError that names the callable in full ("tokenize()",
// "NativeVectorizerParams.__new__()").
//
// The extract_* functions turn Python objects into native values in one pass
// with the interpreter lock held, so that library calls can run without it.
// extract_text_list and extract_token_sequences wrap their TypeErrors under the
// parameter name ("argument 'texts': ..."); extract_token_ids leaves wrapping
// to the caller. All return false with a Python exception set on failure.
#pragma once

#include <Python.h>

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "py_ref.h"

namespace vornik::bindings {

struct ArgSpec {
  const char* class_name;  // nullptr for module functions
  const char* function_name;
  std::span<const char* const> names;
  std::size_t required;

  std::string full_name() const;
};

// METH_FASTCALL | METH_KEYWORDS convention.
bool parse_fastcall(const ArgSpec& spec, PyObject* const* args, Py_ssize_t nargs,
                    PyObject* kwnames, std::span<PyObject*> out);
// tp_new convention (args tuple, kwargs dict or nullptr).
bool parse_tuple_dict(const ArgSpec& spec, PyObject* args, PyObject* kwargs,
                      std::span<PyObject*> out);

bool extract_text_list(PyObject* object, std::string_view name, std::vector<std::string>& out);

// extract_text_list without the copies: each view points into the UTF-8 form
// that its str object caches, and `owners` holds a reference to every str, so
// the views stay valid (str objects are immutable) while the interpreter lock
// is released. Destroy the result with the lock held.
struct TextViews {
  std::vector<PyRef> owners;
  std::vector<std::string_view> views;
};
bool extract_text_views(PyObject* object, std::string_view name, TextViews& out);
bool extract_token_ids(PyObject* object, std::vector<std::uint32_t>& out);
bool extract_token_sequences(PyObject* object, std::vector<std::vector<std::uint32_t>>& out);
// A str (or str subclass) argument as a view of the UTF-8 form the str object
// caches: valid while the object lives, also without the interpreter lock.
// Anything else is the cast error to str, wrapped under `name`; a str without a
// UTF-8 form (lone surrogates) fails with the interpreter's own error.
bool extract_str_view(PyObject* object, std::string_view name, std::string_view& out);
// A bytes (or bytes subclass) argument read in place; anything else is the cast
// error to bytes, wrapped under `name`.
bool extract_bytes_view(PyObject* object, std::string_view name, std::string_view& out);
// Unsigned 64-bit integer argument; errors wrapped under `name`.
bool extract_u64(PyObject* object, std::string_view name, std::uint64_t& out);

}  // namespace vornik::bindings
