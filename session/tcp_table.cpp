#include "session/tcp_table.hpp"

#include <sstream>

namespace pelmo {

bool find_tcp_row(std::istream& table, const std::function<bool(const tcp_table_row&)>& visit) {
  std::string line;
  std::getline(table, line);  // the heading
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, queues, timer, retransmits, timeout;
    tcp_table_row row;
    if (!(fields >> slot >> row.local >> row.remote >> row.state >> queues >> timer >>
          retransmits >> row.uid >> timeout >> row.inode))
      continue;
    if (visit(row)) return true;
  }
  return false;
}

}  // namespace pelmo
