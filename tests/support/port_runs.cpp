/*
 * Finds runs of consecutive loopback TCP ports below the ephemeral range, proves each run free by
 * binding listening sockets on it for a moment, and creates TIME_WAIT entries for tests.
 * time_wait_on scans /proc/net/tcp. The two leave_ functions build one connection through a given
 * port, have the chosen side close first (server or client), and wait until the table shows
 * TIME_WAIT there.
 */
#include "tests/support/port_runs.hpp"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "session/tcp_table.hpp"
#include "tests/support/eventually.hpp"

namespace loopback {

namespace {

// The first port the kernel hands out to binds of port 0 and to connections.
int first_ephemeral_port() {
  std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range");
  int low = 0;
  // Falls back to 32768 when the file cannot be read.
  return range >> low ? low : 32768;
}

}  // namespace

sockaddr_in loopback_address(int port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

sockaddr_storage socket_address_of(const std::string& address, int port, socklen_t& size) {
  sockaddr_storage a{};
  // A colon means an IPv6 literal; anything else is parsed as IPv4.
  if (address.find(':') == std::string::npos) {
    auto& v4 = reinterpret_cast<sockaddr_in&>(a);
    v4.sin_family = AF_INET;
    v4.sin_port = htons(static_cast<std::uint16_t>(port));
    ::inet_pton(AF_INET, address.c_str(), &v4.sin_addr);
    size = sizeof v4;
  } else {
    auto& v6 = reinterpret_cast<sockaddr_in6&>(a);
    v6.sin6_family = AF_INET6;
    v6.sin6_port = htons(static_cast<std::uint16_t>(port));
    ::inet_pton(AF_INET6, address.c_str(), &v6.sin6_addr);
    size = sizeof v6;
  }
  return a;
}

port_holder::port_holder(int port) {
  m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address = loopback_address(port);
  int on = 1;
  ::setsockopt(m_fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (::bind(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(m_fd, 1) != 0) {
    ::close(m_fd);
    m_fd = -1;
    // An fd of -1 means the destructor has nothing to close.
    return;
  }
  socklen_t length = sizeof address;
  ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&address), &length);
  m_port = ntohs(address.sin_port);
}

port_holder::~port_holder() {
  if (m_fd >= 0) ::close(m_fd);
}

int find_free_run(int count) {
  std::mt19937 random(std::random_device{}());
  // The run has to end below the first ephemeral port. For example, with 32768 and count 10, bases
  // range over 10000 to 32758, and the highest run ends at 32767. When too few ports are left, the
  // result is 0.
  const int high = first_ephemeral_port() - count;
  if (high <= 10000) return 0;
  std::uniform_int_distribution<int> pick(10000, high);
  for (int attempt = 0; attempt < 50; ++attempt) {
    const int base = pick(random);
    std::vector<std::unique_ptr<port_holder>> holders;
    bool all = true;
    // Stops at the first port that fails to bind. The holders close at the end of each attempt, so
    // the returned ports are free again for the caller to bind.
    for (int i = 0; i < count && all; ++i) {
      holders.push_back(std::make_unique<port_holder>(base + i));
      all = holders.back()->held();
    }
    if (all) return base;
  }
  return 0;
}

int find_unheld_run(int count) {
  for (int attempt = 0; attempt < 50; ++attempt) {
    const int base = find_free_run(count);
    // A run that binds is still skipped when local_tcp_port_hold reports anything other than none
    // for one of its ports.
    bool unheld = base != 0;
    for (int i = 0; i < count && unheld; ++i)
      unheld = pelmo::session::local_tcp_port_hold(base + i) == pelmo::session::tcp_port_hold::none;
    if (unheld) return base;
  }
  return 0;
}

bool time_wait_on(int port) {
  std::ifstream table("/proc/net/tcp");
  std::string line;
  std::getline(table, line);  // the heading
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state;
    // Each row holds the slot, the local and remote addresses as hex ip:port, and the state in
    // hex. In the kernel's numbering, 06 is TIME_WAIT.
    fields >> slot >> local >> remote >> state;
    const auto colon = local.rfind(':');
    // The port is parsed as hex, so "0100007F:1F90" gives 8080. Only the IPv4 table is read, and
    // any local address matches.
    if (colon != std::string::npos && std::stoi(local.substr(colon + 1), nullptr, 16) == port &&
        state == "06")
      return true;
  }
  return false;
}

void leave_time_wait(int port) {
  const port_holder listener(port);
  ASSERT_TRUE(listener.held()) << port;
  const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address = loopback_address(port);
  ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  const int accepted = ::accept(listener.fd(), nullptr, nullptr);
  ASSERT_GE(accepted, 0);
  ::close(accepted);  // the server's side closes first and keeps the TIME_WAIT
  char byte = 0;
  // recv returns 0 once the server's FIN arrives, which confirms that the server side closed
  // first.
  EXPECT_EQ(::recv(client, &byte, 1, 0), 0);
  ::close(client);
  EXPECT_TRUE(eventually([&] { return time_wait_on(port); })) << port;
}

void leave_client_time_wait(int port) {
  const port_holder listener(0);
  ASSERT_TRUE(listener.held());
  const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in own = loopback_address(port);
  // Binding the client to `port` makes that port the connection's local side. Closing the client
  // first then leaves the TIME_WAIT on it.
  ASSERT_EQ(::bind(client, reinterpret_cast<sockaddr*>(&own), sizeof own), 0) << port;
  sockaddr_in address = loopback_address(listener.port());
  ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  const int accepted = ::accept(listener.fd(), nullptr, nullptr);
  ASSERT_GE(accepted, 0);
  ::close(client);
  char byte = 0;
  // Waits for the client's FIN before the accepted side closes, so the client stays the side that
  // closed first.
  EXPECT_EQ(::recv(accepted, &byte, 1, 0), 0);
  ::close(accepted);
  EXPECT_TRUE(eventually([&] { return time_wait_on(port); })) << port;
}

}  // namespace loopback
