/*
 * Runs each crash-reporting scenario in a forked child whose APPDATA points at a fresh temp
 * folder. The test then checks three things: how the child ended, the report files in the
 * sentry-db folder under the data folder, and the text of pelmo.log. A crash therefore takes down
 * only the child, never the test runner. The scenarios cover a segfault after a repeated init,
 * crashes after the reporting has shut down, and an empty DSN.
 */
#include "app/crash_reporting.hpp"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/spdlog.h>

#include "session/data_paths.hpp"
#include "tests/support/temp_folder.hpp"

namespace pelmo::app {

namespace {

namespace fs = std::filesystem;

std::string read_file(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Runs `body` in a child process with the data folder in `folder`; its wait status.
template <typename Body>
int in_child(const loopback::temp_folder& folder, Body body) {
  // The child is a copy of the test process, so `body` sees the same code and captured state,
  // while its signals end only the child.
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::setenv("APPDATA", folder.path().c_str(), 1);
    // Reports and the log are written under the app data folder, so it must exist before `body`
    // starts reporting.
    fs::create_directories(pelmo::session::app_data_dir());
    // If `body` returns, the child leaves with _exit(0), which skips gtest's teardown and any
    // atexit handlers in the copy.
    body();
    ::_exit(0);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return status;
}

TEST(CrashReporting, SegfaultLeavesAReport) {
  loopback::temp_folder folder;
  const int status = in_child(folder, [] {
    init_crash_reporting();
    init_crash_reporting();  // once only
    ::raise(SIGSEGV);
  });
  // The child must die by the signal itself, not exit, so the handler passes the crash on after
  // writing the report.
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGSEGV);

  const fs::path db = folder.path() / "Pelmora" / "sentry-db";
  std::vector<fs::path> reports;
  // The folder must hold exactly one entry; a second report would mean the crash was handled
  // twice.
  for (const auto& entry : fs::directory_iterator(db)) reports.push_back(entry.path());
  ASSERT_EQ(reports.size(), 1u);
  const std::string report = read_file(reports[0]);
  EXPECT_NE(report.find("release=kavri@"), std::string::npos) << report;
  EXPECT_NE(report.find("signal=11\n"), std::string::npos) << report;

  const std::string log = read_file(folder.path() / "Pelmora" / "pelmo.log");
  EXPECT_NE(log.find("] [sentry] [info] Initializing Sentry crash reporting"), std::string::npos)
      << log;
  EXPECT_NE(log.find("] [sentry] [info] Sentry crash reporting initialized successfully"),
            std::string::npos)
      << log;
  // This looks for a second "Initializing" after the success line; npos means initialization ran
  // only once. If the success line were absent, the search would also start at npos and pass, but
  // the check above already covers that case.
  EXPECT_EQ(log.find("Initializing Sentry crash reporting", log.find("initialized successfully")),
            std::string::npos)
      << "started twice: " << log;
}

// directory_iterator throws if the database folder was never created.
std::vector<std::string> reports_in(const fs::path& db) {
  std::vector<std::string> reports;
  for (const auto& entry : fs::directory_iterator(db)) reports.push_back(read_file(entry.path()));
  return reports;
}

// The shutdown comes before the program's last steps (the engine's end, the
// statics' destructors): a crash there, also after main, is still reported.
TEST(CrashReporting, ACrashAfterTheShutdownIsReported) {
  struct crash_case {
    const char* name;
    void (*crash)();
    int signal;
  };
  const crash_case cases[] = {
      {"after the shutdown", [] { ::raise(SIGSEGV); }, SIGSEGV},
      {"after main, while the process exits",
       [] {
         // Registered after start and shutdown have run, so this handler aborts during std::exit
         // and the abort arrives as SIGABRT once main is over.
         std::atexit([] { std::abort(); });
         std::exit(0);
       },
       SIGABRT},
  };
  for (const crash_case& c : cases) {
    SCOPED_TRACE(c.name);
    loopback::temp_folder folder;
    const int status = in_child(folder, [&c] {
      // Exit codes 3, 4 and 5 say which step failed; a second shutdown must also return 0.
      if (!start_crash_reporting(make_crash_report_options())) ::_exit(3);
      if (shutdown_crash_reporting() != 0) ::_exit(4);
      if (shutdown_crash_reporting() != 0) ::_exit(5);
      c.crash();
    });
    ASSERT_TRUE(WIFSIGNALED(status)) << status;
    EXPECT_EQ(WTERMSIG(status), c.signal);
    const auto reports = reports_in(folder.path() / "Pelmora" / "sentry-db");
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_NE(reports[0].find("signal=" + std::to_string(c.signal) + "\n"), std::string::npos)
        << reports[0];
    const std::string log = read_file(folder.path() / "Pelmora" / "pelmo.log");
    EXPECT_NE(log.find("[sentry] [info] Shutting down Sentry"), std::string::npos) << log;
  }
}

TEST(CrashReporting, EmptyDsnAndAnotherLoggersName) {
  loopback::temp_folder folder;
  const int status = in_child(folder, [&folder] {
    auto sink = std::make_shared<spdlog::sinks::basic_file_sink_mt>(
        (folder.path() / "http_report.log").string());
    // The empty-DSN error is expected in this logger's file rather than in pelmo.log.
    spdlog::register_logger(std::make_shared<spdlog::logger>("http_report", sink));
    crash_report_options options = make_crash_report_options();
    options.dsn.clear();
    // Start must report failure when the DSN is empty.
    if (start_crash_reporting(options)) ::_exit(3);
    if (shutdown_crash_reporting() != 0) ::_exit(4);
    // _exit skips destructors, so the file sink is flushed here or its text could be lost.
    spdlog::get("http_report")->flush();
  });
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  const std::string log = read_file(folder.path() / "http_report.log");
  EXPECT_NE(log.find("[http_report] [error] Sentry DSN is empty, initialization aborted"),
            std::string::npos)
      << log;
  // Nothing was started, so shutdown must not log a shutdown.
  EXPECT_EQ(log.find("Shutting down"), std::string::npos);
}

}  // namespace

}  // namespace pelmo::app
