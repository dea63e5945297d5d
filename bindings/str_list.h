// Building a Python list of str from many native UTF-8 strings, in parallel.
//
// Decoding UTF-8 into str objects is the slow part of returning many long texts:
// done one by one under the interpreter lock it can cost as much as the work
// that produced them. build_str_list measures every text on the worker pool
// (length in code points, largest code point), allocates the str objects with
// the lock held, then fills their buffers on the pool with the lock released.
// The new objects are reachable only from here until the list is returned, so
// no other thread can observe them while they are filled.
//
// Call with the interpreter lock held. Returns a new list, or nullptr with an
// exception set (memory, or a text that is not valid UTF-8, which fails with
// the interpreter's own decoding error).
#pragma once

#include <Python.h>

#include <string>
#include <vector>

namespace vornik::bindings {

PyObject* build_str_list(const std::vector<std::string>& texts);

}  // namespace vornik::bindings
