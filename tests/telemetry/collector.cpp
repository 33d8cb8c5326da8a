/*
 * Runs a single local_http_server per process and points the endpoint table at it, through a file
 * whose path goes in PELMO_ENDPOINTS. Requests to the mark target get an answer at once, and all
 * others go to the responder set by answer_with. mark() records how many requests have arrived,
 * and requests() and wait_for() count only from that index.
 */
#include "tests/telemetry/collector.hpp"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <stdexcept>

#include <unistd.h>

#include <nlohmann/json.hpp>

namespace pelmo::telemetry {

namespace {

const char* const mark_target = "/collector-mark";

}  // namespace

telemetry_collector& telemetry_collector::instance() {
  static telemetry_collector collector;
  return collector;
}

telemetry_collector::telemetry_collector()
    : m_respond([](const recorded_request&) { return scripted_answer::reply(200, "ok"); }) {
  m_server = std::make_unique<local_http_server>([this](const recorded_request& r) {
    // Marks skip m_respond, so mark() still works after a test has set a responder that stalls.
    if (r.target == mark_target) return scripted_answer::reply(200, "");
    local_http_server::responder respond;
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      // The responder is copied under the lock and called outside it, so a slow or held-open
      // answer never blocks answer_with or mark.
      respond = m_respond;
    }
    return respond(r);
  });
  std::string base = m_server->url("/");
  // Drops the trailing slash of url("/"), so the entries read as base plus "/n" rather than "//n".
  base.pop_back();
  nlohmann::json table = {{"nubel_collector", base + "/n"},
                          {"analytics_collector", base + "/ga"},
                          {"legacy_check", base + "/cfu"}};
  // The process id keeps test programs running side by side from sharing one file.
  m_endpoints_file = "/tmp/pelmo-telemetry-endpoints-" + std::to_string(::getpid()) + ".json";
  std::ofstream(m_endpoints_file) << table.dump();
  ::setenv("PELMO_ENDPOINTS", m_endpoints_file.c_str(), 1);
}

// m_server is declared last, so it is destroyed before the m_respond and m_mutex its handler uses.
telemetry_collector::~telemetry_collector() { std::remove(m_endpoints_file.c_str()); }

void telemetry_collector::answer_with(local_http_server::responder respond) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_respond = std::move(respond);
}

void telemetry_collector::mark() {
  // Connections are accepted in the order they were made: once this request is
  // in, every earlier connection has been accepted, and once all of those are
  // read nothing of a case before can arrive any more.
  const http_response marked = http_request(m_server->port(), "GET", mark_target);
  if (marked.status != 200 || !m_server->wait_until_read(std::chrono::seconds(60)))
    throw std::runtime_error("the collector did not settle");
  std::lock_guard<std::mutex> lock(m_mutex);
  // The count includes the mark request itself, so requests() never returns it.
  m_mark = m_server->request_count();
}

std::vector<recorded_request> telemetry_collector::requests() const {
  std::size_t mark;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    mark = m_mark;
  }
  auto all = m_server->requests();
  return std::vector<recorded_request>(all.begin() + static_cast<std::ptrdiff_t>(mark), all.end());
}

bool telemetry_collector::wait_for(std::size_t count, std::chrono::milliseconds timeout) const {
  std::size_t mark;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    mark = m_mark;
  }
  // Turns the relative count into an absolute one: with mark 4 and count 2 it waits for 6 requests
  // in all.
  return m_server->wait_for_requests(mark + count, timeout);
}

}  // namespace pelmo::telemetry
