/*
 * Tests periodic_operation through a subclass that counts check() calls. start runs a worker
 * thread that alternates passes of check() with waits, and stop halts and joins it; each state
 * change is logged as "thread status: <word> (<number>)", and each pass logs "operation status"
 * steps. The fixture sends the job's log to an in-memory sink at debug level, so a test waits for
 * a message to know where the worker is, then checks the order of messages. Restarts, a throwing
 * check, a stop during a long wait, destroying a running job and the status words are each
 * covered.
 */
#include "session/periodic_operation.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <stdexcept>

#include "session/logger_registry.hpp"
#include "tests/support/test_log_sink.hpp"

namespace pelmo::session {

namespace {

using start_result = periodic_operation::start_result;
using stop_result = periodic_operation::stop_result;
using namespace std::chrono_literals;

// Upper bound for every wait on the worker; a wait returns as soon as its message appears, so this
// bound matters only when the worker is stuck.
constexpr auto deadline = 10s;

class counting_job : public periodic_operation {
 public:
  using periodic_operation::periodic_operation;
  // Stops here, so the worker is joined while check() and the counters of this class still exist;
  // by the time the base destructor runs, these members are already destroyed.
  ~counting_job() override { stop(); }

  void check() override {
    // Keeps this call's own count, so the comparison does not read the atomic a second time.
    const int n = ++checks;
    // With fail_first = 1, call 1 throws and calls 2 onward return normally.
    if (n <= fail_first) throw std::runtime_error("disk full");
  }

  // Atomic because the worker increments it while the test thread reads it.
  std::atomic<int> checks{0};
  // Set before start() and only read by the worker afterwards.
  int fail_first = 0;
};

class periodic_operation_test : public ::testing::Test {
 protected:
  periodic_operation_test() {
    auto l = std::make_shared<spdlog::logger>("settings", sink);
    // Debug level, so messages written at debug level reach the sink.
    l->set_level(spdlog::level::debug);
    job_logger = std::make_shared<settings_logger>(l);
  }

  std::unique_ptr<counting_job> make_job() {
    // Every job in a test shares the fixture's io_context and recursive mutex.
    auto job = std::make_unique<counting_job>(ioc, mutex);
    job->set_logger(job_logger);
    return job;
  }

  // Messages only, in the order written.
  std::vector<std::string> messages() {
    std::vector<std::string> out;
    // Skips the first ten characters, then drops everything up to and including the first "] "
    // after them, leaving only the message text.
    for (const auto& line : sink->lines()) out.push_back(line.substr(line.find("] ", 10) + 2));
    return out;
  }

  std::ptrdiff_t index_of(const std::vector<std::string>& lines, const std::string& text) {
    auto it = std::find(lines.begin(), lines.end(), text);
    // Returns -1 for a missing message, so a check that compares indices fails when the message is
    // absent.
    return it == lines.end() ? -1 : it - lines.begin();
  }

  boost::asio::io_context ioc;
  std::shared_ptr<std::recursive_mutex> mutex = std::make_shared<std::recursive_mutex>();
  std::shared_ptr<test_log_sink> sink = std::make_shared<test_log_sink>();
  std::shared_ptr<settings_logger> job_logger;
};

TEST_F(periodic_operation_test, stop_before_start_returns_1_and_logs_initialized) {
  auto job = make_job();
  // A job that never started returns not_running and logs its status as initialized, number 0.
  EXPECT_EQ(job->stop(), stop_result::not_running);
  EXPECT_EQ(messages(), std::vector<std::string>{"thread status: initialized (0)"});
  EXPECT_EQ(job->status(), periodic_operation::initialized);
  EXPECT_EQ(job->checks, 0);
}

TEST_F(periodic_operation_test, runs_checks_until_stopped) {
  auto job = make_job();
  ASSERT_EQ(job->start(), start_result::started);
  // "Waiting" is logged after a pass, so at least one check has run by now.
  ASSERT_TRUE(sink->wait_for("operation status: Waiting", deadline));
  EXPECT_EQ(job->status(), periodic_operation::running);
  // A second start while running returns already_running and starts no second worker.
  EXPECT_EQ(job->start(), start_result::already_running);  // nothing started
  EXPECT_EQ(job->stop(), stop_result::stopped);
  EXPECT_EQ(job->status(), periodic_operation::stopped);
  EXPECT_GE(job->checks, 1);

  const auto lines = messages();
  const std::vector<std::string> in_order = {
      "thread status: started (1)",     "thread status: running (2)",
      "operation status: Assessing",    "operation status: Start checking",
      "operation status: End checking", "operation status: Waiting",
      "thread status: halting (3)",     "Waiting for operator thread to stop (0 canceled)",
      "thread status: exiting (4)",     "thread status: stopped (5)",
  };
  // Starts at -1 so the first message may sit at index 0; each later one must come after the one
  // before.
  std::ptrdiff_t previous = -1;
  for (const auto& text : in_order) {
    const auto at = index_of(lines, text);
    EXPECT_GT(at, previous) << text;
    previous = at;
  }
  // Exactly one "started" line shows the second start call logged nothing.
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "thread status: started (1)"), 1);
  // "stopped" is the last line: nothing is logged after stop returns.
  EXPECT_EQ(lines.back(), "thread status: stopped (5)");
}

