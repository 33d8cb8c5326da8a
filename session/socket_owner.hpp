#pragma once
// Whose socket a TCP connection of this machine is: the one place the program
// asks. The kernel's socket diagnostics (NETLINK_SOCK_DIAG) look the one socket
// up by the connection's exact addresses and ports and tell its owner's uid and
// its inode, so a lookup costs the same however many sockets the machine holds.
//
// Whether this very process holds a socket is told by the notes the program's
// socket hook keeps (the executable's connect() and accept(), see
// app/socket_hook): it hands them in once, at its start, through
// install_socket_notes(). A program without the hook has no notes: no socket
// counts as its own and none of its accepted sockets is found.
//
// Any thread: each thread keeps a netlink socket of its own for its lookups; the
// notes are read without a lock.
#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

namespace pelmo::session {

// What the kernel tells of one TCP socket, found by its exact addresses and ports.
struct tcp_socket_record {
  enum class kind {
    found,    // the socket is there
    missing,  // no such socket (also told by a kernel that cannot look sockets up)
    failed,   // the kernel cannot be asked
  };
  kind what = kind::failed;
  int state = 0;  // TCP_ESTABLISHED, TCP_TIME_WAIT, ...
  uid_t uid = 0;
  ino_t inode = 0;  // 0: no process holds it (queued at a listener, or closed)
};

// The socket whose own end is `address`:`port` and whose far end is
// `far_address`:`far_port` (IPv4 or IPv6 text; an IPv4 address matches its
// mapped IPv6 form when the other is IPv6). A listener is never found.
tcp_socket_record find_tcp_socket(const std::string& address, int port,
                                  const std::string& far_address, int far_port);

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
// far end is `far_address`:`far_port`. nullopt when there is none, when the
// socket is listening or only a closed connection's remains (TIME_WAIT, which
// has no owner), or when the kernel cannot be asked.
std::optional<uid_t> tcp_socket_owner(const std::string& address, int port,
                                      const std::string& far_address, int far_port);
// As above, telling apart this process's own sockets, and a socket that is not
// there (the kernel answers for its far end, which lives) from a kernel that
// cannot be asked.
socket_peer tcp_socket_peer(const std::string& address, int port, const std::string& far_address,
                            int far_port);
// The uid of a live socket as told above (`owned` or `this_process`); nullopt for
// any other answer.
std::optional<uid_t> live_owner(const socket_peer& peer);

// Whose client a connection is, from what the kernel told of its client socket
// (`told`) and the client's address as the connection shows it: as told when the
// address is a loopback one; from any other address only that the socket is this
// very process's (the machine's own address reaches a server that listens on
// every address), else `unknown`, as another machine may use the same ports.
socket_peer client_peer(const socket_peer& told, std::string_view client_address);

// The account this program runs as (its effective uid): what "ours" means for a
// socket, a file or a peer of a local socket, asked here everywhere.
uid_t own_account();

// What the program's socket hook noted of this process's sockets. Both may be
// called from any thread and take no lock.
struct socket_notes {
  // Whether this process holds the socket with this inode, one it connected.
  bool (*connected)(ino_t inode) = nullptr;
  // The lowest descriptor above `after` that holds, as noted when it was
  // accepted, a socket whose own port is `port` and whose peer's port is
  // `peer_port`; -1 when there is none. The descriptor may hold another socket
  // since: the caller checks it.
  int (*accepted)(int after, int port, int peer_port) = nullptr;
};

// Installs the notes, once, before any other thread runs.
void install_socket_notes(const socket_notes& notes);
// The installed notes' answers: false and -1 without notes.
bool own_connected_socket(ino_t inode);
int own_accepted_socket(int after, int port, int peer_port);

}  // namespace pelmo::session
