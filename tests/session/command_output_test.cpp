/*
 * Runs external programs through run_command_output with a deadline. Success returns true with
 * standard output captured. A missing program, a nonzero exit or an empty argument list returns
 * false and clears the output, even a stale or partial one.
 */
#include "session/command_output.hpp"

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <unistd.h>

namespace pelmo::session {

namespace {

TEST(RunCommand, CapturesStandardOutput) {
  std::string output;
  EXPECT_TRUE(
      run_command_output({"printf", "%s\\n", "hello world"}, output, std::chrono::seconds(10)));
  EXPECT_EQ(output, "hello world\n");
}

TEST(RunCommand, FailuresGiveFalse) {
  std::string output = "stale";
  EXPECT_FALSE(
      run_command_output({"pelmo-no-such-program-here"}, output, std::chrono::seconds(10)));
  EXPECT_EQ(output, "");
  EXPECT_FALSE(
      run_command_output({"sh", "-c", "echo partial; exit 3"}, output, std::chrono::seconds(10)));
  EXPECT_EQ(output, "");
  // An empty argument list has no program to run and fails.
  EXPECT_FALSE(run_command_output({}, output, std::chrono::seconds(10)));
}

TEST(RunCommand, KillsAProgramThatOutlivesItsDeadline) {
  std::string output;
  // The grandchild keeps the pipe open too; the whole group is killed.
  EXPECT_FALSE(run_command_output({"sh", "-c", "sleep 30 & sleep 30"}, output,
                                  std::chrono::milliseconds(200)));
}

}  // namespace

}  // namespace pelmo::session
