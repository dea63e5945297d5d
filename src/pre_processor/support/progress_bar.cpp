/*
 * Draws a one-line bar by rendering a placeholder template and rewriting the line in place after a
 * carriage return. inc() adds to an atomic position and lets one thread per 50 ms slot redraw.
 * draw() renders first, then takes the mutex to check finished_ and write, so the final line,
 * ended by a newline, is never overwritten.
 */
#include "support/progress_bar.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>

namespace vornik::pre_processor {
namespace {

constexpr std::int64_t kRedrawIntervalNs = 50'000'000;  // 20 redraws per second

std::int64_t now_ns(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - since)
      .count();
}

// An unknown or empty name gives nullptr, and render then writes no colour or reset code.
const char* colour_code(std::string_view name) {
  static constexpr std::pair<std::string_view, const char*> kColours[] = {
      {"black", "\x1b[30m"}, {"red", "\x1b[31m"},     {"green", "\x1b[32m"}, {"yellow", "\x1b[33m"},
      {"blue", "\x1b[34m"},  {"magenta", "\x1b[35m"}, {"cyan", "\x1b[36m"},  {"white", "\x1b[37m"},
  };
  for (const auto& [n, code] : kColours)
    if (n == name) return code;
  return nullptr;
}

// "3s", "12m", "2h": coarse, like a person would say it.
std::string human_duration(double seconds) {
  // The value rounds to the nearest second and then truncates to the largest unit: 89.6 s becomes
  // 90 s and prints "1m", and 7199 s prints "1h".
  if (seconds < 0) seconds = 0;
  const auto s = static_cast<std::uint64_t>(seconds + 0.5);
  if (s < 60) return std::to_string(s) + "s";
  if (s < 3600) return std::to_string(s / 60) + "m";
  if (s < 86400) return std::to_string(s / 3600) + "h";
  return std::to_string(s / 86400) + "d";
}

// Splits a progress-character string into UTF-8 characters.
std::string utf8_char(std::string_view s, std::size_t index) {
  std::size_t i = 0;
  for (std::size_t k = 0; i < s.size(); ++k) {
    // Continuation bytes (10xxxxxx) join the lead byte before them, so each index names one whole
    // character. An index past the end yields a space.
    std::size_t len = 1;
    while (i + len < s.size() && (static_cast<unsigned char>(s[i + len]) & 0xC0) == 0x80) ++len;
    if (k == index) return std::string(s.substr(i, len));
    i += len;
  }
  return " ";
}

void write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      // An interrupted write is retried, and a short write goes on with the unwritten rest.
      if (errno == EINTR) continue;
      return;  // the terminal went away; progress output is best effort
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace

bool ProgressBar::should_draw_on_stderr() {
  if (::isatty(STDERR_FILENO) != 1) return false;
  // Any value hides the bar, even an empty one.
  if (std::getenv("NO_COLOR") != nullptr) return false;
  const char* term = std::getenv("TERM");
  return term != nullptr && std::strcmp(term, "dumb") != 0;
}

ProgressBar::ProgressBar(std::uint64_t length) : ProgressBar(length, should_draw_on_stderr(), STDERR_FILENO) {}

ProgressBar::ProgressBar(std::uint64_t length, bool visible, int fd)
    : length_(length), visible_(visible), fd_(fd), started_(std::chrono::steady_clock::now()) {}

void ProgressBar::set_style(std::string_view tmpl, std::string_view progress_chars) {
  std::lock_guard lock(mutex_);
  template_ = tmpl;
  chars_ = progress_chars;
}

void ProgressBar::set_message(std::string_view message) {
  {
    std::lock_guard lock(mutex_);
    message_ = message;
  }
  // The lock is released before this call, because draw renders under the same non-recursive
  // mutex.
  draw(false);
}

void ProgressBar::inc(std::uint64_t delta) {
  position_.fetch_add(delta, std::memory_order_relaxed);
  // The position counts even when the bar is hidden, so position() and render() stay correct.
  if (!visible_) return;
  const std::int64_t now = now_ns(started_);
  std::int64_t due = next_draw_ns_.load(std::memory_order_relaxed);
  // next_draw_ns_ starts at 0, so the first inc draws at once; after that, draws are at least 50
  // ms apart.
  if (now < due) return;
  // One thread wins the slot; the others skip this redraw.
  if (next_draw_ns_.compare_exchange_strong(due, now + kRedrawIntervalNs, std::memory_order_relaxed)) draw(false);
}

void ProgressBar::finish_with_message(std::string_view message) {
  // Setting the position to the length makes {pos} equal {len}, {eta} show 0s and the bar full.
  position_.store(length_, std::memory_order_relaxed);
  {
    std::lock_guard lock(mutex_);
    message_ = message;
  }
  draw(true);
}

std::string ProgressBar::render() const {
  std::lock_guard lock(mutex_);
  const std::uint64_t pos = position();
  const double elapsed = static_cast<double>(now_ns(started_)) / 1e9;
  std::string out;
  std::string_view t = template_;
  // Text outside braces is copied as it stands. A '{' with no '}' after it is copied along with
  // the rest, and an unknown key is written back inside its braces.
  while (!t.empty()) {
    const std::size_t open = t.find('{');
    if (open == std::string_view::npos) {
      out += t;
      break;
    }
    out += t.substr(0, open);
    const std::size_t close = t.find('}', open);
    if (close == std::string_view::npos) {
      out += t.substr(open);
      break;
    }
    const std::string_view key = t.substr(open + 1, close - open - 1);
    t.remove_prefix(close + 1);
    if (key == "msg") {
      out += message_;
    } else if (key == "pos") {
      out += std::to_string(pos);
    } else if (key == "len") {
      out += std::to_string(length_);
    } else if (key == "eta") {
      // Elapsed time is scaled by remaining over done: 25 of 100 after 10 s gives 10 × 75 / 25 =
      // 30 s. With no progress yet, or when done, it gives 0.
      const double eta = (pos == 0 || pos >= length_)
                             ? 0.0
                             : elapsed * static_cast<double>(length_ - pos) / static_cast<double>(pos);
      out += human_duration(eta);
    } else if (key == "elapsed") {
      out += human_duration(elapsed);
    } else if (key.starts_with("bar")) {
      // bar[:width[.style[/alt]]]
      std::size_t width = 20;
      std::string_view style, alt;
      // Any key that starts with "bar" draws a bar. "bar:30.green/red" gives 30 columns, a green
      // fill and a red rest. A width that is not a number parses as 0.
      if (key.size() > 3 && key[3] == ':') {
        std::string_view spec = key.substr(4);
        const std::size_t dot = spec.find('.');
        const std::string_view w = spec.substr(0, dot);
        if (!w.empty()) width = std::strtoul(std::string(w).c_str(), nullptr, 10);
        if (width > 1000) width = 1000;
        if (dot != std::string_view::npos) {
          spec.remove_prefix(dot + 1);
          const std::size_t slash = spec.find('/');
          style = spec.substr(0, slash);
          if (slash != std::string_view::npos) alt = spec.substr(slash + 1);
        }
      }
      // An empty length counts as full, and a position past the length is capped at one.
      const double fraction = length_ == 0 ? 1.0 : std::min(1.0, static_cast<double>(pos) / static_cast<double>(length_));
      const auto filled = static_cast<std::size_t>(fraction * static_cast<double>(width));
      // Filled columns round down, and a head follows unless the bar is full: 50 of 100 at width
      // 40 gives 20 fill characters, one head and 19 rest.
      const bool head = filled < width;
      const std::string fill_char = utf8_char(chars_, 0), head_char = utf8_char(chars_, 1),
                        rest_char = utf8_char(chars_, 2);
      const char* style_code = colour_code(style);
      const char* alt_code = colour_code(alt);
      if (style_code) out += style_code;
      for (std::size_t i = 0; i < filled; ++i) out += fill_char;
      if (head) out += head_char;
      if (style_code) out += "\x1b[0m";
      const std::size_t rest = width - filled - (head ? 1 : 0);
      if (rest != 0) {
        if (alt_code) out += alt_code;
        for (std::size_t i = 0; i < rest; ++i) out += rest_char;
        if (alt_code) out += "\x1b[0m";
      }
    } else {
      out += '{';
      out += key;
      out += '}';
    }
  }
  return out;
}

void ProgressBar::draw(bool final) {
  if (!visible_) return;
  // \r returns to the start of the line, ESC [K clears what a longer line left.
  std::string line(1, '\r');
  // The line is rendered before the lock is taken, because render() locks mutex_ itself.
  line += render();
  line += "\x1b[K";
  std::lock_guard lock(mutex_);
  // After the final draw nothing more is written, so the finished line stays on screen intact.
  if (finished_) return;
  if (final) {
    line += '\n';
    finished_ = true;
  }
  write_all(fd_, line);
}

}  // namespace vornik::pre_processor
