#include "host/network_engine.hpp"

#include <future>

namespace pelmo::host {

namespace {
// How long the network thread may take to finish the engine's abort before the
// context is stopped regardless (closing trackers and peers can hang on a dead
// network).
constexpr std::chrono::seconds abort_deadline{10};
}  // namespace

network_engine::network_engine(lt::session_params params, exception_handler on_exception)
    : m_work(boost::asio::make_work_guard(m_context)),
      m_on_exception(std::move(on_exception)),
      m_thread([this] { run(); }) {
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
  if (finished.wait_for(abort_deadline) != std::future_status::ready) {
    m_context.stop();
    finished.wait();
  }
  // What the deadline left queued (a peer's last write, a tracker's look-up) is
  // destroyed here, while the session it points into still exists; the session
  // goes with `proxy` after it, and the context's services last.
  m_context.shutdown();
}

}  // namespace pelmo::host
