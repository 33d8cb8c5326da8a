#pragma once
// Checking and repairing our file and magnet registration: the four registry
// locations, and after a repair their projection onto the desktop: our
// "<XDG data>/applications/pelmo.desktop" for .torrent files and magnet links,
// made the default with "xdg-mime" (skipped when it is not installed). Runs on
// the calling thread; callers do not repair concurrently.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <spdlog/logger.h>

namespace pelmo::platform {

struct association_target {
  std::string executable;  // the program the commands start
  // Runs a desktop tool (argv[0] looked up in PATH); false when it could not run
  // or failed. Empty: the real one.
  std::function<bool(const std::vector<std::string>&)> run_tool;
};

// True when all four locations hold our registration.
bool check_associations(const association_target& target,
                        const std::shared_ptr<spdlog::logger>& log);
// Repairs the locations whose check fails; true when none is left broken.
bool register_associations(const association_target& target,
                           const std::shared_ptr<spdlog::logger>& log);
// The first of our types (.torrent files, magnet links) whose default handler on
// the desktop ("xdg-mime query default") is another program's; empty when none
// is (also when the tool cannot be asked). Starts a process per type: callers
// remember the answer.
std::string desktop_handler_elsewhere(const std::shared_ptr<spdlog::logger>& log);
// "<XDG data>/applications/pelmo.desktop"; empty without a home folder.
std::string association_entry_path();

}  // namespace pelmo::platform
