/*
 * Finds the uid owning a TCP socket by scanning the kernel's text socket tables, where each row
 * gives the local and remote ends as hex address words and a hex port. loopback_peer_uid() turns
 * the client's address and port into the table's form with socket_table_address(). It then looks
 * for a row with that local end whose remote port is the server's, first in the IPv4 table and
 * then in the IPv6 one, where an IPv4 client appears as a mapped address.
 */
#include "serving/socket_owner.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>

#include "session/ascii.hpp"
#include "session/tcp_table.hpp"

namespace pelmo::serving {

namespace {

// The states of a socket that has no owner any more, or is no connection.
constexpr const char* time_wait_state = "06";
constexpr const char* listen_state = "0A";

// The table prints each 32-bit word of the address as an integer in host order.
std::string table_words(const unsigned char* bytes, std::size_t size) {
  std::string out;
  for (std::size_t i = 0; i < size; i += 4) {
    std::uint32_t word = 0;
    std::memcpy(&word, bytes + i, 4);
    char text[9];
    std::snprintf(text, sizeof text, "%08X", static_cast<unsigned>(word));
    out += text;
  }
  return out;
}

std::string with_port(std::string address, int port) {
  char text[8];
  // Port 8080 gives ":1F90". The mask keeps at most four digits, which fit the buffer along with
  // the colon and terminator.
  std::snprintf(text, sizeof text, ":%04X", static_cast<unsigned>(port) & 0xFFFF);
  return address + text;
}

std::optional<uid_t> owner_in(const char* table_path, const std::string& local_address,
                              int remote_port) {
  // An address that socket_table_address() could not put in this table's form is empty, and no
  // file is opened for it.
  if (local_address.empty()) return std::nullopt;
  std::ifstream table(table_path);
  return socket_table_owner(table, local_address, remote_port);
}

}  // namespace

std::string socket_table_address(const std::string& address, int port, bool ipv6) {
  in_addr v4{};
  in6_addr v6{};
  if (::inet_pton(AF_INET, address.c_str(), &v4) == 1) {
    if (!ipv6) return with_port(table_words(reinterpret_cast<unsigned char*>(&v4), 4), port);
    // An IPv4 client of a dual-stack socket appears as a mapped address.
    v6.s6_addr[10] = 0xFF;
    v6.s6_addr[11] = 0xFF;
    std::memcpy(&v6.s6_addr[12], &v4, 4);
    return with_port(table_words(v6.s6_addr, 16), port);
  }
  if (::inet_pton(AF_INET6, address.c_str(), &v6) == 1) {
    if (ipv6) return with_port(table_words(v6.s6_addr, 16), port);
    // A mapped IPv6 address is looked up in the IPv4 table by its last four bytes. Any other IPv6
    // address has no IPv4 form and gives an empty text.
    if (IN6_IS_ADDR_V4MAPPED(&v6)) return with_port(table_words(&v6.s6_addr[12], 4), port);
  }
  return {};
}

std::optional<uid_t> socket_table_owner(std::istream& table, const std::string& local_address,
                                        int remote_port) {
  char port_text[8];
  std::snprintf(port_text, sizeof port_text, ":%04X", static_cast<unsigned>(remote_port) & 0xFFFF);
  std::optional<uid_t> owner;
  pelmo::session::find_tcp_row(table, [&](const pelmo::session::tcp_table_row& row) {
    // A row matches on its full local end and on the last five characters of its remote end (the
    // colon and the port's four hex digits), compared without case. A remote end shorter than five
    // characters is skipped before substr is called.
    if (!pelmo::session::equals_nocase(row.local, local_address) || row.remote.size() < 5 ||
        !pelmo::session::equals_nocase(row.remote.substr(row.remote.size() - 5), port_text))
      return false;
    // A TIME_WAIT remnant or a listening socket with the same ends is passed over, so only a live
    // connection's owner is returned.
    if (pelmo::session::equals_nocase(row.state, time_wait_state) ||
        pelmo::session::equals_nocase(row.state, listen_state))
      return false;
    owner = static_cast<uid_t>(row.uid);
    return true;
  });
  return owner;
}

std::optional<uid_t> loopback_peer_uid(const std::string& peer_address, int peer_port,
                                       int server_port) {
  if (auto uid = owner_in("/proc/net/tcp", socket_table_address(peer_address, peer_port, false),
                          server_port))
    return uid;
  return owner_in("/proc/net/tcp6", socket_table_address(peer_address, peer_port, true),
                  server_port);
}

}  // namespace pelmo::serving
