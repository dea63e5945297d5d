#include <gtest/gtest.h>

#include <atomic>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/worker_pool.h"

namespace vornik::pre_processor {
namespace {

// Jobs queued from the calling thread and from inside pool jobs all run, once,
// before wait() returns; the group can be waited on again after more jobs.
TEST(TaskGroup, RunsEveryQueuedJobBeforeWaitReturns) {
  pool::TaskGroup group;
  std::vector<std::atomic<int>> runs(1000);
  pool::parallel_for(500, [&](std::size_t i) { group.run([&runs, i] { ++runs[i]; }); });
  for (std::size_t i = 500; i < 1000; ++i) group.run([&runs, i] { ++runs[i]; });
  group.wait();
  for (std::size_t i = 0; i < runs.size(); ++i) ASSERT_EQ(runs[i].load(), 1) << i;
  group.run([&] { ++runs[0]; });
  group.wait();
  EXPECT_EQ(runs[0].load(), 2);
}

// Queued jobs may start nested parallel loops of their own.
TEST(TaskGroup, JobsMayRunParallelLoops) {
  pool::TaskGroup group;
  std::atomic<std::size_t> sum{0};
  for (int j = 0; j < 16; ++j)
    group.run([&] { pool::parallel_for(1000, [&](std::size_t i) { sum += i; }); });
  group.wait();
  EXPECT_EQ(sum.load(), 16u * (999u * 1000u / 2));
}

TEST(TaskGroup, WaitReportsAJobsFailure) {
  struct Case {
    const char* name;
    void (*fail)();
  };
  const Case cases[] = {
      {"bad_alloc", [] { throw std::bad_alloc(); }},
      {"runtime_error", [] { throw std::runtime_error("job failed"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    pool::TaskGroup group;
    std::atomic<int> others{0};
    for (int j = 0; j < 8; ++j) group.run([&] { ++others; });
    group.run(c.fail);
    if (std::string(c.name) == "bad_alloc") {
      EXPECT_THROW(group.wait(), std::bad_alloc);
    } else {
      EXPECT_THROW(group.wait(), std::runtime_error);
    }
  }
}

}  // namespace
}  // namespace vornik::pre_processor
