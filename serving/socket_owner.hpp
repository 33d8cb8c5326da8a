#pragma once
// Which local user a loopback TCP connection to this process comes from. The
// kernel's socket diagnostics (NETLINK_SOCK_DIAG) look the client's one socket up
// by the connection's exact addresses and ports and tell its owner's uid, so a
// lookup costs the same however many sockets the machine holds. Callers ask only
// when an answer depends on it.
//
// Whether the socket is one of this very process's own is told by its inode,
// among the sockets this process connected to loopback (own_sockets); that is
// asked only of a socket of our uid. When the server listens on every address,
// our end of the connection is found among this process's descriptors.
//
// Any thread: each thread keeps a netlink socket of its own for its lookups.
#include <sys/types.h>

#include <optional>
#include <string>

struct mg_connection;

namespace pelmo::serving {

// What the kernel tells of the client socket of a connection.
struct socket_peer {
  enum class kind {
    owned,         // a live socket of `uid`
    this_process,  // a live socket of this very process (`uid` is ours)
    none,          // no live socket with an owner: it is closed (its remains
                   // have none), or there never was one
    unknown,       // the kernel cannot be asked
  };
  kind what = kind::unknown;
  uid_t uid = 0;
};

// The uid owning the live TCP socket whose own end is `address`:`port` and whose
// far end is `far_address`:`far_port` (IPv4 or IPv6 text; an IPv4 address
// matches its mapped IPv6 form). nullopt when there is none, when the socket is
// listening or only a closed connection's remains (TIME_WAIT, which has no
// owner), or when the kernel cannot be asked.
std::optional<uid_t> tcp_socket_owner(const std::string& address, int port,
                                      const std::string& far_address, int far_port);
// As above, telling apart this process's own sockets, and a socket that is not
// there (the kernel answers for its far end, which lives) from a kernel that
// cannot be asked.
socket_peer tcp_socket_peer(const std::string& address, int port, const std::string& far_address,
                            int far_port);

// The client socket of the connection's request when it comes over loopback;
// `unknown` for other clients.
socket_peer loopback_peer(const mg_connection* conn);
// Its uid when it is a live socket; nullopt for other clients and when the
// socket is not found.
std::optional<uid_t> loopback_peer_uid(const mg_connection* conn);

}  // namespace pelmo::serving
