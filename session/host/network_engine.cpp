#include "session/host/network_engine.hpp"

#include <future>

namespace {
// How long the network thread may take to finish the engine's abort before the
// context is stopped regardless (closing trackers and peers can hang on a dead
// network).
constexpr std::chrono::seconds abort_deadline{10};
}  // namespace

network_engine::network_engine(lt::session_params params)
    : m_work(boost::asio::make_work_guard(m_context)), m_thread([this] { m_context.run(); }) {
  // session_params carries the engine's default plugins.
  m_session = std::make_unique<lt::session>(std::move(params), m_context);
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
}
