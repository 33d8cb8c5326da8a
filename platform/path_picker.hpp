#pragma once
// The file and folder picker: "zenity --file-selection" in a desktop session,
// otherwise cancelled (empty). One picker at a time: a request while one is open
// is refused (empty at once), not queued; an open picker is closed after the
// time-out. Any thread may call pick(); it blocks until the user answers.
#include <atomic>
#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include <spdlog/logger.h>

namespace pelmo::platform {

class path_picker {
 public:
  using file_filter = std::pair<std::string, std::string>;  // name, extension

  explicit path_picker(std::string command = "zenity",
                       std::chrono::milliseconds timeout = std::chrono::minutes(5));

  // mode 1 picks a folder, 2 a file to save, anything else a file to open. No
  // filters means one filter "All" for every file. Invalid UTF-8 in a filter or
  // in the chosen path throws std::range_error.
  std::string pick(int mode, const std::vector<file_filter>& filters, spdlog::logger* log);

  static std::vector<std::string> command_line(const std::string& command, int mode,
                                               const std::vector<file_filter>& filters);

 private:
  std::string m_command;
  std::chrono::milliseconds m_timeout;
  std::atomic<bool> m_open{false};
};

}  // namespace pelmo::platform
