#include "host/network_engine.hpp"

#include <cstdint>
#include <future>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "engine/forwarding_disk_io.hpp"

namespace pelmo::host {

namespace {

// The session's disk I/O, whose threads an abort always waits for: left to end on
// their own (as the engine leaves them), they may still run once the disk I/O and
// the context they post into have gone.
class joined_disk_io final : public pelmo::engine::forwarding_disk_io {
 public:
  using forwarding_disk_io::forwarding_disk_io;
  void abort(bool) override { m_inner->abort(true); }
};

// The engines whose stop was cut short, each with its context: never destroyed (a
// root of the process, so that leak checkers see them held).
struct cut_short_engine {
  lt::session_proxy proxy;
  std::unique_ptr<boost::asio::io_context> context;
};
std::mutex cut_short_mutex;
std::vector<cut_short_engine>* const cut_short_engines = new std::vector<cut_short_engine>;

// What the engine still had open when its stop was cut short, from its gauges.
// A tracker's announce in flight has none.
std::string left_open(const lt::counters& c) {
  std::int64_t peers = 0;
  for (int i = lt::counters::num_tcp_peers; i <= lt::counters::num_ssl_utp_peers; ++i)
    peers += c[i];
  const std::int64_t writes = c[lt::counters::queued_write_bytes];
  if (peers == 0 && writes == 0) return "no peer connection or disk write was left";
  return std::to_string(peers) + (peers == 1 ? " peer connection and " : " peer connections and ") +
         std::to_string(writes) + " bytes of disk writes were left";
}

}  // namespace

void network_engine::keep_until_exit(lt::session_proxy proxy,
                                     std::unique_ptr<engine_context> context) {
  std::lock_guard<std::mutex> lock(cut_short_mutex);
  cut_short_engines->push_back({std::move(proxy), std::move(context)});
}

network_engine::network_engine(lt::session_params params, exception_handler on_exception,
                               std::shared_ptr<spdlog::logger> log,
                               std::chrono::milliseconds stop_deadline)
    : m_work(boost::asio::make_work_guard(*m_context)),
      m_on_exception(std::move(on_exception)),
      m_log(std::move(log)),
      m_stop_deadline(stop_deadline),
      m_thread([this] { run(); }) {
  lt::disk_io_constructor_type inner = params.disk_io_constructor
                                           ? std::move(params.disk_io_constructor)
                                           : lt::default_disk_io_constructor;
  // Made while the session is built, here on this thread.
  params.disk_io_constructor = [this, inner](lt::io_context& ios,
                                             const lt::settings_interface& settings,
                                             lt::counters& counters) {
    auto disk = std::make_unique<joined_disk_io>(inner(ios, settings, counters));
    m_disk = disk.get();
    m_counters = &counters;
    return std::unique_ptr<lt::disk_interface>(std::move(disk));
  };
  // session_params carries the engine's default plugins.
  m_session = std::make_unique<lt::session>(std::move(params), *m_context);
}

void network_engine::run() {
  for (;;) {
    try {
      m_context->run();
      return;
    } catch (const std::exception& e) {
      if (m_on_exception) m_on_exception(&e);
    } catch (...) {
      if (m_on_exception) m_on_exception(nullptr);
    }
  }
}

network_engine::~network_engine() {
  const auto stop_began = std::chrono::steady_clock::now();
  lt::session_proxy proxy = m_session->abort();
  m_session.reset();
  m_work.reset();
  // run() returns once the aborted session has no work left.
  auto finished = std::async(std::launch::async, [this] { m_thread.join(); });
  if (finished.wait_for(m_stop_deadline) == std::future_status::ready) return;
  m_context->stop();
  finished.wait();
  if (m_disk) m_disk->abort(true);
  // Nothing of the engine runs any more: its gauges hold still.
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - stop_began;
  try {
    m_log->warn("the engine's stop was cut short after {:.1f} s: {}", took.count(),
                m_counters ? left_open(*m_counters) : "what was left is not known");
  } catch (...) {
    // The stop goes on untold.
  }
  m_context->shutdown();
  keep_until_exit(std::move(proxy), std::move(m_context));
}

}  // namespace pelmo::host
