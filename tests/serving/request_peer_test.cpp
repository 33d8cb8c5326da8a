#include "serving/request_peer.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <civetweb.h>
#include <gtest/gtest.h>

#include "engine/local_machine.hpp"
#include "serving/connection_socket.hpp"
#include "serving/http_server.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/http_client.hpp"
#include "tests/support/other_user.hpp"

namespace pelmo::serving {

namespace {

constexpr uid_t nobody = 65534;

sockaddr_in loopback_address(const char* address, int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  ::inet_pton(AF_INET, address, &a.sin_addr);
  return a;
}

int port_of(int fd) {
  sockaddr_in a{};
  socklen_t size = sizeof a;
  EXPECT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &size), 0);
  return ntohs(a.sin_port);
}

// A loopback TCP connection of this process, made without a server thread; the
// client's end is bound to `client_address`.
class loopback_pair {
 public:
  explicit loopback_pair(const char* client_address = "127.0.0.1", int client_socket = -1) {
    listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = loopback_address("127.0.0.1", 0);
    EXPECT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(listener, 1), 0);
    server_port = port_of(listener);
    a = loopback_address("127.0.0.1", server_port);
    client = client_socket >= 0 ? client_socket : ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in from = loopback_address(client_address, 0);
    EXPECT_EQ(::bind(client, reinterpret_cast<sockaddr*>(&from), sizeof from), 0);
    EXPECT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    client_port = port_of(client);
    accepted = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  }
  ~loopback_pair() {
    if (client >= 0) ::close(client);
    if (accepted >= 0) ::close(accepted);
    ::close(listener);
  }
  int listener = -1;
  int client = -1;
  int accepted = -1;
  int server_port = 0;
  int client_port = 0;
};

TEST(SocketOwner, FindsTheUserOfALiveLoopbackClient) {
  loopback_pair pair;
  EXPECT_EQ(session::tcp_socket_owner("127.0.0.1", pair.client_port, "127.0.0.1", pair.server_port),
            ::geteuid());
  // Another far end, another address, our own end of the connection, no address.
  EXPECT_EQ(
      session::tcp_socket_owner("127.0.0.1", pair.client_port, "127.0.0.1", pair.server_port + 1),
      std::nullopt);
  EXPECT_EQ(session::tcp_socket_owner("127.0.0.2", pair.client_port, "127.0.0.1", pair.server_port),
            std::nullopt);
  EXPECT_EQ(session::tcp_socket_owner("127.0.0.1", pair.client_port, "127.0.0.2", pair.server_port),
            std::nullopt);
  EXPECT_EQ(session::tcp_socket_owner("::ffff:127.0.0.1", pair.client_port, "127.0.0.1",
                                      pair.server_port),
            std::nullopt)
      << "an IPv4 socket is no IPv6 one";
  EXPECT_EQ(session::tcp_socket_owner("localhost", pair.client_port, "127.0.0.1", pair.server_port),
            std::nullopt);
  EXPECT_EQ(session::tcp_socket_owner("127.0.0.1", pair.server_port, "0.0.0.0", 0), std::nullopt)
      << "the listener is nobody's client";
}

TEST(SocketOwner, TellsAnotherUsersSocketFromAnyLoopbackAddress) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make a socket of another user; not run";
  loopback_pair pair("127.0.0.5", loopback::socket_owned_by(nobody, AF_INET));
  EXPECT_EQ(session::tcp_socket_owner("127.0.0.5", pair.client_port, "127.0.0.1", pair.server_port),
            nobody);
  EXPECT_EQ(session::tcp_socket_owner("127.0.0.1", pair.client_port, "127.0.0.1", pair.server_port),
            std::nullopt);
}

// A closed connection's remains (TIME_WAIT) name uid 0 in the kernel's answer,
// whoever made the socket: they must count as no owner at all.
TEST(SocketOwner, AClosedConnectionHasNoOwner) {
  loopback_pair pair;
  const int client_port = pair.client_port;
  ::close(pair.client);
  pair.client = -1;
  ::close(pair.accepted);
  pair.accepted = -1;
  EXPECT_TRUE(loopback::eventually([&] {
    return session::tcp_socket_owner("127.0.0.1", client_port, "127.0.0.1", pair.server_port) ==
           std::nullopt;
  }));
}

