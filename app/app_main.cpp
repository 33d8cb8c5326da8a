#include "app/app_main.hpp"

#include <unistd.h>

#include <atomic>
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
#include "app/command_line.hpp"
#include "app/crash_reporting.hpp"
#include "app/embedded_browser.hpp"
#include "app/inactivity_reminders.hpp"
#include "app/main_window.hpp"
#include "app/single_instance.hpp"
#include "app/tray_messages.hpp"
#include "app/tray_notifier.hpp"
#include "app/webui_entry_metric.hpp"
#include "app/webui_entry_policy.hpp"
#include "app/webui_launcher.hpp"
#include "app/webui_opener.hpp"
#include "host/web_session.hpp"
#include "platform/linux_platform.hpp"
#include "platform/main_loop.hpp"
#include "session/data_paths.hpp"
#include "session/default_browser.hpp"
#include "session/logger_registry.hpp"
#include "session/system_info.hpp"
#include "session/utf_text.hpp"
#include "session/version.hpp"
#include "telemetry/reporter_slot.hpp"
#include "update/installer_launch.hpp"
#include "update/linux_update_platform.hpp"

#include <spdlog/sinks/stdout_sinks.h>

namespace pelmo::app {

namespace {

constexpr const char* program_name = "pelmo";

// The window procedure's view of the host. Browser mode only: there is no
// embedded view back-end on this platform.
class host_window_session : public window_session, public tray_message_target {
 public:
  host_window_session(pelmo::host::web_session& host, pelmo::platform::linux_platform& platform,
                      std::shared_ptr<tray_shell> tray, webui_launcher& launcher,
                      const webui_sites& sites)
      : m_host(host),
        m_platform(platform),
        m_tray(std::move(tray)),
        m_launcher(launcher),
        m_sites(sites) {}

  std::shared_ptr<spdlog::logger> logger(const std::string& name) override {
    return m_host.logger(name);
  }
  void pump_alerts() override { m_host.pump_alerts(); }
  void add_torrent_from_command_line(const std::string& torrent) override {
    pelmo::app::add_torrent_from_command_line(m_host, torrent);
  }
  void show_webui(bool automatic, bool first_run, bool restore) override {
    if (!embedded_browser_exists()) {
      m_host.launch_webui(automatic, first_run, "");
      return;
    }
    if (!embedded_webui_shown) {
      if (embedded_navigation_pending.exchange(true)) return;
      const auto [user, password] = m_host.local_api_credentials("");
      const std::string fallback =
          local_webui_url(m_host.webui_port(), user, password, first_run, "");
      open_webui_embedded(
          m_host.local_api_credentials(""), m_launcher, m_sites, first_run, "",
          [restore, fallback](std::string url) { post_webui_navigation(url, restore, fallback); });
      return;
    }
    if (restore) embedded_browser_show(true);
  }
  void daily_work() override {
    check_inactivity_reminders(std::time(nullptr), m_host.store(), m_platform,
                               m_host.logger("daily_timer"));
    m_host.start_update_check();
  }
  void handle_tray_message(std::uint32_t msg, std::uintptr_t wparam,
                           std::intptr_t lparam) override {
    pelmo::app::handle_tray_message(*this, m_platform, *m_tray, msg, wparam, lparam);
  }

  // tray_message_target
  void show_webui() override { show_webui(false, false, true); }
  void open_url_in_default_browser(const std::string& url, const std::string& label,
                                   std::function<void()> failed) override {
    pelmo::app::open_url_in_default_browser(url, label, m_platform, m_host.logger("LaunchBrowser"),
                                            std::move(failed));
  }
  // No pointer position here: the menu opens at the screen's origin.
  void cursor_position(int& x, int& y) override { x = y = 0; }

