// The module's classes, in the order the module adds them. Each getter returns
// the class object (created once per process on first use) or nullptr with an
// error set.
#pragma once

#include <Python.h>

#include <span>

namespace vornik::bindings {

PyTypeObject* vectorizer_params_type();
PyTypeObject* tfidf_vectorizer_type();
PyTypeObject* tfidf_vectorizer_builder_type();
PyTypeObject* token_chunker_type();
PyTypeObject* cleaning_mode_type();
PyTypeObject* text_cleaner_type();

struct ClassEntry {
  const char* name;
  PyTypeObject* (*get)();
};

std::span<const ClassEntry> module_classes();

}  // namespace vornik::bindings
