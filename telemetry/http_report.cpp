/*
 * Implements the HTTP report sender. send builds a connection whose handler holds a strong
 * reference to this object, records it in m_in_flight, and starts it on the network thread once
 * the default browser is known. on_response logs the outcome, closes the connection, calls the
 * completion at most once and removes the connection, waking wait_idle when the list empties.
 * Periodic jobs rearm their timers at fixed absolute expiries and send whatever the factory makes.
 * stop flips the atomic flag, posts cancellations and closes, and clears both lists.
 */
#include "telemetry/http_report.hpp"

#include <boost/asio/post.hpp>

#include "net/http_connection.hpp"
#include "net/outside_failures.hpp"
#include "session/default_browser.hpp"
#include "telemetry/report_request.hpp"

namespace pelmo::telemetry {

// One job per schedule_periodic call. expiry is absolute and advanced by period after each firing.
struct http_report::periodic {
  periodic(boost::asio::io_context& ios, std::chrono::steady_clock::duration every, factory f,
           http_report_user_context c)
      : timer(ios), period(every), make(std::move(f)), context(std::move(c)) {}
  boost::asio::steady_timer timer;  // network thread only
  std::chrono::steady_clock::duration period;
  factory make;
  http_report_user_context context;
  std::chrono::steady_clock::time_point expiry;
};

namespace {

// Clamps to the latest time point instead of overflowing, so a huge period makes a job that never
// fires. Spans of zero or less are added as they are.
std::chrono::steady_clock::time_point saturating_add(std::chrono::steady_clock::time_point at,
                                                     std::chrono::steady_clock::duration span) {
  const auto max = std::chrono::steady_clock::time_point::max();
  if (span > std::chrono::steady_clock::duration::zero() && at > max - span) return max;
  return at + span;
}

}  // namespace

// m_self must be set before any send, because send and the deferred start both lock it.
std::shared_ptr<http_report> http_report::create(
    boost::asio::io_context& ios, std::shared_ptr<pelmo::net::resolver_interface> resolver,
    std::shared_ptr<spdlog::logger> log) {
  std::shared_ptr<http_report> report(new http_report(ios, std::move(resolver), std::move(log)));
  report->m_self = report;
  return report;
}

http_report::http_report(boost::asio::io_context& ios,
                         std::shared_ptr<pelmo::net::resolver_interface> resolver,
                         std::shared_ptr<spdlog::logger> log)
    : m_log(std::move(log)), m_ios(ios), m_resolver(std::move(resolver)) {}

http_report::~http_report() {
  stop();
  // The resolver lives on the network thread; it goes there to be released.
  if (m_resolver) boost::asio::post(m_ios, [resolver = std::move(m_resolver)] {});
}

std::shared_ptr<pelmo::net::http_connection> http_report::send(http_report_payload& payload,
                                                               completion done) {
  // The flag is shared by the response path and the stopped path, so only one of them calls the
  // completion.
  auto once = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<http_report> self = m_self.lock();
  auto connection = std::make_shared<pelmo::net::http_connection>(
      m_ios, *m_resolver,
      [self, done, once, url = payload.url()](
          const boost::system::error_code& ec, const pelmo::net::http_parser& parser,
          lt::span<const char>, pelmo::net::http_connection& c) {
        self->on_response(url, ec, parser, c.shared_from_this(), done, once);
      });

  std::unique_lock<std::mutex> lock(m_mutex);
  // When stopped, the completion gets false at once and the returned connection is never started.
  if (m_stopped) {
    lock.unlock();
    invoke_completion(done, once, false);
    return connection;
  }
  m_in_flight.push_back(connection);
  lock.unlock();
  // The connection is started on the network thread, once the user agent can
  // name the default browser; what it sends is taken now. A request stopped
  // meanwhile is not started.
  pelmo::session::when_default_browser_known(
      [weak_self = m_self, weak_connection = std::weak_ptr(connection), method = payload.method(),
       url = payload.url(), body = payload.request_body()] {
        const std::shared_ptr<http_report> self = weak_self.lock();
        const std::shared_ptr<pelmo::net::http_connection> c = weak_connection.lock();
        if (!self || !c) return;
        std::lock_guard<std::mutex> l(self->m_mutex);
        if (self->m_stopped) return;
        // The resolver is captured so the one the connection uses stays alive until the request
        // has started.
        boost::asio::post(self->m_ios, [c, method, url, body, resolver = self->m_resolver] {
          (void)resolver;
          start_report_request(*c, method, url, body);
        });
      });
  return connection;
}

void http_report::on_response(const std::string& url, const boost::system::error_code& ec,
                              const pelmo::net::http_parser& parser,
                              const std::shared_ptr<pelmo::net::http_connection>& connection,
                              const completion& done,
                              const std::shared_ptr<std::atomic<bool>>& once) {
  // ok needs both no transport error and status 200: a 204 is logged as an error and reported as
  // false.
  const int status = ec ? 0 : parser.status_code();
  const bool ok = !ec && status == 200;
  if (ec && !ec.message().empty())
    m_log->log(pelmo::net::outside_failure_level(url), "http_report - {} {}", ec.value(),
               ec.message());
  else if (status != 200)
    m_log->error("http_report - status code: {}", status);
  connection->close(true);
  // After stop, completions are not called, as the header promises; the connection is still
  // removed below.
  if (!m_stopped) invoke_completion(done, once, ok);
  remove_in_flight(connection.get());
}

// Connections are matched by address. Removing the last one wakes every wait_idle caller.
void http_report::remove_in_flight(const pelmo::net::http_connection* connection) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_in_flight.remove_if([connection](const auto& c) { return c.get() == connection; });
  if (m_in_flight.empty()) m_idle.notify_all();
}

