// Structured logging facade: spans and events with named fields.
//
// The library emits records through this header only; it never knows where they
// go. One sink per process may be installed (set_sink), atomically and only once;
// the Python module installs a bridge to Python's `logging` there. Until a sink is
// installed, or for records more verbose than the global maximum level, nothing is
// rendered: the check is one relaxed atomic load.
//
// Records carry a fixed source location (a path such as
// "src/pre_processor/tokenizer.cpp" and a line number chosen by the emitter), a
// target (a module path such as "vornik_preprocessing::pre_processor::tokenizer")
// and a message. An event's message is its text followed by " name=value" for each
// field that has a value; a span sends one record when it opens, "name;" followed
// by the fields in the same form. Entering, leaving and closing a span are Trace
// records, which the facade never produces while the maximum level is Debug or
// less verbose, so they are not produced here at all.
//
// Field values are rendered in their debug form: integers and floats plain,
// booleans "true"/"false", text in double quotes with escapes (quoted()), or any
// text already rendered by the caller (raw()). std::optional fields without a value
// are skipped.
//
// Thread safety: every function may be called from any thread.
#pragma once

#include <atomic>
#include <concepts>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

namespace vornik::pre_processor::log {

// Ordered from least to most verbose; Off disables everything.
enum class Level : std::uint8_t { Off = 0, Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

struct Record {
  Level level;
  std::string_view target;
  std::string_view message;
  std::string_view file;  // empty when absent
  std::uint32_t line;     // 0 when absent
};

class Sink {
 public:
  virtual ~Sink() = default;
  virtual bool enabled(Level level, std::string_view target) const = 0;
  virtual void log(const Record& record) = 0;
  virtual void flush() {}
};

// Installs the process-wide sink. Returns false (and drops `sink`) when one is
// installed already or another thread is installing one; a losing caller waits
// for the winner to finish before returning.
bool set_sink(std::unique_ptr<Sink> sink);
Sink* sink();  // nullptr until installed

void set_max_level(Level level);
Level max_level();

// Where a record comes from: the emitting module's target and file, the line
// that identifies the statement, and its level.
struct Site {
  Level level;
  std::string_view target;
  std::string_view file;
  std::uint32_t line;
};

// True when a record at this site would reach the sink.
bool enabled(const Site& site);

// Text already in its debug form, written as it stands.
struct Raw {
  std::string_view text;
};
inline Raw raw(std::string_view text) { return Raw{text}; }

// Text written in double quotes with escapes.
struct Quoted {
  std::string_view text;
};
inline Quoted quoted(std::string_view text) { return Quoted{text}; }

void append_debug(std::string& out, Raw v);
void append_debug(std::string& out, Quoted v);
void append_debug(std::string& out, bool v);
void append_debug(std::string& out, std::uint64_t v);
void append_debug(std::string& out, std::int64_t v);
void append_debug(std::string& out, float v);  // shortest round-trip digits
void append_debug(std::string& out, double v);

template <class T>
  requires std::integral<T> && (!std::same_as<T, bool>)
void append_debug(std::string& out, T v) {
  if constexpr (std::is_signed_v<T>)
    append_debug(out, static_cast<std::int64_t>(v));
  else
    append_debug(out, static_cast<std::uint64_t>(v));
}

template <class T>
struct Field {
  std::string_view name;
  const T& value;
};

template <class T>
Field<T> field(std::string_view name, const T& value) {
  return Field<T>{name, value};
}

namespace detail {
template <class T>
void append_field(std::string& out, const Field<T>& f) {
  out += ' ';
  out += f.name;
  out += '=';
  append_debug(out, f.value);
}
template <class T>
void append_field(std::string& out, const Field<std::optional<T>>& f) {
  if (!f.value) return;
  out += ' ';
  out += f.name;
  out += '=';
  append_debug(out, *f.value);
}
template <class T>
bool has_value(const Field<T>&) {
  return true;
}
template <class T>
bool has_value(const Field<std::optional<T>>& f) {
  return f.value.has_value();
}
void dispatch(const Site& site, std::string_view target, const std::string& message);
}  // namespace detail

// Target of span-open records whose fields are all empty.
inline constexpr std::string_view kSpanTarget = "vornik_preprocessing::span";

template <class... F>
void event(const Site& site, std::string_view text, const F&... fields) {
  if (!enabled(site)) return;
  std::string message(text);
  (detail::append_field(message, fields), ...);
  detail::dispatch(site, site.target, message);
}

// A span: opening it sends one record; it lives until the end of the scope.
class Span {
 public:
  template <class... F>
  Span(const Site& site, std::string_view name, const F&... fields) {
    if (!enabled(site)) return;
    std::string message(name);
    message += ';';
    (detail::append_field(message, fields), ...);
    const bool any = (sizeof...(F) == 0) ? false : (detail::has_value(fields) || ...);
    detail::dispatch(site, any ? site.target : kSpanTarget, message);
  }
  Span(const Span&) = delete;
  Span& operator=(const Span&) = delete;
};

}  // namespace vornik::pre_processor::log
