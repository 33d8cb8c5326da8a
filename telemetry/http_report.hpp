#pragma once
// Sends report payloads as single HTTP requests on the session's network
// context, tells each caller once whether its request got a 200, runs periodic
// payload factories on fixed-rate timers, and lets its owner stop everything and
// wait until nothing is in flight.
//
// Threads: the public operations may be called from any thread. Connections and
// timers are touched only on the network thread (starts and cancellations are
// posted there); completions run there too, never under this object's mutex.
// The owner (the analytics reporter) calls send() under its own mutex: the order
// is reporter mutex, then this one; nothing here takes the reporter's. A request
// whose user agent waits for the default browser's name is started from the
// thread that asked the desktop (session/default_browser.hpp), under this mutex.
//
// Lifetime: always held by shared_ptr (create()); every pending handler holds a
// reference, timers only a weak one. The network context must outlive it; the
// resolver is shared and released on the network context.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <list>
#include <memory>
#include <mutex>

#include <spdlog/logger.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include "net/resolver_interface.hpp"
#include "telemetry/report_payloads.hpp"

namespace pelmo::net {
class http_connection;
class http_parser;
}  // namespace pelmo::net

namespace pelmo::telemetry {

class http_report : public std::enable_shared_from_this<http_report> {
 public:
  using completion = std::function<void(bool ok)>;
  using factory = std::function<std::unique_ptr<http_report_payload>(
      const boost::system::error_code&, const http_report_user_context&)>;

  static std::shared_ptr<http_report> create(
      boost::asio::io_context& ios, std::shared_ptr<pelmo::net::resolver_interface> resolver,
      std::shared_ptr<spdlog::logger> log);
  ~http_report();
  http_report(const http_report&) = delete;
  http_report& operator=(const http_report&) = delete;

  // Starts one request for `payload` (read only during the call), once the
  // default browser's awaited name is in (at once when none is). The completion
  // (may be empty) is called once on the network thread, or at once with false
  // when stopped; never after stop().
  std::shared_ptr<pelmo::net::http_connection> send(http_report_payload& payload, completion done);
  // The factory's payload is sent every `period`, first one period from now.
  bool schedule_periodic(std::chrono::steady_clock::duration period, factory make,
                         http_report_user_context context);
  // For good: cancels timers, drops requests in flight without their completions.
  void stop();
  // True once nothing is in flight; false when the time-out passed first.
  bool wait_idle(int milliseconds);

 private:
  http_report(boost::asio::io_context& ios,
              std::shared_ptr<pelmo::net::resolver_interface> resolver,
              std::shared_ptr<spdlog::logger> log);
  struct periodic;
  // A service that cannot be reached is said once a run at warning level (see
  // outside_failure_level); other failures are errors.
  void on_response(const std::string& url, const boost::system::error_code& ec,
                   const pelmo::net::http_parser& parser,
                   const std::shared_ptr<pelmo::net::http_connection>& connection,
                   const completion& done, const std::shared_ptr<std::atomic<bool>>& once);
  void invoke_completion(const completion& done, const std::shared_ptr<std::atomic<bool>>& once,
                         bool ok);
  static void arm(const std::weak_ptr<http_report>& weak, const std::shared_ptr<periodic>& job);
  void remove_in_flight(const pelmo::net::http_connection* connection);

  std::weak_ptr<http_report> m_self;
  std::shared_ptr<spdlog::logger> m_log;
  boost::asio::io_context& m_ios;
  std::shared_ptr<pelmo::net::resolver_interface> m_resolver;
  std::list<std::shared_ptr<periodic>> m_periodic;
  std::list<std::shared_ptr<pelmo::net::http_connection>> m_in_flight;
  std::condition_variable m_idle;
  std::mutex m_mutex;
  std::atomic<bool> m_stopped{false};
};

}  // namespace pelmo::telemetry
