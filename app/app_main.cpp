#include "app/app_main.hpp"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <exception>
#include <memory>
#include <system_error>

#include "app/background_jobs.hpp"
#include "app/command_line.hpp"
#include "app/main_window.hpp"
#include "app/single_instance.hpp"
#include "app/webui_opener.hpp"
#include "platform/linux_platform.hpp"
#include "platform/main_loop.hpp"
#include "session/data_paths.hpp"
#include "session/host/web_session.hpp"
#include "session/system_info.hpp"
#include "session/text_utils.hpp"
#include "session/version.hpp"

namespace {

constexpr const char* program_name = "pelmo";

// The window procedure's view of the host. Browser mode only: there is no
// embedded view back-end on this platform.
class host_window_session : public window_session {
 public:
  host_window_session(web_session& host, background_jobs& fetches)
      : m_host(host), m_fetches(fetches) {}

  std::shared_ptr<spdlog::logger> logger(const std::string& name) override {
    return m_host.loggers().get(name);
  }
  void pump_alerts() override { m_host.pump_alerts(); }
  void add_torrent_from_command_line(const std::string& torrent) override {
    ::add_torrent_from_command_line(m_host, torrent, m_fetches);
  }
  void show_webui(bool automatic, bool first_run, bool) override {
    m_host.launch_webui(automatic, first_run, "");
  }
  void daily_work() override {
    // The inactivity reminders come with the tray; the update check is the host's.
    m_host.start_update_check();
  }
  void handle_tray_message(std::uint32_t, std::uintptr_t, std::intptr_t) override {}

 private:
  web_session& m_host;
  background_jobs& m_fetches;
};

// The process-level parts the window hangs on: no installer is ever waiting in
// this build, no tray, no embedded view. Once the window is gone later starts
// no longer hand over to this process; they wait for its lock instead.
class program_shell : public basic_window_shell {
 public:
  program_shell(std::shared_ptr<spdlog::logger> log, single_instance& instance)
      : basic_window_shell(log), m_log(std::move(log)), m_instance(instance) {}

  bool launch_pending_update() override {
    m_log->info("no pending installer");
    return false;
  }
  void window_destroyed() override { m_instance.stop_listening(); }

 private:
  std::shared_ptr<spdlog::logger> m_log;
  single_instance& m_instance;
};

std::string current_folder() {
  char buf[4096];
  return ::getcwd(buf, sizeof buf) ? std::string(buf) : std::string();
}

std::string utc_now_text() {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  if (gmtime_r(&now, &tm) == nullptr) throw std::runtime_error("cannot convert the time");
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  return buf;
}

// Tests run several programs side by side; only they set this.
void apply_test_http_port(web_session& host) {
  const char* port = std::getenv("PELMO_HTTP_BASE_PORT");
  if (port && *port) host.set_http_base_port(std::atoi(port));
}

// Creates the data folder and makes it the working folder; 0 or an errno value.
int enter_data_folder() {
  std::string error;
  if (!prepare_app_data_dir(&error)) {
    const int code = errno != 0 ? errno : EIO;
    std::fprintf(stderr, "%s: %s\n", program_name, error.c_str());
    return code;
  }
  // Relative paths (the auto-load folder, "add_torrents.txt") resolve inside it.
  if (::chdir(app_data_dir().c_str()) != 0) {
    const int code = errno;
    std::fprintf(stderr, "%s: cannot enter the data folder %s: %s\n", program_name,
                 app_data_dir().c_str(), std::strerror(code));
    return code;
  }
  return 0;
}

}  // namespace

