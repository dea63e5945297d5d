#include "logging_bridge.h"

#include <atomic>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "errors.h"
#include "py_ref.h"
#include "support/log.h"

namespace vornik::bindings {
namespace {

namespace log = pre_processor::log;

int python_level(log::Level level) {
  switch (level) {
    case log::Level::Error: return 40;
    case log::Level::Warn: return 30;
    case log::Level::Info: return 20;
    case log::Level::Debug: return 10;
    default: return 5;
  }
}

struct CacheEntry {
  std::string target;
  PyObject* logger;  // strong reference, kept for the life of the process
  log::Level limit;
};

// Immutable once published; replaced as a whole.
using Cache = std::vector<CacheEntry>;

// Sets aside the exception pending on entry and restores it on exit, so a
// record forwarded while a call is failing cannot replace that call's error.
// With nothing pending on entry, an exception raised meanwhile stays pending.
class PendingException {
 public:
  PendingException() : saved_(PyErr_GetRaisedException()) {}
  ~PendingException() {
    if (saved_ != nullptr) {
      PyErr_Clear();
      PyErr_SetRaisedException(saved_);
    }
  }
  PendingException(const PendingException&) = delete;
  PendingException& operator=(const PendingException&) = delete;

 private:
  PyObject* saved_;
};

class LoggingBridge final : public log::Sink {
 public:
  explicit LoggingBridge(PyObject* logging_module) : logging_(logging_module) {
    cache_.store(new Cache, std::memory_order_release);
  }
  // Runs only for a bridge that lost the install race, with the lock held.
  ~LoggingBridge() override {
    Py_XDECREF(logging_);
    delete cache_.load(std::memory_order_acquire);
  }

  bool enabled(log::Level level, std::string_view target) const override {
    if (const CacheEntry* e = lookup(target); e != nullptr && level > e->limit) return false;
    return level <= kTopLimit;
  }

  void log(const log::Record& record) override {
    const CacheEntry* cached = lookup(record.target);
    if ((cached != nullptr && record.level > cached->limit) || record.level > kTopLimit) return;
    if (Py_IsFinalizing()) return;

    // Declared in this order so that the caller's pending exception is back in
    // place before the thread state is given up, on every path.
    TakeGil attached;
    PendingException pending;
    try {
      forward(record, cached);
    } catch (const std::exception&) {
      // Out of memory while building the record: it is dropped, and nothing a
      // log call throws reaches the library code that logged.
    }
  }

 private:
  static constexpr log::Level kTopLimit = log::Level::Debug;

  const CacheEntry* lookup(std::string_view target) const {
    const Cache* cache = cache_.load(std::memory_order_acquire);
    for (const CacheEntry& e : *cache)
      if (e.target == target) return &e;
    return nullptr;
  }

  // Steps that may raise: the exception is left pending and the record dropped.
  void forward(const log::Record& record, const CacheEntry* cached) {
    std::string name;
    name.reserve(record.target.size());
    for (std::size_t i = 0; i < record.target.size(); ++i) {
      if (record.target.compare(i, 2, "::") == 0) {
        name += '.';
        ++i;
      } else {
        name += record.target[i];
      }
    }
    PyRef logger;
    if (cached != nullptr) {
      logger = PyRef::borrow(cached->logger);
    } else {
      logger = PyRef(PyObject_CallMethod(logging_, "getLogger", "s#", name.data(),
                                         static_cast<Py_ssize_t>(name.size())));
      if (!logger) return;
    }
    const int level = python_level(record.level);
    PyRef is_enabled(PyObject_CallMethod(logger.get(), "isEnabledFor", "i", level));
    if (!is_enabled) return;
    int truth = PyObject_IsTrue(is_enabled.get());
    if (truth < 0) return;
    if (truth == 1) {
      PyRef pathname = record.file.empty()
                           ? PyRef::borrow(Py_None)
                           : PyRef(PyUnicode_FromStringAndSize(record.file.data(),
                                                               static_cast<Py_ssize_t>(record.file.size())));
      if (!pathname) return;
      PyRef made(PyObject_CallMethod(logger.get(), "makeRecord", "s#iOIs#()OOO", name.data(),
                                     static_cast<Py_ssize_t>(name.size()), level, pathname.get(),
                                     static_cast<unsigned>(record.line), record.message.data(),
                                     static_cast<Py_ssize_t>(record.message.size()), Py_None, Py_None,
                                     Py_None));
      if (!made) return;
      PyRef handled(PyObject_CallMethod(logger.get(), "handle", "O", made.get()));
      if (!handled) return;
    }
    if (cached == nullptr) remember(record.target, logger.get());
  }

  void remember(std::string_view target, PyObject* logger) {
    log::Level limit = log::Level::Off;
    static constexpr log::Level kProbe[] = {log::Level::Trace, log::Level::Debug, log::Level::Info,
                                            log::Level::Warn, log::Level::Error};
    for (log::Level candidate : kProbe) {
      PyRef answer(PyObject_CallMethod(logger, "isEnabledFor", "i", python_level(candidate)));
      int truth = answer ? PyObject_IsTrue(answer.get()) : -1;
      if (truth < 0) {
        limit = log::Level::Trace;  // the exception stays pending
        break;
      }
      if (truth == 1) {
        limit = candidate;
        break;
      }
    }
    Cache* current = cache_.load(std::memory_order_acquire);
    auto next = std::make_unique<Cache>(*current);
    next->push_back(CacheEntry{std::string(target), logger, limit});
    Py_INCREF(logger);  // only once the entry exists, so a failed push leaks nothing
    if (cache_.compare_exchange_strong(current, next.get(), std::memory_order_acq_rel)) {
      next.release();
      // Readers may still hold the old map: it is retired, not freed.
      std::lock_guard guard(retired_lock_);
      retired_.emplace_back(current);
    } else {
      // Another thread replaced the map first; this entry is learned again later.
      Py_DECREF(next->back().logger);
    }
  }

  PyObject* logging_;  // strong reference
  std::atomic<Cache*> cache_;
  std::mutex retired_lock_;
  std::vector<std::unique_ptr<Cache>> retired_;
};

}  // namespace

bool install_logging_bridge() {
  PyObject* logging = PyImport_ImportModule("logging");
  if (logging == nullptr) {
    raise_with_cause(PyExc_ImportError, "Failed to initialize python logging");
    return false;
  }
  if (log::set_sink(std::make_unique<LoggingBridge>(logging))) {
    log::set_max_level(log::Level::Debug);
  }
  // A bridge that lost the race drops its reference to `logging` with itself.
  return true;
}

}  // namespace vornik::bindings
