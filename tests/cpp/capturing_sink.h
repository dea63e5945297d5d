// The test binary's one log sink: installed on first use, it keeps every record
// at Debug level or above. Every test file that looks at log records uses this
// one, since a process accepts a single sink.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "support/log.h"

namespace vornik::pre_processor::log::testing {

struct Captured {
  Level level;
  std::string target, message, file;
  std::uint32_t line;
};

class CapturingSink : public Sink {
 public:
  bool enabled(Level level, std::string_view) const override { return level <= Level::Debug; }
  void log(const Record& r) override {
    std::lock_guard g(lock);
    records.push_back({r.level, std::string(r.target), std::string(r.message), std::string(r.file), r.line});
  }
  // Takes the records captured so far, leaving none.
  std::vector<Captured> take() {
    std::lock_guard g(lock);
    return std::exchange(records, {});
  }
  std::mutex lock;
  std::vector<Captured> records;
};

// Installs the sink on first call (and reports whether that worked through
// installed()); afterwards returns the same sink.
inline CapturingSink& capturing_sink() {
  static CapturingSink* sink = [] {
    auto owned = std::make_unique<CapturingSink>();
    CapturingSink* raw_sink = owned.get();
    if (!set_sink(std::move(owned))) return static_cast<CapturingSink*>(nullptr);
    set_max_level(Level::Debug);
    return raw_sink;
  }();
  static CapturingSink unused;  // only reached if another sink was installed first
  return sink != nullptr ? *sink : unused;
}

inline bool installed() { return sink() == &capturing_sink(); }

}  // namespace vornik::pre_processor::log::testing
