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

// Guessing with ever new keys keeps the table at its size without making it
// forget a failure early: keys not yet forgiven keep their entries, and the new
// keys share one overflow entry, for their failures and their waits alike.
TEST_F(LoginThrottle, AFullTableForgetsNothingEarly) {
  login_throttle throttle(limits());
  for (int i = 0; i < 8; ++i) throttle.failed({"old " + std::to_string(i)});
  now += 11min;
  // Three failures each: the next wait is 1 s, then 2 s.
  for (int i = 0; i < 8; ++i) {
    for (int k = 0; k < 3; ++k) throttle.failed({"guess " + std::to_string(i)});
  }
  for (int i = 0; i < 2000; ++i) {
    throttle.failed({"new " + std::to_string(i), "from " + std::to_string(i)});
    ASSERT_LE(throttle.size(), 16u);
  }
  EXPECT_EQ(throttle.size(), 16u);
  for (int i = 0; i < 8; ++i) {
    const std::string key = "guess " + std::to_string(i);
    EXPECT_EQ(throttle.wait({key}), 1s) << key;
    throttle.failed({key});
    EXPECT_EQ(throttle.wait({key}), 2s) << key << " counted on";
  }
  // Every key without an entry answers to the overflow's wait: the maximum by now.
  EXPECT_EQ(throttle.wait({"never seen"}), 8s);
  EXPECT_EQ(throttle.wait({"new 5"}), 8s);
  EXPECT_EQ(throttle.wait({"guess 3"}), 2s) << "a key with an entry keeps its own";

  // Once the keys are forgiven they make room, and a new key counts on its own.
  now += 10min;
  EXPECT_EQ(throttle.wait({"never seen"}), 0s);
  throttle.failed({"fresh"});
  throttle.failed({"fresh"});
  throttle.failed({"fresh"});
  EXPECT_EQ(throttle.wait({"fresh"}), 1s);
  EXPECT_EQ(throttle.wait({"other"}), 0s);
}

// Two keys of one attempt that both share the overflow entry count once.
TEST_F(LoginThrottle, AnAttemptCountsOnceOnTheOverflow) {
  throttle_limits l = limits();
  l.max_keys = 1;
  login_throttle throttle(l);
  throttle.failed({"held"});
  for (int i = 0; i < 3; ++i) throttle.failed({"a" + std::to_string(i), "b" + std::to_string(i)});
  EXPECT_EQ(throttle.wait({"c"}), 1s) << "three failures, not six";
  EXPECT_EQ(throttle.size(), 1u);
}

// An attempt refused while a key waits neither counts nor lengthens the wait,
// for every key and for the overflow entry: whoever keeps trying is let on at
// its first attempt once the wait is over, and a guesser that goes on gets one
// checked attempt per wait, no more.
TEST_F(LoginThrottle, RefusedAttemptsNeitherCountNorLengthenTheWait) {
  struct row {
    const char* what;
    std::size_t max_keys;
  };
  const row table[] = {{"keys of their own", 16}, {"the overflow entry", 1}};
  for (const row& r : table) {
    SCOPED_TRACE(r.what);
    throttle_limits l = limits();
    l.max_keys = r.max_keys;
    login_throttle throttle(l);
    throttle.failed({"held"});
    for (int i = 0; i < 3; ++i) throttle.failed({"uid 7 user a", "uid 7"});
    ASSERT_EQ(throttle.wait({"uid 7"}), 1s);
    // Tries every 10 ms for two minutes; each attempt it is let on is a failure.
    int let_on = 0;
    for (int i = 0; i < 12000; ++i) {
      const auto before = throttle.wait({"uid 7"});
      if (throttle.admit({"uid 7 user " + std::to_string(i % 3), "uid 7"})) {
        EXPECT_EQ(before, 0s);
        ++let_on;
        throttle.failed({"uid 7 user " + std::to_string(i % 3), "uid 7"});
      } else {
        EXPECT_EQ(throttle.wait({"uid 7"}), before) << "not lengthened";
        EXPECT_TRUE(throttle.admit({"uid 8 user a", "uid 8"}) || r.max_keys == 1)
            << "another guesser goes on";
      }
      now += 10ms;
    }
    // Waits of 1 s, 2 s, 4 s, then 8 s each: one attempt each, at 1 s, 3 s, 7 s,
    // then every 8 s from 15 s to 119 s.
    EXPECT_EQ(let_on, 3 + 14);
    // The first attempt once the wait is over is let on.
    now += throttle.wait({"uid 7"}) - 1ms;
    EXPECT_FALSE(throttle.admit({"uid 7 user a", "uid 7"}));
    now += 1ms;
    EXPECT_TRUE(throttle.admit({"uid 7 user a", "uid 7"}));
  }
}

// Where keys are shared, a refused attempt leaves the wait as it was, so nobody
// keeps the owner out longer by going on.
TEST_F(LoginThrottle, RefusedAttemptsLeaveSharedWaitsAsTheyWere) {
  login_throttle throttle(limits());
  for (int i = 0; i < 3; ++i) throttle.failed({"user a"});
  ASSERT_EQ(throttle.wait({"user a"}), 1s);
  EXPECT_FALSE(throttle.admit({"user a"}));
  now += 500ms;
  EXPECT_FALSE(throttle.admit({"user a"}));
  EXPECT_EQ(throttle.wait({"user a"}), 500ms);
  now += 500ms;
  EXPECT_TRUE(throttle.admit({"user a"}));
}

}  // namespace

}  // namespace pelmo::serving
