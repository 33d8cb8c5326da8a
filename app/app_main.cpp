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

#include "app/analytics_reporting.hpp"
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
#include "telemetry/reporter_slot.hpp"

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

// The command line (free arguments made independent of the start folder) and the
// options read from it; false after the error text went to stderr.
bool read_command_line(const std::vector<std::string>& args, const std::string& start_folder,
                       startup_options& options, std::vector<std::string>& torrents) {
  command_line_parser parser;
  define_program_options(parser);
  std::string error;
  if (parser.parse(args, error) != command_line_parser::parse_result::parsed) {
    std::fprintf(stderr, "%s%s", error.c_str(), parser.usage(program_name).c_str());
    return false;
  }
  if (!read_startup_options(parser, options, error)) {
    std::fprintf(stderr, "%s", error.c_str());
    return false;
  }
  for (const auto& torrent : torrent_arguments(parser.free_arguments))
    torrents.push_back(absolute_torrent_argument(torrent, start_folder));
  return true;
}

// One run of this process as the single instance, from the session host to the
// exit code, each start-up step a member in the order the steps run. Main thread
// only. The objects are made by the steps and let go in finish() or finish_early(),
// in the order that keeps everything that may call into the host from outliving it.
class program_run {
 public:
  program_run(std::unique_ptr<single_instance> instance, const startup_options& options,
              std::vector<std::string> torrents)
      : m_instance(std::move(instance)), m_options(options), m_torrents(std::move(torrents)) {}

  int run() {
    create_session();
    start_analytics_reporting(*m_host, m_platform);
    create_window();
    m_installer_launched = m_shell->launch_pending_update();
    listen_for_handovers();
    if (m_installer_launched) {
      append_add_torrents_file(add_torrents_file_name, m_torrents);
    } else {
      if (!start_web_server()) return finish_early(1);
      settle_on_browser_mode();
      store_autostart();
      add_torrents();
    }
    if (!m_options.minimized) {
      if (m_options.local_api_given) return finish_early(answer_local_api());
      if (!m_installer_launched && !m_embedded_mode)
        m_window_host->show_webui(true, m_options.run_on_startup_given, true);
    }
    if (!m_embedded_mode) pump_alerts_on_this_thread();
    ensure_installation_time();
    start_daily_timer();
    int exit_code = 0;
    if (!m_installer_launched) exit_code = m_loop->run();
    return finish(exit_code);
  }

 private:
  void create_session() {
    m_host = std::make_unique<web_session>(default_download_dir(), &m_platform, nullptr,
                                           m_options.log_level);
    m_log = m_host->loggers().get("kavri");
    m_log->info("created session");
    apply_test_http_port(*m_host);
    if (m_options.force_analytics) m_host->update_analytics_sampling(true);
    m_host->set_webui_opener([this](bool, bool first_run, const std::string& media) {
      open_webui_in_browser(*m_host, m_opener, m_host->loggers().get("LaunchWebUI"), first_run,
                            media);
    });
  }

  // The main window and its message loop.
  void create_window() {
    m_loop = std::make_unique<main_loop>(
        [this](std::uint32_t msg, std::uintptr_t wparam, std::intptr_t lparam) -> std::intptr_t {
          return m_window ? m_window->proc(msg, wparam, lparam) : 0;
        });
    m_platform_loop = std::make_unique<main_loop_attachment>(m_platform, *m_loop);
    m_platform.attach_system_notifier(m_host->loggers().get("system_notifier"));
    m_shell = std::make_unique<program_shell>(m_log, *m_instance);
    // Adds by URL from the command line; joined before the host shuts down.
    m_fetches = std::make_unique<background_jobs>(m_log);
    m_window_host = std::make_unique<host_window_session>(*m_host, *m_fetches);
    m_window = std::make_unique<main_window>(*m_loop, *m_shell);
    m_window->set_session(m_window_host.get());
    m_loop->install_signal_handlers();
  }

  void listen_for_handovers() {
    std::error_code ec;
    if (!m_instance->start_listening(deliver_to_main_loop(*m_loop, std::chrono::seconds(5)), ec))
      m_log->error("Can't receive hand-overs from later starts - {}", ec.message());
  }

  bool start_web_server() {
    m_window->set_embedded_mode(m_embedded_mode);
    if (m_embedded_mode)
      m_host->start_with_pump_thread();
    else
      m_host->start();
    if (m_host->server().is_running()) return true;
    if (auto reporter = current_analytics_reporter())
      reporter->report_ga_event(false, "kavri_startup", "start_server", "kavri_startup", true);
    m_log->critical("failed to start web server");
    return false;
  }

