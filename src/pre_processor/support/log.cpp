/*
 * Holds the process-wide sink and maximum level in atomics, and renders field values into a
 * record's text. set_sink publishes the sink once through a three-step state, which sink(),
 * enabled() and dispatch() read. enabled() compares the site's level with the maximum first, so a
 * disabled record costs one relaxed load.
 */
#include "support/log.h"

#include <charconv>
#include <thread>

#include "support/float_text.h"

namespace vornik::pre_processor::log {
namespace {

enum : int { kUninitialized = 0, kInstalling = 1, kInstalled = 2 };

// kInstalling holds off a second installer while g_sink is written. The release store of
// kInstalled, paired with acquire loads, makes the pointer visible to readers.
std::atomic<int> g_state{kUninitialized};
Sink* g_sink = nullptr;  // published by g_state == kInstalled
std::atomic<std::uint8_t> g_max_level{static_cast<std::uint8_t>(Level::Off)};

}  // namespace

bool set_sink(std::unique_ptr<Sink> new_sink) {
  // Only one caller can move the state away from kUninitialized. A loser spins while the state is
  // kInstalling, then returns false, and new_sink is destroyed on return.
  int expected = kUninitialized;
  if (g_state.compare_exchange_strong(expected, kInstalling, std::memory_order_acquire)) {
    g_sink = new_sink.release();  // lives until the process ends
    g_state.store(kInstalled, std::memory_order_release);
    return true;
  }
  while (g_state.load(std::memory_order_acquire) == kInstalling) std::this_thread::yield();
  return false;
}

Sink* sink() {
  return g_state.load(std::memory_order_acquire) == kInstalled ? g_sink : nullptr;
}

void set_max_level(Level level) {
  g_max_level.store(static_cast<std::uint8_t>(level), std::memory_order_relaxed);
}

Level max_level() { return static_cast<Level>(g_max_level.load(std::memory_order_relaxed)); }

bool enabled(const Site& site) {
  // Levels compare by number: with the maximum at Info (3), a Debug (4) site is rejected, and Off
  // (0) rejects every level.
  if (static_cast<std::uint8_t>(site.level) > g_max_level.load(std::memory_order_relaxed))
    return false;
  Sink* s = sink();
  return s != nullptr && s->enabled(site.level, site.target);
}

void append_debug(std::string& out, Raw v) { out += v.text; }

void append_debug(std::string& out, Quoted v) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  for (unsigned char c : v.text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += "\\u{";
          if (c >= 0x10) out += kHex[c >> 4];
          out += kHex[c & 15];
          out += '}';
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
}

void append_debug(std::string& out, bool v) { out += v ? "true" : "false"; }

void append_debug(std::string& out, std::uint64_t v) {
  // 24 bytes hold the longest result: 20 digits, or 19 digits and a minus sign.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

void append_debug(std::string& out, std::int64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

void append_debug(std::string& out, float v) { append_float_debug(out, v); }

void append_debug(std::string& out, double v) {
  char buf[32];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

namespace detail {
void dispatch(const Site& site, std::string_view target, const std::string& message) {
  Sink* s = sink();
  if (s == nullptr) return;
  s->log(Record{site.level, target, message, site.file, site.line});
}
}  // namespace detail

}  // namespace vornik::pre_processor::log
