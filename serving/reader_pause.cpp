#include "serving/reader_pause.hpp"

#include <algorithm>
#include <thread>

#include "serving/connection_socket.hpp"

namespace pelmo::serving {

namespace {

// Between tries; each try itself waits up to the server's write time-out.
constexpr auto retry_pause = std::chrono::milliseconds(100);

// When the reader took the bytes a look finds taken: when the kernel last sent it
// data, which a look that comes late on a busy machine does not move; the look's
// own time when the socket does not tell.
reader_wait::clock::time_point taken_at(int socket) {
  const auto now = reader_wait::clock::now();
  const std::optional<std::chrono::milliseconds> since = since_data_sent(socket);
  return since ? now - *since : now;
}

}  // namespace

bool reader_wait::look(int socket) {
  const std::optional<std::uint64_t> taken = bytes_taken(socket);
  const bool took = socket == m_socket && m_taken && taken && taken != m_taken;
  if (socket != m_socket || taken != m_taken) m_taken_at = taken_at(socket);
  m_socket = socket;
  m_taken = taken;
  return took;
}

std::optional<reader_wait::clock::time_point> reader_wait::idle_since() {
  std::lock_guard<std::mutex> lock(m_mutex);
  if (!m_waiting && !m_trying) return std::nullopt;
  // The socket stays open while the write runs, and the write cannot end while
  // this holds the mutex.
  const bool took = look(m_socket);
  if (m_waiting) {
    if (took) m_since = std::max(m_since, m_taken_at);
    return m_since;
  }
  // A try still runs: without a count from the socket only its stall tells.
  if (!m_taken) return std::nullopt;
  return std::max(m_try_since, m_taken_at);
}

void reader_wait::trying(int socket) {
  std::lock_guard<std::mutex> lock(m_mutex);
  look(socket);
  m_trying = true;
  m_try_since = clock::now();
}

void reader_wait::began(clock::time_point at, int socket) {
  std::lock_guard<std::mutex> lock(m_mutex);
  // Bytes taken since the try began (or the last look) came during the try that
  // timed out: the reader read later than the try began.
  const bool took = look(socket);
  const bool quiet_since_try = m_trying && m_taken;
  m_waiting = true;
  if (took)
    m_since = m_taken_at;
  else if (quiet_since_try)
    m_since = std::min(at, std::max(m_try_since, m_taken_at));
  else
    m_since = at;
}

void reader_wait::ended() {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_waiting = false;
  // What the reader has taken by now, for the next stall; the write's connection
  // is still open.
  look(m_socket);
}

void reader_wait::finished() {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_trying = false;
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

reader_pause::~reader_pause() {
  resumed();
  if (m_patience != nullptr && m_patience->wait != nullptr) m_patience->wait->finished();
}

void reader_pause::trying() {
  // Only a wait someone looks at needs the count, and only a known socket tells it.
  if (m_held || m_patience == nullptr || m_patience->wait == nullptr || m_socket < 0) return;
  m_patience->wait->trying(m_socket);
}

bool reader_pause::try_again(clock::time_point tried) {
  if (m_patience == nullptr || m_patience->readers == nullptr) return false;
  if (m_patience->cancelled && m_patience->cancelled()) return false;
  if (!m_held) {
    if (!m_patience->readers->take()) return false;
    m_held = true;
    // The reader took nothing for the whole try.
    m_since = tried;
    if (m_socket == write_patience::find_socket) m_socket = connection_socket(m_conn);
    if (m_patience->wait != nullptr) m_patience->wait->began(m_since, m_socket);
  } else if (m_patience->wait != nullptr) {
    // Keeps the record of the reader's last bytes current between the handler's looks.
    m_patience->wait->idle_since();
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