TEST_F(periodic_operation_test, start_after_stop_creates_a_new_worker) {
  auto job = make_job();
  ASSERT_EQ(job->start(), start_result::started);
  ASSERT_TRUE(sink->wait_for("thread status: running (2)", deadline));
  ASSERT_EQ(job->stop(), stop_result::stopped);
  const int checks_before = job->checks;

  // Cleared, so the indices below refer only to the second run.
  sink->clear();
  ASSERT_EQ(job->start(), start_result::started);
  ASSERT_TRUE(sink->wait_for("operation status: End checking", deadline));
  const auto lines = messages();
  EXPECT_LT(index_of(lines, "thread status: started (1)"),
            index_of(lines, "thread status: running (2)"));
  EXPECT_GE(index_of(lines, "thread status: started (1)"), 0);
  // The counter belongs to the job object, so a restart keeps counting from where it was.
  EXPECT_GT(job->checks, checks_before);
  EXPECT_EQ(job->stop(), stop_result::stopped);
}

TEST_F(periodic_operation_test, failing_check_is_logged_and_job_goes_on) {
  auto job = make_job();
  job->fail_first = 1;
  ASSERT_EQ(job->start(), start_result::started);
  ASSERT_TRUE(sink->wait_for("check failed: disk full", deadline));
  // The next pass, about a second later, runs normally.
  const auto until = std::chrono::steady_clock::now() + deadline;
  // Polls for the second pass rather than sleeping a fixed time, and gives up at the deadline.
  while (job->checks < 2 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_GE(job->checks, 2);
  EXPECT_EQ(job->status(), periodic_operation::running);
  EXPECT_EQ(job->stop(), stop_result::stopped);
  const auto lines = messages();
  // Only call 1 fails: call 2 has n = 2, which is above fail_first.
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "check failed: disk full"), 1);
  // index_of finds the first "End checking", so the failure came before the end of the first pass,
  // and that pass still finished.
  EXPECT_LT(index_of(lines, "check failed: disk full"),
            index_of(lines, "operation status: End checking"));
}

TEST_F(periodic_operation_test, stop_right_after_start_joins_the_worker) {
  auto job = make_job();
  ASSERT_EQ(job->start(), start_result::started);
  // The worker may not have taken the mutex yet; either way it is ended and joined.
  EXPECT_EQ(job->stop(), stop_result::stopped);
  EXPECT_EQ(job->status(), periodic_operation::stopped);
  const auto lines = messages();
  EXPECT_GE(index_of(lines, "thread status: exiting (4)"), 0);
  EXPECT_EQ(lines.back(), "thread status: stopped (5)");
  // The job can be started again after such a quick stop.
  EXPECT_EQ(job->start(), start_result::started);
  EXPECT_EQ(job->stop(), stop_result::stopped);
}

// A job whose passes are an hour apart.
class hourly_job : public counting_job {
 public:
  using counting_job::counting_job;
  // One hour, so after its first pass the worker stays in its wait until stop ends it.
  std::chrono::nanoseconds interval() const override { return std::chrono::hours(1); }
};

TEST_F(periodic_operation_test, stop_wakes_a_worker_waiting_for_its_next_pass) {
  hourly_job job(ioc, mutex);
  job.set_logger(job_logger);
  ASSERT_EQ(job.start(), start_result::started);
  ASSERT_TRUE(sink->wait_for("operation status: Waiting", deadline));
  // Runs stop on another thread, so a stop that never returns shows up as a timeout instead of
  // hanging the test.
  auto stopped = std::async(std::launch::async, [&] { return job.stop(); });
  ASSERT_EQ(stopped.wait_for(deadline), std::future_status::ready);
  EXPECT_EQ(stopped.get(), stop_result::stopped);
  // Exactly one check: stop ended the wait instead of letting another pass run.
  EXPECT_EQ(job.checks, 1);
  EXPECT_EQ(messages().back(), "thread status: stopped (5)");
}

// A job that does not stop itself: the base destructor is the last guard.
class unguarded_job : public periodic_operation {
 public:
  using periodic_operation::periodic_operation;
  // No destructor of its own, so only periodic_operation's destructor can stop and join this
  // worker.
  void check() override {}
};

TEST_F(periodic_operation_test, destroying_a_started_job_stops_and_joins_it) {
  auto job = std::make_unique<unguarded_job>(ioc, mutex);
  job->set_logger(job_logger);
  ASSERT_EQ(job->start(), start_result::started);
  // Wait until the worker sleeps between passes, so no check runs during destruction.
  ASSERT_TRUE(sink->wait_for("operation status: Waiting", deadline));
  // Destroys the job; the "stopped" line after it shows the base destructor stopped the worker.
  job.reset();
  EXPECT_EQ(messages().back(), "thread status: stopped (5)");
}

TEST_F(periodic_operation_test, default_logger_is_one_shared_instance) {
  // Each call returns the same shared pointer.
  EXPECT_EQ(periodic_operation::default_logger(), periodic_operation::default_logger());
  counting_job job(ioc, mutex);
  // This job never got set_logger, so it writes to the default logger and the fixture's sink stays
  // empty.
  EXPECT_EQ(job.stop(), stop_result::not_running);
  EXPECT_TRUE(sink->lines().empty());
}

TEST(periodic_operation_status, words) {
  const std::pair<int, const char*> cases[] = {
      {0, "initialized"}, {1, "started"}, {2, "running"}, {3, "halting"},
      {4, "exiting"},     {5, "stopped"}, {6, "unknown"}, {-1, "unknown"},
  };
  // Words exist for 0 to 5; any other number, 6 and -1 included, gives "unknown".
  for (const auto& c : cases) EXPECT_STREQ(periodic_operation::status_word(c.first), c.second);
}

}  // namespace

}  // namespace pelmo::session