void http_report::invoke_completion(const completion& done,
                                    const std::shared_ptr<std::atomic<bool>>& once, bool ok) {
  if (!done) return;
  // exchange returns the old value, so only the first caller passes. Exceptions from the callback
  // are caught so none escapes into the network thread's handler.
  if (once->exchange(true)) return;
  try {
    done(ok);
  } catch (const std::exception& e) {
    m_log->error("http_report - completion callback failed: {}", e.what());
  } catch (...) {
    m_log->error("http_report - completion callback failed");
  }
}

// Returns false when already stopped or when building the timer throws. The first firing is one
// period from now, and arming is posted because timers are touched only on the network thread.
bool http_report::schedule_periodic(std::chrono::steady_clock::duration period, factory make,
                                    http_report_user_context context) {
  if (m_stopped) return false;
  try {
    std::lock_guard<std::mutex> lock(m_mutex);
    auto job = std::make_shared<periodic>(m_ios, period, std::move(make), std::move(context));
    job->expiry = saturating_add(std::chrono::steady_clock::now(), period);
    m_periodic.push_back(job);
    boost::asio::post(m_ios, [weak = m_self, job] { arm(weak, job); });
    return true;
  } catch (const std::exception& e) {
    m_log->error("http_report - can't create/prepare deadline timer: {}", e.what());
    return false;
  }
}

// Network thread: waits for the job's next expiry; fixed rate, whatever the send did.
void http_report::arm(const std::weak_ptr<http_report>& weak,
                      const std::shared_ptr<periodic>& job) {
  {
    // The strong reference lives only for this check, so between firings the job holds this object
    // only weakly.
    auto self = weak.lock();
    if (!self || self->m_stopped) return;
  }
  job->timer.expires_at(job->expiry);
  job->timer.async_wait([weak, job](const boost::system::error_code& ec) {
    auto self = weak.lock();
    // operation_aborted comes from the cancel posted by stop; any other code is passed on to the
    // factory.
    if (!self || ec == boost::asio::error::operation_aborted || self->m_stopped) return;
    try {
      std::unique_ptr<http_report_payload> payload = job->make(ec, job->context);
      if (payload) self->send(*payload, {});
    } catch (const std::exception& e) {
      self->m_log->error(
          "http_report - Caught exception while processing user periodic callback! ex: {}",
          e.what());
    }
    // Fixed rate: the next expiry follows the previous one, not the time the send finished. An
    // expiry already in the past fires at once.
    job->expiry = saturating_add(job->expiry, job->period);
    arm(weak, job);
  });
}

void http_report::stop() {
  // A second call only wakes waiters. The first call posts every cancel and close to the network
  // thread and clears the lists, so wait_idle then returns true.
  if (m_stopped.exchange(true)) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_idle.notify_all();
    return;
  }
  std::lock_guard<std::mutex> lock(m_mutex);
  for (auto& job : m_periodic) boost::asio::post(m_ios, [job] { job->timer.cancel(); });
  m_periodic.clear();
  for (auto& connection : m_in_flight)
    boost::asio::post(m_ios, [connection] { connection->close(true); });
  m_in_flight.clear();
  m_idle.notify_all();
}

// With milliseconds of zero or less the deadline is now, so it only checks once. The loop
// re-checks after each wake-up, including spurious ones.
bool http_report::wait_idle(int milliseconds) {
  std::unique_lock<std::mutex> lock(m_mutex);
  const auto now = std::chrono::steady_clock::now();
  const auto deadline =
      milliseconds <= 0 ? now : saturating_add(now, std::chrono::milliseconds(milliseconds));
  for (;;) {
    if (m_in_flight.empty()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    m_idle.wait_until(lock, deadline);
  }
}

}  // namespace pelmo::telemetry