// A socket of this very process is told apart from others of its uid; once its
// client end is closed (the server's end still open) the client has no owner,
// which is known, not unknown.
TEST(SocketOwner, TellsThisProcesssOwnSocketsAndClosedOnes) {
  loopback_pair pair;
  const session::socket_peer live =
      session::tcp_socket_peer("127.0.0.1", pair.client_port, "127.0.0.1", pair.server_port);
  EXPECT_EQ(live.what, session::socket_peer::kind::this_process);
  EXPECT_EQ(live.uid, ::geteuid());
  ::close(pair.client);
  pair.client = -1;
  const session::socket_peer closed =
      session::tcp_socket_peer("127.0.0.1", pair.client_port, "127.0.0.1", pair.server_port);
  EXPECT_EQ(closed.what, session::socket_peer::kind::none);
  EXPECT_EQ(session::tcp_socket_owner("127.0.0.1", pair.client_port, "127.0.0.1", pair.server_port),
            std::nullopt)
      << "closed, it names uid 0 and no inode";
}

TEST(SocketOwner, AnotherUsersSocketIsNotThisProcesss) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make a socket of another user; not run";
  loopback_pair pair("127.0.0.1", loopback::socket_owned_by(nobody, AF_INET));
  const session::socket_peer peer =
      session::tcp_socket_peer("127.0.0.1", pair.client_port, "127.0.0.1", pair.server_port);
  EXPECT_EQ(peer.what, session::socket_peer::kind::owned);
  EXPECT_EQ(peer.uid, nobody);
}

// Answers with the uid the connection's client socket belongs to.
struct owner_probe : http_handler {
  bool handle_http(mg_connection* conn, const mg_request_info*) override {
    const std::optional<uid_t> uid = loopback_peer_uid(conn);
    const std::string body = uid ? std::to_string(*uid) : "none";
    mg_printf(conn, "HTTP/1.1 200 OK\r\nContent-Length: %zu\r\nConnection: close\r\n\r\n%s",
              body.size(), body.c_str());
    return true;
  }
};

TEST(SocketOwner, TellsTheUserOfARequestsClient) {
  owner_probe probe;
  http_server server;
  server.add_handler(&probe);
  server.start(0, std::nullopt, 2);
  ASSERT_TRUE(server.is_running());
  EXPECT_EQ(http_request(server.ports().front(), "GET", "/").body, std::to_string(::geteuid()));
  server.stop();
}

// Answers with what is told of the request's client, and whether the request's
// own socket is found.
struct peer_probe : http_handler {
  bool handle_http(mg_connection* conn, const mg_request_info* request) override {
    const session::socket_peer peer = loopback_peer(conn);
    const int fd = connection_socket(conn);
    sockaddr_storage a{};
    socklen_t size = sizeof a;
    const bool found =
        fd >= 0 && ::getpeername(fd, reinterpret_cast<sockaddr*>(&a), &size) == 0 &&
        ntohs(reinterpret_cast<const sockaddr_in&>(a).sin_port) == request->remote_port;
    const char* const kinds[] = {"owned", "this process", "none", "unknown"};
    const std::string body =
        std::string(kinds[static_cast<int>(peer.what)]) + (found ? ", found" : ", not found");
    mg_printf(conn, "HTTP/1.1 200 OK\r\nContent-Length: %zu\r\nConnection: close\r\n\r\n%s",
              body.size(), body.c_str());
    return true;
  }
};

// The body of a GET sent from this process to `address`:`port`; "no answer"
// when none came. Sent on `client` when one is given (closed after the answer),
// from 127.0.0.1:`client_port` when that is given (0: any port).
std::string body_from(const std::string& address, int port, int client = -1, int client_port = -1) {
  const int fd = client >= 0 ? client : ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (client_port >= 0) {
    const int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    const sockaddr_in from = loopback_address("127.0.0.1", client_port);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&from), sizeof from) != 0) {
      ::close(fd);
      return "not bound";
    }
  }
  const sockaddr_in to = loopback_address(address.c_str(), port);
  const timeval patience{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
  std::string answer;
  const std::string request =
      "GET / HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\nConnection: close\r\n\r\n";
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0 &&
      ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
          static_cast<ssize_t>(request.size())) {
    char buffer[1024];
    for (ssize_t got; (got = ::recv(fd, buffer, sizeof buffer, 0)) > 0;)
      answer.append(buffer, static_cast<std::size_t>(got));
  }
  ::close(fd);
  const std::size_t head_end = answer.find("\r\n\r\n");
  return head_end == std::string::npos ? "no answer" : answer.substr(head_end + 4);
}

