#include "host/network_engine.hpp"

#include <future>
#include <utility>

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

}  // namespace

network_engine::network_engine(lt::session_params params, exception_handler on_exception,
                               std::chrono::milliseconds stop_deadline)
    : m_work(boost::asio::make_work_guard(m_context)),
      m_on_exception(std::move(on_exception)),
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
    return std::unique_ptr<lt::disk_interface>(std::move(disk));
  };
  // session_params carries the engine's default plugins.
  m_session = std::make_unique<lt::session>(std::move(params), m_context);
}

void network_engine::run() {
  for (;;) {
    try {
      m_context.run();
      return;
    } catch (const std::exception& e) {
      if (m_on_exception) m_on_exception(&e);
    } catch (...) {
      if (m_on_exception) m_on_exception(nullptr);
    }
  }
}

network_engine::~network_engine() {
  lt::session_proxy proxy = m_session->abort();
  m_session.reset();
  m_work.reset();
  // run() returns once the aborted session has no work left.
  auto finished = std::async(std::launch::async, [this] { m_thread.join(); });
  if (finished.wait_for(m_stop_deadline) != std::future_status::ready) {
    m_context.stop();
    finished.wait();
    // No handler runs now. The disk threads are the last that post into the
    // context: they end before its queue is emptied.
    if (m_disk) m_disk->abort(true);
  }
  // What the deadline left queued (a peer's last write, a tracker's look-up) is
  // destroyed here, while the session it points into still exists; the session
  // goes with `proxy` after it, and the context's services last.
  m_context.shutdown();
}

}  // namespace pelmo::host