 private:
  pelmo::host::web_session& m_host;
  pelmo::platform::linux_platform& m_platform;
  std::shared_ptr<tray_shell> m_tray;
  webui_launcher& m_launcher;
  const webui_sites& m_sites;
};

// The process-level parts the window hangs on: no installer is ever waiting in
// this build, no tray, no embedded view. Once the window is gone later starts
// no longer hand over to this process; they wait for its lock instead.
std::string current_folder();

class program_shell : public basic_window_shell {
 public:
  program_shell(std::shared_ptr<spdlog::logger> log, single_instance& instance,
                pelmo::platform::linux_platform& platform,
                std::shared_ptr<main_loop_tray_timer> tray_timer,
                pelmo::update::update_platform_api& update_platform)
      : basic_window_shell(log),
        m_log(std::move(log)),
        m_instance(instance),
        m_platform(platform),
        m_tray_timer(std::move(tray_timer)),
        m_update_platform(update_platform) {}

  // The first call is the start-up's (the installer alone); later ones come from
  // the window's launch message and run the offers helper first.
  bool launch_pending_update() override {
    pelmo::update::installer_launch_context context;
    context.work_dir = current_folder();
    context.update_platform = &m_update_platform;
    context.log = m_log;
    const bool launched =
        pelmo::update::launch_pending_update(context, false, m_launch_calls++ > 0);
    m_log->info(launched ? "started the pending installer" : "no pending installer");
    return launched;
  }
  void window_destroyed() override { m_instance.stop_listening(); }
  // The notifier removes its icon when the platform lets go of it.
  void detach_tray() override { m_platform.detach_system_notifier(); }
  void timer(std::uintptr_t id) override { m_tray_timer->on_timer(id); }
  void navigate(std::intptr_t request) override { handle_webui_navigation(request); }
  void close_embedded_view() override { close_embedded_browser(); }

