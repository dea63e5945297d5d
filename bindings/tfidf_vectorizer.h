// NativeTfidfVectorizer: a fitted TF-IDF vectorizer seen from Python.
//
// Instances exist only fitted and never change; every member takes the object
// shared, so any number of threads may transform with one instance at once.
// Other classes (the builder, the loaders) hand out new instances with
// new_tfidf_vectorizer. Needs the interpreter lock.
#pragma once

#include <Python.h>

#include "vectorizer/tfidf_vectorizer.h"

namespace vornik::bindings {

// A new NativeTfidfVectorizer owning `vectorizer`, or nullptr with an error
// (the vectorizer is then dropped).
PyObject* new_tfidf_vectorizer(pre_processor::TfidfVectorizer&& vectorizer);

}  // namespace vornik::bindings
