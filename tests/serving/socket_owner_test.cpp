/*
 * Checks how the owning user of a loopback TCP client is found. loopback_peer_uid is tested
 * against a real connection of this process, while socket_table_address and socket_table_owner are
 * tested against hand-built text laid out like the Linux /proc/net/tcp table. loopback_pair gives
 * the live test its two port numbers; the table test needs no sockets.
 */
#include "serving/socket_owner.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <optional>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

namespace pelmo::serving {

namespace {

// A loopback TCP connection of this process, made without a server thread.
class loopback_pair {
 public:
  // Binding with a zeroed port lets the kernel choose one, and getsockname reads it back. connect
  // completes through the listen backlog, so no accept and no second thread are needed.
  loopback_pair() {
    listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof a;
    EXPECT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(listener, 1), 0);
    EXPECT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &size), 0);
    server_port = ntohs(a.sin_port);
    client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    EXPECT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    // getsockname overwrote size, so it is reset before the second call reuses the address.
    size = sizeof a;
    EXPECT_EQ(::getsockname(client, reinterpret_cast<sockaddr*>(&a), &size), 0);
    client_port = ntohs(a.sin_port);
  }
  ~loopback_pair() {
    ::close(client);
    ::close(listener);
  }
  int listener = -1;
  int client = -1;
  int server_port = 0;
  int client_port = 0;
};

TEST(SocketOwner, FindsTheUserOfALiveLoopbackClient) {
  loopback_pair pair;
  // The IPv4-mapped IPv6 form of the address must give the same owner as the plain IPv4 form.
  EXPECT_EQ(loopback_peer_uid("127.0.0.1", pair.client_port, pair.server_port), ::geteuid());
  EXPECT_EQ(loopback_peer_uid("::ffff:127.0.0.1", pair.client_port, pair.server_port), ::geteuid());
  // Another far end, another client port, or no address: no owner.
  EXPECT_EQ(loopback_peer_uid("127.0.0.1", pair.client_port, pair.server_port + 1), std::nullopt);
  EXPECT_EQ(loopback_peer_uid("127.0.0.1", pair.server_port, pair.server_port), std::nullopt)
      << "the listener is nobody's client";
  EXPECT_EQ(loopback_peer_uid("127.0.0.2", pair.client_port, pair.server_port), std::nullopt);
  // Only numeric addresses count: a host name is not resolved, so it finds no owner.
  EXPECT_EQ(loopback_peer_uid("localhost", pair.client_port, pair.server_port), std::nullopt);
}

TEST(SocketOwner, TableRules) {
  // The two ports are arbitrary; they only need to differ so that the client's row and the
  // reversed server row can be told apart.
  const std::string client = socket_table_address("127.0.0.1", 0xA1B2, false);
  const std::string server = socket_table_address("127.0.0.1", 0x96A5, false);
  // Eight hex digits of address, a colon, and the port as four upper-case hex digits, so 0xA1B2
  // ends the text as ":A1B2".
  ASSERT_EQ(client.size(), 13u);
  EXPECT_EQ(client.substr(8), ":A1B2");
  // With the IPv6 flag the address takes 32 hex digits, and port 80 becomes "0050".
  EXPECT_EQ(socket_table_address("::1", 80, true), "00000000000000000000000001000000:0050");
  EXPECT_EQ(socket_table_address("::ffff:127.0.0.1", 80, false),
            socket_table_address("127.0.0.1", 80, false));
  // Without the IPv6 flag, an address that is not IPv4 or IPv4-mapped gives an empty string.
  EXPECT_EQ(socket_table_address("::1", 80, false), "");
  EXPECT_EQ(socket_table_address("nonsense", 80, false), "");

  const std::string heading =
      "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout "
      "inode\n";
  // Builds one table row whose uid sits in the heading's uid column; state is the row's two-digit
  // hex state.
  const auto line = [](const std::string& local, const std::string& remote, const char* state,
                       int uid) {
    return "   0: " + local + " " + remote + " " + state +
           " 00000000:00000000 00:00000000 00000000  " + std::to_string(uid) +
           "        0 12345 1 0000000000000000 20 4 30 10 -1\n";
  };
  struct {
    const char* what;
    std::string table;
    std::optional<uid_t> owner;
  } cases[] = {
      {"established", heading + line(client, server, "01", 1000), 1000},
      {"after others", heading + line(server, client, "01", 7) + line(client, server, "01", 1001),
       1001},
      {"closing still owned", heading + line(client, server, "08", 1003), 1003},
      {"time-wait has no owner", heading + line(client, server, "06", 0), std::nullopt},
      {"listening", heading + line(client, "00000000:0000", "0A", 1004), std::nullopt},
      {"another far port",
       heading + line(client, socket_table_address("127.0.0.1", 1, false), "01", 1005),
       std::nullopt},
      {"cut short", heading + "   0: " + client + " " + server + " 01\n", std::nullopt},
      {"empty", "", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::istringstream table(c.table);
    // The search is keyed on the client's local address and the server's port. The "after others"
    // case shows that the reversed server-side row is passed over, and that the first matching row
    // gives the owner.
    EXPECT_EQ(socket_table_owner(table, client, 0x96A5), c.owner);
  }
}

}  // namespace

}  // namespace pelmo::serving
