#pragma once
// A program's standard output, for the helpers that ask the desktop (xdg-settings,
// xdg-mime, zenity). Free function; any thread.
#include <chrono>
#include <string>
#include <vector>

namespace pelmo::session {

// Runs a program (argv[0] looked up in PATH, no shell) and gives its standard
// output; false when it cannot start, exits with a failure or outlives `deadline`
// (it is then killed). When `cancel_fd` is given, the program is killed as soon
// as that descriptor becomes readable, with the answer false. `timed_out`, when
// given, says whether the deadline or the cancel ended it.
bool run_command_output(const std::vector<std::string>& argv, std::string& output,
                        std::chrono::milliseconds deadline, int cancel_fd = -1,
                        bool* timed_out = nullptr);

}  // namespace pelmo::session
