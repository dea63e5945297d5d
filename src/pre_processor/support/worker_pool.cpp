#include "support/worker_pool.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <mutex>

#include <unistd.h>

#include <tbb/blocked_range.h>
#include <tbb/global_control.h>
#include <tbb/info.h>
#include <tbb/parallel_for.h>
#include <tbb/partitioner.h>
#include <tbb/task_arena.h>
#include <tbb/task_group.h>

namespace vornik::pre_processor::pool {
namespace {

// A setting holding a positive decimal integer (digits only, no sign); anything
// else counts as not set.
std::size_t env_positive(const char* name, std::size_t fallback) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return fallback;
  for (const char* c = v; *c != '\0'; ++c)
    if (*c < '0' || *c > '9') return fallback;
  errno = 0;
  char* end = nullptr;
  unsigned long long n = std::strtoull(v, &end, 10);
  if (errno == ERANGE || *end != '\0' || n == 0) return fallback;
  return static_cast<std::size_t>(n);
}

// Thread creation failing inside oneTBB ends the process, so the settings are
// kept within what the system can always honour.
constexpr std::size_t kMaxThreads = 1024;
constexpr std::size_t kMinStack = 64u << 10;
constexpr std::size_t kMaxStack = 1u << 30;

struct Pool {
  std::unique_ptr<tbb::global_control> stack;
  std::unique_ptr<tbb::global_control> parallelism;
  std::unique_ptr<tbb::task_arena> arena;
  std::size_t threads = 1;
  // The process that built the pool. A child made by fork() inherits the
  // pool's bookkeeping but none of its threads, and oneTBB cannot be restarted
  // in it, so the child runs every job on the calling thread.
  pid_t owner = 0;
};

Pool& instance() {
  static Pool* pool = [] {
    auto* p = new Pool;  // lives until the process ends
    p->owner = ::getpid();
    // default_concurrency() honours the process affinity mask.
    const auto cpus = static_cast<std::size_t>(tbb::info::default_concurrency());
    p->threads = std::min(env_positive("VORNIK_NUM_THREADS", cpus > 0 ? cpus : 1), kMaxThreads);
    const std::size_t stack_bytes =
        std::clamp(env_positive("VORNIK_THREAD_STACK_SIZE", 2u << 20), kMinStack, kMaxStack);
    p->stack = std::make_unique<tbb::global_control>(
        tbb::global_control::thread_stack_size, stack_bytes);
    // Our own arena bounds our jobs; the process-wide limit is only ever
    // raised (for a pool larger than the CPU count), never lowered, so other
    // oneTBB users in the process keep their full parallelism.
    if (p->threads > cpus) {
      p->parallelism = std::make_unique<tbb::global_control>(
          tbb::global_control::max_allowed_parallelism, p->threads);
    }
    p->arena = std::make_unique<tbb::task_arena>(static_cast<int>(p->threads));
    return p;
  }();
  return *pool;
}

bool forked_child(const Pool& p) { return p.owner != ::getpid(); }

}  // namespace

std::size_t size() {
  Pool& p = instance();
  return forked_child(p) ? 1 : p.threads;
}

void parallel_ranges(std::size_t n, std::size_t grain,
                     const std::function<void(std::size_t, std::size_t)>& body) {
  if (n == 0) return;
  if (grain == 0) grain = 1;
  Pool& p = instance();
  if (forked_child(p)) {
    for (std::size_t begin = 0; begin < n; begin += std::min(grain, n - begin)) {
      body(begin, begin + std::min(grain, n - begin));
    }
    return;
  }
  // Isolated, so that a thread waiting for this loop to end only takes up this
  // loop's own ranges: a loop started from inside another loop's range would
  // otherwise wait behind whole outer ranges its thread stole meanwhile.
  p.arena->execute([&] {
    tbb::this_task_arena::isolate([&] {
      tbb::parallel_for(
          tbb::blocked_range<std::size_t>(0, n, grain),
          [&](const tbb::blocked_range<std::size_t>& r) { body(r.begin(), r.end()); },
          tbb::simple_partitioner());
    });
  });
}

struct TaskGroup::Impl {
  Pool& pool = instance();
  tbb::task_group group;
  bool inline_jobs = forked_child(pool);
};

TaskGroup::TaskGroup() : impl_(std::make_unique<Impl>()) {}

TaskGroup::~TaskGroup() {
  try {
    wait();
  } catch (...) {
    // A failure nobody waited for is dropped with the group.
  }
}

void TaskGroup::run(std::function<void()> f) {
  if (impl_->inline_jobs) {
    f();
    return;
  }
  impl_->pool.arena->execute([&] { impl_->group.run(std::move(f)); });
}

void TaskGroup::wait() {
  if (impl_->inline_jobs) return;
  impl_->pool.arena->execute([&] { impl_->group.wait(); });
}

}  // namespace vornik::pre_processor::pool
