#include "app/headless_host.hpp"

#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "host/web_session.hpp"
#include "platform/linux_platform.hpp"
#include "platform/main_loop.hpp"
#include "session/data_paths.hpp"
#include "session/system_info.hpp"
#include "session/version.hpp"

namespace pelmo::app {

namespace {
constexpr std::uint32_t wm_pump_alerts = pelmo::platform::win_msg::WM_APP + 1;
constexpr std::uintptr_t tick_timer_id = 1;
}  // namespace

int run_headless_host(const host_run_options& options) {
  // Before the host's threads exist, so that they all inherit the blocked stop
  // signals and a stop at any moment waits for the loop.
  pelmo::platform::main_loop::hold_stop_signals();
  pelmo::session::set_app_product_name("pelmo");
  pelmo::session::set_app_version(PELMO_VERSION);

  std::string error;
  if (!pelmo::session::prepare_app_data_dir(&error)) {
    std::fprintf(stderr, "pelmo: cannot create the data folder %s: %s\n",
                 pelmo::session::app_data_dir().c_str(), error.c_str());
    return 1;
  }
  // Relative paths (the auto-load folder, translations) resolve inside the data folder.
  if (::chdir(pelmo::session::app_data_dir().c_str()) != 0) {
    std::fprintf(stderr, "pelmo: cannot enter the data folder %s: %s\n",
                 pelmo::session::app_data_dir().c_str(), std::strerror(errno));
    return 1;
  }

  pelmo::platform::linux_platform platform;
  pelmo::host::web_session host(pelmo::session::default_download_dir(), &platform, nullptr,
                                options.log_level, options.engine_settings);
  if (options.on_built) options.on_built(host);

  pelmo::platform::main_loop loop(
      [&](std::uint32_t msg, std::uintptr_t wparam, std::intptr_t) -> std::intptr_t {
        switch (msg) {
          case wm_pump_alerts:
            host.pump_alerts();
            break;
          case pelmo::platform::win_msg::WM_TIMER:
            if (wparam == tick_timer_id && options.on_tick) options.on_tick(host);
            break;
          case pelmo::platform::win_msg::WM_CLOSE:
            loop.quit(0);
            break;
          default:
            break;
        }
        return 0;
      });
  host.set_alert_notify([&loop] { loop.post(wm_pump_alerts); });
  loop.install_signal_handlers();
  host.start();
  // Alerts raised while the host was built wait for the first pump.
  loop.post(wm_pump_alerts);
  if (options.on_tick) loop.set_timer(tick_timer_id, std::chrono::seconds(1));

  int code = loop.run();
  host.set_alert_notify([] {});
  pelmo::platform::main_loop::remove_signal_handlers();
  host.shutdown();
  return code;
}

}  // namespace pelmo::app
