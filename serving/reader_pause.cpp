#include "serving/reader_pause.hpp"

#include <thread>

#include "serving/connection_socket.hpp"

namespace pelmo::serving {

namespace {

// Between tries; each try itself waits up to the server's write time-out.
constexpr auto retry_pause = std::chrono::milliseconds(100);

}  // namespace

std::optional<reader_wait::clock::time_point> reader_wait::since() const {
  const clock::rep since = m_since.load();
  if (since == not_waiting) return std::nullopt;
  return clock::time_point(clock::duration(since));
}

bool paused_readers::take() {
  if (m_waiting.fetch_add(1) < m_limit.load()) return true;
  --m_waiting;
  return false;
}

void paused_readers::give_back() { --m_waiting; }

reader_pause::reader_pause(mg_connection* conn, const write_patience* patience)
    : m_conn(conn), m_patience(patience) {
  if (m_patience != nullptr) m_socket = m_patience->socket;
}

reader_pause::~reader_pause() { resumed(); }

bool reader_pause::try_again() {
  if (m_patience == nullptr || m_patience->readers == nullptr) return false;
  if (m_patience->cancelled && m_patience->cancelled()) return false;
  if (!m_held) {
    if (!m_patience->readers->take()) return false;
    m_held = true;
    m_since = clock::now();
    if (m_patience->wait != nullptr) m_patience->wait->began(m_since);
    if (m_socket == write_patience::find_socket) m_socket = connection_socket(m_conn);
  }
  if (peer_gone(m_socket)) return false;
  if (clock::now() - m_since >= m_patience->readers->longest_pause()) return false;
  std::this_thread::sleep_for(retry_pause);
  return !(m_patience->cancelled && m_patience->cancelled());
}

void reader_pause::resumed() {
  if (!m_held) return;
  m_held = false;
  if (m_patience->wait != nullptr) m_patience->wait->ended();
  m_patience->readers->give_back();
}

}  // namespace pelmo::serving
