#pragma once
// What the shell's tests share: a real key/value store in a temp folder, a
// reporter that records what reaches the process-wide slot, and a network
// context running on its own thread.
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <spdlog/logger.h>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include "storage/general_store.hpp"
#include "telemetry/analytics_reporter.hpp"
#include "telemetry/reporter_slot.hpp"
#include "tests/support/temp_folder.hpp"
#include "tests/support/test_log_sink.hpp"

namespace shell_test {

// Keeps every metrics report; installed in the slot for the test's scope.
class recording_reporter : public analytics_reporter {
 public:
  void report_event(const std::string&, const nlohmann::json&, int) override {}
  bool report_metrics(const nlohmann::json& object, int id, std::function<void(bool)>) override {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_metrics.push_back(object);
    m_ids.push_back(id);
    m_changed.notify_all();
    return true;
  }
  void report_ga_event(bool non_interactive, const std::string& category, const std::string& action,
                       const std::string& label, bool value) override {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_ga_events.push_back(std::to_string(non_interactive) + " " + category + " " + action + " " +
                          label + " " + std::to_string(value));
  }
  std::vector<std::string> ga_events() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_ga_events;
  }
  void report_cfu() override {}
  void configure_periodic_report(int) override {}
  std::string local_id() override { return std::string(40, '0'); }
  void flush() override {}
  bool wait_for_pending(int) override { return true; }
  void stop() override {}

  std::vector<nlohmann::json> metrics() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_metrics;
  }
  std::vector<int> ids() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_ids;
  }
  // The "action" members in order.
  std::vector<std::string> actions() {
    std::vector<std::string> out;
    for (const auto& m : metrics()) out.push_back(m.value("action", ""));
    return out;
  }
  bool wait_for_count(std::size_t count, std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_changed.wait_for(lock, timeout, [&] { return m_metrics.size() >= count; });
  }

 private:
  std::mutex m_mutex;
  std::condition_variable m_changed;
  std::vector<nlohmann::json> m_metrics;
  std::vector<int> m_ids;
  std::vector<std::string> m_ga_events;
};

struct scoped_reporter {
  std::shared_ptr<recording_reporter> reporter = std::make_shared<recording_reporter>();
  scoped_reporter() { set_current_analytics_reporter(reporter); }
  ~scoped_reporter() { set_current_analytics_reporter(nullptr); }
};

// A real store file in a temp folder.
struct store_fixture {
  loopback::temp_folder folder{"pelmo-shell"};
  std::shared_ptr<test_log_sink> sink = std::make_shared<test_log_sink>();
  std::shared_ptr<spdlog::logger> log = [this] {
    auto l = std::make_shared<spdlog::logger>("test", sink);
    l->set_level(spdlog::level::trace);
    return l;
  }();
  general_store store{nullptr, log, folder.file("store.dat")};
};

// A network context with a thread of its own; stopped and joined on destruction.
class network_thread {
 public:
  network_thread() : m_work(ios.get_executor()), m_thread([this] { ios.run(); }) {}
  ~network_thread() {
    m_work.reset();
    ios.stop();
    m_thread.join();
  }
  boost::asio::io_context ios;

 private:
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> m_work;
  std::thread m_thread;
};

}  // namespace shell_test
