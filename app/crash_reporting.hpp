#pragma once
// Crash reporting. No crash-reporter kit runs on this platform: a stand-in with
// the kit's calls and results installs handlers for the fatal signals that leave
// a report file in the database folder ("sentry-db" in the data folder) and then
// let the signal end the process as before. The handlers stay installed until the
// process ends, also after the shutdown (which stops the exception reports): a
// crash while the program ends is reported too. Nothing is uploaded. The alternate
// signal stack is the starting thread's: a stack overflow is reported on that
// thread (the main thread); on other threads it ends the process unreported.
//
// Threads: start and shutdown on the main thread only (checked), at the start and
// the end of the run; the state is not locked. The signal handler only makes
// async-signal-safe calls over buffers prepared at start.
#include <memory>
#include <string>

#include <spdlog/logger.h>

namespace pelmo::app {

struct crash_report_options {
  std::string dsn;
  std::string database_path = ".sentry-native";
  std::string release;
  bool debug = false;
};

// This build's options: database in "<data folder>/sentry-db", release
// "kavri@<version>".
crash_report_options make_crash_report_options();
// Starts with this build's options; the result does not matter to the caller.
void init_crash_reporting();
// True when crash reporting is on afterwards (also when it already was).
bool start_crash_reporting(const crash_report_options& options);
// 0, also when it was not on. The fatal signals' reports go on until the end.
int shutdown_crash_reporting();
// The logger given to set_crash_report_logger, else "http_report", "lt-error",
// "check-for-update" or "main" from spdlog's registry, else a "sentry" logger on
// the process's one sink of "pelmo.log" (else spdlog's default logger).
std::shared_ptr<spdlog::logger> crash_report_logger();
// The shell hands over its own "sentry" logger before start-up.
void set_crash_report_logger(std::shared_ptr<spdlog::logger> log);
// Leaves a report of an exception that ended the run, while reporting is on.
void report_exception(const std::string& what);

}  // namespace pelmo::app
