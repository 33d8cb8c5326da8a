#pragma once
// Which site the web UI launcher probes: the built-in remote web UI site or the
// built-in product site. Follows the entry profile (cached, else fetched within
// the decision time, else a stale cache, else the product site) and refreshes
// the cache in the background for the next run. Every decision is logged on
// "webui-entry" and reported as "decision" metrics.
//
// Threads: decide() and abort() on any thread; the fetch's completion and the
// timer run on the network context. One mutex guards the state; callbacks are
// called while it is held (so the lock order is this mutex, then the caller's),
// and must not call back into the policy. A pending wait holds the state; a
// fetch's answer finds it only while the policy is still there.
#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include <spdlog/logger.h>
#include <boost/asio/io_context.hpp>

#include "app/webui_entry_metric.hpp"

namespace pelmo::storage {
class general_store_interface;
}  // namespace pelmo::storage

namespace pelmo::app {

// The two built-in sites, as base URLs (scheme, host, optional port).
struct webui_sites {
  std::string remote;   // the remote web UI site; its entry lives below "/app"
  std::string product;  // the product site
};
// From the outside-endpoints table.
webui_sites default_webui_sites();

// "target_domain_v1": remote + "/app"; "current_domain": product; else "".
std::string entry_base_url_for_mode(const std::string& mode, const webui_sites& sites);
bool is_builtin_target_url(const std::string& url, const webui_sites& sites);
// Begins with the remote entry base + "/gui/index.html" and ends there or goes
// on with "?" or "#".
bool is_remote_entry_url(const std::string& url, const webui_sites& sites);

using webui_metric_reporter = std::function<void(const webui_entry_metric&)>;

class webui_entry_policy {
 public:
  struct options {
    webui_sites sites = default_webui_sites();
    std::string profile_service;  // base URL; default from the endpoints table
    std::chrono::steady_clock::duration decision_time = std::chrono::seconds(1);
    std::chrono::steady_clock::duration fetch_timeout = std::chrono::seconds(4);
  };

  webui_entry_policy(boost::asio::io_context& ios, pelmo::storage::general_store_interface& store,
                     std::shared_ptr<spdlog::logger> log, webui_metric_reporter metrics,
                     options opts);
  webui_entry_policy(boost::asio::io_context& ios, pelmo::storage::general_store_interface& store,
                     std::shared_ptr<spdlog::logger> log, webui_metric_reporter metrics);
  ~webui_entry_policy();
  webui_entry_policy(const webui_entry_policy&) = delete;
  webui_entry_policy& operator=(const webui_entry_policy&) = delete;

  // `done` gets the chosen base URL exactly once, unless the policy is aborted
  // first; possibly before decide() returns.
  void decide(std::function<void(std::string)> done);
  // For good: queued callbacks are dropped, the timer and the fetch end.
  void abort();

  class state;

 private:
  std::shared_ptr<state> m_state;
};

}  // namespace pelmo::app
