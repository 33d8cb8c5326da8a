#include "serving/connection_gate.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string_view>

#include "session/socket_address.hpp"
#include "session/socket_owner.hpp"

namespace pelmo::serving {

namespace {

// The tag of the epoll entry that is no connection.
constexpr std::uint64_t wake_tag = 1ull << 40;

// Stands for every client whose account is not told: another machine's, or a
// socket the kernel cannot tell.
constexpr uid_t elsewhere = static_cast<uid_t>(-1);

constexpr std::string_view late_head =
    "HTTP/1.1 408 Request Timeout\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";

// Adds `fd` to the epoll set `set`, ready when readable.
bool watch(int set, int fd) {
  epoll_event e{};
  e.events = EPOLLIN;
  e.data.fd = fd;
  return ::epoll_ctl(set, EPOLL_CTL_ADD, fd, &e) == 0;
}

// The end of a head: an empty line, as the library finds it.
bool head_ends(const char* data, std::size_t size) {
  const std::string_view text(data, size);
  return text.find("\n\r\n") != std::string_view::npos ||
         text.find("\n\n") != std::string_view::npos;
}

}  // namespace

connection_gate::connection_gate(const gate_limits& limits)
    : m_limits(limits), m_owner(session::own_account()), m_peek(limits.head_bytes) {}

std::unique_ptr<connection_gate> connection_gate::take_over(const std::vector<int>& listeners,
                                                            const gate_limits& limits,
                                                            warning warn) {
  if (!accept_handover_enabled() || listeners.empty()) return nullptr;
  std::unique_ptr<connection_gate> gate(new connection_gate(limits));
  gate->m_epoll = ::epoll_create1(EPOLL_CLOEXEC);
  gate->m_wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (gate->m_epoll < 0 || gate->m_wake < 0) {
    warn("Connections of other accounts can hold the web server's workers: " +
         std::string(std::strerror(errno)));
    return nullptr;
  }
  epoll_event wake{};
  wake.events = EPOLLIN;
  wake.data.u64 = wake_tag;
  ::epoll_ctl(gate->m_epoll, EPOLL_CTL_ADD, gate->m_wake, &wake);
  // The library's accept() may take from a point from its registration on.
  gate->m_listeners.reserve(listeners.size());
  for (const int library_descriptor : listeners) {
    const std::size_t index = gate->m_listeners.size();
    listener& l = gate->m_listeners.emplace_back();
    l.library_descriptor = library_descriptor;
    l.socket = ::fcntl(library_descriptor, F_DUPFD_CLOEXEC, 0);
    l.queue = std::make_unique<handover_queue>();
    l.source = std::make_unique<arrivals>(*gate, index);
    l.queue->set_source(l.source.get());
    if (l.socket >= 0) {
      const int status = ::fcntl(l.socket, F_GETFL);
      if (status >= 0) ::fcntl(l.socket, F_SETFL, status | O_NONBLOCK);
      sockaddr_storage own{};
      socklen_t own_size = sizeof own;
      if (::getsockname(l.socket, reinterpret_cast<sockaddr*>(&own), &own_size) == 0) {
        l.address = session::socket_address_text(own);
        l.port = session::socket_port(own);
        if (l.address == "0.0.0.0" || l.address == "::") l.address.clear();
      }
    }
    // What the library's poll waits on from the swap on: the listening socket
    // and the count of connections handed to it.
    const int ready = ::epoll_create1(EPOLL_CLOEXEC);
    bool taken = l.socket >= 0 && ready >= 0 && l.queue->counter() >= 0 && watch(ready, l.socket) &&
                 watch(ready, l.queue->counter()) &&
                 register_handover_point(library_descriptor, l.queue.get());
    // The socket stays ours alone; the library's descriptor holds the epoll set.
    if (taken && ::dup3(ready, library_descriptor, O_CLOEXEC) < 0) {
      unregister_handover_point(library_descriptor);
      taken = false;
    }
    const int error = errno;
    if (ready >= 0) ::close(ready);
    if (taken) continue;
    warn(
        "Connections of other accounts can hold the web server's workers: a listening "
        "socket could not be taken over (" +
        std::string(std::strerror(error)) + ")");
    if (l.socket >= 0) ::close(l.socket);
    gate->m_listeners.pop_back();
  }
  if (gate->m_listeners.empty()) return nullptr;
  return gate;
}

connection_gate::~connection_gate() {
  PELMO_ASSERT_THREAD(m_owner_thread);
  stop_handing();
  m_stopping = true;
  if (m_wake >= 0) {
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t written = ::write(m_wake, &one, sizeof one);
  }
  if (m_thread.joinable()) m_thread.join();
  // Those the library never took are closed below, by us.
  std::vector<int> given;
  {
    std::lock_guard<std::mutex> lock(m_given_mutex);
    for (const auto& [fd, g] : m_given) given.push_back(fd);
  }
  unwatch_closes(given, this);
  for (const auto& [fd, h] : m_held) ::close(fd);
  for (const arrival& a : m_arrivals) ::close(a.fd);
  for (listener& l : m_listeners) {
    l.queue->close_waiting();
    ::close(l.socket);
  }
  if (m_epoll >= 0) ::close(m_epoll);
  if (m_wake >= 0) ::close(m_wake);
}

void connection_gate::run() {
  PELMO_ASSERT_THREAD(m_owner_thread);
  m_thread = std::thread([this] { loop(); });
}

void connection_gate::stop_handing() {
  PELMO_ASSERT_THREAD(m_owner_thread);
  if (!m_handing) return;
  m_handing = false;
  // Before the library closes its descriptors: their numbers may be reused.
  for (listener& l : m_listeners) unregister_handover_point(l.library_descriptor);
  wake_library();
}

void connection_gate::wake_library() {
  for (listener& l : m_listeners) l.queue->wake();
}

void connection_gate::closing(int fd) {
  {
    std::lock_guard<std::mutex> lock(m_given_mutex);
    const auto it = m_given.find(fd);
    if (it == m_given.end()) return;
    const std::optional<uid_t> counted = it->second.counted;
    m_given.erase(it);
    if (!counted) return;
    if (--m_busy[*counted] == 0) m_busy.erase(*counted);
    --m_busy_total;
  }
  // A share came free.
  const std::uint64_t one = 1;
  [[maybe_unused]] const ssize_t written = ::write(m_wake, &one, sizeof one);
}

std::optional<session::socket_peer> connection_gate::told_client_of(int socket) const {
  if (socket < 0) return std::nullopt;
  std::lock_guard<std::mutex> lock(m_given_mutex);
  const auto it = m_given.find(socket);
  return it != m_given.end() ? it->second.told : std::nullopt;
}

bool connection_gate::share_free(uid_t account) const {
  std::lock_guard<std::mutex> lock(m_given_mutex);
  if (m_busy_total >= m_limits.others_share) return false;
  const auto it = m_busy.find(account);
  return it == m_busy.end() || it->second < m_limits.account_share;
}

bool connection_gate::give(const arrival& a, std::optional<uid_t> counted) {
  {
    std::lock_guard<std::mutex> lock(m_given_mutex);
    given& g = m_given[a.fd];
    // Only a live socket's owner is kept (the kernel may answer otherwise when
    // asked again).
    g.told = session::live_owner(a.told) ? std::optional(a.told) : std::nullopt;
    g.counted = counted;
    if (counted) {
      ++m_busy[*counted];
      ++m_busy_total;
    }
  }
  // Before the library can take it, and so close it.
  if (watch_close(a.fd, this)) return true;
  closing(a.fd);
  return false;
}

void connection_gate::loop() {
  PELMO_ASSERT_THREAD(m_gate_thread);
  epoll_event events[64];
  while (!m_stopping) {
    const int n = ::epoll_wait(m_epoll, events, 64, next_wait_ms());
    for (int i = 0; i < n && !m_stopping; ++i) {
      const std::uint64_t tag = events[i].data.u64;
      if (tag == wake_tag) {
        std::uint64_t count = 0;
        [[maybe_unused]] const ssize_t got = ::read(m_wake, &count, sizeof count);
        take_in_arrivals();
      } else if ((events[i].events & (EPOLLHUP | EPOLLERR)) != 0) {
        drop(static_cast<int>(tag));
      } else {
        look_at(static_cast<int>(tag));
      }
    }
    end_late_heads();
    hand_waiting();
  }
}

int connection_gate::arrivals::take_new(sockaddr* from, socklen_t* size, int flags) {
  return m_gate.take_new(m_listener, from, size, flags);
}

int connection_gate::take_new(std::size_t index, sockaddr* from, socklen_t* size, int flags) {
  const int socket = m_listeners[index].socket;
  // A round at a time, so that a flood on one port leaves the rest their turn.
  for (int round = 0; round < 64; ++round) {
    arrival a;
    a.listener = index;
    a.peer_size = sizeof a.peer;
    a.fd = ::accept4(socket, reinterpret_cast<sockaddr*>(&a.peer), &a.peer_size, SOCK_CLOEXEC);
    if (a.fd < 0) {
      // Out of descriptors the kernel keeps the connections queued and the
      // socket readable: a pause, not a spin, until some are closed.
      if (errno == EMFILE || errno == ENFILE)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      errno = EAGAIN;
      return -1;
    }
    if (!tell(a)) {
      ::close(a.fd);
      continue;
    }
    if (a.account == m_owner) {
      give(a, std::nullopt);  // unwatched, it is still the library's
      return give_connection(a.fd, a.peer, a.peer_size, from, size, flags);
    }
    {
      // The one check of `held_limit`.
      std::lock_guard<std::mutex> lock(m_arrivals_mutex);
      if (m_waiting < m_limits.held_limit) {
        ++m_waiting;
        m_arrivals.push_back(a);
        a.fd = -1;
      }
    }
    if (a.fd >= 0) {
      ::close(a.fd);
      continue;
    }
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t written = ::write(m_wake, &one, sizeof one);
  }
  errno = EAGAIN;
  return -1;
}

bool connection_gate::tell(arrival& a) {
  const listener& l = m_listeners[a.listener];
  std::string local_address = l.address;
  int local_port = l.port;
  if (local_address.empty()) {
    sockaddr_storage local{};
    socklen_t local_size = sizeof local;
    if (::getsockname(a.fd, reinterpret_cast<sockaddr*>(&local), &local_size) != 0) return false;
    local_address = session::socket_address_text(local);
    local_port = session::socket_port(local);
  }
  const std::string peer_address = session::socket_address_text(a.peer);
  a.told = session::client_peer(session::tcp_socket_peer(peer_address, session::socket_port(a.peer),
                                                         local_address, local_port),
                                peer_address);
  a.account = session::live_owner(a.told).value_or(elsewhere);
  a.at = std::chrono::steady_clock::now();
  return true;
}

void connection_gate::take_in_arrivals() {
  PELMO_ASSERT_THREAD(m_gate_thread);
  std::vector<arrival> taken;
  {
    std::lock_guard<std::mutex> lock(m_arrivals_mutex);
    taken.swap(m_arrivals);
  }
  for (const arrival& a : taken) {
    held h;
    h.came = a;
    h.serial = m_next_serial++;
    m_held.emplace(a.fd, h);
    m_due.push_back({a.at + m_limits.head_time, a.fd, h.serial});
    epoll_event e{};
    e.events = EPOLLIN | EPOLLET;
    e.data.u64 = static_cast<std::uint64_t>(a.fd);
    ::epoll_ctl(m_epoll, EPOLL_CTL_ADD, a.fd, &e);
    look_at(a.fd);  // its first bytes are there already
  }
}

void connection_gate::look_at(int fd) {
  PELMO_ASSERT_THREAD(m_gate_thread);
  const auto it = m_held.find(fd);
  if (it == m_held.end() || it->second.whole) return;
  const ssize_t got = ::recv(fd, m_peek.data(), m_peek.size(), MSG_PEEK | MSG_DONTWAIT);
  if (got == 0 || (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
    drop(fd);  // gone before its head came
    return;
  }
  if (got < 0) return;
  // `head_bytes`: a head that fills the peek is the library's to take or refuse.
  const auto size = static_cast<std::size_t>(got);
  if (size < m_peek.size() && !head_ends(m_peek.data(), size)) return;
  it->second.whole = true;
  m_whole.emplace_back(fd, it->second.serial);
}

void connection_gate::drop(int fd) {
  if (m_held.erase(fd) == 0) return;
  ::close(fd);  // leaves the epoll set with it
  left_waiting();
}

void connection_gate::left_waiting() {
  std::lock_guard<std::mutex> lock(m_arrivals_mutex);
  --m_waiting;
}

void connection_gate::hand_waiting() {
  PELMO_ASSERT_THREAD(m_gate_thread);
  for (auto it = m_whole.begin(); it != m_whole.end();) {
    const auto h = m_held.find(it->first);
    if (h == m_held.end() || h->second.serial != it->second) {
      it = m_whole.erase(it);
      continue;
    }
    // The one check of the shares.
    if (!share_free(h->second.came.account)) {
      ++it;
      continue;
    }
    const arrival handed = h->second.came;
    it = m_whole.erase(it);
    ::epoll_ctl(m_epoll, EPOLL_CTL_DEL, handed.fd, nullptr);
    m_held.erase(h);
    left_waiting();
    // Its worker counts unless its close cannot be heard of: then it goes.
    if (give(handed, handed.account))
      m_listeners[handed.listener].queue->push(handed.fd, handed.peer, handed.peer_size);
    else
      ::close(handed.fd);
  }
}

void connection_gate::end_late_heads() {
  PELMO_ASSERT_THREAD(m_gate_thread);
  const auto now = std::chrono::steady_clock::now();
  while (!m_due.empty() && m_due.front().at <= now) {
    const due d = m_due.front();
    m_due.pop_front();
    // `head_time`: the head has not come whole since the connection came.
    const auto it = m_held.find(d.fd);
    if (it == m_held.end() || it->second.serial != d.serial || it->second.whole) continue;
    [[maybe_unused]] const ssize_t sent =
        ::send(d.fd, late_head.data(), late_head.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    drop(d.fd);
  }
}

int connection_gate::next_wait_ms() const {
  if (m_due.empty()) return -1;
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                        m_due.front().at - std::chrono::steady_clock::now())
                        .count();
  return static_cast<int>(std::clamp<long long>(left + 1, 0, 60000));
}

}  // namespace pelmo::serving
