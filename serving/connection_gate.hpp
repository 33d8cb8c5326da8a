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
// socket, and the kernel tells whose it is (session/socket_owner):
// - the owner's (a socket of the owner's account, this process's own included)
//   goes to the library in that same call, as it would without the gate;
// - another's (another account's, another machine's, or one the kernel cannot
//   tell) is passed to the gate's own thread and waits there, on no worker,
//   until its head has come whole (or has grown
//   past what the library takes), for at most `head_time`; then it goes to the
//   library only while its account holds fewer than `account_share` workers and
//   all such connections together fewer than `others_share`. Else it waits for
//   one of them to end. Its worker counts until the library closes it
//   (released()).
// At most `held_limit` of the others' connections wait at once (each is an open
// descriptor); one more is closed at once. A head that takes too long is
// answered "408 Request Timeout" and closed.
//
// Whose live socket a connection's client was, as the kernel told as it came,
// is kept with the connection, and its descriptor, until the library closes it
// (released()): the owner of a socket does not change while it lives, so the
// library's workers ask here rather than the kernel again (told_client()). A
// connection whose ports another one of ours holds too keeps no answer (the
// kernel tells them apart).
//
// One thread of its own waits on all of them (epoll). take_over() and the
// destructor are called by the server's owner thread; stop_handing() and
// wake_library() by that thread too; the listening sockets are taken from by the
// library's accepting thread (inside its accept()); released() and
// told_client() are called by the library's workers.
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

namespace pelmo::serving {

// What the gate kept of a connection it handed to the library.
struct told_client {
  session::socket_peer peer;  // its client's live socket, as the kernel told it
  int socket = -1;            // the connection's descriptor, the library's now
};

struct gate_limits {
  int account_share = 10;
  int others_share = 40;
  std::chrono::milliseconds head_time{3000};
  std::size_t head_bytes = 16384;
  std::size_t held_limit = 512;
};

class connection_gate {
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
  // The library closes a connection: the peer's IPv4 address (host order) and
  // port, and our port.
  void released(std::uint32_t peer_address, int peer_port, int local_port);
  // What the kernel told of the client socket of the connection the library
  // holds (the same arguments as released()) as the gate took it in, with the
  // connection's descriptor; nullopt when the gate keeps no answer for it.
  std::optional<told_client> told_client_of(std::uint32_t peer_address, int peer_port,
                                            int local_port) const;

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
    std::uint64_t key = 0;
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

  connection_gate(const gate_limits& limits);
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
  // Hands a connection that waited here to the library.
  void hand_over(const arrival& a);
  // Keeps what was told of a connection about to be the library's.
  void keep_told(const arrival& a);
  void hand_waiting();
  void end_late_heads();
  int next_wait_ms() const;
  // Whether another account may have one more worker now; counts it in when so.
  bool take_share(uid_t account, std::uint64_t key);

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

  std::mutex m_share_mutex;
  std::unordered_map<uid_t, int> m_busy;              // guarded by m_share_mutex
  std::unordered_map<std::uint64_t, uid_t> m_handed;  // guarded by m_share_mutex
  int m_busy_total = 0;                               // guarded by m_share_mutex

  // What was told of the connections handed to the library, by their key: how
  // many hold it, and the owner of a live client socket while only one ever did
  // since it was free.
  struct told_entry {
    int holders = 0;
    std::optional<told_client> told;
  };
  mutable std::mutex m_told_mutex;
  std::unordered_map<std::uint64_t, told_entry> m_told;  // guarded by m_told_mutex
};

}  // namespace pelmo::serving
