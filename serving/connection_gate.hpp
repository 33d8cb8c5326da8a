#pragma once
// Keeps the web server's workers for the user the program runs as. civetweb
// gives every connection it accepts a worker, which then waits for the request
// head and reads the body; so any local account could hold every worker with
// connections that send a byte and wait, or trickle a head or a body, and the
// owner's own requests would wait behind them.
//
// The gate takes the server's listening sockets over: each of the library's
// listening descriptors becomes a hand-over point (accept_handover.hpp) that
// waits on the listening socket and on the connections the gate hands over.
// The library's accept() there takes each new connection from the listening
// socket, and the kernel tells whose it is (session::client_peer):
// - the owner's (a socket of the owner's account, this process's own included)
//   goes to the library in that same call, as it would without the gate;
// - another's (another account's, another machine's, or one the kernel cannot
//   tell) is passed to the gate's own thread and waits there, on no worker,
//   until its head has come whole or has reached the library's own limit on a
//   request's size, for a time; then it goes to the library only while its
//   account and all others together hold fewer workers than their shares. Else
//   it waits for one of them to end. Its worker counts until the library closes
//   the connection. Each limit is `gate_limits`', stated there and enforced in
//   one place.
//
// The gate knows each connection it gave the library by its descriptor, until
// the library's close() of it (accept_handover's close watch, heard before the
// number can be reused). Whose live socket a connection's client was, as the
// kernel told as it came, is kept with it: the owner of a socket does not change
// while it lives, so the library's workers ask here rather than the kernel again
// (told_client_of()).
//
// Threads: take_over(), run(), stop_handing() and the destructor on the
// server's owner thread; wake_library() on any thread while the gate lives; the
// listening sockets are taken from by the library's accepting thread (inside its
// accept()); told_client_of() by the library's workers, whose close() ends a
// connection's count; the rest on the gate's own thread, which waits on the held
// connections (epoll).
#include <sys/socket.h>
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "serving/accept_handover.hpp"
#include "session/socket_owner.hpp"
#include "session/thread_checker.hpp"

namespace pelmo::serving {

// What the gate lets the other accounts' connections have.
struct gate_limits {
  // Workers one account holds at once, and all other accounts together (a
  // connection counts from its hand-over to the library's close()):
  // hand_waiting() asks share_free().
  int account_share = 10;
  int others_share = 40;
  // How long a head may take from the connection's arrival; a late one is
  // answered "408 Request Timeout" and closed: end_late_heads().
  std::chrono::milliseconds head_time{3000};
  // The bytes a head is looked for in; as many as the library takes in a request
  // head (its request-size option), so a longer one goes on for the library to
  // refuse: look_at().
  std::size_t head_bytes = 16384;
  // Connections waiting here at once (each an open descriptor), counted from
  // their accept to their hand-over or close; one more is closed at once:
  // take_new().
  std::size_t held_limit = 512;
};

class connection_gate : private close_watcher {
 public:
  using warning = std::function<void(const std::string&)>;

  // Takes over the library's listening descriptors `listeners`; none when the
  // program has no accept() hook to hand connections over through. A socket
  // that cannot be taken over stays the library's (told through `warn`).
  static std::unique_ptr<connection_gate> take_over(const std::vector<int>& listeners,
                                                    const gate_limits& limits, warning warn);
  // Stops handing (if not yet), closes every connection it holds and gives the
  // listening sockets up. Only after the library has stopped.
  ~connection_gate();
  connection_gate(const connection_gate&) = delete;
  connection_gate& operator=(const connection_gate&) = delete;

  // Starts the thread that accepts; after the server can reach the gate.
  void run();
  // The library is about to stop: accept() on its descriptors goes to the
  // kernel again, and its poll is woken.
  void stop_handing();
  // Wakes the library's poll on its listening descriptors.
  void wake_library();
  // What the kernel told of the client socket of the library's connection
  // `socket` as the gate took it in; nullopt when the gate keeps no answer for
  // it (none it gave the library, or its client was not a live socket then).
  std::optional<session::socket_peer> told_client_of(int socket) const;

