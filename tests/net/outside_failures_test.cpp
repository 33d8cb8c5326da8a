/*
 * Checks that outside_failure_level gives warn for the first failure of a service and debug for
 * repeats. The rows show a service is told apart by scheme, host and port but not by path or
 * query, and that repeats of the same unparsable string also fall to debug.
 */
#include "net/outside_failures.hpp"

#include <gtest/gtest.h>

namespace pelmo::net {

namespace {

TEST(OutsideFailures, EachServiceIsSaidOnceAtWarningThenAtDebug) {
  struct row {
    const char* url;
    spdlog::level::level_enum level;
  };
  // Hosts of their own, so that no other test's failures count here.
  const row rows[] = {
      {"http://nubel.failures-test.example/n/e?i=1", spdlog::level::warn},
      {"http://nubel.failures-test.example/n/e?i=2", spdlog::level::debug},
      {"http://nubel.failures-test.example:8080/other", spdlog::level::warn},
      {"https://nubel.failures-test.example/n/e", spdlog::level::warn},
      {"http://analytics.failures-test.example/", spdlog::level::warn},
      {"http://analytics.failures-test.example/", spdlog::level::debug},
      {"not a url failures-test", spdlog::level::warn},
      {"not a url failures-test", spdlog::level::debug},
  };
  // Rows must run in this order, because each level depends on which services the earlier rows
  // have already reported.
  for (const row& r : rows) {
    SCOPED_TRACE(r.url);
    EXPECT_EQ(outside_failure_level(r.url), r.level);
  }
}

}  // namespace

}  // namespace pelmo::net
