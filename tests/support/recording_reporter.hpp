/*
 * Every report and query goes through one mutex that guards the three logs and the held
 * completions; `m_changed` is signalled only by report_event and report_metrics, so the two
 * wait_for_* calls wake on those alone. A test sets `metrics_sent`, `deliver` and `hold` before
 * the code under test reports. With `hold` set, it later calls `take_held` and runs each stored
 * completion itself, choosing when the reporter's "delivery" happens. The readers copy a log under
 * the lock and build their views from that copy.
 */
#pragma once
// An analytics reporter for tests: keeps every report it is given and answers
// metrics as its knobs say. Safe from any thread; install it in the process-wide
// slot for a test's scope with reporter_in_slot.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "telemetry/analytics_reporter.hpp"
#include "telemetry/reporter_slot.hpp"

namespace loopback {

// Accessors return copies, so a test may inspect them while other threads keep reporting.
class recording_reporter : public pelmo::telemetry::analytics_reporter {
 public:
  // One recorded call; metrics records leave `name` empty, and GA events are kept as text lines
  // instead.
  struct event {
    std::string name;
    nlohmann::json object;
    int id = 0;
  };

  explicit recording_reporter(std::string local_id = std::string(40, '0'))
      : m_local_id(std::move(local_id)) {}

  // What report_metrics answers, what its completions are told, and whether they
  // wait in held() instead of being called at once.
  std::atomic<bool> metrics_sent{true};
  std::atomic<bool> deliver{true};
  std::atomic<bool> hold{false};

  void report_event(const std::string& name, const nlohmann::json& object, int id) override {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_events.push_back({name, object, id});
    m_changed.notify_all();
  }
  bool report_metrics(const nlohmann::json& object, int id,
                      std::function<void(bool)> completion) override {
    // Set under the lock but acted on after it is released.
    bool tell = false;
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      // The report is recorded before the knobs are read, so a refused report still appears in
      // metrics().
      m_metrics.push_back({"", object, id});
      m_changed.notify_all();
      // Refused: the completion is dropped without being called.
      if (!metrics_sent) return false;
      if (hold)
        m_held.push_back(std::move(completion));
      else
        tell = true;
    }
    // Called outside the lock, so a completion that reports again does not deadlock on the
    // non-recursive mutex; a null completion is skipped.
    if (tell && completion) completion(deliver);
    return true;
  }
  void report_ga_event(bool non_interactive, const std::string& category, const std::string& action,
                       const std::string& label, bool value) override {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_ga_events.push_back(std::to_string(non_interactive) + " " + category + " " + action + " " +
                          label + " " + std::to_string(value));
  }
  void report_cfu() override {}
  void configure_periodic_report(int) override {}
  std::string local_id() override { return m_local_id; }
  void flush() override {}
  bool wait_for_pending(int) override { return true; }
  void stop() override {}

  std::vector<event> events() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_events;
  }
  std::vector<std::string> event_names() {
    std::vector<std::string> out;
    for (const auto& e : events()) out.push_back(e.name);
    return out;
  }
  // "name action" of each event, in order.
  std::vector<std::string> event_lines() {
    std::vector<std::string> out;
    // nlohmann's value() gives "" when "action" is absent (it throws if the object is not a JSON
    // object).
    for (const auto& e : events()) out.push_back(e.name + " " + e.object.value("action", ""));
    return out;
  }
  std::vector<event> metrics() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_metrics;
  }
  std::vector<nlohmann::json> metric_objects() {
    std::vector<nlohmann::json> out;
    for (const auto& m : metrics()) out.push_back(m.object);
    return out;
  }
  std::vector<int> metric_ids() {
    std::vector<int> out;
    for (const auto& m : metrics()) out.push_back(m.id);
    return out;
  }
  // The "action" members of the metrics reports, in order.
  std::vector<std::string> metric_actions() {
    std::vector<std::string> out;
    for (const auto& m : metrics()) out.push_back(m.object.value("action", ""));
    return out;
  }
  std::vector<std::string> ga_events() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_ga_events;
  }
  void clear() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_events.clear();
    m_metrics.clear();
    m_ga_events.clear();
  }
  // Leaves the held list empty; the caller runs each completion with whatever delivery result it
  // wants, outside the reporter's lock.
  std::vector<std::function<void(bool)>> take_held() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return std::exchange(m_held, {});
  }
  // The predicate is checked first, so a count already reached returns true at once; false on
  // timeout. Counts are totals since the last clear(), not new arrivals.
  bool wait_for_events(std::size_t count,
                       std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_changed.wait_for(lock, timeout, [&] { return m_events.size() >= count; });
  }
  bool wait_for_metrics(std::size_t count,
                        std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_changed.wait_for(lock, timeout, [&] { return m_metrics.size() >= count; });
  }

 private:
  const std::string m_local_id;
  std::mutex m_mutex;
  std::condition_variable m_changed;
  std::vector<event> m_events;
  std::vector<event> m_metrics;
  std::vector<std::string> m_ga_events;
  std::vector<std::function<void(bool)>> m_held;
};

// Puts a recording reporter in the process-wide slot for its own lifetime.
struct reporter_in_slot {
  // Shared, so a test may keep the reporter after the slot is cleared.
  std::shared_ptr<recording_reporter> reporter;
  explicit reporter_in_slot(
      std::shared_ptr<recording_reporter> r = std::make_shared<recording_reporter>())
      : reporter(std::move(r)) {
    pelmo::telemetry::set_current_analytics_reporter(reporter);
  }
  ~reporter_in_slot() { pelmo::telemetry::set_current_analytics_reporter(nullptr); }
  reporter_in_slot(const reporter_in_slot&) = delete;
  reporter_in_slot& operator=(const reporter_in_slot&) = delete;
};

}  // namespace loopback
