#include "serving/login_throttle.hpp"

#include <string>

#include <gtest/gtest.h>

namespace pelmo::serving {

namespace {

using namespace std::chrono_literals;
using clock_type = throttle_limits::clock;

class LoginThrottle : public ::testing::Test {
 protected:
  throttle_limits limits(int free_failures = 2) {
    throttle_limits l;
    l.free_failures = free_failures;
    l.first_wait = 1s;
    l.max_wait = 8s;
    l.forget_after = 10min;
    l.max_keys = 16;
    l.now = [this] { return now; };
    return l;
  }
  clock_type::time_point now = clock_type::time_point() + 24h;
};

// Free failures, then waits doubling to the maximum; a success clears the key.
TEST_F(LoginThrottle, WaitsGrowWithFailuresUpToTheMaximum) {
  login_throttle throttle(limits());
  const clock_type::duration expected[] = {0s, 0s, 1s, 2s, 4s, 8s, 8s, 8s};
  for (const auto wait : expected) {
    throttle.failed({"user a", "from x"});
    EXPECT_EQ(throttle.wait({"user a"}), wait);
    EXPECT_EQ(throttle.wait({"from x", "user b"}), wait);
    EXPECT_EQ(throttle.wait({"user b"}), 0s);
  }
  now += 7s;
  EXPECT_EQ(throttle.wait({"user a"}), 1s);
  now += 1s;
  EXPECT_EQ(throttle.wait({"user a"}), 0s);
  throttle.succeeded("user a");
  EXPECT_EQ(throttle.wait({"user a"}), 0s);
  EXPECT_EQ(throttle.wait({"user a", "from x"}), 0s);
  throttle.failed({"user a", "from x"});
  EXPECT_EQ(throttle.wait({"user a"}), 0s) << "its count started over";
  EXPECT_EQ(throttle.wait({"from x"}), 8s) << "the source's did not";
}

TEST_F(LoginThrottle, OldFailuresAreForgiven) {
  login_throttle throttle(limits());
  for (int i = 0; i < 4; ++i) throttle.failed({"k"});
  EXPECT_EQ(throttle.wait({"k"}), 2s);
  now += 10min;
  throttle.failed({"k"});
  EXPECT_EQ(throttle.wait({"k"}), 0s);
}

// Guessing with ever new names keeps the table at its size; keys still waiting
// outlive those long forgotten.
TEST_F(LoginThrottle, TheTableIsBounded) {
  login_throttle throttle(limits(0));
  for (int i = 0; i < 8; ++i) throttle.failed({"old " + std::to_string(i)});
  now += 11min;
  for (int i = 0; i < 8; ++i) throttle.failed({"waiting " + std::to_string(i)});
  for (int i = 0; i < 1000; ++i) {
    throttle.failed({"new " + std::to_string(i)});
    ASSERT_LE(throttle.size(), 16u);
    if (i == 7) {
      for (int k = 0; k < 8; ++k) {
        EXPECT_GT(throttle.wait({"waiting " + std::to_string(k)}), 0s) << k;
      }
    }
  }
  EXPECT_EQ(throttle.size(), 16u);
}

}  // namespace

}  // namespace pelmo::serving
