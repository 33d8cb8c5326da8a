#pragma once
// The analytics reporter of this program: decides the installation id every
// report carries (the store's client id, or after a minute without one the local
// id), holds reports back until it is known, turns analytics-form events into
// nubel pings while the id is local, schedules the daily legacy check ping and
// hands every payload to the HTTP report sender.
//
// Threads: every operation may be called from any thread and takes the one
// mutex for its whole run (wait_for_pending releases it before waiting). The id
// timer runs on the network thread under the same mutex; its handler holds only
// a weak reference, so a reporter destroyed meanwhile is never reached.
// Completions of sends run on the network thread without the mutex. Lock order:
// this mutex, then the sender's.
#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include <spdlog/logger.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include "net/resolver_interface.hpp"
#include "telemetry/analytics_reporter.hpp"
#include "telemetry/channel_attribution.hpp"
#include "telemetry/http_report.hpp"

namespace pelmo::telemetry {

// What the reporter needs of the session host; the functions are called under
// the reporter's mutex and must not call back into it.
struct reporter_environment {
  boost::asio::io_context* network = nullptr;
  std::array<std::uint8_t, 16> uid{};
  channel_attribution channel;
  std::function<std::string()> client_id;      // the store's client id, may be empty
  std::function<bool()> send_analytics;        // analytics-form events allowed
  std::function<int()> sample_percent;         // fine sample percent
  std::shared_ptr<spdlog::logger> sender_log;  // "http_report"
  // The resolver the sender's requests use; made on the network context when empty.
  std::shared_ptr<pelmo::net::resolver_interface> resolver;
  // Tests shorten these.
  std::chrono::steady_clock::duration id_timer_period = std::chrono::seconds(10);
  std::chrono::steady_clock::duration periodic_unit = std::chrono::hours(1);
};

class http_analytics_reporter final : public analytics_reporter,
                                      public std::enable_shared_from_this<http_analytics_reporter> {
 public:
  // Throws std::system_error when the sender cannot be made.
  static std::shared_ptr<http_analytics_reporter> create(reporter_environment environment,
                                                         std::shared_ptr<spdlog::logger> log);
  ~http_analytics_reporter() override;

  void report_event(const std::string& name, const nlohmann::json& object, int id) override;
  bool report_metrics(const nlohmann::json& object, int id,
                      std::function<void(bool delivered)> completion) override;
  void report_ga_event(bool interactive, const std::string& category, const std::string& action,
                       const std::string& label, bool value) override;
  void report_cfu() override;
  void configure_periodic_report(int hours) override;
  std::string local_id() override { return m_local_id; }
  void flush() override;
  bool wait_for_pending(int milliseconds) override;
  void stop() override;

  // The local id of an installation uid: SHA-1 of "CFU" and the 16 bytes, in hex.
  static std::string local_id_for(const std::array<std::uint8_t, 16>& uid);

 private:
  enum class id_source { none, store, local };
  enum class id_check { not_found, found_first_time, already_found };

  http_analytics_reporter(reporter_environment environment, std::shared_ptr<spdlog::logger> log);

  id_check check_installation_id(bool accept_local);
  void refresh_store_client_id();
  void adopt_local_id();
  bool report_or_postpone(std::unique_ptr<http_report_payload> payload);
  bool send_payload(http_report_payload& payload, http_report::completion done);
  void resolve_postponed();
  void schedule_periodic_report(int hours);
  void schedule_if_postponed();
  void start_id_timer();
  void wait_id_timer();
  void on_id_timer();
  void stop_id_timer();
  void stop_locked();
  std::string channel_for_reports() const;
  nlohmann::json json_with_channel(const nlohmann::json& object) const;

  reporter_environment m_env;
  std::shared_ptr<spdlog::logger> m_log;
  std::shared_ptr<http_report> m_sender;
  bool m_running = true;
  enum class periodic_state { not_configured, postponed, scheduled };
  periodic_state m_periodic_state = periodic_state::not_configured;
  int m_periodic_hours = 0;
  std::string m_installation_id;
  id_source m_source = id_source::none;
  const std::string m_local_id;
  std::shared_ptr<int> m_alive = std::make_shared<int>(0);
  std::mutex m_mutex;
  std::deque<std::unique_ptr<http_report_payload>> m_postponed;
  bool m_id_timer_running = false;
  std::shared_ptr<boost::asio::steady_timer> m_id_timer;  // armed on the network thread
  std::chrono::steady_clock::time_point m_id_timer_expiry;
  unsigned m_id_ticks = 0;
};

}  // namespace pelmo::telemetry