// A request this process sends is told as its own, to whichever address of the
// machine it goes (0.0.0.0 reaches loopback; a server listening on every
// address is reached at the machine's other addresses too), and the request's
// own socket is found from the notes of the sockets the server accepted.
TEST(SocketOwner, TellsThisProcesssOwnRequestsAtEveryAddressOfTheMachine) {
  peer_probe probe;
  http_server server;
  server.set_listen_address("0.0.0.0");
  server.add_handler(&probe);
  server.start(0, std::nullopt, 2);
  ASSERT_TRUE(server.is_running());
  std::vector<std::string> targets = {"127.0.0.1", "127.0.0.9", "0.0.0.0"};
  for (const engine::interface_address& a : engine::machine_addresses()) {
    if (a.address.is_v4() && !a.address.is_loopback()) targets.push_back(a.address.to_string());
  }
  for (const std::string& target : targets)
    EXPECT_EQ(body_from(target, server.ports().front()), "this process, found") << target;
  server.stop();
}

// Answers with what is told of the request's client: its kind and uid.
struct told_probe : http_handler {
  bool handle_http(mg_connection* conn, const mg_request_info*) override {
    const std::string body = told_text(loopback_peer(conn));
    mg_printf(conn, "HTTP/1.1 200 OK\r\nContent-Length: %zu\r\nConnection: close\r\n\r\n%s",
              body.size(), body.c_str());
    return true;
  }
  static std::string told_text(const session::socket_peer& peer) {
    const char* const kinds[] = {"owned", "this process", "none", "unknown"};
    return std::string(kinds[static_cast<int>(peer.what)]) + " " + std::to_string(peer.uid);
  }
};

// What the server was told of a connection's client as it came ends with the
// connection: the next one on the same ports, another account's, is told as
// that account's.
TEST(SocketOwner, TellsTheNextConnectionOnTheSamePortsAsItsOwnAccounts) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make a socket of another user; not run";
  told_probe probe;
  http_server server;
  server.add_handler(&probe);
  server.start(0, std::nullopt, 2);
  ASSERT_TRUE(server.is_running());
  const int port = server.ports().front();
  // A client port of our own, held while the test runs; each client shares it.
  const int reserve = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int one = 1;
  ::setsockopt(reserve, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  const sockaddr_in any = loopback_address("127.0.0.1", 0);
  ASSERT_EQ(::bind(reserve, reinterpret_cast<const sockaddr*>(&any), sizeof any), 0);
  const int client_port = port_of(reserve);

  const std::string ours = "this process " + std::to_string(::geteuid());
  EXPECT_EQ(
      body_from("127.0.0.1", port, ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0), client_port),
      ours);
  // The server ended the first connection itself: the ports are free at once.
  EXPECT_EQ(body_from("127.0.0.1", port, loopback::socket_owned_by(nobody, AF_INET), client_port),
            "owned " + std::to_string(nobody));
  EXPECT_EQ(
      body_from("127.0.0.1", port, ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0), client_port),
      ours);
  server.stop();
  ::close(reserve);
}

// What the kernel told of a client as its connection came holds while the
// client's socket lives: one that has closed its socket is told to have none.
TEST(SocketOwner, TellsAClientThatClosedItsSocketAsGone) {
  // Asks once the client has gone, and keeps what it was told.
  struct after_close_probe : http_handler {
    bool handle_http(mg_connection* conn, const mg_request_info*) override {
      arrived = true;
      const int fd = connection_socket(conn);
      const bool gone = loopback::eventually([&] { return peer_gone(fd); });
      std::lock_guard<std::mutex> lock(mutex);
      told = (gone ? "" : "still open: ") + told_probe::told_text(loopback_peer(conn));
      return true;
    }
    std::atomic<bool> arrived{false};
    std::mutex mutex;
    std::string told;  // guarded by mutex
  } probe;
  http_server server;
  server.add_handler(&probe);
  server.start(0, std::nullopt, 2);
  ASSERT_TRUE(server.is_running());
  const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const sockaddr_in to = loopback_address("127.0.0.1", server.ports().front());
  const std::string request = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  ASSERT_EQ(::connect(client, reinterpret_cast<const sockaddr*>(&to), sizeof to), 0);
  ASSERT_EQ(::send(client, request.data(), request.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(request.size()));
  EXPECT_TRUE(loopback::eventually([&] { return probe.arrived.load(); }));
  ::close(client);
  EXPECT_TRUE(loopback::eventually([&] {
    std::lock_guard<std::mutex> lock(probe.mutex);
    return !probe.told.empty();
  }));
  server.stop();
  EXPECT_EQ(probe.told, "none 0");
}

}  // namespace

}  // namespace pelmo::serving
