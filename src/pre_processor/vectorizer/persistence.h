// Saving a fitted vectorizer to a file and loading it back, the form chosen by
// the file's extension:
//
//   extension   save                                    load
//   "zarc"      archive form (to_archive_bytes)          archive form
//   "json"      JSON form (to_json_bytes)                JSON form
//   "bin"       refused                                  legacy varint form
//   other/none  refused                                  refused
//
// Extensions compare byte for byte, case-sensitively. The extension is the text
// after the last "." of the path's last component, where repeated "/" count as
// one, a trailing "/" makes no empty component and a "." component counts only
// at the start of the path; "", "/", "." and ".." have no last component with a
// name, and a name whose only "." comes first (".zarc") has no extension.
//
// Everything is produced in memory before the file system is touched, so a
// refused extension or a serialisation failure changes no file; the file is
// then replaced whole (support/files.h). Errors carry the messages users see:
//   InvalidArgument "File extension must be .zarc or .json" (save) /
//                   "File extension must be .zarc, .bin, or .json" (load)
//   Format  "Failed to serialize vectorizer: {}", "Failed to serialize vectorizer
//           to JSON: {}", "Failed to deserialize vectorizer from bytes: {}",
//           "Failed to deserialize vectorizer from JSON: {}", and the legacy
//           reader's own message
//   Io      "Failed to write vectorizer to {path}: {}", "Failed to read
//           vectorizer from {path}: {}" (a ".json" file that is not UTF-8
//           reads as "stream did not contain valid UTF-8")
// with {path} exactly as given. Thread-safe; the vectorizer is only read.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <cstdint>
#include <span>

#include "error.h"
#include "vectorizer/archive_form.h"
#include "vectorizer/tfidf_vectorizer.h"

namespace vornik::pre_processor {

// The extension of `path` (a view into it), or nullopt when it has none.
std::optional<std::string_view> path_extension(std::string_view path);

Result<void> save_vectorizer(const TfidfVectorizer& vectorizer, const std::string& path);
Result<TfidfVectorizer> load_vectorizer(const std::string& path);

// The same conversions without files, with the messages above.
Result<ArchiveBytes> vectorizer_to_archive(const TfidfVectorizer& vectorizer);
// The archive's layout (its size first of all), for writing it with
// write_archive into a buffer the caller owns.
Result<ArchiveLayout> vectorizer_archive_layout(const TfidfVectorizer& vectorizer);
Result<std::string> vectorizer_to_json(const TfidfVectorizer& vectorizer);
Result<TfidfVectorizer> vectorizer_from_json(std::string_view text);
Result<TfidfVectorizer> vectorizer_from_archive(std::span<const std::uint8_t> bytes);

}  // namespace vornik::pre_processor
