/*
 * Runs the queued URL fetches on one private thread. fetch() appends a job to the mutex-guarded
 * queue and posts start_next, which moves jobs into m_running up to m_max_active, each with an
 * HTTP connection and a deadline timer. Whichever comes first of the connection's handler, the
 * timer or a failing send calls finish, which marks the entry called, tears it down, schedules the
 * next job and runs the completion. stop() empties the queue, closes the running fetches on that
 * thread and joins it.
 */
#include "webui/url_fetcher.hpp"

#include <exception>
#include <utility>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <libtorrent/error.hpp>

#include "net/http_connection.hpp"
#include "session/thread_checker.hpp"

namespace pelmo::webui {

// One fetch in flight; `called` makes the completion run at most once, whichever handler gets
// there first.
struct url_fetcher::running {
  explicit running(boost::asio::io_context& ios) : deadline(ios) {}
  std::shared_ptr<pelmo::net::http_connection> connection;
  boost::asio::steady_timer deadline;
  done_fn done;
  bool called = false;
};

url_fetcher::url_fetcher(std::size_t max_active, std::size_t max_waiting,
                         std::shared_ptr<spdlog::logger> log)
    : m_max_active(max_active == 0 ? 1 : max_active),
      m_max_waiting(max_waiting),
      m_log(std::move(log)),
      m_work(boost::asio::make_work_guard(m_ios)) {
  m_thread = std::thread([this] {
    for (;;) {
      try {
        m_ios.run();
        return;
      } catch (const std::exception& e) {
        // A connection's handler that threw: the other fetches go on.
        m_log->error("A URL fetch failed: {}", e.what());
      }
    }
  });
}

url_fetcher::~url_fetcher() { stop(); }

bool url_fetcher::fetch(const std::string& url, int cap, std::chrono::milliseconds timeout,
                        done_fn done) {
  PELMO_ASSERT_ON(!m_ios.get_executor().running_in_this_thread());
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_stopped || m_waiting.size() >= m_max_waiting) return false;
    m_waiting.push_back({url, cap, timeout, std::move(done)});
  }
  boost::asio::post(m_ios, [this] { start_next(); });
  return true;
}

void url_fetcher::stop() {
  // Called on the fetcher's own thread, the join below would wait on itself.
  PELMO_ASSERT_ON(!m_ios.get_executor().running_in_this_thread());
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_stopped) return;
    m_stopped = true;
    m_waiting.clear();
  }
  // Posted before the work guard is reset, so run() still executes this teardown before it returns
  // and the join can end.
  boost::asio::post(m_ios, [this] {
    // Closed connections call nothing more; their pending operations end at once.
    for (const auto& r : m_running) {
      r->called = true;
      r->deadline.cancel();
      r->connection->close(true);
    }
    m_running.clear();
    m_resolver.abort();
  });
  m_work.reset();
  if (m_thread.joinable()) m_thread.join();
}

void url_fetcher::start_next() {
  while (m_running.size() < m_max_active) {
    job next;
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      if (m_stopped || m_waiting.empty()) return;
      next = std::move(m_waiting.front());
      m_waiting.pop_front();
    }
    auto r = std::make_shared<running>(m_ios);
    r->done = std::move(next.done);
    std::weak_ptr<running> weak = r;
    // The handlers capture a weak pointer: m_running alone owns the entry, so once finish or stop
    // erases it, later callbacks do nothing.
    r->connection = std::make_shared<pelmo::net::http_connection>(
        m_ios, m_resolver,
        [this, weak](const boost::system::error_code& e, const pelmo::net::http_parser& parser,
                     lt::span<const char> data, pelmo::net::http_connection&) {
          const auto r = weak.lock();
          if (!r || r->called) return;
          lt::error_code ec = e;
          // Another status in the engine's own words ("404 Not Found"), not in
          // the site's, which could say anything.
          const int status = parser.status_code();
          // A status of 0 or less, which is no HTTP status, is reported as EPROTO; 404 becomes
          // error 404 of the HTTP category.
          if (!ec && status != 200)
            ec = status > 0 ? lt::error_code(status, lt::http_category())
                            : lt::error_code(EPROTO, lt::generic_category());
          std::vector<char> body;
          if (!ec) body.assign(data.begin(), data.end());
          finish(r, std::move(body), ec);
        });
    m_running.insert(r);
    r->deadline.expires_after(next.timeout);
    r->deadline.async_wait([this, weak](const boost::system::error_code& e) {
      const auto r = weak.lock();
      // A wait cancelled by finish or stop arrives with an error and is ignored.
      if (e || !r || r->called) return;
      finish(r, {}, lt::errors::timed_out);
    });
    pelmo::net::http_request request;
    request.url = next.url;
    request.timeout = next.timeout;
    request.max_size = next.cap;
    request.read_timeout_restarts = true;
    try {
      r->connection->send(std::move(request));
    } catch (const std::exception&) {
      // A send that throws ends the job at once, reported as EINVAL.
      finish(r, {}, lt::error_code(EINVAL, lt::generic_category()));
    }
  }
}

void url_fetcher::finish(const std::shared_ptr<running>& r, std::vector<char> body,
                         const lt::error_code& ec) {
  r->called = true;
  r->deadline.cancel();
  // Only a timeout passes true to close.
  r->connection->close(ec == lt::errors::timed_out);
  m_running.erase(r);
  // The next fetch starts whatever this one's completion does.
  boost::asio::post(m_ios, [this] { start_next(); });
  try {
    r->done(std::move(body), ec);
  } catch (const std::exception& e) {
    m_log->error("A URL fetch's completion failed: {}", e.what());
  }
}

}  // namespace pelmo::webui
