/*
 * Checks that a thread_checker binds to one thread and that a serial_checker admits one thread at
 * a time, by running checks on short-lived threads that are joined before the result is read. A
 * checker made without arguments binds to whichever thread checks it first, while one made with
 * true binds at once; detach and bind_to_current_thread move the binding. A serial_checker is held
 * through its scope objects, so validity depends on whether another thread's scope is alive at the
 * same time. When PELMO_THREAD_CHECKS is off, only the last test is built, and it shows that every
 * check passes on any thread.
 */
#include "session/thread_checker.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace pelmo::session {

namespace {

#ifdef PELMO_THREAD_CHECKS

// The thread is joined before returning, so capturing `valid` and `c` by reference stays sound; on
// a checker not yet bound, this check binds it to that short-lived thread.
bool valid_on_other_thread(const thread_checker& c) {
  bool valid = false;
  std::thread([&] { valid = c.called_on_valid_thread(); }).join();
  return valid;
}

TEST(ThreadChecker, BindsToTheThreadOfItsFirstCheck) {
  thread_checker lazy;
  EXPECT_TRUE(valid_on_other_thread(lazy));
  // The other thread's check bound the lazy checker, so the test thread that made it is now
  // refused.
  EXPECT_FALSE(lazy.called_on_valid_thread());

  thread_checker bound(true);
  EXPECT_TRUE(bound.called_on_valid_thread());
  EXPECT_FALSE(valid_on_other_thread(bound));
}

TEST(ThreadChecker, DetachHandsTheCheckerOn) {
  thread_checker c(true);
  // After detach the next thread to check takes the checker over; the test thread is refused until
  // bind_to_current_thread rebinds it.
  c.detach();
  EXPECT_TRUE(valid_on_other_thread(c));
  EXPECT_FALSE(c.called_on_valid_thread());
  c.bind_to_current_thread();
  EXPECT_TRUE(c.called_on_valid_thread());
}

TEST(SerialChecker, AllowsReentryAndThreadsTakingTurns) {
  serial_checker c;
  {
    // Two scopes on the same thread nest without conflict.
    serial_checker::scope outer(c);
    serial_checker::scope inner(c);
    EXPECT_TRUE(outer.valid());
    EXPECT_TRUE(inner.valid());
  }
  // Both scopes ended at the closing brace, so a scope taken on another thread afterwards is
  // valid: threads may take turns as long as their scopes do not overlap.
  bool other_valid = false;
  std::thread([&] { other_valid = serial_checker::scope(c).valid(); }).join();
  EXPECT_TRUE(other_valid);
}

TEST(SerialChecker, RefusesASecondThreadWhileHeld) {
  serial_checker c;
  // `held` lives until the end of the test, so the other thread's scope overlaps it and is
  // refused.
  serial_checker::scope held(c);
  bool other_valid = true;
  std::thread([&] { other_valid = serial_checker::scope(c).valid(); }).join();
  EXPECT_FALSE(other_valid);
}

TEST(ThreadCheckerDeathTest, BrokenContractAbortsWithItsPlace) {
  // The threadsafe style re-executes the test binary for the death check instead of forking a
  // running process, which matters because the checked statement starts a thread; the pattern
  // requires the abort message to name this file.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  thread_checker c(true);
  EXPECT_DEATH(std::thread([&] { PELMO_ASSERT_THREAD(c); }).join(),
               "thread contract broken at .*thread_checker_test.cpp");
}

#else

// With the checks compiled out, both macros still build, and a checker bound to the test thread
// reports valid on another thread.
TEST(ThreadChecker, ChecksCompileAwayWithoutThreadChecks) {
  thread_checker c(true);
  serial_checker s;
  bool valid = false;
  std::thread([&] {
    PELMO_ASSERT_THREAD(c);
    PELMO_ASSERT_SERIAL(s);
    valid = c.called_on_valid_thread();
  }).join();
  EXPECT_TRUE(valid);
}

#endif

}  // namespace

}  // namespace pelmo::session
