// The text cleaner: ordered rewrite rules in two modes, then trims.
//
// A TextCleaner holds the base rules (22, both modes) and, in Training mode, the
// training rules (28, applied first, in the order T1 T2 T3 T4 T5 T16 T6 .. T12
// T15 T13 T14 T17 .. T28). clean() runs each rule once over the whole text, in
// that order, each on the result of the one before; then removes the longest
// run of White_Space from the start and from the end, then the longest run of
// apostrophes and double quotes from the start and from the end (whitespace is
// not trimmed again). The rules and their matching semantics are described in
// cleaning_rules.h.
//
// The rule sets and one cleaner per mode are built once per process on first use
// (safe under concurrent first use) and never change; TextCleaner::create hands
// out copies, which share the rule programs. A cleaner has no mutable state:
// any number of threads may clean with one at once. clean() takes time linear
// in the text, whatever the text. Malformed UTF-8 does not crash: bytes that do
// not decode belong to no character class and are copied through.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "cleaning_rules.h"

namespace vornik::pre_processor {

enum class CleaningMode : std::uint8_t { Training = 0, Inference = 1 };

// B1 .. B22, in declaration order, which is also the order of application.
struct BaseCleaningRules {
  std::array<CompiledRule, 22> rules;
};

// T1 .. T28, in declaration order (applied in a different order, see above).
struct TrainingCleaningRules {
  std::array<CompiledRule, 28> rules;
};

BaseCleaningRules build_base_rules();
TrainingCleaningRules build_training_rules();

// The result of TextCleaner::clean: the input itself when nothing changed, or a
// new text.
class CleanedText {
 public:
  static CleanedText input(std::string_view text) { return CleanedText(text); }
  static CleanedText changed(std::string text) { return CleanedText(std::move(text)); }

  bool is_input() const { return std::holds_alternative<std::string_view>(value_); }
  std::string_view view() const {
    if (const auto* v = std::get_if<std::string_view>(&value_)) return *v;
    return std::get<std::string>(value_);
  }
  // An owned copy (moved out when the text is new).
  std::string take() && {
    if (auto* s = std::get_if<std::string>(&value_)) return std::move(*s);
    return std::string(std::get<std::string_view>(value_));
  }

 private:
  explicit CleanedText(std::string_view v) : value_(v) {}
  explicit CleanedText(std::string s) : value_(std::move(s)) {}
  std::variant<std::string_view, std::string> value_;
};

class TextCleaner {
 public:
  // A copy of the process-wide cleaner of `mode` (built on first use).
  static TextCleaner create(CleaningMode mode);

  // Cleans one UTF-8 text; the result may refer to `text` (see CleanedText).
  CleanedText clean(std::string_view text) const;

  bool has_training_rules() const { return training_rules_.has_value(); }

 private:
  friend TextCleaner build_training_cleaner();
  friend TextCleaner build_inference_cleaner();
  TextCleaner(BaseCleaningRules base, std::optional<TrainingCleaningRules> training)
      : base_rules_(std::move(base)), training_rules_(std::move(training)) {}

  BaseCleaningRules base_rules_;
  std::optional<TrainingCleaningRules> training_rules_;
};

TextCleaner build_training_cleaner();
TextCleaner build_inference_cleaner();

// Cleans every text on the process-wide worker pool; element i of the result is
// clean(texts[i]) as a new string. The pool splits the list adaptively, down to
// single texts.
std::vector<std::string> clean_batch_par(const TextCleaner& cleaner, std::span<const std::string> texts);
std::vector<std::string> clean_batch_par(const TextCleaner& cleaner, std::span<const std::string_view> texts);

}  // namespace vornik::pre_processor
