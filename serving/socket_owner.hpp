#pragma once
// Which local user a loopback TCP connection to this process comes from. The
// kernel's socket tables (/proc/net/tcp, /proc/net/tcp6) list every socket of
// this network namespace with its owner's uid; the client's socket is the one
// whose own address is the connection's peer address and whose far end is our
// port. Reads files only; any thread.
#include <sys/types.h>

#include <istream>
#include <optional>
#include <string>

namespace pelmo::serving {

// The uid owning the client socket at `peer_address` (IPv4 or IPv6 text, as
// the server shows it) and `peer_port` that is connected to our `server_port`;
// nullopt when no live socket matches.
std::optional<uid_t> loopback_peer_uid(const std::string& peer_address, int peer_port,
                                       int server_port);

// The table rule: the owner of the live socket whose local address is
// `local_address` (the table's hexadecimal form, "0100007F:A1B2") and whose
// remote port is `remote_port`, in one table's text.
std::optional<uid_t> socket_table_owner(std::istream& table, const std::string& local_address,
                                        int remote_port);
// An address and port in the tables' form: the address's bytes as the kernel
// prints them (32-bit words in host order), the port in hexadecimal. Empty for
// text that is no address.
std::string socket_table_address(const std::string& address, int port, bool ipv6);

}  // namespace pelmo::serving
