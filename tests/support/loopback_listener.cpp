#include "tests/support/loopback_listener.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <stdexcept>

loopback_listener::loopback_listener(serve_function serve) : m_serve(std::move(serve)) {
  m_listen_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (m_listen_fd < 0) throw std::runtime_error("socket failed");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 asks the kernel for a free port; getsockname below reads back the one chosen for
  // port().
  address.sin_port = 0;
  socklen_t length = sizeof(address);
  if (::bind(m_listen_fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
      ::listen(m_listen_fd, 64) != 0 ||
      ::getsockname(m_listen_fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    ::close(m_listen_fd);
    throw std::runtime_error("cannot listen on 127.0.0.1");
  }
  m_port = ntohs(address.sin_port);
  m_acceptor = std::thread([this] { accept_loop(); });
}

loopback_listener::~loopback_listener() { stop(); }

void loopback_listener::stop() {
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    // A second call, such as the destructor's after an explicit stop(), returns here, so no thread
    // is joined twice.
    if (m_stopping) return;
    m_stopping = true;
    for (int fd : m_open) ::shutdown(fd, SHUT_RDWR);
  }
  m_wake.notify_all();
  ::shutdown(m_listen_fd, SHUT_RDWR);
  m_acceptor.join();
  ::close(m_listen_fd);
  std::vector<std::thread> threads;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    // Once the acceptor is joined, no thread can be added. Joining outside the lock lets serving
    // threads still take it in forget().
    threads.swap(m_threads);
  }
  for (auto& t : threads) t.join();
}

bool loopback_listener::pause(std::chrono::milliseconds duration) const {
  std::unique_lock<std::mutex> lock(m_mutex);
  return !m_wake.wait_for(lock, duration, [this] { return m_stopping; });
}

void loopback_listener::track(int fd) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_open.insert(fd);
  // stop() has already swept m_open, so a socket tracked this late is shut down here.
  if (m_stopping) ::shutdown(fd, SHUT_RDWR);
}

void loopback_listener::forget(int fd) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_open.erase(fd);
}

void loopback_listener::accept_loop() {
  for (;;) {
    const int fd = ::accept4(m_listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      // Any other error ends the loop, including the one that stop()'s shutdown causes.
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_stopping) {
      ::close(fd);
      return;
    }
    ++m_accepted;
    m_open.insert(fd);
    m_threads.emplace_back([this, fd] {
      // A write to a socket the peer or stop() has closed fails with EPIPE, also
      // one that OpenSSL makes with a plain write(), instead of killing the test.
      sigset_t pipe;
      sigemptyset(&pipe);
      sigaddset(&pipe, SIGPIPE);
      pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
      m_serve(fd);
      forget(fd);
      ::close(fd);
    });
  }
}