  // No embedded browser back-end exists here: the web UI opens in the default
  // browser, and alerts are pumped on this thread alone.
  void settle_on_browser_mode() {
    if (!m_embedded_mode) return;
    m_log->info("no embedded browser view; using the default browser");
    m_embedded_mode = false;
    m_host->stop_pump_thread();
    m_window->set_embedded_mode(false);
  }

  void store_autostart() {
    if (m_options.run_on_startup_given)
      m_host->settings().set_int("autostart", m_options.autostart ? 1 : 0);
  }

  // The command line's torrents, then those a start left in "add_torrents.txt".
  void add_torrents() {
    read_add_torrents_file(add_torrents_file_name, m_torrents);
    for (const auto& torrent : m_torrents) {
      if (!is_valid_utf8(torrent)) {
        m_log->error("Failed to add torrent from command line: {}", "not valid UTF-8");
        continue;
      }
      add_torrent_from_command_line(*m_host, torrent, *m_fetches);
    }
    delete_add_torrents_file(add_torrents_file_name);
  }

  // The exit code of a "/LOCALAPI" start.
  int answer_local_api() {
    const auto credentials = m_host->local_api_credentials(m_options.local_api_user);
    return credentials.first == m_options.local_api_user ? 0 : 1;
  }

  void pump_alerts_on_this_thread() {
    main_loop* alerts_target = m_loop.get();
    m_host->session().set_alert_notify(
        [alerts_target] { alerts_target->post(main_window_msg::pump_alerts); });
    // Alerts raised before this point wait for the first pump.
    m_loop->post(main_window_msg::pump_alerts);
  }

  void ensure_installation_time() {
    try {
      if (m_host->store().get_string("installation_time", "").empty())
        m_host->store().put_string("installation_time", utc_time_text(std::time(nullptr)));
    } catch (const std::exception& e) {
      m_log->error("failed to set installation time: {}", e.what());
    }
  }

  void start_daily_timer() {
    m_loop->set_timer(main_window_msg::daily_timer_id, m_options.daily_timer_interval);
    m_log->info("created daily timer");
  }

  // Ends the run on the early exits: nothing may still deliver into the loop when
  // the host goes.
  int finish_early(int code) {
    drop_analytics_reporting(m_platform);
    main_loop::remove_signal_handlers();
    m_fetches->join();
    release();
    return code;
  }

  // Shutdown, in order. The engine may still raise alerts: they no longer reach
  // the loop.
  int finish(int exit_code) {
    m_host->session().set_alert_notify([] {});
    main_loop::remove_signal_handlers();
    // A torrent still being fetched is added before the resume data is flushed.
    m_fetches->join();
    finish_analytics_reporting(*m_host, m_platform, m_log);
    m_log->info("session terminate begin");
    m_host->shutdown();
    m_log->info("session terminate complete");
    m_log->info("sentry shutdown begin");
    m_log->info("sentry shutdown complete");
    m_log->info("exiting application with code {}", exit_code);

    const std::string restart_executable = m_window->restart_executable();
    release();
    if (!restart_executable.empty()) {
      std::error_code ec;
      start_program(restart_executable, ec);
    }
    return exit_code;
  }

  void release() {
    m_instance.reset();
    m_window.reset();
    m_host.reset();
  }

  std::unique_ptr<single_instance> m_instance;
  const startup_options m_options;
  std::vector<std::string> m_torrents;
  linux_platform m_platform;
  const url_opener m_opener;
  std::unique_ptr<web_session> m_host;
  std::shared_ptr<spdlog::logger> m_log;
  std::unique_ptr<main_window> m_window;
  std::unique_ptr<main_loop> m_loop;
  // Posts from the platform reach the loop only while both exist.
  std::unique_ptr<main_loop_attachment> m_platform_loop;
  std::unique_ptr<program_shell> m_shell;
  std::unique_ptr<background_jobs> m_fetches;
  std::unique_ptr<host_window_session> m_window_host;
  bool m_installer_launched = false;
  bool m_embedded_mode = !m_options.no_embed;
};

}  // namespace

int app_main(const std::vector<std::string>& args) {
  // Torrent files named on the command line are relative to where the user was.
  const std::string start_folder = current_folder();
  if (const int code = enter_data_folder()) return code;

  set_app_product_name(program_name);
  set_app_version(PELMO_VERSION);

  startup_options options;
  std::vector<std::string> torrents;
  if (!read_command_line(args, start_folder, options, torrents)) return 1;

  auto instance = std::make_unique<single_instance>(single_instance_folder());
  if (!instance->ensure(make_handover(torrents))) return 0;
  if (const int code = use_exe_folder_if_under_appdata()) return code;

  return program_run(std::move(instance), options, std::move(torrents)).run();
}
