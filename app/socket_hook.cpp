#include "app/socket_hook.hpp"

#include <dlfcn.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>

#include "serving/accept_handover.hpp"
#include "session/socket_address.hpp"
#include "session/socket_owner.hpp"

namespace pelmo::app {

namespace {

// What is noted of the socket at one descriptor. Each field is written whole;
// a reader that meets a half-written slot only looks at a descriptor in vain.
struct noted_slot {
  std::atomic<std::uint64_t> connected{0};  // its inode, when it was connected; else 0
  std::atomic<std::uint32_t> accepted{0};   // own port << 16 | peer port, when accepted; else 0
};
static_assert(std::atomic<std::uint64_t>::is_always_lock_free &&
                  std::atomic<std::uint32_t>::is_always_lock_free &&
                  std::atomic<int>::is_always_lock_free,
              "the hook may take no lock");

// Zero from the program's load, never destroyed: threads may still connect while
// the process ends.
noted_slot noted[noted_descriptors];
std::atomic<int> noted_end{0};  // one past the highest descriptor noted

void note_end(int fd) {
  int end = noted_end.load(std::memory_order_relaxed);
  while (end <= fd && !noted_end.compare_exchange_weak(end, fd + 1, std::memory_order_release,
                                                       std::memory_order_relaxed)) {
  }
}

bool tcp_family(int family) { return family == AF_INET || family == AF_INET6; }

// Before it connects: its inode is its own from its making, so it is known
// before its first byte can arrive. False when the socket cannot be noted: its
// descriptor lies beyond the table.
bool note_connected(int fd, const sockaddr* to) {
  if (fd < 0 || to == nullptr || !tcp_family(to->sa_family)) return true;
  if (fd >= noted_descriptors) return false;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISSOCK(st.st_mode)) return true;
  noted[fd].accepted.store(0, std::memory_order_relaxed);
  noted[fd].connected.store(st.st_ino, std::memory_order_release);
  note_end(fd);
  return true;
}

// `from` is the peer's address as accept() gave it, when the caller asked for it
// with room for `given` bytes.
void note_accepted(int fd, const sockaddr* from, const socklen_t* from_size, socklen_t given) {
  if (fd < 0 || fd >= noted_descriptors) return;
  sockaddr_storage own{}, peer{};
  socklen_t own_size = sizeof own, peer_size = sizeof peer;
  int peer_port = 0;
  if (from != nullptr && from_size != nullptr && *from_size <= given && given <= sizeof peer) {
    std::memcpy(&peer, from, *from_size);
    peer_port = session::socket_port(peer);
  }
  if (peer_port == 0 && ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peer_size) == 0)
    peer_port = session::socket_port(peer);
  std::uint32_t ports = 0;
  if (peer_port != 0 && ::getsockname(fd, reinterpret_cast<sockaddr*>(&own), &own_size) == 0 &&
      tcp_family(own.ss_family))
    ports = static_cast<std::uint32_t>(session::socket_port(own)) << 16 |
            static_cast<std::uint32_t>(peer_port);
  noted[fd].connected.store(0, std::memory_order_relaxed);
  noted[fd].accepted.store(ports, std::memory_order_release);
  if (ports != 0) note_end(fd);
}

using connect_fn = int (*)(int, const sockaddr*, socklen_t);
using accept_fn = int (*)(int, sockaddr*, socklen_t*);
using accept4_fn = int (*)(int, sockaddr*, socklen_t*, int);
using close_fn = int (*)(int);

// The C library's (or a sanitizer's), found as the program loads; until then the
// system calls themselves.
std::atomic<connect_fn> next_connect{nullptr};
std::atomic<accept_fn> next_accept{nullptr};
std::atomic<accept4_fn> next_accept4{nullptr};
std::atomic<close_fn> next_close{nullptr};

template <typename F>
F next_function(const char* name) {
  return reinterpret_cast<F>(::dlsym(RTLD_NEXT, name));
}

