#pragma once
// The telemetry collectors of a test program: one local HTTP server on
// 127.0.0.1:0 that every collector entry of the outside-endpoints table points
// at (the table is read once per process, so the server lives as long as it).
// Tests choose its answers and read what arrived since they marked it. Test
// thread only, apart from the server's own threads.
#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/local_http_server.hpp"

class telemetry_collector {
 public:
  static telemetry_collector& instance();
  ~telemetry_collector();

  // Answers from now on; 200 "ok" by default.
  void answer_with(local_http_server::responder respond);
  // Forgets what arrived so far (for requests() and wait_for()).
  void mark();
  std::vector<recorded_request> requests() const;
  bool wait_for(std::size_t count,
                std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  std::string url(const std::string& path) const { return m_server->url(path); }

 private:
  telemetry_collector();
  std::string m_endpoints_file;
  mutable std::mutex m_mutex;
  local_http_server::responder m_respond;
  std::size_t m_mark = 0;
  std::unique_ptr<local_http_server> m_server;
};

// A network context running on its own thread for the test's duration.
class network_thread {
 public:
  network_thread() : m_work(m_ios.get_executor()), m_thread([this] { m_ios.run(); }) {}
  ~network_thread() {
    m_work.reset();
    m_ios.stop();
    m_thread.join();
  }
  boost::asio::io_context& context() { return m_ios; }

 private:
  boost::asio::io_context m_ios;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> m_work;
  std::thread m_thread;
};
