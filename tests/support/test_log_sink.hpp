#pragma once
// A spdlog sink that keeps every line it receives, for tests that assert on log
// lines. Lines read "[logger] [level] message" (no time, no line end). Loggers on
// any thread may write to it while a test reads it.
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include <spdlog/sinks/base_sink.h>

class test_log_sink : public spdlog::sinks::base_sink<std::mutex> {
 public:
  test_log_sink();

  std::vector<std::string> lines();  // a copy
  // True when some line holds `text`.
  bool contains(const std::string& text);
  // Waits until some line holds `text`; false when the time-out passed first.
  bool wait_for(const std::string& text, std::chrono::milliseconds timeout);
  void clear();

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override;
  void flush_() override {}

 private:
  bool contains_locked(const std::string& text) const;

  std::vector<std::string> m_lines;
  std::condition_variable m_changed;
};
