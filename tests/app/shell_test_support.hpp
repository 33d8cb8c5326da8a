#pragma once
// What the shell's tests share: a real key/value store in a temp folder, a
// reporter that records what reaches the process-wide slot, and a network
// context running on its own thread.
#include <memory>

#include <spdlog/logger.h>

#include "storage/general_store.hpp"
#include "tests/support/network_thread.hpp"
#include "tests/support/recording_reporter.hpp"
#include "tests/support/temp_folder.hpp"
#include "tests/support/test_log_sink.hpp"

namespace pelmo::app {

namespace shell_test {

// Reports reaching the process-wide slot, kept for the test's scope.
using recording_reporter = loopback::recording_reporter;
using scoped_reporter = loopback::reporter_in_slot;

// A real store file in a temp folder.
struct store_fixture {
  loopback::temp_folder folder{"pelmo-shell"};
  std::shared_ptr<test_log_sink> sink = std::make_shared<test_log_sink>();
  std::shared_ptr<spdlog::logger> log = [this] {
    auto l = std::make_shared<spdlog::logger>("test", sink);
    l->set_level(spdlog::level::trace);
    return l;
  }();
  pelmo::storage::general_store store{log, folder.file("store.dat")};
};

using network_thread = ::network_thread;

}  // namespace shell_test

}  // namespace pelmo::app
