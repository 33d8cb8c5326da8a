/*
 * Checks defer_accept and listening_descriptors against real loopback sockets. The sockets are two
 * listeners held by port_holder and one socket that is bound but never listening, and some
 * addresses match no listener or don't parse. defer_accept returns the ports it found no listener
 * for. TCP_DEFER_ACCEPT is then read back with getsockopt to see which sockets really got the
 * option.
 */
#include "serving/deferred_accept.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "tests/support/port_runs.hpp"

namespace pelmo::serving {

namespace {

using loopback::port_holder;

// Returns -1 when getsockopt fails, so a failed read can't pass for an unset deferral of 0.
int deferral(int fd) {
  int seconds = 0;
  socklen_t size = sizeof seconds;
  return getsockopt(fd, IPPROTO_TCP, TCP_DEFER_ACCEPT, &seconds, &size) == 0 ? seconds : -1;
}

TEST(deferred_accept, holds_only_the_listening_sockets_on_the_address_and_tells_the_rest) {
  port_holder first(0), second(0);
  ASSERT_TRUE(first.held() && second.held());
  // A port that is bound but not listening has no connections to hold.
  const int bound_only = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Port 0 lets the kernel pick the port; getsockname then writes the chosen port back into any.
  sockaddr_in any = loopback::loopback_address(0);
  ASSERT_EQ(::bind(bound_only, reinterpret_cast<sockaddr*>(&any), sizeof any), 0);
  socklen_t size = sizeof any;
  ASSERT_EQ(::getsockname(bound_only, reinterpret_cast<sockaddr*>(&any), &size), 0);
  const int unlistened = ntohs(any.sin_port);

  struct {
    const char* address;
    std::vector<int> ports;
    std::vector<int> missing;
  } cases[] = {
      {"0.0.0.0", {first.port()}, {first.port()}},  // listens on loopback only
      {"not an address", {first.port()}, {first.port()}},
      {"127.0.0.1", {first.port(), unlistened, second.port()}, {unlistened}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(defer_accept(c.address, c.ports, std::chrono::seconds(60)), c.missing) << c.address;
  }
  // The same search finds the descriptors, in the order of the ports asked for.
  EXPECT_EQ(listening_descriptors("127.0.0.1", {second.port(), unlistened, first.port()}),
            (std::vector<int>{second.fd(), -1, first.fd()}));
  // Only the two listeners get a nonzero deferral; the bound-only socket keeps 0.
  EXPECT_GT(deferral(first.fd()), 0);
  EXPECT_GT(deferral(second.fd()), 0);
  EXPECT_EQ(deferral(bound_only), 0);
  ::close(bound_only);
}

}  // namespace

}  // namespace pelmo::serving
