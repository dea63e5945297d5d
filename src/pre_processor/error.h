// Library results: every fallible operation returns Result<T>, a std::expected
// holding either the value or an Error. Exceptions never leave the library.
//
// An Error carries its kind and the fixed message text the caller will see. The
// kinds say what went wrong, not which Python exception it becomes; the bindings
// make that choice in one place.
#pragma once

#include <expected>
#include <string>
#include <utility>

namespace vornik::pre_processor {

enum class ErrorKind {
  InvalidArgument,     // a caller-supplied value violates a precondition
  FailedPrecondition,  // the object is not in a state that allows the call
  Io,                  // reading or writing a file failed
  Format,              // serialising or deserialising failed
  OutOfMemory,         // the result cannot be held in memory
  Internal,            // anything else
};

struct Error {
  ErrorKind kind;
  std::string message;
};

template <class T>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> make_error(ErrorKind kind, std::string message) {
  return std::unexpected<Error>(Error{kind, std::move(message)});
}

}  // namespace vornik::pre_processor
