/*
 * Tests exit_watcher, which takes the pid of a detached child and later calls a handler with its
 * exit code. The children are shells started through spawn_detached. An exception thrown from a
 * handler, of any type, is written to the watcher's logger instead of leaving the watcher.
 */
#include "platform/detached_process.hpp"

#include <future>
#include <stdexcept>

#include <gtest/gtest.h>

#include "tests/support/test_log_sink.hpp"

namespace pelmo::platform {

namespace {

using namespace std::chrono_literals;

// Runs the script in a detached /bin/sh. A spawn error fails the test, but the pid is still
// returned.
pid_t start_shell(const std::string& script) {
  std::error_code ec;
  const pid_t pid = spawn_detached({"/bin/sh", "-c", script}, false, ec);
  EXPECT_FALSE(ec) << ec.message();
  return pid;
}

TEST(ExitWatcher, HandsOnTheExitCode) {
  exit_watcher watcher;
  std::promise<int> code;
  // The handler may run on another thread; a promise hands the code over, and the wait is bounded
  // at 30 seconds.
  watcher.watch(start_shell("exit 3"), [&code](int c) { code.set_value(c); });
  auto got = code.get_future();
  ASSERT_EQ(got.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(got.get(), 3);
}

// A throwing handler neither ends the process nor goes unseen.
TEST(ExitWatcher, LogsWhatLeavesTheHandler) {
  const auto sink = std::make_shared<test_log_sink>();
  exit_watcher watcher;
  // The logger must be set before watch so the handler's exception reaches the sink.
  watcher.set_logger(std::make_shared<spdlog::logger>("platform", sink));
  watcher.watch(start_shell("exit 0"), [](int) { throw std::runtime_error("handler broke"); });
  EXPECT_TRUE(sink->wait_for("[error] Exception in a helper's exit handler: handler broke", 30s));
  watcher.watch(start_shell("exit 0"), [](int) { throw 7; });
  EXPECT_TRUE(sink->wait_for("Exception in a helper's exit handler: unknown exception", 30s));
}

}  // namespace

}  // namespace pelmo::platform
