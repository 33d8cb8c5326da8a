#include "session/tcp_table.hpp"

#include <algorithm>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

namespace pelmo::session {

namespace {

struct tcp_table_row {
  std::string local;  // "0100007F:1F90": the address words in host order, the port
  std::string remote;
  std::string state;  // "01" established, "06" TIME_WAIT, "0A" listening, ...
};

// Hands each well-formed row of `table` (its heading skipped) to `visit` until
// it returns true.
void visit_tcp_rows(std::istream& table, const std::function<bool(const tcp_table_row&)>& visit) {
  std::string line;
  std::getline(table, line);  // the heading
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, queues, timer, retransmits, timeout;
    unsigned long uid = 0, inode = 0;
    tcp_table_row row;
    if (!(fields >> slot >> row.local >> row.remote >> row.state >> queues >> timer >>
          retransmits >> uid >> timeout >> inode))
      continue;
    if (visit(row)) return;
  }
}

constexpr const char* time_wait_state = "06";

// The port of a table address ("0100007F:1F90"); -1 when there is none.
int port_of(const std::string& address) {
  const auto colon = address.rfind(':');
  if (colon == std::string::npos || colon + 1 == address.size()) return -1;
  int port = 0;
  for (std::size_t i = colon + 1; i < address.size(); ++i) {
    const char c = address[i];
    const int digit = c >= '0' && c <= '9'   ? c - '0'
                      : c >= 'A' && c <= 'F' ? c - 'A' + 10
                      : c >= 'a' && c <= 'f' ? c - 'a' + 10
                                             : -1;
    if (digit < 0) return -1;
    port = port * 16 + digit;
    if (port > 0xFFFF) return -1;
  }
  return port;
}

}  // namespace

tcp_port_hold tcp_port_hold_in(std::istream& table, int port) {
  tcp_port_hold hold = tcp_port_hold::none;
  visit_tcp_rows(table, [&](const tcp_table_row& row) {
    if (port_of(row.local) != port) return false;
    if (row.state != time_wait_state) {
      hold = tcp_port_hold::live;
      return true;
    }
    hold = tcp_port_hold::time_wait_only;
    return false;
  });
  return hold;
}

tcp_port_hold local_tcp_port_hold(int port) {
  tcp_port_hold hold = tcp_port_hold::none;
  for (const char* path : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream table(path);
    hold = std::max(hold, tcp_port_hold_in(table, port));
  }
  return hold;
}

}  // namespace pelmo::session
