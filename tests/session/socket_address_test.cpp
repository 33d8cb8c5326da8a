/*
 * Checks the helpers that read a port and printable address out of a sockaddr_storage, and the
 * text check that decides whether an address names loopback. Two local builders fill an IPv4 or
 * IPv6 structure from address text and a host-order port, so each case can state its input
 * readably. A Unix-domain structure stands in as a family that is neither IPv4 nor IPv6.
 */
#include "session/socket_address.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/un.h>

#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace pelmo::session {

namespace {

// The port is stored in network byte order, as the kernel would store it. The EXPECT on inet_pton
// makes a mistyped address fail the test instead of silently leaving a zero address.
sockaddr_storage v4(const char* text, int port) {
  sockaddr_storage out{};
  auto& a = reinterpret_cast<sockaddr_in&>(out);
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  EXPECT_EQ(::inet_pton(AF_INET, text, &a.sin_addr), 1);
  return out;
}

sockaddr_storage v6(const char* text, int port) {
  sockaddr_storage out{};
  auto& a = reinterpret_cast<sockaddr_in6&>(out);
  a.sin6_family = AF_INET6;
  a.sin6_port = htons(static_cast<std::uint16_t>(port));
  EXPECT_EQ(::inet_pton(AF_INET6, text, &a.sin6_addr), 1);
  return out;
}

}  // namespace

TEST(SocketAddress, GivesThePortAndTextOfEitherFamilyAndNothingOfAnother) {
  EXPECT_EQ(socket_port(v4("127.0.0.1", 38565)), 38565);
  EXPECT_EQ(socket_address_text(v4("127.0.0.1", 38565)), "127.0.0.1");
  EXPECT_EQ(socket_port(v6("::ffff:127.0.0.1", 65535)), 65535);
  EXPECT_EQ(socket_address_text(v6("::ffff:127.0.0.1", 1)), "::ffff:127.0.0.1");
  EXPECT_EQ(socket_address_text(v6("::1", 1)), "::1");

  // Only the family is set; for this family the port comes back as zero and the text as empty.
  sockaddr_storage local{};
  reinterpret_cast<sockaddr_un&>(local).sun_family = AF_UNIX;
  EXPECT_EQ(socket_port(local), 0);
  EXPECT_EQ(socket_address_text(local), "");
}

TEST(SocketAddress, LoopbackIsTheWholeOneTwentySevenNetworkAndIpv6Loopback) {
  const std::vector<std::pair<const char*, bool>> table = {
      {"127.0.0.1", true},        {"127.4.5.6", true},
      {"127.255.255.255", true},  {"::ffff:127.0.0.1", true},
      {"::ffff:127.0.0.9", true}, {"::1", true},
      {"192.168.1.5", false},     {"10.0.0.1", false},
      {"128.0.0.1", false},       {"126.255.255.255", false},
      {"0.0.0.0", false},         {"::", false},
      {"::ffff:10.0.0.1", false}, {"::2", false},
      {"[::1]", false},           {"", false},
      {"127.0.0.1x", false},      {"127.1", false},
      {"localhost", false},
  };
  for (const auto& [address, loopback] : table) {
    SCOPED_TRACE(address);
    EXPECT_EQ(is_loopback_address(address), loopback);
    EXPECT_EQ(is_loopback_address(std::string_view(address)), loopback);
  }
  EXPECT_FALSE(is_loopback_address(static_cast<const char*>(nullptr)));
}

}  // namespace pelmo::session
