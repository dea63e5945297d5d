// NativeVectorizerParams: the vectorizer settings chosen from Python.
//
// VectorizerParamsValue is the native value of an instance: the (first, last)
// n-gram size pair, the two bounds narrowed to f32 and the sublinear-tf switch.
// Instances are immutable and only ever used shared.
//
// Other classes take a params argument with copy_vectorizer_params_argument
// (instance check, shared use while the value is copied, errors wrapped under
// the argument's name; vectorizer_params_argument also builds the library's
// validated record) and return a new instance with new_vectorizer_params.
// All functions need the interpreter lock.
#pragma once

#include <Python.h>

#include <cstddef>
#include <string_view>

#include "vectorizer/params.h"

namespace vornik::bindings {

struct VectorizerParamsValue {
  std::size_t ngram_first = 2;
  std::size_t ngram_last = 4;
  float min_df = 1.0f;
  float max_df = 1.0f;
  bool sublinear_tf = false;
};

// `object` (borrowed) when it is a NativeVectorizerParams, else nullptr with
// the cast error naming the class.
PyObject* check_vectorizer_params(PyObject* object);

// Copies the value out of a NativeVectorizerParams argument. False with an
// exception set (the cast error wrapped under `name`) otherwise.
bool copy_vectorizer_params_argument(PyObject* object, std::string_view name, VectorizerParamsValue& out);

// copy_vectorizer_params_argument, then build_vectorizer_params on the copied
// bounds; a refused bound raises its message as ValueError.
bool vectorizer_params_argument(PyObject* object, std::string_view name, pre_processor::VectorizerParams& out);

// A new NativeVectorizerParams holding `value`, or nullptr with an error.
PyObject* new_vectorizer_params(const VectorizerParamsValue& value);

}  // namespace vornik::bindings
