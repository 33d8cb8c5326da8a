#include "serving/own_sockets.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

#include <gtest/gtest.h>

namespace pelmo::serving {

namespace {

ino_t inode_of(int fd) {
  struct stat st {};
  EXPECT_EQ(::fstat(fd, &st), 0);
  return st.st_ino;
}

// A listener on 127.0.0.1 and a socket of this process connected to it.
struct own_connection {
  own_connection() {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof a;
    EXPECT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&a), size), 0);
    EXPECT_EQ(::listen(listener, 8), 0);
    EXPECT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &size), 0);
    EXPECT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&a), size), 0);
    accepted = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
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

// A socket this process connects to loopback is its own while it is open; the
// server's end (accepted, never connected) and a closed socket are not.
TEST(OwnSockets, ASocketConnectedToLoopbackIsOwnWhileItIsOpen) {
  own_connection c;
  ASSERT_GE(c.accepted, 0);
  const ino_t client = inode_of(c.client);
  EXPECT_TRUE(own_loopback_socket(client));
  EXPECT_FALSE(own_loopback_socket(inode_of(c.accepted)));
  EXPECT_FALSE(own_loopback_socket(inode_of(c.listener)));
  ::close(c.client);
  c.client = -1;
  EXPECT_FALSE(own_loopback_socket(client)) << "closed, it is nobody's";
}

// Closed sockets do not pile up: the table forgets them as it grows.
TEST(OwnSockets, TheTableForgetsClosedSockets) {
  for (int i = 0; i < 1000; ++i) {
    own_connection c;
    ASSERT_GE(c.accepted, 0);
  }
  own_connection open;
  EXPECT_TRUE(own_loopback_socket(inode_of(open.client)));
  // Other tests of this program may hold their own meanwhile; a thousand closed
  // ones are not kept.
  EXPECT_LT(own_loopback_sockets_noted(), 500u);
}

}  // namespace pelmo::serving
