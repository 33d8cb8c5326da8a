#pragma once
// The rows of the kernel's TCP socket tables (/proc/net/tcp and tcp6): who owns
// which connection, and what holds a local port. Free functions, any thread.
#include <functional>
#include <istream>
#include <string>

namespace pelmo::session {

struct tcp_table_row {
  std::string local;  // "0100007F:1F90": the address words in host order, the port
  std::string remote;
  std::string state;  // "01" established, "06" TIME_WAIT, "0A" listening, ...
  unsigned long uid = 0;
  unsigned long inode = 0;
};

// Hands each well-formed row of `table` (its heading skipped) to `visit` until
// it returns true; true when one did.
bool find_tcp_row(std::istream& table, const std::function<bool(const tcp_table_row&)>& visit);

// What holds a local port: nothing listed, only connections in TIME_WAIT (closed
// ones that end by themselves within a minute), or some other socket.
enum class tcp_port_hold { none, time_wait_only, live };

// How the rows of one table with local port `port`, on any address, hold it.
tcp_port_hold tcp_port_hold_in(std::istream& table, int port);
// The same over both of the kernel's tables. A socket only bound, neither
// listening nor connected, is in neither table.
tcp_port_hold local_tcp_port_hold(int port);

}  // namespace pelmo::session
