#pragma once
// Which local user a loopback TCP connection to this process comes from. The
// kernel's socket diagnostics (NETLINK_SOCK_DIAG) look the client's one socket up
// by the connection's exact addresses and ports and tell its owner's uid, so a
// lookup costs the same however many sockets the machine holds. Callers ask only
// when an answer depends on it.
//
// Any thread: each lookup opens, uses and closes its own netlink socket.
#include <sys/types.h>

#include <optional>
#include <string>

struct mg_connection;

namespace pelmo::serving {

// The uid owning the live TCP socket whose own end is `address`:`port` and whose
// far end is `far_address`:`far_port` (IPv4 or IPv6 text; an IPv4 address
// matches its mapped IPv6 form). nullopt when there is none, when the socket is
// listening or only a closed connection's remains (TIME_WAIT, which has no
// owner), or when the kernel cannot be asked.
std::optional<uid_t> tcp_socket_owner(const std::string& address, int port,
                                      const std::string& far_address, int far_port);

// The uid of the client of the connection's request when it comes over loopback;
// nullopt for other clients and when the socket cannot be found.
std::optional<uid_t> loopback_peer_uid(const mg_connection* conn);

}  // namespace pelmo::serving
