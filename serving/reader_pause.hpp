#pragma once
// Waiting out a client that stops reading an answer for a while. A paused player
// or download stops taking bytes; once the socket buffers are full, each write of
// the server times out after the server's request time-out. Such a write is tried
// again while the client stays connected, for at most the longest pause, and only
// while fewer than the limit of answers of the same handler wait so: a paused
// reader keeps its worker, and the limit keeps clients that never read from
// taking every worker (past it, a stalled write fails as before).
//
// `paused_readers` belongs to one handler and is shared by its workers (atomic
// state, any thread). A `write_patience` describes one answer and is read by its
// worker only; `reader_pause` is one write's wait, on that worker. A `reader_wait`
// belongs to one answer: its worker marks it, any thread looks at it (own mutex).
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>

struct mg_connection;

namespace pelmo::serving {

class paused_readers {
 public:
  static constexpr int default_limit = 8;
  static constexpr std::chrono::milliseconds default_longest_pause = std::chrono::minutes(30);

  explicit paused_readers(int limit = default_limit) : m_limit(limit) {}
  paused_readers(const paused_readers&) = delete;
  paused_readers& operator=(const paused_readers&) = delete;

  void set_limit(int limit) { m_limit = limit; }
  void set_longest_pause(std::chrono::milliseconds pause) { m_longest_pause_ms = pause.count(); }
  std::chrono::milliseconds longest_pause() const {
    return std::chrono::milliseconds(m_longest_pause_ms.load());
  }
  // Answers waiting for their reader just now.
  int waiting() const { return m_waiting.load(); }

  // A place for one more waiting answer; false when the limit is reached.
  bool take();
  void give_back();

 private:
  std::atomic<int> m_waiting{0};
  std::atomic<int> m_limit;
  std::atomic<std::int64_t> m_longest_pause_ms{default_longest_pause.count()};
};

// When one answer's reader last took bytes, so that the handler can find the
// answer whose reader has waited longest. Its worker marks where each try of a
// write begins, where a stalled write begins and where the write ends; every
// look, from any thread, also reads the connection's socket: bytes the client
// took since the last look mean it reads again, though the write may wait for
// room a while longer, and the kernel tells when it took them (looks that a busy
// machine delays do not make a quiet reader look busy for longer). A try the
// server has not given up yet counts too: the server's own write time-out ends a
// try only seconds after its reader stopped.
class reader_wait {
 public:
  using clock = std::chrono::steady_clock;

  // Since when the reader has taken no bytes while a write waited for it; empty
  // while its writes go through. The caller keeps the connection open (its answer
  // runs) while it looks.
  std::optional<clock::time_point> idle_since();
  // A try of a write on `socket` begins (not while a stall is marked).
  void trying(int socket);
  // A write stalled, its reader taking nothing since `at` or since its try began,
  // whichever is earlier (or since now, when its socket shows bytes taken since
  // the try began); `socket` is the connection's (-1: unknown, judged by the write
  // alone).
  void began(clock::time_point at, int socket);
  // A stalled write went through; the socket stays known for the next stall.
  void ended();
  // The write returned.
  void finished();

 private:
  // Reads what the reader has taken; true when it took bytes since the last look.
  bool look(int socket);

  std::mutex m_mutex;
  bool m_waiting = false;  // guarded by m_mutex, as the rest
  bool m_trying = false;
  clock::time_point m_since;
  clock::time_point m_try_since;
  int m_socket = -1;
  std::optional<std::uint64_t> m_taken;
  clock::time_point m_taken_at;  // when the reader took what m_taken counts
};

struct write_patience {
  // Looked up from the connection when the reader first pauses.
  static constexpr int find_socket = -2;

  // None: a write that times out fails at once.
  paused_readers* readers = nullptr;
  // The connection's socket, to notice a client that left; -1: unknown, and each
  // try then ends with the server's own write time-out.
  int socket = find_socket;
  // Asked before every further try; true ends the wait (streaming stopped, say).
  std::function<bool()> cancelled;
  // None: nobody asks how long the reader has waited.
  reader_wait* wait = nullptr;
};

// One write's wait for a paused reader: holds a place among the paused readers
// from its first stalled try until the reader takes bytes again or the write ends.
class reader_pause {
 public:
  reader_pause(mg_connection* conn, const write_patience* patience);
  ~reader_pause();
  reader_pause(const reader_pause&) = delete;
  reader_pause& operator=(const reader_pause&) = delete;

  // Before each try of the write.
  void trying();
  // After a try that timed out, its reader taking nothing since `tried`: true when
  // the write is to be tried again.
  bool try_again(std::chrono::steady_clock::time_point tried);
  // The reader took bytes: the pause is over.
  void resumed();

 private:
  using clock = std::chrono::steady_clock;

  mg_connection* m_conn;
  const write_patience* m_patience;
  int m_socket = -1;
  bool m_held = false;
  clock::time_point m_since;
};

}  // namespace pelmo::serving
