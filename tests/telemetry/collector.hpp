#pragma once
// The telemetry collectors of a test program: one local HTTP server on
// 127.0.0.1:0 that every collector entry of the outside-endpoints table points
// at (the table is read once per process, so the server lives as long as it).
// Tests choose its answers and read what arrived since they marked it. Test
// thread only, apart from the server's own threads.
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "tests/support/local_http_server.hpp"
#include "tests/support/network_thread.hpp"

namespace pelmo::telemetry {

class telemetry_collector {
 public:
  static telemetry_collector& instance();
  ~telemetry_collector();

  // Answers from now on; 200 "ok" by default.
  void answer_with(local_http_server::responder respond);
  // Forgets what arrived so far (for requests() and wait_for()), late requests of
  // the cases before included: it sends its own request and waits until every
  // connection accepted up to it has been read.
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

}  // namespace pelmo::telemetry
