#include "session/background_jobs.hpp"

#include <atomic>
#include <future>
#include <memory>
#include <stdexcept>

#include <gtest/gtest.h>

#include "tests/support/test_log_sink.hpp"

namespace pelmo::session {

TEST(BackgroundJobs, RunConcurrentlyAndJoinWaitsForThem) {
  auto sink = std::make_shared<test_log_sink>();
  auto log = std::make_shared<spdlog::logger>("kavri", sink);
  std::atomic<int> finished{0};
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  {
    background_jobs jobs(log);
    // Both wait for the release: neither blocks the caller or the other.
    for (int i = 0; i < 2; ++i)
      jobs.run([&finished, released] {
        released.wait();
        ++finished;
      });
    jobs.run([] { throw std::runtime_error("fetch went wrong"); });
    EXPECT_EQ(finished.load(), 0);
    release.set_value();
    jobs.join();
    EXPECT_EQ(finished.load(), 2);
    // Still usable after a join; the destructor waits for this one.
    jobs.run([&finished] { ++finished; });
  }
  EXPECT_EQ(finished.load(), 3);
  EXPECT_TRUE(sink->contains("[kavri] [error] background job failed: fetch went wrong"));
}

// A job that waits long asks whether to stop; join() tells it so and waits for it.
TEST(BackgroundJobs, JoinTellsWaitingJobsToStop) {
  std::atomic<bool> told{false};
  std::promise<void> waiting;
  background_jobs jobs(nullptr);
  jobs.run([&jobs, &told, &waiting] {
    waiting.set_value();
    while (!jobs.stopping(std::chrono::milliseconds(50))) {
    }
    // Run from a job while the runner joins: still waited for.
    jobs.run([&told] { told = true; });
  });
  waiting.get_future().wait();
  EXPECT_FALSE(jobs.stopping());
  jobs.join();
  EXPECT_TRUE(told.load());
  EXPECT_FALSE(jobs.stopping());
}

}  // namespace pelmo::session
