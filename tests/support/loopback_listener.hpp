#pragma once
// Accepts TCP connections on 127.0.0.1:0 and serves each on a thread of its own
// (SIGPIPE blocked there) with the function it was given (which must not close
// the socket; the listener does that when the function returns). stop(), also
// run by the destructor, stops accepting, shuts down every socket still open so
// that blocked reads and writes return, wakes pause(), and joins every thread.
// The owner calls stop() before the state its serving function uses goes away.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

class loopback_listener {
 public:
  using serve_function = std::function<void(int fd)>;

  explicit loopback_listener(serve_function serve);
  ~loopback_listener();
  loopback_listener(const loopback_listener&) = delete;
  loopback_listener& operator=(const loopback_listener&) = delete;

  int port() const { return m_port; }
  int accepted() const { return m_accepted; }
  void stop();

  // Waits `duration` unless the listener stops first; false when stopping.
  bool pause(std::chrono::milliseconds duration) const;
  // Sockets the serving functions open themselves (upstream connections), so
  // that stop() shuts them down too. forget() before closing.
  void track(int fd);
  void forget(int fd);

 private:
  void accept_loop();

  serve_function m_serve;
  int m_listen_fd = -1;
  int m_port = 0;
  std::atomic<int> m_accepted{0};
  mutable std::mutex m_mutex;
  mutable std::condition_variable m_wake;
  bool m_stopping = false;
  std::set<int> m_open;
  std::vector<std::thread> m_threads;
  std::thread m_acceptor;
};
