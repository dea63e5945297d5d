// The 50 rewrite rules of the text cleaner, as hand-written matchers.
//
// Each rule is a regular expression with a replacement (see cleaning_rules.cpp
// for the expression each matcher realises). The matchers reproduce what a
// backtracking engine finds for those expressions under these semantics: the
// text is a sequence of code points; "\s" is Unicode White_Space, "\d" is
// general category Nd, "\b" separates Unicode word characters from the rest;
// "^" is the start of the text only; case-sensitive; leftmost-first alternation
// and greedy quantifiers. Every rule is a replace-all: searches start where the
// previous match ended, "$1" in a replacement is group 1 (empty when it took no
// part). No rule matches the empty string.
//
// Complexity: every matcher runs in time linear in the text, whatever the text.
// Where a backtracking engine would rescan (a run of spaces before digits with
// no closing bracket, long runs of capitals and line feeds), a matcher either
// anchors on a character the match must contain and checks the short stretch
// around it, or proves once that a whole run cannot start a match and skips it.
//
// A CompiledRule is immutable; any number of threads may use one at once. A
// ByteSet prefilter lets callers skip a rule when the text lacks bytes that
// every match contains.
//
// Text is expected to be UTF-8. Malformed bytes never crash a matcher: they
// belong to no character class and are copied through unchanged.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vornik::pre_processor {

// Which of the bytes that rules require occur in a text. Only those bytes are
// tracked (at most 64 of them, one bit each); contains() answers true for any
// other byte, so a prefilter built on it can only err towards running a rule.
class ByteSet {
 public:
  void add(unsigned char b);
  void add_all(std::string_view bytes);
  bool contains(unsigned char b) const;
  static ByteSet of(std::string_view text);

 private:
  std::uint64_t bits_ = 0;
};

// One match: [start, end) of the text; group 1 is [group_start, group_end) or
// absent (group_start == npos).
struct RuleMatch {
  static constexpr std::size_t npos = static_cast<std::size_t>(-1);
  std::size_t start = 0;
  std::size_t end = 0;
  std::size_t group_start = npos;
  std::size_t group_end = npos;
};

using FindFn = std::optional<RuleMatch> (*)(std::string_view text, std::size_t from);

struct RuleProgram {
  const char* name;         // "T1" .. "T28", "B1" .. "B22"
  const char* expression;   // the regular expression the matcher realises
  FindFn find;              // leftmost match starting at or after `from`
  std::string_view before;  // replacement: before + (group 1 if use_group) + after
  bool use_group;
  std::string_view after;
  // Every match contains, for each non-empty entry, at least one of its bytes.
  std::array<std::string_view, 3> required_any;
};

// A rule ready to run. Its program is a static table built into the library, so
// "compiling" costs nothing and every copy shares the same program.
class CompiledRule {
 public:
  explicit CompiledRule(const RuleProgram* program) : program_(program) {}
  const RuleProgram& program() const { return *program_; }
  // False when the text's bytes rule out every match.
  bool may_match(const ByteSet& present) const;
  // Replace-all over `text`: the new text, or nothing when no match was found.
  std::optional<std::string> apply(std::string_view text) const;
  // The same, writing the new text into `out` (its old content is dropped, its
  // storage reused); false, with `out` untouched, when no match was found.
  // `out` must not overlap `text`.
  bool apply_into(std::string_view text, std::string& out) const;

 private:
  const RuleProgram* program_;
};

// Builds the rule named "T1".."T28" or "B1".."B22".
CompiledRule compile_training_rule(int number);
CompiledRule compile_base_rule(int number);

}  // namespace vornik::pre_processor