 private:
  std::shared_ptr<spdlog::logger> m_log;
  single_instance& m_instance;
  pelmo::platform::linux_platform& m_platform;
  std::shared_ptr<main_loop_tray_timer> m_tray_timer;
  pelmo::update::update_platform_api& m_update_platform;
  std::atomic<int> m_launch_calls{
      0};  // the start-up on the main thread, later on the window's check thread
};

std::string current_folder() {
  char buf[4096];
  return ::getcwd(buf, sizeof buf) ? std::string(buf) : std::string();
}

// Tests run several programs side by side; only they set this.
void apply_test_http_port(pelmo::host::web_session& host) {
  const char* port = std::getenv("PELMO_HTTP_BASE_PORT");
  if (port && *port) host.set_http_base_port(std::atoi(port));
}

// Creates the data folder and makes it the working folder; 0 or an errno value.
int enter_data_folder() {
  std::string error;
  if (!pelmo::session::prepare_app_data_dir(&error)) {
    const int code = errno != 0 ? errno : EIO;
    std::fprintf(stderr, "%s: %s\n", program_name, error.c_str());
    return code;
  }
  // Relative paths (the auto-load folder, "add_torrents.txt") resolve inside it.
  if (::chdir(pelmo::session::app_data_dir().c_str()) != 0) {
    const int code = errno;
    std::fprintf(stderr, "%s: cannot enter the data folder %s: %s\n", program_name,
                 pelmo::session::app_data_dir().c_str(), std::strerror(code));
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

  // An exception from a start-up step or the window procedure ends the run in
  // order: the resume data is still flushed.
  int run() {
    try {
      return run_steps();
    } catch (const std::exception& e) {
      return end_after_exception(e.what());
    } catch (...) {
      return end_after_exception("unknown exception");
    }
  }

 private:
  int run_steps() {
    create_session();
    start_analytics_reporting(m_host->analytics_environment(), m_platform,
                              m_host->logger("analytics_reporter"));
    create_window();
    // A stop that came before the loop existed: taken as the signals were attached.
    if (m_stop_requested) return stop_during_start_up();
    m_installer_launched = m_shell->launch_pending_update();
    listen_for_handovers();
    if (m_installer_launched) {
      append_add_torrents_file(add_torrents_file_name, m_torrents, *m_log);
    } else {
      const bool started = start_web_server();
      // Stopped while the server waited for its ports: no web UI opens.
      if (m_stop_requested) return stop_during_start_up();
      if (!started) return finish_early(1);
      report_channel_first_launch_once(m_host->channel(), m_host->store(),
                                       m_host->logger("channel-attribution"));
      settle_on_browser_mode();
      store_autostart();
      add_torrents();
      m_host->start_wallet_thread();
    }
    if (!m_options.minimized) {
      if (m_options.local_api_given) return finish_early(answer_local_api());
      if (!m_installer_launched && !m_embedded_mode && !m_stop_requested)
        m_window_host->show_webui(true, m_options.run_on_startup_given, true);
    }
    if (!m_embedded_mode) pump_alerts_on_this_thread();
    ensure_installation_time();
    if (!m_installer_launched) m_host->report_pending_bg_install();
    start_daily_timer();
    int exit_code = 0;
    if (!m_installer_launched) exit_code = run_message_loop(*m_loop, *m_log, 1);
    return finish(exit_code);
  }

  int end_after_exception(const std::string& what) {
    if (m_log)
      m_log->critical("unhandled exception: {}", pelmo::session::printable_log_text(what));
    else
      std::fprintf(stderr, "%s: %s\n", program_name,
                   pelmo::session::printable_log_text(what).c_str());
    report_exception(what);
    if (!m_host) return 1;
    return finish(1);
  }

  void create_session() {
    // Reports name the default browser. Asking the desktop starts dozens of
    // processes: it is asked in the background once the stored torrents are in,
    // and the reports wait for its answer.
    pelmo::session::hold_default_browser_query();
    m_host = std::make_unique<pelmo::host::web_session>(pelmo::session::default_download_dir(),
                                                        &m_platform, &m_update_platform,
                                                        m_options.log_level);
    m_host->after_torrents_loaded([] { pelmo::session::start_default_browser_query(); });
    m_log = m_host->logger("kavri");
    m_log->info("created session");
    // The crash reporter's and the notifications' lines are written at info
    // whatever level was chosen.
    const auto crash_log = m_host->logger("sentry");
    pelmo::session::log_at_least(*crash_log, spdlog::level::info);
    set_crash_report_logger(crash_log);
    pelmo::session::log_at_least(*m_host->logger("system_notifier"), spdlog::level::info);
    init_crash_reporting();
    apply_test_http_port(*m_host);
    if (m_options.force_analytics) m_host->update_analytics_sampling(true);
    pelmo::host::web_session* host = m_host.get();
    m_launcher = std::make_unique<webui_launcher>(
        m_host->network_context(), m_host->store(), [host] { return host->webui_port(); },
        m_host->logger("webui-entry"),
        [](const webui_entry_metric& metric) { post_webui_entry_metric(metric); });
    // The opener's launches of the remote entry count as its navigations.
    m_platform.set_launch_observer([sites = m_sites](const std::string& url, bool failed) {
      report_browser_navigation(sites, url, failed);
    });
    m_host->set_webui_opener([this](bool automatic, bool first_run, const std::string& media) {
      open_webui_in_browser(m_host->local_api_credentials(""), m_host->logger("LaunchWebUI"),
                            *m_launcher, m_platform, m_sites, automatic, first_run, media);
    });
  }

  // The main window and its message loop.
  void create_window() {
    m_loop = std::make_unique<pelmo::platform::main_loop>(
        [this](std::uint32_t msg, std::uintptr_t wparam, std::intptr_t lparam) -> std::intptr_t {
          return m_window ? m_window->proc(msg, wparam, lparam) : 0;
        });
    m_platform_loop = std::make_unique<pelmo::platform::main_loop_attachment>(m_platform, *m_loop);
    attach_tray();
    m_shell = std::make_unique<program_shell>(m_log, *m_instance, m_platform, m_tray_timer,
                                              m_update_platform);
    m_window_host = std::make_unique<host_window_session>(*m_host, m_platform, m_tray_shell,
                                                          *m_launcher, m_sites);
    m_window = std::make_unique<main_window>(*m_loop, *m_shell);
    m_window->set_session(m_window_host.get());
    // The loop runs only once the start is done: a stop meanwhile is seen here too.
    m_loop->install_signal_handlers([this] {
      // In the stop's order: no browser opener starts after this line.
      m_log->info("a stop signal came: stopping");
      m_stop_requested = true;
      m_host->cancel_start();
    });
  }

  // The tray icon with its balloons; its display timer runs on the main loop.
  void attach_tray() {
    const auto log = m_host->logger("system_notifier");
    m_tray_timer = std::make_shared<main_loop_tray_timer>(*m_loop);
    // A balloon's click or close comes back as its own tray message.
    pelmo::platform::main_loop* loop = m_loop.get();
    m_balloons = std::make_shared<pelmo::platform::desktop_balloons>(
        pelmo::platform::desktop_balloon_options{},
        [loop](std::uint32_t identifier, pelmo::platform::balloon_outcome outcome) {
          loop->post(identifier, 0, balloon_event(outcome));
        },
        log);
    m_tray_shell = std::make_shared<recording_tray_shell>(log, m_balloons);
    auto tray = std::make_shared<system_tray_notifier>(
        m_tray_shell, m_tray_timer, [balloons = m_balloons] { return balloons->idle_time(); }, log,
        u"Pelmora");
    // The recording shell's icon calls cannot fail, so attaching the icon never
    // fails here either (there is no notification area whose refusal we would
    // log and report).
    tray->show_icon();
    m_platform.attach_system_notifier(tray, log);
  }

  void listen_for_handovers() {
    std::error_code ec;
    if (!m_instance->start_listening(deliver_to_main_loop(*m_loop, std::chrono::seconds(5)), ec))
      m_log->error("Can't receive hand-overs from later starts - {}", ec.message());
  }

  bool start_web_server() {
    m_window->set_embedded_mode(m_embedded_mode);
    const bool started = m_embedded_mode ? m_host->start_with_pump_thread() : m_host->start();
    if (started || m_stop_requested) return started;
    if (auto reporter = pelmo::telemetry::current_analytics_reporter())
      reporter->report_ga_event(false, "kavri_startup", "start_server", "kavri_startup", true);
    m_log->critical("failed to start web server");
    return false;
  }

  // This platform has no browser engine to embed, so the view cannot be created:
  // the web UI opens in the default browser, and alerts are pumped on this thread
  // alone.
  void settle_on_browser_mode() {
    if (!m_embedded_mode) return;
    set_embedded_shell({m_host->logger("webui-entry"), m_sites, m_loop.get(), {}});
    if (create_embedded_browser(embedded_view_factory{}, &m_browser_handler,
                                m_options.developer_tools))
      return;
    set_embedded_shell({});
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
    read_add_torrents_file(add_torrents_file_name, m_torrents, *m_log);
    for (const auto& torrent : m_torrents) {
      if (!pelmo::session::is_valid_utf8(torrent)) {
        m_log->error("Failed to add torrent from command line: {}", "not valid UTF-8");
        continue;
      }
      add_torrent_from_command_line(*m_host, torrent);
    }
    delete_add_torrents_file(add_torrents_file_name);
  }

  // The exit code of a "/LOCALAPI" start.
  int answer_local_api() {
    const auto credentials = m_host->local_api_credentials(m_options.local_api_user);
    return credentials.first == m_options.local_api_user ? 0 : 1;
  }

  void pump_alerts_on_this_thread() {
    pelmo::platform::main_loop* alerts_target = m_loop.get();
    m_host->set_alert_notify(
        [alerts_target] { alerts_target->post(main_window_msg::pump_alerts); });
    // Alerts raised before this point wait for the first pump.
    m_loop->post(main_window_msg::pump_alerts);
  }

  void ensure_installation_time() {
    try {
      pelmo::app::ensure_installation_time(std::time(nullptr), m_host->store());
    } catch (const std::exception& e) {
      m_log->error("failed to set installation time: {}", e.what());
    }
  }

  void start_daily_timer() {
    m_loop->set_timer(main_window_msg::daily_timer_id, m_options.daily_timer_interval);
    m_log->info("created daily timer");
  }

  // A signal during the start: the orderly shutdown, as after the message loop,
  // without opening the web UI.
  int stop_during_start_up() {
    m_log->info("stopping before the web UI opens: a stop came during the start");
    keep_torrents_for_next_start();
    return finish(0);
  }

  // The command line's torrents, not added yet, wait in "add_torrents.txt" for
  // the next start, which adds them after its own.
  void keep_torrents_for_next_start() {
    if (m_torrents.empty()) return;
    if (append_add_torrents_file(add_torrents_file_name, m_torrents, *m_log)) {
      m_log->info("{} torrent(s) of the command line wait in {} for the next start",
                  m_torrents.size(), add_torrents_file_name);
      return;
    }
    m_log->error("Failed to add torrent from command line: {}",
                 std::string("stopped before adding it, and ") + add_torrents_file_name +
                     " could not keep it for the next start");
  }

  // Ends the run on the early exits: nothing may still deliver into the loop when
  // the host goes.
  int finish_early(int code) {
    drop_analytics_reporting(m_platform);
    pelmo::platform::main_loop::detach_signal_handlers();
    m_launcher->abort();
    release();
    return code;
  }

  // Shutdown, in order. The engine may still raise alerts: they no longer reach
  // the loop.
  // Also after an exception, when any step may not have run yet.
  int finish(int exit_code) {
    m_host->set_alert_notify([] {});
    pelmo::platform::main_loop::detach_signal_handlers();
    // A stop before the torrents were in: the last reports wait for the answer.
    pelmo::session::start_default_browser_query();
    finish_analytics_reporting(
        m_platform, m_log, [this] { m_host->report_session_stats(); },
        m_host->channel().installer_run_id);
    // No web UI opens once shutdown began.
    if (m_launcher) m_launcher->abort();
    m_log->info("session terminate begin");
    m_host->shutdown();
    m_log->info("session terminate complete");
    m_log->info("sentry shutdown begin");
    shutdown_crash_reporting();
    m_log->info("sentry shutdown complete");
    m_log->info("exiting application with code {}", exit_code);

    const std::string restart_executable = m_window ? m_window->restart_executable() : "";
    release();
    if (!restart_executable.empty()) {
      std::error_code ec;
      start_program(restart_executable, ec);
    }
    return exit_code;
  }

  void release() {
    // The tray's display timer lives on the loop, which goes before the platform.
    m_platform.detach_system_notifier();
    m_instance.reset();
    m_window.reset();
    // The balloons' threads post into the loop: they end before it goes.
    m_window_host.reset();
    m_tray_shell.reset();
    m_balloons.reset();
    m_launcher.reset();
    m_host.reset();
  }

  std::unique_ptr<single_instance> m_instance;
  const startup_options m_options;
  std::vector<std::string> m_torrents;
  pelmo::platform::linux_platform m_platform;
  pelmo::update::linux_update_platform m_update_platform;
  std::unique_ptr<pelmo::host::web_session> m_host;
  std::shared_ptr<spdlog::logger> m_log;
  const webui_sites m_sites = default_webui_sites();
  // Decides the web UI's entry once per run; aborted before the host shuts down.
  std::unique_ptr<webui_launcher> m_launcher;
  std::unique_ptr<main_window> m_window;
  std::unique_ptr<pelmo::platform::main_loop> m_loop;
  // Posts from the platform reach the loop only while both exist.
  std::unique_ptr<pelmo::platform::main_loop_attachment> m_platform_loop;
  std::shared_ptr<main_loop_tray_timer> m_tray_timer;
  std::shared_ptr<pelmo::platform::desktop_balloons> m_balloons;
  std::shared_ptr<recording_tray_shell> m_tray_shell;
  std::unique_ptr<program_shell> m_shell;
  std::unique_ptr<host_window_session> m_window_host;
  // Opens the web UI once the embedded view is ready.
  shell_browser_handler m_browser_handler{
      [this] { m_window_host->show_webui(false, false, false); }};
  bool m_installer_launched = false;
  bool m_embedded_mode = !m_options.no_embed;
  // Set by the signal watcher's thread once a stop came; read on the main thread.
  std::atomic<bool> m_stop_requested{false};
};

}  // namespace

int run_message_loop(pelmo::platform::main_loop& loop, spdlog::logger& log, int failure_code) {
  try {
    return loop.run();
  } catch (const std::exception& e) {
    log.critical("unhandled exception in the message loop: {}",
                 pelmo::session::printable_log_text(e.what()));
    report_exception(e.what());
  } catch (...) {
    log.critical("unhandled exception in the message loop: {}", "unknown exception");
    report_exception("unknown exception");
  }
  return failure_code;
}

namespace {

// A stop signal (main_loop::stop_signals) at any moment of the run ends it in order:
// held from the first step on (the program's entry holds them before any thread
// starts) and handed to the main loop once it exists; the watcher ends with the run.
class stop_signals_held {
 public:
  stop_signals_held() { pelmo::platform::main_loop::hold_stop_signals(); }
  ~stop_signals_held() { pelmo::platform::main_loop::remove_signal_handlers(); }
  stop_signals_held(const stop_signals_held&) = delete;
  stop_signals_held& operator=(const stop_signals_held&) = delete;
};

// A start stopped while it waited for the running instance keeps its torrents
// for the next start, as one stopped during its own start does: it cannot know
// whether the running one took a hand-over still unanswered, and a torrent added
// twice is found already there. Told on standard error, where this start tells the rest.
void keep_torrents_of_stopped_start(const std::vector<std::string>& torrents) {
  if (torrents.empty()) return;
  spdlog::logger told(program_name, std::make_shared<spdlog::sinks::stderr_sink_st>());
  told.set_pattern("%n: %v");
  if (append_add_torrents_file(add_torrents_file_name, torrents, told)) {
    told.info("{} torrent(s) of the command line wait in {} for the next start", torrents.size(),
              add_torrents_file_name);
    return;
  }
  told.error("{} could not keep the torrent(s) of the command line for the next start",
             add_torrents_file_name);
}

}  // namespace

int app_main(const std::vector<std::string>& args) {
  if (asks_for_usage(args)) {
    std::fputs(program_usage(program_name).c_str(), stdout);
    return 0;
  }
  const stop_signals_held stop_signals;
  // Torrent files named on the command line are relative to where the user was.
  const std::string start_folder = current_folder();
  if (const int code = enter_data_folder()) return code;

  pelmo::session::set_app_product_name(program_name);
  pelmo::session::set_app_version(PELMO_VERSION);

  startup_options options;
  std::vector<std::string> torrents;
  if (!read_command_line(args, start_folder, options, torrents)) return 1;

  // One instance per data folder, whatever the runtime folder of this start is.
  auto instance = std::make_unique<single_instance>(
      pelmo::session::app_data_dir(), single_instance_folder(), single_instance::options{});
  bool running_instance = false;
  {
    // A stop ends the wait for a running instance that does not answer at once.
    const auto stop = pelmo::platform::main_loop::stop_signal_descriptor();
    running_instance = instance->ensure(make_handover(torrents), stop.get());
  }
  if (!running_instance) {
    if (instance->stopped()) {
      std::fprintf(stderr, "%s: stopped while waiting for the running instance\n", program_name);
      keep_torrents_of_stopped_start(torrents);
      return 0;
    }
    const std::error_code error = instance->setup_error();
    if (!error) return 0;
    std::fprintf(stderr, "%s: cannot lock the data folder %s: %s\n", program_name,
                 pelmo::session::app_data_dir().c_str(), error.message().c_str());
    return error.value();
  }
  if (const int code = use_exe_folder_if_under_appdata()) return code;

  const int code = program_run(std::move(instance), options, std::move(torrents)).run();
  // The last reports' wait for the desktop's browser may still run: it ends before
  // the process's statics go, as every other thread of the run has.
  pelmo::session::end_default_browser_query();
  return code;
}

}  // namespace pelmo::app
