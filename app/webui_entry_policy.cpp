/*
 * Chooses the web UI's entry base URL from the entry profile. A fresh cached profile answers at
 * once; otherwise callers wait in a queue while the profile service is asked. Whichever comes
 * first, the fetch's answer or the decision timer, calls finish(). finish() picks the fetched
 * profile, else a stale cache, else the product site, and answers every waiter. The public class
 * only forwards to a shared state object, so the timer's pending wait can keep that state alive
 * after the policy is gone.
 */
#include "app/webui_entry_policy.hpp"

#include <ctime>
#include <mutex>
#include <vector>

#include <boost/asio/steady_timer.hpp>

#include "app/mirrel_client.hpp"
#include "app/mirrel_profile.hpp"
#include "session/endpoints.hpp"

namespace pelmo::app {

webui_sites default_webui_sites() {
  return {pelmo::session::endpoints::get("webui_remote_site"),
          pelmo::session::endpoints::get("webui_product_site")};
}

// Any other mode, an empty one included, gives an empty string rather than a site.
std::string entry_base_url_for_mode(const std::string& mode, const webui_sites& sites) {
  if (mode == mirrel::entry_target) return sites.remote + "/app";
  if (mode == mirrel::entry_current) return sites.product;
  return {};
}

bool is_builtin_target_url(const std::string& url, const webui_sites& sites) {
  return url == entry_base_url_for_mode(mirrel::entry_target, sites);
}

bool is_remote_entry_url(const std::string& url, const webui_sites& sites) {
  const std::string prefix =
      entry_base_url_for_mode(mirrel::entry_target, sites) + "/gui/index.html";
  if (url.compare(0, prefix.size(), prefix) != 0) return false;
  return url.size() == prefix.size() || url[prefix.size()] == '?' || url[prefix.size()] == '#';
}

namespace {

const char* source_cache = "cache";
const char* source_mirrel = "mirrel";
const char* source_stale = "stale_cache";
const char* source_built_in = "built_in";

// Wall-clock seconds, compared with the cached profile's expires_at and stale_until.
std::int64_t now_seconds() { return static_cast<std::int64_t>(std::time(nullptr)); }

}  // namespace

class webui_entry_policy::state : public std::enable_shared_from_this<state> {
 public:
  state(boost::asio::io_context& ios, pelmo::storage::general_store_interface& store,
        std::shared_ptr<spdlog::logger> log, webui_metric_reporter metrics, options opts)
      : m_store(store),
        m_client(ios, opts.profile_service, opts.fetch_timeout),
        m_timer(ios),
        m_log(std::move(log)),
        m_metrics(std::move(metrics)),
        m_sites(std::move(opts.sites)),
        m_decision_time(opts.decision_time) {}

  // The lock is released before start_fetch() and arm_decision_timer(), which take the same mutex;
  // std::mutex is not recursive, so calling them inside the block would deadlock.
  void decide(std::function<void(std::string)> done) {
    bool start_refresh = false;
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      if (m_aborted) return;
      const mirrel_profile cached = load_cached_mirrel_profile(m_store);
      const std::int64_t now = now_seconds();
      if (cached.is_valid() && now <= cached.expires_at) {
        publish_decision(cached, source_cache, "");
        done(entry_base_url_for_mode(cached.entry, m_sites));
        // A fresh cache still refreshes in the background; no timer is armed then, because the
        // queue stays empty.
        start_refresh = true;
      } else {
        // Example: with expires_at 100 and stale_until 200, at now 150 the profile is kept as the
        // fall-back for a failed or late fetch; at now 250 the fall-back is cleared and the
        // product site is used.
        m_stale = cached.is_valid() && now <= cached.stale_until ? cached : mirrel_profile{};
        // Only the first waiter starts the fetch and the timer; later waiters are answered by the
        // same finish().
        start_refresh = m_queue.empty();
        m_queue.push_back(std::move(done));
      }
    }
    if (start_refresh) {
      start_fetch();
      arm_decision_timer();
    }
  }

