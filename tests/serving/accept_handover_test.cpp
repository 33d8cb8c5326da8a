#include "serving/accept_handover.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/port_runs.hpp"

namespace pelmo::serving {

namespace {

int port_of(const sockaddr_storage& a) {
  return ntohs(reinterpret_cast<const sockaddr_in&>(a).sin_port);
}

// A connection to `listener`, accepted: its two ends.
struct accepted_pair {
  int client = -1;
  int server = -1;
  sockaddr_storage peer{};
  socklen_t peer_size = sizeof peer;
};

accepted_pair connect_and_accept(const loopback::port_holder& listener) {
  accepted_pair pair;
  pair.client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in to = loopback::loopback_address(listener.port());
  if (::connect(pair.client, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) return pair;
  pair.server = ::accept4(listener.fd(), reinterpret_cast<sockaddr*>(&pair.peer), &pair.peer_size,
                          SOCK_CLOEXEC);
  return pair;
}

TEST(accept_handover, accept_on_a_point_takes_what_was_handed_to_it_with_its_peer) {
  // The test program has the program's accept() hook.
  ASSERT_TRUE(accept_handover_enabled());
  loopback::port_holder listener(0);
  ASSERT_TRUE(listener.held());
  handover_queue queue;
  ASSERT_GE(queue.counter(), 0);
  // The point is a descriptor of its own, as the library's listening descriptor is.
  const int point = ::fcntl(queue.counter(), F_DUPFD_CLOEXEC, 0);
  ASSERT_TRUE(register_handover_point(point, &queue));

  // Nothing handed yet: nothing to take, and accept() does not block.
  sockaddr_storage from{};
  socklen_t size = sizeof from;
  errno = 0;
  EXPECT_EQ(::accept(point, reinterpret_cast<sockaddr*>(&from), &size), -1);
  EXPECT_EQ(errno, EAGAIN);

  accepted_pair pair = connect_and_accept(listener);
  ASSERT_GE(pair.server, 0);
  queue.push(pair.server, pair.peer, pair.peer_size);
  size = sizeof from;
  const int taken = ::accept4(point, reinterpret_cast<sockaddr*>(&from), &size, SOCK_NONBLOCK);
  EXPECT_EQ(taken, pair.server);
  EXPECT_EQ(size, pair.peer_size);
  EXPECT_EQ(port_of(from), port_of(pair.peer));
  EXPECT_NE(::fcntl(taken, F_GETFL) & O_NONBLOCK, 0);
  // It is the client's connection itself.
  ASSERT_EQ(::send(pair.client, "x", 1, MSG_NOSIGNAL), 1);
  char byte = 0;
  for (int i = 0; i < 1000 && ::recv(taken, &byte, 1, 0) != 1; ++i) ::usleep(1000);
  EXPECT_EQ(byte, 'x');

  // A wake queues nothing.
  queue.wake();
  errno = 0;
  EXPECT_EQ(::accept(point, nullptr, nullptr), -1);
  EXPECT_EQ(errno, EAGAIN);

  // Given up, the descriptor is the kernel's again: an eventfd is no socket.
  unregister_handover_point(point);
  errno = 0;
  EXPECT_EQ(::accept(point, nullptr, nullptr), -1);
  EXPECT_EQ(errno, ENOTSOCK);

  // What is still waiting at the end is closed with the queue.
  accepted_pair left = connect_and_accept(listener);
  ASSERT_GE(left.server, 0);
  queue.push(left.server, left.peer, left.peer_size);
  queue.close_waiting();
  EXPECT_EQ(::fcntl(left.server, F_GETFD), -1);

  ::close(taken);
  ::close(pair.client);
  ::close(left.client);
  ::close(point);
}

// Hands out the connections of a listening socket, as accept4() would.
struct listener_source : connection_source {
  explicit listener_source(int listener) : listener(listener) {}
  int take_new(sockaddr* from, socklen_t* size, int flags) override {
    ++asked;
    return ::accept4(listener, from, size, flags);
  }
  int listener;
  int asked = 0;
};

TEST(accept_handover, accept_on_a_point_takes_from_its_source_when_nothing_was_handed) {
  ASSERT_TRUE(accept_handover_enabled());
  loopback::port_holder listener(0);
  ASSERT_TRUE(listener.held());
  // As the gate's listening sockets are: accept() never blocks on it.
  ASSERT_EQ(::fcntl(listener.fd(), F_SETFL, ::fcntl(listener.fd(), F_GETFL) | O_NONBLOCK), 0);
  handover_queue queue;
  listener_source source(listener.fd());
  queue.set_source(&source);
  const int point = ::fcntl(queue.counter(), F_DUPFD_CLOEXEC, 0);
  ASSERT_TRUE(register_handover_point(point, &queue));

  // The source has nothing either: accept() does not block.
  errno = 0;
  EXPECT_EQ(::accept(point, nullptr, nullptr), -1);
  EXPECT_EQ(errno, EAGAIN);
  EXPECT_EQ(source.asked, 1);

  // A connection handed over comes before the source's.
  accepted_pair handed = connect_and_accept(listener);
  ASSERT_GE(handed.server, 0);
  const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in to = loopback::loopback_address(listener.port());
  ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
  queue.push(handed.server, handed.peer, handed.peer_size);
  EXPECT_EQ(::accept(point, nullptr, nullptr), handed.server);
  EXPECT_EQ(source.asked, 1);

  // Then the source's, with its peer.
  sockaddr_storage from{};
  socklen_t size = sizeof from;
  const int taken = ::accept(point, reinterpret_cast<sockaddr*>(&from), &size);
  ASSERT_GE(taken, 0);
  EXPECT_EQ(source.asked, 2);
  sockaddr_storage client_end{};
  socklen_t client_size = sizeof client_end;
  ASSERT_EQ(::getsockname(client, reinterpret_cast<sockaddr*>(&client_end), &client_size), 0);
  EXPECT_EQ(port_of(from), port_of(client_end));

  unregister_handover_point(point);
  ::close(taken);
  ::close(handed.server);
  ::close(handed.client);
  ::close(client);
  ::close(point);
}

// Records each close it is told of, and whether the descriptor was still open.
class recording_watcher : public close_watcher {
 public:
  void closing(int fd) override {
    told.push_back(fd);
    still_open.push_back(::fcntl(fd, F_GETFD) >= 0);
  }
  std::vector<int> told;
  std::vector<bool> still_open;
};

TEST(accept_handover, a_watched_close_is_told_once_while_the_descriptor_is_still_open) {
  recording_watcher watcher;
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(watch_close(fd, &watcher));
  ::close(fd);
  EXPECT_EQ(watcher.told, std::vector<int>{fd});
  EXPECT_EQ(watcher.still_open, std::vector<bool>{true});

  // The number taken again is not watched any more.
  const int again = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ::close(again);
  EXPECT_EQ(watcher.told.size(), 1u);

  // Nor is one whose watch ended, nor one another watcher took over.
  const int ended = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_TRUE(watch_close(ended, &watcher));
  unwatch_closes({ended}, &watcher);
  ::close(ended);
  recording_watcher other;
  const int taken_over = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_TRUE(watch_close(taken_over, &other));
  unwatch_closes({taken_over}, &watcher);
  ::close(taken_over);
  EXPECT_EQ(watcher.told.size(), 1u);
  EXPECT_EQ(other.told, std::vector<int>{taken_over});

  EXPECT_FALSE(watch_close(watched_descriptors, &watcher));
  EXPECT_FALSE(watch_close(-1, &watcher));
}

}  // namespace

}  // namespace pelmo::serving
