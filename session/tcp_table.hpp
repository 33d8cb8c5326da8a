#pragma once
// What holds a local port, from the kernel's TCP socket tables (/proc/net/tcp and
// tcp6). Whose socket a connection is, is told elsewhere (session/socket_owner).
// Free functions, any thread.
#include <istream>

namespace pelmo::session {

// What holds a local port: nothing listed, only connections in TIME_WAIT (closed
// ones that end by themselves within a minute), or some other socket.
enum class tcp_port_hold { none, time_wait_only, live };

// How the rows of one table with local port `port`, on any address, hold it.
tcp_port_hold tcp_port_hold_in(std::istream& table, int port);
// The same over both of the kernel's tables. A socket only bound, neither
// listening nor connected, is in neither table.
tcp_port_hold local_tcp_port_hold(int port);

}  // namespace pelmo::session
