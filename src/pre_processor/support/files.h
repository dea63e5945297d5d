// Whole-file reading and replacing, with the error texts callers show to users.
//
// read_file(path) returns the file's whole content. replace_file(path, bytes)
// makes the file at `path` hold exactly `bytes`, without ever leaving a half-
// written file behind: the bytes go to a new file beside the target (same
// directory, so the rename cannot cross file systems), which is flushed to disk
// and then renamed over the target. A failure at any point (full disk, file-size
// limit, an interrupted write) leaves the previous file whole and removes the
// temporary one.
//   - A new file gets the permission bits 0666 reduced by the creation mask; an
//     existing file keeps its permission bits (and, where the process may set
//     them, its owner and group).
//   - A path that is a symbolic link writes to the link's final target; the
//     link itself stays.
//   - Targets that are not regular files (a terminal, /dev/null, a pipe) are
//     written in place, as is an existing file whose directory does not let us
//     create the temporary file.
//
// Error texts: "<system description> (os error <errno>)", "file name contained
// an unexpected NUL byte" for a path with a NUL character (checked before the
// file system is touched), "failed to write whole buffer" for a write that
// accepts nothing.
//
// Paths are used as given (relative to the working directory, no "~"
// expansion). Both functions are thread-safe; concurrent replace_file calls to
// one path each publish a whole file, the last rename wins. Linux/POSIX only.
#pragma once

#include <string>
#include <string_view>

#include "error.h"

namespace vornik::pre_processor::files {

// "<description> (os error <errnum>)", e.g. "No such file or directory (os error 2)".
std::string os_error_text(int errnum);

// The file's content; on failure an Io error whose message is the error text.
Result<std::string> read_file(const std::string& path);

// On failure an Io error whose message is the error text.
Result<void> replace_file(const std::string& path, std::string_view bytes);

}  // namespace vornik::pre_processor::files
