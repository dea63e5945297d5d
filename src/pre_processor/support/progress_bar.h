// A terminal progress bar on standard error.
//
// The bar is drawn only when standard error is a terminal, NO_COLOR is not set
// (an empty value counts as set) and TERM is set to something other than
// "dumb"; the decision is made once, when the bar is created. A hidden bar
// writes nothing at all.
//
// The template is text with placeholders: {msg}, {pos}, {len}, {eta} (the time
// left, estimated from the rate so far), {elapsed}, and {bar:W.style/alt}, a bar
// W columns wide whose filled part and head take the colour `style` and whose
// unfilled part takes `alt` (black, red, green, yellow, blue, magenta, cyan,
// white). The progress characters are filled, head and unfilled, e.g. "#>-".
//
// inc() may be called from many threads: the position is one atomic counter,
// and redraws are limited to one per 50 ms (20 per second), serialised so two
// threads never interleave their output. set_message() and finish_*() always
// redraw; finishing leaves the last line on the terminal and moves to the next.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

namespace vornik::pre_processor {

class ProgressBar {
 public:
  // A bar on standard error, drawn when the environment allows it.
  explicit ProgressBar(std::uint64_t length);
  // A bar drawn to `fd` when `visible` (for tests).
  ProgressBar(std::uint64_t length, bool visible, int fd);
  ProgressBar(const ProgressBar&) = delete;
  ProgressBar& operator=(const ProgressBar&) = delete;

  // The drawing rule for standard error, read from the process environment.
  static bool should_draw_on_stderr();

  bool visible() const { return visible_; }
  std::uint64_t position() const { return position_.load(std::memory_order_relaxed); }
  std::uint64_t length() const { return length_; }

  void set_style(std::string_view tmpl, std::string_view progress_chars);
  void set_message(std::string_view message);
  void inc(std::uint64_t delta);
  // Position becomes the length, the message is replaced, the bar is redrawn
  // and left on screen.
  void finish_with_message(std::string_view message);

  // The line for the current state, without terminal control codes around it.
  std::string render() const;

 private:
  void draw(bool final);

  const std::uint64_t length_;
  const bool visible_;
  const int fd_;
  const std::chrono::steady_clock::time_point started_;
  std::atomic<std::uint64_t> position_{0};
  std::atomic<std::int64_t> next_draw_ns_{0};
  mutable std::mutex mutex_;  // guards the fields below and the output
  std::string template_ = "{msg} [{bar:40}] {pos}/{len}";
  std::string chars_ = "#>-";
  std::string message_;
  bool finished_ = false;
};

}  // namespace vornik::pre_processor
