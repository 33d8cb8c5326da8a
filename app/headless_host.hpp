#pragma once
// Runs the session host on the main thread's message loop until SIGINT/SIGTERM:
// prepares the data folder and makes it the working folder, builds the host,
// starts it, pumps alerts whenever the engine has some, and shuts down in order.
#include <functional>
#include <optional>
#include <string>

#include <libtorrent/settings_pack.hpp>

class web_session;

struct host_run_options {
  int log_level = 4;  // spdlog numbering: 1 debug ... 4 error
  // What the engine starts with instead of the host's own settings (tests).
  std::optional<lt::settings_pack> engine_settings;
  // Called once the host is built, before it starts.
  std::function<void(web_session&)> on_built;
  // Called on the main thread about once a second.
  std::function<void(web_session&)> on_tick;
};

// Returns the process exit code.
int run_headless_host(const host_run_options& options);
