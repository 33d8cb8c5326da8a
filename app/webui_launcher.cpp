/*
 * Turns the entry policy's decision into the base that every launch request gets. The first
 * launch() asks the policy, the chosen base's "/gui/index.html" is probed on the network context,
 * and the probe's outcome fixes the state as remote or local. Requests that arrive while deciding
 * or probing wait in a queue that finish_probe() drains; later requests are answered at once by
 * deliver(). The impl is shared so that the policy's callback, the posted probe start and the
 * connection's handler keep it alive.
 */
#include "app/webui_launcher.hpp"

#include <mutex>
#include <vector>

#include <boost/asio/post.hpp>

#include "app/mirrel_profile.hpp"
#include "net/http_connection.hpp"
#include "net/resolver.hpp"

namespace pelmo::app {

namespace {
// The state only moves forward: idle to deciding on the first launch, then remote or local once
// the probe answers, for the rest of the run.
enum : int { entry_idle = 0, entry_deciding = 1, entry_remote = 2, entry_local = 3 };
constexpr int probe_redirects = 5;
constexpr int probe_max_bytes = 2 * 1024 * 1024;
}  // namespace

class webui_launcher::impl : public std::enable_shared_from_this<impl> {
 public:
  impl(boost::asio::io_context& ios, pelmo::storage::general_store_interface& store,
       std::function<int()> port, std::shared_ptr<spdlog::logger> log,
       webui_metric_reporter metrics, options opts)
      : m_ios(ios),
        m_resolver(ios),
        m_policy(ios, store, log, metrics, opts.policy),
        m_port(std::move(port)),
        m_log(std::move(log)),
        m_metrics(std::move(metrics)),
        m_sites(opts.policy.sites),
        m_probe_timeout(opts.probe_timeout) {}

  void launch(callback done) {
    std::unique_lock<std::mutex> lock(m_mutex);
    if (m_aborted) return;
    switch (m_state) {
      case entry_idle:
        m_queue.push_back(std::move(done));
        m_state = entry_deciding;
        // Unlocked before decide(): the policy may call on_target_decided() at once, which takes
        // this mutex. Holding it across decide() would reverse the lock order of policy mutex,
        // then launcher mutex.
        lock.unlock();
        m_policy.decide(
            [self = shared_from_this()](std::string base) { self->on_target_decided(base); });
        return;
      case entry_deciding:
        m_queue.push_back(std::move(done));
        return;
      // Remote or local is already fixed, so the request is answered at once on the caller's
      // thread.
      default:
        deliver(lock, done);
    }
  }

  void abort() {
    std::shared_ptr<pelmo::net::http_connection> probe;
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      if (m_aborted) return;
      m_aborted = true;
      m_queue.clear();
      probe = std::move(m_probe);
    }
    // The resolver and the connection belong to the network context's thread.
    boost::asio::post(m_ios, [self = shared_from_this(), probe] {
      self->m_resolver.abort();
      if (probe) probe->close(true);
    });
    // Called outside this mutex, keeping the policy-then-launcher lock order.
    m_policy.abort();
  }