// The process's descriptors stay within the table: its soft limit on open files
// is lowered to the table's size (a program that raises it again gets its
// connects beyond the table refused, see connect()).
void keep_descriptors_within_table() {
  rlimit files{};
  if (::getrlimit(RLIMIT_NOFILE, &files) != 0) return;
  if (files.rlim_cur != RLIM_INFINITY && files.rlim_cur <= static_cast<rlim_t>(noted_descriptors))
    return;
  files.rlim_cur = noted_descriptors;
  ::setrlimit(RLIMIT_NOFILE, &files);
}

// Every program that links the hook installs it so, before main().
[[maybe_unused]] const bool installed = [] {
  keep_descriptors_within_table();
  next_connect.store(next_function<connect_fn>("connect"));
  next_accept.store(next_function<accept_fn>("accept"));
  next_accept4.store(next_function<accept4_fn>("accept4"));
  next_close.store(next_function<close_fn>("close"));
  session::install_socket_notes({&connected_socket, &accepted_socket});
  serving::enable_accept_handover();
  return true;
}();

}  // namespace

bool connected_socket(ino_t inode) {
  if (inode == 0) return false;
  const int end = noted_end.load(std::memory_order_acquire);
  for (int fd = 0; fd < end; ++fd) {
    if (noted[fd].connected.load(std::memory_order_acquire) != inode) continue;
    struct stat st {};
    if (::fstat(fd, &st) == 0 && S_ISSOCK(st.st_mode) && st.st_ino == inode) return true;
  }
  return false;
}

int accepted_socket(int after, int port, int peer_port) {
  if (port <= 0 || port > 0xFFFF || peer_port <= 0 || peer_port > 0xFFFF) return -1;
  const std::uint32_t wanted =
      static_cast<std::uint32_t>(port) << 16 | static_cast<std::uint32_t>(peer_port);
  const int end = noted_end.load(std::memory_order_acquire);
  for (int fd = after < 0 ? 0 : after + 1; fd < end; ++fd) {
    if (noted[fd].accepted.load(std::memory_order_acquire) == wanted) return fd;
  }
  return -1;
}

}  // namespace pelmo::app

extern "C" int connect(int fd, const sockaddr* to, socklen_t size) {
  const int saved = errno;
  if (!pelmo::app::note_connected(fd, to)) {
    // Unnoted, the connection would count as a stranger's of our own account.
    errno = EMFILE;
    return -1;
  }
  errno = saved;
  if (const auto next = pelmo::app::next_connect.load(std::memory_order_relaxed))
    return next(fd, to, size);
  return static_cast<int>(::syscall(SYS_connect, fd, to, size));
}

extern "C" int accept4(int listener, sockaddr* from, socklen_t* size, int flags) {
  const socklen_t given = size != nullptr ? *size : 0;
  const auto next = pelmo::app::next_accept4.load(std::memory_order_relaxed);
  int fd = -1;
  // A connection handed over was noted as it was accepted here.
  if (pelmo::serving::take_handed_over(listener, from, size, flags, fd)) return fd;
  fd = next != nullptr ? next(listener, from, size, flags)
                       : static_cast<int>(::syscall(SYS_accept4, listener, from, size, flags));
  if (fd >= 0) {
    const int saved = errno;
    pelmo::app::note_accepted(fd, from, size, given);
    errno = saved;
  }
  return fd;
}

extern "C" int accept(int listener, sockaddr* from, socklen_t* size) {
  const socklen_t given = size != nullptr ? *size : 0;
  const auto next = pelmo::app::next_accept.load(std::memory_order_relaxed);
  int fd = -1;
  if (pelmo::serving::take_handed_over(listener, from, size, 0, fd)) return fd;
  fd = next != nullptr ? next(listener, from, size)
                       : static_cast<int>(::syscall(SYS_accept4, listener, from, size, 0));
  if (fd >= 0) {
    const int saved = errno;
    pelmo::app::note_accepted(fd, from, size, given);
    errno = saved;
  }
  return fd;
}

extern "C" int close(int fd) {
  // The web server's gate hears of its connections' end while the number is
  // still taken.
  const int saved = errno;
  pelmo::serving::library_closes(fd);
  errno = saved;
  if (const auto next = pelmo::app::next_close.load(std::memory_order_relaxed)) return next(fd);
  return static_cast<int>(::syscall(SYS_close, fd));
}
