/*
 * Checks that utc_time_text writes a time_t as a UTC date and time with a 'T' and no zone suffix,
 * for the epoch, a leap day and the last second of a year.
 */
#include "session/time_text.hpp"

#include <string>

#include <gtest/gtest.h>

namespace pelmo::session {

namespace {

TEST(UtcTimeText, FormatsInUtc) {
  struct row {
    std::time_t t;
    const char* text;
  };
  const row rows[] = {
      {0, "1970-01-01T00:00:00"},
      {951782400, "2000-02-29T00:00:00"},
      {1798761599, "2026-12-31T23:59:59"},
  };
  // Streaming the raw time_t makes a failing row identifiable.
  for (const row& r : rows) EXPECT_EQ(utc_time_text(r.t), r.text) << r.t;
}

}  // namespace

}  // namespace pelmo::session
