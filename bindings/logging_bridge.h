// The sink that forwards the library's log records to Python's `logging`.
//
// install_logging_bridge() imports `logging` and tries to make a LoggingBridge the
// process-wide sink of the log facade; the first successful install also sets the
// facade's maximum level to Debug. A later install (the module imported again)
// leaves the first bridge in place. The bridge lives until the process ends.
//
// Records arrive from any thread. Each forwarded record attaches its thread to the
// interpreter for its duration; records that the cached level of their target
// filters out never touch the interpreter. Errors raised by Python's logging are
// left as the thread's current exception and never reach the library.
#pragma once

#include <Python.h>

namespace vornik::bindings {

// Returns false with ImportError "Failed to initialize python logging" pending
// when `logging` cannot be imported.
bool install_logging_bridge();

}  // namespace vornik::bindings