  void abort() {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_aborted) return;
    m_aborted = true;
    m_fetching = false;
    m_queue.clear();
    m_timer.cancel();
    m_client.close();
  }

 private:
  void start_fetch() {
    std::lock_guard<std::mutex> lock(m_mutex);
    // A background refresh from a cache hit may still be running when a waiter queues; the flag
    // keeps one request in flight, and its answer settles the queue.
    if (m_fetching || m_aborted) return;
    m_fetching = true;
    const std::string device = mirrel_device_id(m_store);
    const std::string region = stored_region_code(m_store);
    // The client keeps its connection and the connection this completion: a weak
    // reference, so that a request that never ends keeps nothing alive.
    m_client.fetch(device, region, [weak = weak_from_this()](mirrel_profile p) {
      if (auto self = weak.lock()) self->on_profile(p);
    });
  }

  void arm_decision_timer() {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_aborted || m_queue.empty()) return;
    m_timer.expires_after(m_decision_time);
    m_timer.async_wait([self = shared_from_this()](const boost::system::error_code& ec) {
      self->on_decision_timeout(ec);
    });
  }

  void on_decision_timeout(const boost::system::error_code& ec) {
    std::lock_guard<std::mutex> lock(m_mutex);
    // ec is set when finish() or abort() cancelled the wait; an empty queue means the fetch
    // already answered.
    if (ec || m_aborted || m_queue.empty()) return;
    finish(mirrel_profile{}, "decision_timeout");
  }

  void on_profile(const mirrel_profile& profile) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_aborted) return;
    m_fetching = false;
    if (profile.is_valid()) {
      try {
        // A failure to cache is only logged; the waiters are still answered with the fetched
        // profile.
        save_cached_mirrel_profile(m_store, profile);
      } catch (const std::exception& e) {
        if (m_log) m_log->error("webui_entry can't cache the profile: {}", e.what());
      }
    }
    // An answer after a timeout, or to a background refresh, finds the queue empty and only
    // updates the cache.
    if (!m_queue.empty()) finish(profile, profile.is_valid() ? "" : "mirrel_error");
  }

  // The mutex is held.
  void finish(const mirrel_profile& profile, const std::string& reason) {
    m_timer.cancel();
    const mirrel_profile* chosen = nullptr;
    const char* source = source_built_in;
    if (profile.is_valid()) {
      chosen = &profile;
      source = source_mirrel;
    } else if (m_stale.is_valid()) {
      chosen = &m_stale;
      source = source_stale;
    }
    const std::string mode = chosen ? chosen->entry : std::string(mirrel::entry_current);
    const std::string base = entry_base_url_for_mode(mode, m_sites);
    publish_decision(chosen ? *chosen : mirrel_profile{}, source, reason);
    // Moved out and then cleared, so each waiter is called once and the queue is left empty.
    auto queue = std::move(m_queue);
    m_queue.clear();
    for (auto& done : queue) done(base);
  }

  // Sends one decision metric, plus a copy marked failed when a reason is given. For example, a
  // timeout with a stale target profile sends result target with source stale_cache, then result
  // failed with failure_reason decision_timeout.
  void publish_decision(const mirrel_profile& profile, const char* source,
                        const std::string& reason) {
    const bool valid = profile.is_valid();
    const std::string mode = valid ? profile.entry : std::string(mirrel::entry_current);
    if (m_metrics) {
      webui_entry_metric metric;
      metric.stage = webui_entry_stage::decision;
      metric.result =
          mode == mirrel::entry_target ? webui_entry_result::target : webui_entry_result::current;
      metric.entry_mode = mode;
      metric.source = source;
      m_metrics(metric);
      if (!reason.empty()) {
        metric.result = webui_entry_result::failed;
        metric.failure_reason = reason;
        m_metrics(metric);
      }
    }
    if (m_log)
      m_log->info(
          "webui_entry product={} entry_mode={} matched_group={} source={} fallback_reason={}",
          mirrel::product, mode, valid ? profile.matched_group : std::string(), source, reason);
  }

  pelmo::storage::general_store_interface& m_store;
  mirrel_client m_client;
  boost::asio::steady_timer m_timer;
  std::shared_ptr<spdlog::logger> m_log;
  webui_metric_reporter m_metrics;
  const webui_sites m_sites;
  const std::chrono::steady_clock::duration m_decision_time;
  mirrel_profile m_stale;
  std::vector<std::function<void(std::string)>> m_queue;
  std::mutex m_mutex;
  bool m_fetching = false;
  bool m_aborted = false;
};

webui_entry_policy::webui_entry_policy(boost::asio::io_context& ios,
                                       pelmo::storage::general_store_interface& store,
                                       std::shared_ptr<spdlog::logger> log,
                                       webui_metric_reporter metrics, options opts) {
  // An empty profile service URL takes the endpoints table's entry.
  if (opts.profile_service.empty())
    opts.profile_service = pelmo::session::endpoints::get("profile_service");
  m_state =
      std::make_shared<state>(ios, store, std::move(log), std::move(metrics), std::move(opts));
}

webui_entry_policy::webui_entry_policy(boost::asio::io_context& ios,
                                       pelmo::storage::general_store_interface& store,
                                       std::shared_ptr<spdlog::logger> log,
                                       webui_metric_reporter metrics)
    : webui_entry_policy(ios, store, std::move(log), std::move(metrics), options{}) {}

webui_entry_policy::~webui_entry_policy() { abort(); }

void webui_entry_policy::decide(std::function<void(std::string)> done) {
  m_state->decide(std::move(done));
}

void webui_entry_policy::abort() { m_state->abort(); }

}  // namespace pelmo::app
