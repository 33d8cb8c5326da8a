/*
 * Keeps each formatted log line in m_lines under base_sink's mutex_, and wakes wait_for callers
 * through m_changed whenever a line is added. Every reader takes that same mutex, so lines written
 * by logging threads never interleave with a test's reads.
 */
#include "tests/support/test_log_sink.hpp"

#include <spdlog/pattern_formatter.h>

test_log_sink::test_log_sink() {
  // The pattern has no time stamp, and the empty string given as the line end keeps each stored
  // line bare, so tests can match exact "[logger] [level] message" text.
  set_formatter(std::make_unique<spdlog::pattern_formatter>(
      "[%n] [%l] %v", spdlog::pattern_time_type::local, std::string()));
}

std::vector<std::string> test_log_sink::lines() {
  std::lock_guard<std::mutex> lock(mutex_);
  return m_lines;
}

bool test_log_sink::contains(const std::string& text) {
  std::lock_guard<std::mutex> lock(mutex_);
  return contains_locked(text);
}

bool test_log_sink::wait_for(const std::string& text, std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mutex_);
  // The predicate is checked on entry and after each wake, so a line logged before the call counts
  // at once.
  return m_changed.wait_for(lock, timeout, [&] { return contains_locked(text); });
}

void test_log_sink::clear() {
  std::lock_guard<std::mutex> lock(mutex_);
  m_lines.clear();
}

void test_log_sink::sink_it_(const spdlog::details::log_msg& msg) {
  // Called with mutex_ held by base_sink.
  spdlog::memory_buf_t formatted;
  formatter_->format(msg, formatted);
  m_lines.emplace_back(formatted.data(), formatted.size());
  m_changed.notify_all();
}

bool test_log_sink::contains_locked(const std::string& text) const {
  for (const auto& line : m_lines) {
    if (line.find(text) != std::string::npos) return true;
  }
  return false;
}