 private:
  // A hand-over point's new connections: its listening socket's.
  class arrivals : public connection_source {
   public:
    arrivals(connection_gate& gate, std::size_t listener) : m_gate(gate), m_listener(listener) {}
    int take_new(sockaddr* from, socklen_t* size, int flags) override;

   private:
    connection_gate& m_gate;
    const std::size_t m_listener;
  };
  struct listener {
    int library_descriptor;  // the library's, now a hand-over point
    int socket;              // ours: the listening socket
    std::unique_ptr<handover_queue> queue;
    std::unique_ptr<arrivals> source;
    // Our end of each of its connections, when it listens on one address;
    // empty when it listens on every address (each connection's socket tells).
    std::string address;
    int port = 0;
  };
  // A new connection, and what the kernel told of its client.
  struct arrival {
    int fd = -1;
    std::size_t listener = 0;
    sockaddr_storage peer{};
    socklen_t peer_size = 0;
    uid_t account = 0;
    session::socket_peer told;
    std::chrono::steady_clock::time_point at;
  };
  // Another's connection while it waits here.
  struct held {
    arrival came;
    std::uint64_t serial = 0;
    bool whole = false;  // its head has come
  };
  struct due {
    std::chrono::steady_clock::time_point at;
    int fd;
    std::uint64_t serial;
  };

  explicit connection_gate(const gate_limits& limits);
  void loop();
  // The library's accepting thread: the next of the owner's new connections on
  // listener `index`, for the library; others' are passed to the gate's thread.
  int take_new(std::size_t index, sockaddr* from, socklen_t* size, int flags);
  // Whose a new connection is; false when it cannot be told at all.
  bool tell(arrival& a);
  // The gate's thread: holds the connections passed to it.
  void take_in_arrivals();
  void look_at(int fd);
  void drop(int fd);
  // One connection fewer waits here.
  void left_waiting();
  void hand_waiting();
  void end_late_heads();
  int next_wait_ms() const;
  // Whether another account may have one more worker now.
  bool share_free(uid_t account) const;
  // Keeps what the library's connection `a` was told and counts its worker
  // against `counted`'s share; false when its close cannot be watched.
  bool give(const arrival& a, std::optional<uid_t> counted);
  // The library closes a connection the gate gave it.
  void closing(int fd) override;

  const gate_limits m_limits;
  const uid_t m_owner;
  std::vector<listener> m_listeners;
  int m_epoll = -1;
  int m_wake = -1;  // eventfd: stop, or a share came free
  std::atomic<bool> m_stopping{false};
  bool m_handing = true;  // owner thread only
  std::thread m_thread;

  // Others' new connections on their way to the gate's thread.
  std::mutex m_arrivals_mutex;
  std::vector<arrival> m_arrivals;  // guarded by m_arrivals_mutex

  // The gate thread's own.
  std::unordered_map<int, held> m_held;
  std::deque<due> m_due;
  std::deque<std::pair<int, std::uint64_t>> m_whole;  // heads come, waiting for a share
  std::uint64_t m_next_serial = 1;
  std::vector<char> m_peek;

  // Others' connections waiting here: those on their way and those held.
  std::size_t m_waiting = 0;  // guarded by m_arrivals_mutex

  // The connections given to the library, by descriptor, until it closes them:
  // the account whose share each counts against, if any, and what the kernel
  // told of its client when that was a live socket.
  struct given {
    std::optional<uid_t> counted;
    std::optional<session::socket_peer> told;
  };
  mutable std::mutex m_given_mutex;
  std::unordered_map<int, given> m_given;  // guarded by m_given_mutex
  std::unordered_map<uid_t, int> m_busy;   // guarded by m_given_mutex
  int m_busy_total = 0;                    // guarded by m_given_mutex

  session::thread_checker m_owner_thread{true};
  session::thread_checker m_gate_thread;  // binds in loop()
};

}  // namespace pelmo::serving
