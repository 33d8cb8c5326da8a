/*
 * Runs an external file-selection dialog as a child command and returns the path the user chose,
 * or an empty string when cancelled or refused. command_line turns the mode and filters into an
 * argument vector. pick checks the filters, claims the single-picker flag and checks for a desktop
 * session. It then runs that argument vector with the time-out, trims the line ending and checks
 * that the result is UTF-8.
 */
#include "platform/path_picker.hpp"

#include <stdexcept>

#include "platform/system_notifier.hpp"
#include "session/command_output.hpp"
#include "session/utf_text.hpp"

namespace pelmo::platform {

path_picker::path_picker(std::string command, std::chrono::milliseconds timeout)
    : m_command(std::move(command)), m_timeout(timeout) {}

std::vector<std::string> path_picker::command_line(const std::string& command, int mode,
                                                   const std::vector<file_filter>& filters) {
  // Example: mode 1 with filter {"Images", "png"} gives {command, "--file-selection",
  // "--directory", "--file-filter=Images | *.png"}.
  std::vector<std::string> argv{command, "--file-selection"};
  if (mode == 1) argv.push_back("--directory");
  if (mode == 2) argv.push_back("--save");
  if (filters.empty()) argv.push_back("--file-filter=All | *");
  for (const auto& [name, extension] : filters)
    argv.push_back("--file-filter=" + name + " | *." + extension);
  return argv;
}

std::string path_picker::pick(int mode, const std::vector<file_filter>& filters,
                              spdlog::logger* log) {
  for (const auto& [name, extension] : filters)
    if (!pelmo::session::is_valid_utf8(name) || !pelmo::session::is_valid_utf8(extension))
      throw std::range_error("invalid UTF-8 in a file filter");
  // exchange returns the previous value, so only the caller that turns false into true goes on;
  // every other caller gets an empty path at once.
  if (m_open.exchange(true)) {
    if (log) log->warn("A path picker is already open; request refused");
    return {};
  }
  // The guard clears the flag on every exit below, including the throw for an invalid path, so a
  // later pick can open again.
  struct release {
    std::atomic<bool>& open;
    ~release() { open = false; }
  } guard{m_open};
  if (!desktop_session_present()) return {};
  std::string output;
  if (!pelmo::session::run_command_output(command_line(m_command, mode, filters), output,
                                          m_timeout))
    return {};
  while (!output.empty() && (output.back() == '\n' || output.back() == '\r')) output.pop_back();
  if (!pelmo::session::is_valid_utf8(output))
    throw std::range_error("invalid UTF-8 in the chosen path");
  return output;
}

}  // namespace pelmo::platform
