#include "session/tcp_table.hpp"

#include <sstream>
#include <string>

#include <gtest/gtest.h>

namespace pelmo::session {

namespace {

const char* const table_heading =
    "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  "
    "timeout inode\n";

// One row of the table's text with the given local address and state.
std::string table_row(const std::string& local, const std::string& state) {
  return "   0: " + local + " 0100007F:9C40 " + state +
         " 00000000:00000000 00:00000000 00000000  1000        0 4242 1 0 20 4 0 10 -1\n";
}

struct hold_case {
  const char* rows;  // local address and state of each row, "address state;..."
  tcp_port_hold expected;
};

TEST(tcp_table, tells_what_holds_a_local_port) {
  // Port 38566 is 96A6 in the table's hexadecimal.
  const hold_case cases[] = {
      {"", tcp_port_hold::none},
      {"0100007F:96A5 0A", tcp_port_hold::none},  // another port
      {"0100007F:96A6 06", tcp_port_hold::time_wait_only},
      {"0100007F:96a6 06;0200007F:96A6 06", tcp_port_hold::time_wait_only},
      {"0100007F:96A6 06;00000000:96A6 0A", tcp_port_hold::live},  // a listener
      {"0100007F:96A6 01;0100007F:96A6 06", tcp_port_hold::live},  // established
      {"0100007F:96A6 08", tcp_port_hold::live},                   // closing, still owned
      {"00000000000000000000000000000000:96A6 06", tcp_port_hold::time_wait_only},
      {"0100007F:196A6 0A", tcp_port_hold::none},  // no port of 16 bits
  };
  for (const hold_case& c : cases) {
    std::string text = table_heading;
    std::istringstream rows(c.rows);
    std::string row;
    while (std::getline(rows, row, ';')) {
      const auto space = row.find(' ');
      text += table_row(row.substr(0, space), row.substr(space + 1));
    }
    std::istringstream table(text);
    EXPECT_EQ(tcp_port_hold_in(table, 38566), c.expected) << c.rows;
  }
}

}  // namespace

}  // namespace pelmo::session
