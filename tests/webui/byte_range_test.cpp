/*
 * Checks parse_byte_range against a table of Range header strings and file sizes, each row giving
 * the expected status and the first and last byte served. Malformed, inverted or overflowing
 * headers expect the whole file, a start at or past the end expects unsatisfiable, and a zero-size
 * file expects whole with last at -1.
 */
#include "webui/byte_range.hpp"

#include <gtest/gtest.h>

namespace pelmo::webui {

namespace {

struct range_case {
  const char* header;  // null: no header
  std::int64_t size;
  range_status status;
  std::int64_t first;
  // first and last are inclusive positions, so the whole of a 100-byte file is 0 to 99.
  std::int64_t last;
};

TEST(ByteRange, Table) {
  // A suffix counts back from the end: "bytes=-10" on 100 bytes gives 100 - 10 = 90 through 99,
  // and the last row checks offsets beyond 32 bits.
  const range_case cases[] = {
      {nullptr, 100, range_status::whole, 0, 99},
      {"bytes=0-0", 100, range_status::partial, 0, 0},
      {"bytes=5-", 100, range_status::partial, 5, 99},
      {"bytes=10-19", 100, range_status::partial, 10, 19},
      {"Bytes=10-19", 100, range_status::partial, 10, 19},
      {" bytes= 10 - 19 ", 100, range_status::partial, 10, 19},
      {"bytes=-10", 100, range_status::partial, 90, 99},        // suffix
      {"bytes=-500", 100, range_status::partial, 0, 99},        // suffix longer than file
      {"bytes=-0", 100, range_status::unsatisfiable, 0, -1},    // empty suffix
      {"bytes=90-200", 100, range_status::partial, 90, 99},     // end clamped to the file
      {"bytes=100-", 100, range_status::unsatisfiable, 0, -1},  // past the end
      {"bytes=100-150", 100, range_status::unsatisfiable, 0, -1},
      {"bytes=20-10", 100, range_status::whole, 0, 99},     // inverted: header ignored
      {"bytes=0-0,5-9", 100, range_status::partial, 0, 0},  // first range only
      {"bytes=x-9", 100, range_status::whole, 0, 99},
      {"bytes=-", 100, range_status::whole, 0, 99},
      {"bytes=+5-9", 100, range_status::whole, 0, 99},
      {"bytes=5", 100, range_status::whole, 0, 99},
      {"items=0-5", 100, range_status::whole, 0, 99},
      {"0-5", 100, range_status::whole, 0, 99},
      {"bytes=99999999999999999999-", 100, range_status::whole, 0, 99},  // overflow
      {"bytes=0-99999999999999999999", 100, range_status::whole, 0, 99},
      {nullptr, 0, range_status::whole, 0, -1},     // zero-size file
      {"bytes=0-", 0, range_status::whole, 0, -1},  // zero-size file: empty 200
      {"bytes=-5", 0, range_status::whole, 0, -1},
      {"bytes=4294967296-", 8589934592LL, range_status::partial, 4294967296LL, 8589934591LL},
  };
  for (const range_case& c : cases) {
    // A null header is traced as "(none)" so a failing row can still be told apart.
    SCOPED_TRACE(c.header ? c.header : "(none)");
    const byte_range r = parse_byte_range(c.header, c.size);
    EXPECT_EQ(r.status, c.status);
    // Positions are compared only when bytes are served; for unsatisfiable rows the table's first
    // and last go unchecked.
    if (r.status != range_status::unsatisfiable) {
      EXPECT_EQ(r.first, c.first);
      EXPECT_EQ(r.last, c.last);
    }
  }
}

}  // namespace

}  // namespace pelmo::webui
