#include "serving/connection_gate.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "session/socket_address.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/other_user.hpp"
#include "tests/support/port_runs.hpp"

namespace pelmo::serving {

namespace {

constexpr uid_t gate_test_nobody = 65534;

int gate_test_port(int fd) {
  sockaddr_storage a{};
  socklen_t size = sizeof a;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &size) != 0) return 0;
  return session::socket_port(a);
}

// A TCP socket of `owner`, bound to `address`:`port` and made to share its port.
int gate_test_socket(uid_t owner, const std::string& address, int port) {
  int fd =
      loopback::socket_owned_by(owner, address.find(':') == std::string::npos ? AF_INET : AF_INET6);
  const int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  socklen_t size = 0;
  const sockaddr_storage a = loopback::socket_address_of(address, port, size);
  if (fd >= 0 && ::bind(fd, reinterpret_cast<const sockaddr*>(&a), size) != 0) {
    ::close(fd);
    fd = -1;
  }
  return fd;
}

bool gate_test_connect(int fd, const std::string& address, int port) {
  socklen_t size = 0;
  const sockaddr_storage a = loopback::socket_address_of(address, port, size);
  return ::connect(fd, reinterpret_cast<const sockaddr*>(&a), size) == 0;
}

// The library's side: its listening descriptor, taken over by a gate.
class gated_listener {
 public:
  gated_listener(const std::string& address, const gate_limits& limits) {
    m_fd = gate_test_socket(::geteuid(), address, 0);
    if (m_fd < 0 || ::listen(m_fd, 64) != 0) return;
    m_port = gate_test_port(m_fd);
    m_gate = connection_gate::take_over({m_fd}, limits, [](const std::string&) {});
    if (m_gate) m_gate->run();
  }
  ~gated_listener() {
    m_gate.reset();
    if (m_fd >= 0) ::close(m_fd);
  }
  gated_listener(const gated_listener&) = delete;
  gated_listener& operator=(const gated_listener&) = delete;

  bool ready() const { return m_gate != nullptr; }
  int port() const { return m_port; }
  const connection_gate& gate() const { return *m_gate; }
  // A connection the gate hands the library now, as the library's accept()
  // takes it; -1 when none.
  int take() {
    sockaddr_storage peer{};
    socklen_t size = sizeof peer;
    return ::accept4(m_fd, reinterpret_cast<sockaddr*>(&peer), &size, SOCK_CLOEXEC | SOCK_NONBLOCK);
  }
  // Waits for the next one.
  int next() {
    int fd = -1;
    loopback::eventually([&] { return (fd = take()) >= 0; });
    return fd;
  }

 private:
  int m_fd = -1;
  int m_port = 0;
  std::unique_ptr<connection_gate> m_gate;
};

constexpr char gate_test_head[] = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";

// Another account's connections, the server's one share for others each time:
// each one goes to the library once the one before it is closed by the library,
// and not before, however alike their addresses and ports are.
struct gate_share_case {
  const char* name;
  const char* listen;                // the server's address
  std::vector<const char*> targets;  // our addresses the client connects to, in turn
  const char* from;                  // the client's address
  bool one_client_port;              // every connection from the same port
};

const gate_share_case gate_share_cases[] = {
    {"one client port to two of our addresses",
     "0.0.0.0",
     {"127.0.0.1", "127.0.0.2"},
     "127.0.0.1",
     true},
    {"IPv6 connections", "::", {"::1", "::1", "::1"}, "::1", false},
    {"IPv4 connections to one address",
     "127.0.0.1",
     {"127.0.0.1", "127.0.0.1"},
     "127.0.0.1",
     false},
};

}  // namespace

TEST(connection_gate, each_of_anothers_connections_holds_its_share_until_the_library_closes_it) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make sockets of another user";
  for (const gate_share_case& c : gate_share_cases) {
    SCOPED_TRACE(c.name);
    gate_limits limits;
    limits.account_share = 1;
    limits.others_share = 1;
    limits.head_time = std::chrono::minutes(5);
    gated_listener server(c.listen, limits);
    ASSERT_TRUE(server.ready());
    std::vector<int> clients;
    int client_port = 0;
    for (const char* target : c.targets) {
      const int client =
          gate_test_socket(gate_test_nobody, c.from, c.one_client_port ? client_port : 0);
      ASSERT_GE(client, 0);
      clients.push_back(client);
      ASSERT_TRUE(gate_test_connect(client, target, server.port()));
      if (client_port == 0) client_port = gate_test_port(client);
      ASSERT_EQ(::send(client, gate_test_head, sizeof gate_test_head - 1, MSG_NOSIGNAL),
                static_cast<ssize_t>(sizeof gate_test_head - 1));
    }
    for (std::size_t i = 0; i < clients.size(); ++i) {
      const int given = server.next();
      ASSERT_GE(given, 0) << "connection " << i;
      // The kernel's answer as the gate took it in, kept with the connection.
      const std::optional<session::socket_peer> told = server.gate().told_client_of(given);
      ASSERT_TRUE(told.has_value());
      EXPECT_EQ(told->what, session::socket_peer::kind::owned);
      EXPECT_EQ(told->uid, gate_test_nobody);
      // The one share is taken: nothing more comes while this one is open.
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      const int early = server.take();
      EXPECT_LT(early, 0);
      if (early >= 0) ::close(early);
      ::close(given);
      EXPECT_FALSE(server.gate().told_client_of(given).has_value());
    }
    for (const int client : clients) ::close(client);
  }
}

TEST(connection_gate, holds_at_most_its_limit_of_waiting_heads_and_closes_the_rest_at_once) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make sockets of another user";
  gate_limits limits;
  limits.held_limit = 3;
  limits.head_time = std::chrono::minutes(5);
  gated_listener server("127.0.0.1", limits);
  ASSERT_TRUE(server.ready());
  std::vector<int> clients;
  for (int i = 0; i < 7; ++i) {
    const int client = gate_test_socket(gate_test_nobody, "127.0.0.1", 0);
    ASSERT_GE(client, 0);
    ASSERT_TRUE(gate_test_connect(client, "127.0.0.1", server.port()));
    // Half a head: it waits in the gate.
    ASSERT_EQ(::send(client, "GET / ", 6, MSG_NOSIGNAL), 6);
    clients.push_back(client);
  }
  // The library asks for connections, as its accept() loop does; none is whole.
  const auto closed_by_gate = [&] {
    EXPECT_LT(server.take(), 0);
    int closed = 0;
    for (const int client : clients) {
      char byte = 0;
      const ssize_t got = ::recv(client, &byte, 1, MSG_DONTWAIT);
      if (got == 0 || (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) ++closed;
    }
    return closed;
  };
  EXPECT_TRUE(loopback::eventually([&] { return closed_by_gate() >= 4; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(closed_by_gate(), 4);
  for (const int client : clients) ::close(client);
}

}  // namespace pelmo::serving
