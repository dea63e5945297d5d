/*
 * Routes saving and loading by path_extension to the archive, JSON or legacy converters, doing all
 * conversion in memory before any file is written. Each converter's error is re-wrapped by
 * with_context, which puts a fixed prefix before the inner message and sets the kind. File reads
 * and writes go only through support/files.h.
 */
#include "vectorizer/persistence.h"

#include <utility>

#include "support/files.h"
#include "support/utf8.h"
#include "vectorizer/json_form.h"
#include "vectorizer/legacy_form.h"

namespace vornik::pre_processor {
namespace {

constexpr std::string_view kArchiveExtension = "zarc";
constexpr std::string_view kJsonExtension = "json";
constexpr std::string_view kLegacyExtension = "bin";

// Prefixes the error's text; the kind says which exception it becomes.
std::unexpected<Error> with_context(ErrorKind kind, std::string_view context, const Error& error) {
  // The inner error's kind is dropped. Example: context "Failed to read vectorizer from m.json: "
  // plus "stream did not contain valid UTF-8" gives the full message.
  std::string message(context);
  message += error.message;
  return make_error(kind, std::move(message));
}

std::unexpected<Error> write_error(const std::string& path, const Error& error) {
  return with_context(ErrorKind::Io, "Failed to write vectorizer to " + path + ": ", error);
}

std::unexpected<Error> read_error(const std::string& path, const Error& error) {
  return with_context(ErrorKind::Io, "Failed to read vectorizer from " + path + ": ", error);
}

std::span<const std::uint8_t> as_bytes(std::string_view text) {
  // The view points into the string's own bytes and is only valid while that string lives.
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

}  // namespace

std::optional<std::string_view> path_extension(std::string_view path) {
  // Walk the components from the end: skip empty ones (repeated or trailing
  // "/") and "." ones, except a "." that starts the path.
  std::size_t end = path.size();
  while (true) {
    while (end > 0 && path[end - 1] == '/') --end;
    if (end == 0) return std::nullopt;
    // path[end - 1] is not '/' here, so the slash found is the one just before the name.
    const std::size_t slash = path.rfind('/', end - 1);
    const std::size_t begin = slash == std::string_view::npos ? 0 : slash + 1;
    const std::string_view name = path.substr(begin, end - begin);
    // Example: "x.json/." skips "." and its slash, then takes "x.json".
    if (name == ".") {
      if (begin == 0) return std::nullopt;  // the path starts here: no name
      end = begin;
      continue;
    }
    if (name == "..") return std::nullopt;
    const std::size_t dot = name.rfind('.');
    // A leading dot alone, as in ".zarc", gives no extension. "file." gives an empty extension
    // rather than nullopt.
    if (dot == std::string_view::npos || dot == 0) return std::nullopt;
    return name.substr(dot + 1);
  }
}

Result<ArchiveBytes> vectorizer_to_archive(const TfidfVectorizer& vectorizer) {
  auto bytes = to_archive_bytes(vectorizer);
  if (!bytes) return with_context(ErrorKind::Format, "Failed to serialize vectorizer: ", bytes.error());
  return bytes;
}

Result<ArchiveLayout> vectorizer_archive_layout(const TfidfVectorizer& vectorizer) {
  auto layout = archive_layout(vectorizer);
  if (!layout) return with_context(ErrorKind::Format, "Failed to serialize vectorizer: ", layout.error());
  return layout;
}

Result<TfidfVectorizer> vectorizer_from_archive(std::span<const std::uint8_t> bytes) {
  auto vectorizer = from_archive_bytes(bytes);
  if (!vectorizer) {
    return with_context(ErrorKind::Format, "Failed to deserialize vectorizer from bytes: ", vectorizer.error());
  }
  return vectorizer;
}

Result<std::string> vectorizer_to_json(const TfidfVectorizer& vectorizer) {
  auto text = to_json_bytes(vectorizer);
  if (!text) return with_context(ErrorKind::Format, "Failed to serialize vectorizer to JSON: ", text.error());
  return text;
}

Result<TfidfVectorizer> vectorizer_from_json(std::string_view text) {
  auto vectorizer = from_json_bytes(text);
  if (!vectorizer) {
    return with_context(ErrorKind::Format, "Failed to deserialize vectorizer from JSON: ", vectorizer.error());
  }
  return vectorizer;
}

Result<void> save_vectorizer(const TfidfVectorizer& vectorizer, const std::string& path) {
  const auto extension = path_extension(path);
  Result<void> written;
  // nullopt equals no extension, so a path without one falls through to the refusal.
  if (extension == kArchiveExtension) {
    auto bytes = vectorizer_to_archive(vectorizer);
    // The conversion error already has its own prefix and is passed on unchanged.
    if (!bytes) return std::unexpected(std::move(bytes.error()));
    const auto span = bytes->span();
    written = files::replace_file(path, {reinterpret_cast<const char*>(span.data()), span.size()});
  } else if (extension == kJsonExtension) {
    auto text = vectorizer_to_json(vectorizer);
    if (!text) return std::unexpected(std::move(text.error()));
    written = files::replace_file(path, *text);
  } else {
    return make_error(ErrorKind::InvalidArgument, "File extension must be .zarc or .json");
  }
  // Only a failed file write gets the path prefix.
  if (!written) return write_error(path, written.error());
  return {};
}

Result<TfidfVectorizer> load_vectorizer(const std::string& path) {
  const auto extension = path_extension(path);
  // The extension is checked before reading, so a refused path never touches the file system.
  if (extension != kArchiveExtension && extension != kJsonExtension && extension != kLegacyExtension) {
    return make_error(ErrorKind::InvalidArgument, "File extension must be .zarc, .bin, or .json");
  }
  auto content = files::read_file(path);
  if (!content) return read_error(path, content.error());
  if (extension == kArchiveExtension) return vectorizer_from_archive(as_bytes(*content));
  // Legacy errors are returned as is; they already begin with kLegacyFormMessage.
  if (extension == kLegacyExtension) return from_legacy_bytes(as_bytes(*content));
  // Only the JSON form is checked for UTF-8; archive and legacy bytes are read raw.
  if (!utf8::is_valid_utf8(*content)) {
    return read_error(path, Error{ErrorKind::Io, "stream did not contain valid UTF-8"});
  }
  return vectorizer_from_json(*content);
}

}  // namespace vornik::pre_processor
