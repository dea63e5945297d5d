/*
 * Builds the rule sets and one cleaner per mode once, in function-local statics, and runs the
 * rules over a text. clean() wraps the input in a WorkingText, runs the training rules in
 * kTrainingOrder when present and then the 22 base rules, and finish() trims the result.
 * WorkingText keeps a view of the current text and a set of bytes that may be in it, and skips any
 * rule whose may_match rejects that set. The text stays a view of the input until a rule rewrites
 * it; after that, two owned buffers take turns. The batch functions run clean on the worker pool
 * and return owned strings.
 */
#include "cleaner.h"

#include <utility>

#include "support/text_classes.h"
#include "support/worker_pool.h"

namespace vornik::pre_processor {
namespace {

// Training rules by number, in the order they are applied.
constexpr int kTrainingOrder[28] = {1,  2,  3,  4,  5,  16, 6,  7,  8,  9,  10, 11, 12, 15,
                                    13, 14, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28};

const BaseCleaningRules& base_rules() {
  static const BaseCleaningRules rules = build_base_rules();
  return rules;
}

const TrainingCleaningRules& training_rules() {
  static const TrainingCleaningRules rules = build_training_rules();
  return rules;
}

const TextCleaner& training_cleaner() {
  static const TextCleaner cleaner = build_training_cleaner();
  return cleaner;
}

const TextCleaner& inference_cleaner() {
  static const TextCleaner cleaner = build_inference_cleaner();
  return cleaner;
}

template <std::size_t N, class F>
std::array<CompiledRule, N> compile_all(F compile) {
  // Rule numbers are one-based, so N = 22 calls compile(1) through compile(22), and their results
  // fill the array in that order.
  return [&]<std::size_t... I>(std::index_sequence<I...>) {
    return std::array<CompiledRule, N>{compile(static_cast<int>(I) + 1)...};
  }(std::make_index_sequence<N>());
}

// The text being cleaned: the input until a rule first changes it.
class WorkingText {
 public:
  explicit WorkingText(std::string_view input) : view_(input), present_(ByteSet::of(input)) {}

  void run(const CompiledRule& rule) {
    if (!rule.may_match(present_)) return;
    // Two buffers take turns, so a text costs at most two allocations however
    // many rules rewrite it.
    if (!rule.apply_into(view_, spare_)) return;
    // Deleting text never adds bytes, so the set only grows by replacement bytes.
    present_.add_all(rule.program().before);
    present_.add_all(rule.program().after);
    // After the swap, owned_ holds the new text and spare_ holds the old buffer for reuse by the
    // next rewrite. view_ must then be repointed, because it referred to the buffer that is now
    // spare_.
    owned_.swap(spare_);
    view_ = owned_;
    changed_ = true;
  }

  CleanedText finish() && {
    const std::size_t n = view_.size();
    std::size_t begin = text::skip_spaces(view_, 0);
    // On an all-space text, begin == n, so end is set to begin and the result is empty. Passing
    // begin to skip_spaces_back keeps end from moving below it.
    std::size_t end = begin < n ? text::skip_spaces_back(view_, n, begin) : begin;
    while (begin < end && (view_[begin] == '\'' || view_[begin] == '"')) ++begin;
    while (end > begin && (view_[end - 1] == '\'' || view_[end - 1] == '"')) --end;
    if (!changed_) {
      // An untouched input needs no trimming and is returned as a view, with no copy.
      if (begin == 0 && end == n) return CleanedText::input(view_);
      return CleanedText::changed(std::string(view_.substr(begin, end - begin)));
    }
    // The tail is erased first so that end is still a valid index; erasing the front first would
    // shift it by begin.
    if (begin != 0 || end != n) {
      owned_.erase(end);
      owned_.erase(0, begin);
    }
    return CleanedText::changed(std::move(owned_));
  }

 private:
  std::string_view view_;
  std::string owned_;
  std::string spare_;
  ByteSet present_;
  bool changed_ = false;
};

}  // namespace

BaseCleaningRules build_base_rules() { return BaseCleaningRules{compile_all<22>(compile_base_rule)}; }

TrainingCleaningRules build_training_rules() {
  return TrainingCleaningRules{compile_all<28>(compile_training_rule)};
}

TextCleaner build_training_cleaner() {
  BaseCleaningRules base = base_rules();
  TrainingCleaningRules training = training_rules();
  return TextCleaner(std::move(base), std::move(training));
}

TextCleaner build_inference_cleaner() { return TextCleaner(base_rules(), std::nullopt); }

TextCleaner TextCleaner::create(CleaningMode mode) {
  // Returns a copy of the static cleaner for that mode.
  return mode == CleaningMode::Training ? training_cleaner() : inference_cleaner();
}

CleanedText TextCleaner::clean(std::string_view text) const {
  WorkingText work(text);
  if (training_rules_) {
    for (int number : kTrainingOrder) work.run(training_rules_->rules[number - 1]);
  }
  for (const CompiledRule& rule : base_rules_.rules) work.run(rule);
  return std::move(work).finish();
}

std::vector<std::string> clean_batch_par(const TextCleaner& cleaner, std::span<const std::string> texts) {
  // take() moves out a changed text but copies the input when clean left it unchanged.
  return pool::parallel_map<std::string>(texts.size(),
                                         [&](std::size_t i) { return cleaner.clean(texts[i]).take(); });
}

std::vector<std::string> clean_batch_par(const TextCleaner& cleaner, std::span<const std::string_view> texts) {
  return pool::parallel_map<std::string>(texts.size(),
                                         [&](std::size_t i) { return cleaner.clean(texts[i]).take(); });
}

}  // namespace vornik::pre_processor
