#pragma once
// Background fetches of .torrent files for the adds by URL: the web API answers
// at once and the file arrives later. At most `max_active` fetches run at a time,
// at most `max_waiting` more wait in order; stop() ends the running ones and drops
// the waiting ones, so a shutdown never waits for a slow server.
//
// Threads: fetch() and stop() may be called from any thread but the fetcher's own,
// which runs every connection and calls every completion. stop() (also run by the
// destructor) returns once that thread has ended. A completion that throws is
// logged and the other fetches go on.
#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <spdlog/logger.h>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <libtorrent/error_code.hpp>

#include "net/resolver.hpp"

namespace pelmo::webui {

class url_fetcher {
 public:
  // The whole body of a 200 answer, or why there is none (another status is an
  // error of the engine's HTTP category, whose message names it).
  using done_fn = std::function<void(std::vector<char> body, const lt::error_code& ec)>;

  url_fetcher(std::size_t max_active, std::size_t max_waiting, std::shared_ptr<spdlog::logger> log);
  ~url_fetcher();
  url_fetcher(const url_fetcher&) = delete;
  url_fetcher& operator=(const url_fetcher&) = delete;

  // Queues a GET of `url`; the answer (head included) may be `cap` bytes. The site
  // may fall silent for a fifth of `timeout` (at least 5 s), counted afresh with
  // each arrival, and `timeout` bounds all of it, redirects included. False
  // (`done` not called) when the queue is full or stopped.
  bool fetch(const std::string& url, int cap, std::chrono::milliseconds timeout, done_fn done);
  // A second call returns at once.
  void stop();

 private:
  struct job {
    std::string url;
    int cap = 0;
    std::chrono::milliseconds timeout{0};
    done_fn done;
  };
  struct running;

  // On the fetcher's thread.
  void start_next();
  void finish(const std::shared_ptr<running>& r, std::vector<char> body, const lt::error_code& ec);

  const std::size_t m_max_active;
  const std::size_t m_max_waiting;
  const std::shared_ptr<spdlog::logger> m_log;
  boost::asio::io_context m_ios;
  pelmo::net::resolver m_resolver{m_ios};
  std::mutex m_mutex;  // guards the queue and the stop flag
  std::deque<job> m_waiting;
  bool m_stopped = false;
  std::set<std::shared_ptr<running>> m_running;  // the fetcher's thread only
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> m_work;
  std::thread m_thread;
};

}  // namespace pelmo::webui
