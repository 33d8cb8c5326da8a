#include "app/socket_hook.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include <gtest/gtest.h>

#include "session/socket_owner.hpp"

namespace pelmo::app {

namespace {

ino_t inode_of(int fd) {
  struct stat st {};
  EXPECT_EQ(::fstat(fd, &st), 0);
  return st.st_ino;
}

int port_of(int fd) {
  sockaddr_in a{};
  socklen_t size = sizeof a;
  EXPECT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &size), 0);
  return ntohs(a.sin_port);
}

// A listener on 127.0.0.1 and a socket of this process connected to it at
// `target` (the listener's own address by default).
struct own_connection {
  explicit own_connection(in_addr_t target = htonl(INADDR_LOOPBACK), bool use_accept4 = true) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof a;
    EXPECT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&a), size), 0);
    EXPECT_EQ(::listen(listener, 8), 0);
    EXPECT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &size), 0);
    a.sin_addr.s_addr = target;
    EXPECT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&a), size), 0);
    accepted = use_accept4 ? ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC)
                           : ::accept(listener, nullptr, nullptr);
  }
  ~own_connection() {
    if (client >= 0) ::close(client);
    if (accepted >= 0) ::close(accepted);
    ::close(listener);
  }
  int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int accepted = -1;
};

}  // namespace

// A socket this process connects is its own while it is open, whatever local
// target it connects to (0.0.0.0 reaches loopback too); the server's end
// (accepted, never connected) and a closed socket are not. The libraries ask
// the same through their seam.
TEST(SocketHook, ASocketThisProcessConnectsIsOwnWhileItIsOpen) {
  for (const in_addr_t target : {htonl(INADDR_LOOPBACK), htonl(INADDR_ANY)}) {
    own_connection c(target);
    ASSERT_GE(c.accepted, 0);
    const ino_t client = inode_of(c.client);
    EXPECT_TRUE(connected_socket(client));
    EXPECT_TRUE(session::own_connected_socket(client)) << "installed as the program loads";
    EXPECT_FALSE(connected_socket(inode_of(c.accepted)));
    EXPECT_FALSE(connected_socket(inode_of(c.listener)));
    ::close(c.client);
    c.client = -1;
    EXPECT_FALSE(connected_socket(client)) << "closed, it is nobody's";
  }
}

// An accepted socket is found by its ports, through accept() and accept4()
// alike, and only while its descriptor still holds it.
TEST(SocketHook, AnAcceptedSocketIsFoundByItsPorts) {
  for (const bool use_accept4 : {true, false}) {
    own_connection c(htonl(INADDR_LOOPBACK), use_accept4);
    ASSERT_GE(c.accepted, 0);
    const int port = port_of(c.listener);
    const int peer_port = port_of(c.client);
    EXPECT_EQ(accepted_socket(-1, port, peer_port), c.accepted);
    EXPECT_EQ(session::own_accepted_socket(-1, port, peer_port), c.accepted);
    EXPECT_EQ(accepted_socket(c.accepted, port, peer_port), -1) << "no other";
    EXPECT_EQ(accepted_socket(-1, port, peer_port + 1), -1);
    EXPECT_EQ(accepted_socket(-1, peer_port, port), -1) << "the client's end was connected";
  }
}

// Closed sockets take no room: a thousand of them leave the open one told.
TEST(SocketHook, ClosedSocketsLeaveTheOpenOnesTold) {
  for (int i = 0; i < 1000; ++i) {
    own_connection c;
    ASSERT_GE(c.accepted, 0);
  }
  own_connection open;
  EXPECT_TRUE(connected_socket(inode_of(open.client)));
  EXPECT_EQ(accepted_socket(-1, port_of(open.listener), port_of(open.client)), open.accepted);
}

// A child forked from the program connects from a signal handler, where only
// what is safe in a handler may run: the connection goes through and is told as
// the child's own, from the table and the C library's connect() the child took
// over at the fork.
TEST(SocketHook, NotesAConnectionMadeInASignalHandlerOfAForkedChild) {
  own_connection server;
  static int port = 0;
  port = port_of(server.listener);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    struct sigaction on_signal {};
    on_signal.sa_handler = [](int) {
      const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(static_cast<std::uint16_t>(port));
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      struct stat st {};
      const bool ok = fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
                      ::fstat(fd, &st) == 0 && connected_socket(st.st_ino);
      ::_exit(ok ? 0 : 1);
    };
    ::sigaction(SIGUSR1, &on_signal, nullptr);
    ::raise(SIGUSR1);
    ::_exit(2);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// Every descriptor the program gets has its slot in the table: the soft limit on
// open files is the table's size at most. Raised beyond it, a connect() on a
// descriptor past the table is refused rather than left unnoted, and the limit
// is the program's again afterwards.
TEST(SocketHook, KeepsTheProgramsDescriptorsWithinItsTable) {
  rlimit files{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &files), 0);
  EXPECT_NE(files.rlim_cur, RLIM_INFINITY);
  EXPECT_LE(files.rlim_cur, static_cast<rlim_t>(noted_descriptors));

  own_connection server;
  rlimit raised = files;
  raised.rlim_cur = noted_descriptors + 1;
  if (raised.rlim_max != RLIM_INFINITY && raised.rlim_max < raised.rlim_cur)
    raised.rlim_max = raised.rlim_cur;
  if (::setrlimit(RLIMIT_NOFILE, &raised) != 0)
    GTEST_SKIP() << "the hard limit keeps every descriptor within the table";
  const int beyond = noted_descriptors;
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::dup2(fd, beyond), beyond);
  ::close(fd);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port_of(server.listener)));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  errno = 0;
  EXPECT_EQ(::connect(beyond, reinterpret_cast<sockaddr*>(&a), sizeof a), -1);
  EXPECT_EQ(errno, EMFILE);
  ::close(beyond);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &files), 0);
}

}  // namespace pelmo::app
