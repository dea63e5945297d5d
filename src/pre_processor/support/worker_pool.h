// The process-wide data-parallel worker pool.
//
// One pool per process, built on first parallel use (safe under concurrent first
// use) on oneTBB. Its size is the number of CPUs in the process's affinity mask,
// or VORNIK_NUM_THREADS when that holds a positive integer; worker threads get a
// 2 MiB stack, or VORNIK_THREAD_STACK_SIZE bytes when that holds a positive
// integer. The thread that submits a job blocks until every item is done (it may
// work on items itself). Work is split adaptively by work stealing, down to
// single items.
//
// Other oneTBB users in the process are not limited by this pool: it runs its
// jobs in a task_arena of its own and only ever raises oneTBB's process-wide
// parallelism limit (when VORNIK_NUM_THREADS exceeds the CPU count). The worker
// stack size is a process-wide oneTBB setting; oneTBB keeps the largest value
// asked for, so another library that wants larger stacks still gets them.
//
// After fork(), a child process that inherited a running pool has none of its
// threads and cannot restart oneTBB: there, size() is 1 and every job runs on
// the calling thread, with the same results.
//
// parallel_for(n, f) calls f(i) once for every i in [0, n); parallel_map(n, f)
// stores f(i) at index i, so results never depend on which thread ran an item.
// Callers must not throw out of f.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace vornik::pre_processor::pool {

// Number of threads the pool runs work on (the calling thread included).
std::size_t size();

// Runs body(begin, end) over disjoint ranges that cover [0, n), each range at
// most `grain` items long, on the pool.
void parallel_ranges(std::size_t n, std::size_t grain,
                     const std::function<void(std::size_t, std::size_t)>& body);

// Jobs queued for the pool from wherever work turns up, a pool job included:
// run(f) queues f and returns; wait() returns once every queued job is done,
// and fails with the first failure of one (a pool thread's std::bad_alloc, say).
// A thread waiting in a parallel_for meanwhile never takes up queued jobs, so
// queued work fills threads that would otherwise idle. In a forked child, run
// calls f at once.
class TaskGroup {
 public:
  TaskGroup();
  ~TaskGroup();  // waits for what is still queued
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;
  void run(std::function<void()> f);
  void wait();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

template <class F>
void parallel_for(std::size_t n, F&& f) {
  parallel_ranges(n, 1, [&](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) f(i);
  });
}

template <class T, class F>
std::vector<T> parallel_map(std::size_t n, F&& f) {
  std::vector<std::optional<T>> slots(n);
  parallel_for(n, [&](std::size_t i) { slots[i].emplace(f(i)); });
  std::vector<T> out;
  out.reserve(n);
  for (auto& s : slots) out.push_back(std::move(*s));
  return out;
}

}  // namespace vornik::pre_processor::pool