 private:
  // Called with the policy's mutex held.
  void on_target_decided(const std::string& base) {
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      if (m_aborted) return;
      m_target = base;
      m_target_builtin = is_builtin_target_url(base, m_sites);
    }
    // Posted so the probe starts on the network context and not inside the policy's callback,
    // where the policy's mutex is still held.
    boost::asio::post(m_ios, [self = shared_from_this()] { self->start_probe(); });
  }

  void start_probe() {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_aborted) return;
    // Probe metrics are sent only for the built-in remote target; a product-site base is probed
    // without them.
    if (m_target_builtin) {
      webui_entry_metric metric;
      metric.stage = webui_entry_stage::remote_probe;
      metric.result = webui_entry_result::attempt;
      metric.entry_mode = mirrel::entry_target;
      report(metric);
    }
    auto self = shared_from_this();
    m_probe = std::make_shared<pelmo::net::http_connection>(
        m_ios, m_resolver,
        [self](const boost::system::error_code& ec, const pelmo::net::http_parser& parser,
               lt::span<const char>,
               pelmo::net::http_connection&) { self->on_probe_response(ec, parser); });
    pelmo::net::http_request probe;
    probe.url = m_target + "/gui/index.html";
    probe.timeout = m_probe_timeout;
    probe.redirects = probe_redirects;
    probe.max_size = probe_max_bytes;
    probe.resolve_flags = pelmo::net::resolver_interface::abort_on_shutdown;
    m_probe->send(std::move(probe));
  }

  void on_probe_response(const boost::system::error_code& ec,
                         const pelmo::net::http_parser& parser) {
    std::unique_lock<std::mutex> lock(m_mutex);
    if (m_aborted) return;
    m_probe.reset();
    const int status = ec ? 0 : parser.status_code();
    // A transport error gives status 0 and "transport_error"; any status but 200, such as 404,
    // gives "http_error" with that status.
    const bool online = !ec && status == 200;
    if (!online && m_target_builtin) {
      webui_entry_metric metric;
      metric.stage = webui_entry_stage::remote_probe;
      metric.result = webui_entry_result::failed;
      metric.entry_mode = mirrel::entry_target;
      metric.failure_reason = ec ? "transport_error" : "http_error";
      metric.http_status = status;
      metric.error_code = ec.value();
      report(metric);
    }
    finish_probe(lock, online);
  }

  void finish_probe(std::unique_lock<std::mutex>& lock, bool online) {
    // The state is fixed before draining, so a launch() made from a callback while the lock is
    // released is delivered at once, not queued.
    m_state = online ? entry_remote : entry_local;
    if (m_log) {
      if (online)
        m_log->info("webui_entry remote_probe=online entry_url={} fallback_reason=", m_target);
      else
        m_log->warn("webui_entry remote_probe=offline entry_url={} fallback_reason={}", m_target,
                    "remote_probe_failed");
    }
    // Waiters are answered in arrival order. The loop rechecks the queue and m_aborted each round
    // because deliver() drops the lock and abort() may clear the queue meanwhile.
    while (!m_queue.empty() && !m_aborted) {
      callback done = std::move(m_queue.front());
      m_queue.erase(m_queue.begin());
      deliver(lock, done);
    }
  }

  // Called with the mutex held; releases it around the callback.
  void deliver(std::unique_lock<std::mutex>& lock, const callback& done) {
    const bool is_remote = m_state == entry_remote;
    const std::string base =
        is_remote ? m_target : "http://127.0.0.1:" + std::to_string(m_port ? m_port() : 0);
    if (m_log)
      m_log->info("webui_entry navigation=dispatch destination={} entry_url={}",
                  is_remote ? "remote" : "localhost", base);
    lock.unlock();
    done(base);
    lock.lock();
  }

  void report(const webui_entry_metric& metric) {
    if (m_metrics) m_metrics(metric);
  }

  boost::asio::io_context& m_ios;
  pelmo::net::resolver m_resolver;
  webui_entry_policy m_policy;
  std::function<int()> m_port;
  std::shared_ptr<spdlog::logger> m_log;
  webui_metric_reporter m_metrics;
  const webui_sites m_sites;
  const std::chrono::steady_clock::duration m_probe_timeout;
  std::shared_ptr<pelmo::net::http_connection> m_probe;
  std::string m_target;
  std::vector<callback> m_queue;
  std::mutex m_mutex;
  int m_state = entry_idle;
  bool m_aborted = false;
  bool m_target_builtin = false;
};

webui_launcher::webui_launcher(boost::asio::io_context& ios,
                               pelmo::storage::general_store_interface& store,
                               std::function<int()> port, std::shared_ptr<spdlog::logger> log,
                               webui_metric_reporter metrics, options opts)
    : m_impl(std::make_shared<impl>(ios, store, std::move(port), std::move(log), std::move(metrics),
                                    std::move(opts))) {}

webui_launcher::~webui_launcher() { abort(); }

void webui_launcher::launch(callback done) { m_impl->launch(std::move(done)); }

void webui_launcher::abort() { m_impl->abort(); }

}  // namespace pelmo::app
