#pragma once
// Runs the session host on the main thread's message loop until SIGINT/SIGTERM:
// prepares the data folder and makes it the working folder, builds the host,
// starts it, pumps alerts whenever the engine has some, and shuts down in order.
// It holds the stop signals first: call it before the process starts any thread.
#include <functional>
#include <optional>
#include <string>

#include <libtorrent/settings_pack.hpp>

namespace pelmo::host {
class web_session;
}  // namespace pelmo::host

namespace pelmo::app {

struct host_run_options {
  int log_level = 4;  // spdlog numbering: 1 debug ... 4 error
  // What the engine starts with instead of the host's own settings (tests).
  std::optional<lt::settings_pack> engine_settings;
  // Called once the host is built, before it starts.
  std::function<void(pelmo::host::web_session&)> on_built;
  // Called on the main thread about once a second.
  std::function<void(pelmo::host::web_session&)> on_tick;
};

// Returns the process exit code.
int run_headless_host(const host_run_options& options);

}  // namespace pelmo::app