int app_main(const std::vector<std::string>& args) {
  // Torrent files named on the command line are relative to where the user was.
  const std::string start_folder = current_folder();
  if (const int code = enter_data_folder()) return code;

  set_app_product_name(program_name);
  set_app_version(PELMO_VERSION);

  command_line_parser parser;
  define_program_options(parser);
  std::string error;
  if (parser.parse(args, error) != 0) {
    std::fprintf(stderr, "%s%s", error.c_str(), parser.usage(program_name).c_str());
    return 1;
  }
  startup_options options;
  if (!read_startup_options(parser, options, error)) {
    std::fprintf(stderr, "%s", error.c_str());
    return 1;
  }
  std::vector<std::string> torrents;
  for (const auto& torrent : torrent_arguments(parser.free_arguments))
    torrents.push_back(absolute_torrent_argument(torrent, start_folder));

  auto instance = std::make_unique<single_instance>(single_instance_folder());
  if (!instance->ensure(make_handover(torrents))) return 0;
  if (const int code = use_exe_folder_if_under_appdata()) return code;

  linux_platform platform;
  auto host =
      std::make_unique<web_session>(default_download_dir(), &platform, nullptr, options.log_level);
  const auto log = host->loggers().get("kavri");
  log->info("created session");
  apply_test_http_port(*host);
  if (options.force_analytics) host->update_analytics_sampling(true);

  const url_opener opener;
  host->set_webui_opener([&host, &opener](bool, bool first_run, const std::string& media) {
    open_webui_in_browser(*host, opener, host->loggers().get("LaunchWebUI"), first_run, media);
  });

  // The main window and its message loop.
  std::unique_ptr<main_window> window;
  auto loop = std::make_unique<main_loop>(
      [&window](std::uint32_t msg, std::uintptr_t wparam, std::intptr_t lparam) -> std::intptr_t {
        return window ? window->proc(msg, wparam, lparam) : 0;
      });
  program_shell shell(log, *instance);
  // Adds by URL from the command line; joined before the host shuts down.
  background_jobs fetches(log);
  host_window_session window_host(*host, fetches);
  window = std::make_unique<main_window>(*loop, shell);
  window->set_session(&window_host);
  loop->install_signal_handlers();

  // Ends the run on the early exits: nothing may still deliver into the loop when
  // the host goes.
  auto finish_early = [&](int code) {
    main_loop::remove_signal_handlers();
    fetches.join();
    instance.reset();
    window.reset();
    host.reset();
    return code;
  };

  const bool installer_launched = shell.launch_pending_update();
  {
    std::error_code ec;
    if (!instance->start_listening(deliver_to_main_loop(*loop, std::chrono::seconds(5)), ec))
      log->error("Can't receive hand-overs from later starts - {}", ec.message());
  }

  bool embedded_mode = !options.no_embed;
  if (installer_launched) {
    append_add_torrents_file(add_torrents_file_name, torrents);
  } else {
    window->set_embedded_mode(embedded_mode);
    if (embedded_mode)
      host->start_with_pump_thread();
    else
      host->start();
    if (!host->server().is_running()) {
      log->critical("failed to start web server");
      return finish_early(1);
    }
    if (embedded_mode) {
      // No embedded browser back-end exists here: the web UI opens in the default
      // browser, and alerts are pumped on this thread alone.
      log->info("no embedded browser view; using the default browser");
      embedded_mode = false;
      host->stop_pump_thread();
      window->set_embedded_mode(false);
    }
    if (options.run_on_startup_given)
      host->settings().set_int("autostart", options.autostart ? 1 : 0);
    read_add_torrents_file(add_torrents_file_name, torrents);
    for (const auto& torrent : torrents) {
      if (!is_valid_utf8(torrent)) {
        log->error("Failed to add torrent from command line: {}", "not valid UTF-8");
        continue;
      }
      add_torrent_from_command_line(*host, torrent, fetches);
    }
    delete_add_torrents_file(add_torrents_file_name);
  }

  if (!options.minimized) {
    if (options.local_api_given) {
      const auto credentials = host->local_api_credentials(options.local_api_user);
      return finish_early(credentials.first == options.local_api_user ? 0 : 1);
    }
    if (!installer_launched && !embedded_mode)
      window_host.show_webui(true, options.run_on_startup_given, true);
  }

  if (!embedded_mode) {
    main_loop* alerts_target = loop.get();
    host->session().set_alert_notify(
        [alerts_target] { alerts_target->post(main_window_msg::pump_alerts); });
    // Alerts raised before this point wait for the first pump.
    loop->post(main_window_msg::pump_alerts);
  }

  try {
    if (host->store().get_string("installation_time", "").empty())
      host->store().put_string("installation_time", utc_now_text());
  } catch (const std::exception& e) {
    log->error("failed to set installation time: {}", e.what());
  }

  loop->set_timer(main_window_msg::daily_timer_id, options.daily_timer_interval);
  log->info("created daily timer");

  int exit_code = 0;
  if (!installer_launched) exit_code = loop->run();

  // Shutdown, in order. The engine may still raise alerts: they no longer reach
  // the loop.
  host->session().set_alert_notify([] {});
  main_loop::remove_signal_handlers();
  // A torrent still being fetched is added before the resume data is flushed.
  fetches.join();
  log->info("session terminate begin");
  host->shutdown();
  log->info("session terminate complete");
  log->info("sentry shutdown begin");
  log->info("sentry shutdown complete");
  log->info("exiting application with code {}", exit_code);

  const std::string restart_executable = window->restart_executable();
  instance.reset();
  window.reset();
  host.reset();
  if (!restart_executable.empty()) {
    std::error_code ec;
    start_program(restart_executable, ec);
  }
  return exit_code;
}
