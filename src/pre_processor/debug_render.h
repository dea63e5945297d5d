// Diagnostic text renderings of the library's records, in a compact one-line
// form and an indented multi-line form.
//
// Compact:  VectorizerParams { ngram_range: [2, 3, 4], min_df: 1.0, ... }
// Indented: one field, element or entry per line, each nesting level four spaces
//           deeper than the line its value began on, every item ending in ",".
//
// DebugOut carries the output text, the form and the indentation of the line on
// which the value being written began. The render_debug overloads cover the
// library's value types (unsigned integers, bools, f32 in its debug text,
// NgramKey as the tuple record "NgramKey(<128-bit decimal>)", lists,
// VectorizerParams); DebugRecord, render_debug_pair and render_debug_map compose
// them into records, pairs and maps. Maps are written in their own iteration
// order, unsorted. Empty lists and maps are "[]" and "{}" in both forms.
//
// Records outside this file render themselves by composing the same pieces:
//
//   void render_debug(DebugOut out, const CountVectorizer& v) {
//     DebugRecord(out, "CountVectorizer").field("params", v.params)
//         .field_with("vocab", [&](DebugOut o) { render_debug_map(o, v.vocab); }).finish();
//   }
//
// A record as a log field value, already rendered:
//
//   log::event(kSite, "...", log::field("params", log::raw(debug_compact(params))));
//
// Pure functions; thread-safe.
#pragma once

#include <concepts>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ngrams.h"
#include "vectorizer/params.h"

namespace vornik::pre_processor {

enum class DebugStyle { Compact, Indented };

struct DebugOut {
  std::string& text;
  DebugStyle style;
  std::size_t depth = 0;  // indentation (in levels) of the line the value began on

  bool indented() const { return style == DebugStyle::Indented; }
  DebugOut deeper() const { return DebugOut{text, style, depth + 1}; }
  // A line break followed by the indentation of `levels`.
  void line(std::size_t levels) const {
    text += '\n';
    text.append(4 * levels, ' ');
  }
};

void render_debug(DebugOut out, bool value);
void render_debug(DebugOut out, float value);
void render_debug(DebugOut out, std::uint64_t value);
void render_debug(DebugOut out, NgramKey key);  // "NgramKey(<decimal>)"
void render_debug(DebugOut out, const VectorizerParams& params);

template <class T>
  requires std::unsigned_integral<T> && (!std::same_as<T, bool>) && (!std::same_as<T, std::uint64_t>)
void render_debug(DebugOut out, T value) {
  render_debug(out, static_cast<std::uint64_t>(value));
}

// The decimal digits of a 128-bit unsigned number (an NgramKey).
std::string u128_decimal(NgramKey value);

// Comma-separated items between `open` and `close`; `write(i, out)` writes item i.
template <class WriteItem>
void render_debug_sequence(DebugOut out, std::string_view open, std::string_view close, std::size_t count,
                           WriteItem&& write) {
  out.text += open;
  if (count == 0) {
    out.text += close;
    return;
  }
  for (std::size_t i = 0; i < count; ++i) {
    if (out.indented()) {
      out.line(out.depth + 1);
      write(i, out.deeper());
      out.text += ',';
    } else {
      if (i != 0) out.text += ", ";
      write(i, out);
    }
  }
  if (out.indented()) out.line(out.depth);
  out.text += close;
}

template <class T>
void render_debug(DebugOut out, std::span<const T> list) {
  render_debug_sequence(out, "[", "]", list.size(), [&](std::size_t i, DebugOut o) { render_debug(o, list[i]); });
}

template <class T>
void render_debug(DebugOut out, const std::vector<T>& list) {
  render_debug(out, std::span<const T>(list));
}

// "(a, b)"; never empty, so both forms always list the two elements.
template <class A, class B>
void render_debug_pair(DebugOut out, const A& first, const B& second) {
  render_debug_sequence(out, "(", ")", 2, [&](std::size_t i, DebugOut o) {
    if (i == 0)
      render_debug(o, first);
    else
      render_debug(o, second);
  });
}

// "{key: value, ...}" in the map's own iteration order.
template <class Map>
void render_debug_map(DebugOut out, const Map& map) {
  auto it = map.begin();
  render_debug_sequence(out, "{", "}", static_cast<std::size_t>(map.size()), [&](std::size_t, DebugOut o) {
    render_debug(o, it->first);
    o.text += ": ";
    render_debug(o, it->second);
    ++it;
  });
}

// A record with named fields, written field by field; call finish() once.
class DebugRecord {
 public:
  DebugRecord(DebugOut out, std::string_view type_name) : out_(out) { out_.text += type_name; }

  template <class T>
  DebugRecord& field(std::string_view name, const T& value) {
    return field_with(name, [&](DebugOut o) { render_debug(o, value); });
  }

  template <class WriteValue>
  DebugRecord& field_with(std::string_view name, WriteValue&& write) {
    if (out_.indented()) {
      if (fields_ == 0) out_.text += " {";
      out_.line(out_.depth + 1);
    } else {
      out_.text += fields_ == 0 ? " { " : ", ";
    }
    out_.text += name;
    out_.text += ": ";
    write(out_.deeper());
    if (out_.indented()) out_.text += ',';
    ++fields_;
    return *this;
  }

  void finish() {
    if (fields_ == 0) return;
    if (out_.indented()) {
      out_.line(out_.depth);
      out_.text += '}';
    } else {
      out_.text += " }";
    }
  }

 private:
  DebugOut out_;
  std::size_t fields_ = 0;
};

// A tuple record with one field: "Name(value)".
template <class WriteValue>
void render_debug_tuple(DebugOut out, std::string_view type_name, WriteValue&& write) {
  out.text += type_name;
  out.text += '(';
  if (out.indented()) {
    out.line(out.depth + 1);
    write(out.deeper());
    out.text += ',';
    out.line(out.depth);
  } else {
    write(out);
  }
  out.text += ')';
}

template <class T>
std::string debug_compact(const T& value) {
  std::string text;
  render_debug(DebugOut{text, DebugStyle::Compact, 0}, value);
  return text;
}

template <class T>
std::string debug_indented(const T& value) {
  std::string text;
  render_debug(DebugOut{text, DebugStyle::Indented, 0}, value);
  return text;
}

}  // namespace vornik::pre_processor
