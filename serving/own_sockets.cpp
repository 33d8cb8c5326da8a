#include "serving/own_sockets.hpp"

#include <dlfcn.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iterator>
#include <mutex>
#include <unordered_map>

namespace pelmo::serving {

namespace {

bool loopback_target(const sockaddr* to, socklen_t size) {
  if (to == nullptr) return false;
  if (to->sa_family == AF_INET && size >= sizeof(sockaddr_in)) {
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(to);
    return (ntohl(v4->sin_addr.s_addr) >> 24) == 127;
  }
  if (to->sa_family == AF_INET6 && size >= sizeof(sockaddr_in6)) {
    const in6_addr& a = reinterpret_cast<const sockaddr_in6*>(to)->sin6_addr;
    return IN6_IS_ADDR_LOOPBACK(&a) || (IN6_IS_ADDR_V4MAPPED(&a) && a.s6_addr[12] == 127);
  }
  return false;
}

bool holds_socket(int fd, ino_t inode) {
  struct stat st {};
  return ::fstat(fd, &st) == 0 && S_ISSOCK(st.st_mode) && st.st_ino == inode;
}

class socket_table {
 public:
  void note(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISSOCK(st.st_mode)) return;
    std::lock_guard<std::mutex> lock(m_mutex);
    m_sockets[st.st_ino] = fd;
    if (m_sockets.size() < m_next_sweep) return;
    // Closed sockets go once the table has doubled, so that each connect pays for
    // one look at most, on average.
    for (auto it = m_sockets.begin(); it != m_sockets.end();)
      it = holds_socket(it->second, it->first) ? std::next(it) : m_sockets.erase(it);
    m_next_sweep = std::max<std::size_t>(2 * m_sockets.size(), first_sweep);
  }

  bool holds(ino_t inode) {
    int fd = -1;
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      const auto it = m_sockets.find(inode);
      if (it == m_sockets.end()) return false;
      fd = it->second;
    }
    if (holds_socket(fd, inode)) return true;
    std::lock_guard<std::mutex> lock(m_mutex);
    const auto it = m_sockets.find(inode);
    if (it != m_sockets.end() && it->second == fd) m_sockets.erase(it);
    return false;
  }

  std::size_t size() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_sockets.size();
  }

 private:
  static constexpr std::size_t first_sweep = 64;
  std::mutex m_mutex;
  std::unordered_map<ino_t, int> m_sockets;  // inode -> descriptor; guarded by m_mutex
  std::size_t m_next_sweep = first_sweep;    // guarded by m_mutex
};

// Never destroyed: threads may still connect while the process ends.
socket_table& own_socket_table() {
  static socket_table* const t = new socket_table;
  return *t;
}

using connect_fn = int (*)(int, const sockaddr*, socklen_t);

connect_fn next_connect() {
  static const connect_fn next = reinterpret_cast<connect_fn>(::dlsym(RTLD_NEXT, "connect"));
  return next;
}

}  // namespace

bool own_loopback_socket(ino_t inode) { return own_socket_table().holds(inode); }

std::size_t own_loopback_sockets_noted() { return own_socket_table().size(); }

}  // namespace pelmo::serving

// Ahead of the C library's: notes the socket before it connects (its inode is its
// own from its making), so it is known before its first byte can arrive.
extern "C" int connect(int fd, const sockaddr* to, socklen_t size) {
  if (pelmo::serving::loopback_target(to, size)) {
    const int saved = errno;
    pelmo::serving::own_socket_table().note(fd);
    errno = saved;
  }
  if (const auto next = pelmo::serving::next_connect()) return next(fd, to, size);
  return static_cast<int>(::syscall(SYS_connect, fd, to, size));
}
