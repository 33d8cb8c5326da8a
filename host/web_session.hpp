#pragma once
// The session host: the one object that owns the torrent engine session and every
// long-lived component for the whole run. Members are declared in construction
// order; destruction runs in reverse, after shutdown() has stopped every thread.
// Each member says who owns it and how long it lives; unless it says otherwise,
// the host owns it from its construction to its destruction.
//
// Life: one `host_state`, moved only by the main thread (start(),
// start_with_pump_thread(), stop_pump_thread(), shutdown()) through
// next_host_state(); any thread reads it.
//
// Threads: the main thread builds it and calls start(), start_with_pump_thread(),
// stop_pump_thread(), shutdown() and the destructor. pump_alerts() runs on exactly
// one thread: the pump thread in embedded mode, the main thread in browser mode;
// alert handlers run there. Both rules are checked (m_main_thread,
// m_pump_thread_check); stop_pump_thread() hands the alerts back to the main thread.
//
// Lock order: none; m_state_mutex, m_disk_error_mutex and m_update_env_mutex are
// leaves, each held only over the fields it guards, never while another is taken
// or a component is called. The wallet launch and the background update keep
// their own (wallet/wallet_launcher.hpp, update/bg_update_service.hpp).
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include <boost/asio/steady_timer.hpp>
#include <libtorrent/session.hpp>
#include <libtorrent/settings_pack.hpp>

#include "engine/alert_dispatcher.hpp"
#include "engine/alert_handlers.hpp"
#include "engine/error_logger.hpp"
#include "engine/self_connection_guard.hpp"
#include "engine/server_url_guard.hpp"
#include "engine/unsynced_files.hpp"
#include "host/installation_identity.hpp"
#include "host/network_engine.hpp"
#include "host/torrent_events.hpp"
#include "host/webui_task_handler.hpp"
#include "media/media_streamer.hpp"
#include "media/playserver_notifier.hpp"
#include "net/resolver.hpp"
#include "platform/platform_api.hpp"
#include "remote/remote_connection.hpp"
#include "serving/auth.hpp"
#include "serving/file_requests.hpp"
#include "serving/http_server.hpp"
#include "session/background_jobs.hpp"
#include "session/logger_registry.hpp"
#include "session/thread_checker.hpp"
#include "storage/auto_load.hpp"
#include "storage/general_store.hpp"
#include "storage/save_resume.hpp"
#include "storage/save_settings.hpp"
#include "storage/torrent_history.hpp"
#include "storage/torrent_tags.hpp"
#include "telemetry/channel_attribution.hpp"
#include "telemetry/http_analytics_reporter.hpp"
#include "telemetry/neo_stats_calculator.hpp"
#include "telemetry/statistics_thread.hpp"
#include "update/bg_update_service.hpp"
#include "update/update_interface.hpp"
#include "update/update_services.hpp"
#include "wallet/wallet_alerts.hpp"
#include "wallet/wallet_launcher.hpp"
#include "wallet/wallet_plugin_handle.hpp"
#include "webui/channel_http_proxy.hpp"
#include "webui/external_task_handler.hpp"
#include "webui/file_downloader.hpp"
#include "webui/general_store_handler.hpp"
#include "webui/marrowin_webui.hpp"

namespace pelmo::host {

// The engine settings the host starts the session with; `log_level` (spdlog's
// numbering) picks the alert mask.
lt::settings_pack make_session_settings(int log_level);

// The web UI entry's context id, handed to the web API with the product name.
const char* webui_entry_context_id();

// The host's life. There is no way back from stopping or stopped.
enum class host_state {
  built,     // constructed: pump_alerts() works, the web server does not run
  started,   // start() ran: the web server runs (or could not listen); the main
             // thread pumps the alerts
  pumping,   // as started, and a pump thread pumps the alerts
  stopping,  // shutdown() runs: start(), pumps, web UI launches and updates do nothing
  stopped,   // shut down; only the destructor is left
};

// What moves the host from one state to the next.
enum class host_event {
  start,           // start()
  start_pump,      // start_with_pump_thread(), once its start() left the server running
  stop_pump,       // stop_pump_thread()
  shut_down,       // shutdown() begins
  shut_down_done,  // shutdown() has stopped everything
};

// The state `event` moves the host to from `state`; none when the event does
// nothing there (a start once stopping, a second pump thread, a second shutdown).
std::optional<host_state> next_host_state(host_state state, host_event event);

class web_session : public pelmo::engine::alert_observer, public pelmo::update::update_interface {
 public:
  static constexpr int base_port = 38565;
  static constexpr int http_worker_threads = 25;
  static constexpr auto resume_flush_deadline = std::chrono::seconds(30);

  // The engine starts with `engine_settings` when given, else with
  // make_session_settings(log_level), but listening nowhere; "settings.dat" is
  // applied over them. Then each of always_saved_engine_settings takes the file's
  // value, else that of those settings (the DHT goes on): the engine listens at the
  // engine's default in the program's own. Tests give theirs so that the engine
  // never listens beyond loopback. `platform` is required (a host without a desktop
  // gives one that does nothing); `update_platform` may be null.
  web_session(const std::string& default_download_dir, pelmo::platform::platform_api* platform,
              pelmo::update::update_platform_api* update_platform, int log_level,
              std::optional<lt::settings_pack> engine_settings = std::nullopt);
  ~web_session() override;
  web_session(const web_session&) = delete;
  web_session& operator=(const web_session&) = delete;

  // False once the host stops, or when its web server could not start (the rest of
  // the host runs then all the same).
  bool start();
  bool start_with_pump_thread();
  // A stop that comes while the program starts (any thread): the web server's wait
  // for its ports ends at once, or does not begin, and start() returns false
  // unless the server's first ports could be bound.
  void cancel_start() { m_http_server.abort_start(); }
  void stop_pump_thread();
  void pump_alerts();
  void shutdown();
  // Runs `work` on the thread that pumps alerts once every stored torrent is in the
  // session, or their load failed or has gone on for after_load_deadline: start-up
  // work that must not compete with the load. At once when that is so already.
  // Main thread, before start_with_pump_thread().
  void after_torrents_loaded(std::function<void()> work);
  static constexpr std::chrono::seconds after_load_deadline{60};

  // The HTTP server's base port; tests use 0 (ephemeral ports). Before start().
  void set_http_base_port(int port) { m_http_base_port = port; }

  // Opening the web UI. The shell supplies how a launch reaches the user (entry URL,
  // default browser); set on the main thread before start(). launch_webui() runs on
  // the main thread or the thread that pumps alerts.
  using webui_opener =
      std::function<void(bool automatic, bool first_run, const std::string& media)>;
  void set_webui_opener(webui_opener opener) { m_webui_opener = std::move(opener); }
  // Skipped when automatic and a web UI client polled within the last 2 seconds.
  void launch_webui(bool automatic, bool first_run, const std::string& media);
  // The local API user's name and a fresh single-use launch code that stands in
  // for its password in the web UI's address; creates the user under `given` (or
  // a chosen name when empty, with a random password) when none exists yet, and
  // then saves "users.conf".
  std::pair<std::string, std::string> local_api_credentials(const std::string& given);

  // The installation's channel record, read once while the host is built.
  const pelmo::telemetry::channel_attribution& channel() const { return m_channel; }
  // The exit report of this session's traffic and peers; main thread, at shutdown.
  void report_session_stats();

  // Analytics sampling, from remote configuration and the installation's identity.
  void update_analytics_sampling(bool force);

  // Decides whether this installation runs the wallet and, unless launches are
  // prevented or a launch thread is busy, starts the launch thread.
  void start_wallet_thread();
  void start_update_check();
  // At start-up: reports the outcome of an installer that was waiting at the last
  // run, once it is delivered. Main thread.
  void report_pending_bg_install();

  // --- What the shell asks of the host ---
  // A named logger of the host's log. Any thread.
  std::shared_ptr<spdlog::logger> logger(const std::string& name) { return m_loggers.get(name); }
  // The first of the web server's ports, once start() made it listen. Any thread.
  int webui_port() const { return m_http_server.first_port(); }
  // Called by the engine (on its own thread) whenever alerts wait to be pumped.
  // Any thread. The browser mode's: the pump thread sets its own from
  // start_with_pump_thread() until stop_pump_thread().
  void set_alert_notify(std::function<void()> notify);
  // The program's named settings and the key/value store. Any thread.
  pelmo::storage::save_settings_interface& settings() { return m_settings; }
  pelmo::storage::general_store_interface& store() { return m_store; }
  // Where the shell's own connections run (the web UI entry's probes, the analytics
  // reporter): the engine's network context. Any thread.
  boost::asio::io_context& network_context() { return m_engine.context(); }
  // The analytics reporter's view of this installation: identity, channel, sampling
  // and the network context. Main thread.
  pelmo::telemetry::reporter_environment analytics_environment();
  // Torrents the user named outside the web UI (command line, a later start's
  // hand-over): a magnet link or an http(s) URL goes through the web API's add by URL,
  // which fetches it in the background; a ".torrent" file is added at once and a
  // failure is listed with the failed adds. Both go to the add dialog (tag
  // torrent_tags::webui_dialog) unless "gui.show_add_torrent_dialog" is 0 (tag
  // torrent_tags::webui); with the dialog, and no web UI client polling, the web UI
  // is opened so the user sees it. Main thread.
  void add_torrent_link(const std::string& url);
  void add_torrent_file(const std::string& path);

 private:
  // Tests and benchmarks reach the owned parts through it (tests/support/host_parts.hpp).
  friend class web_session_parts;

  // Reached by the host's own parts (the engine, the settings store, the
  // updater, the wallet) and, through web_session_parts, by tests.
  bool stopping() const { return state() == host_state::stopping; }
  bool stopped() const { return state() == host_state::stopped; }
  // Stopping or stopped: nothing new starts.
  bool shutting_down() const;
  host_state state() const;
  // Moves the state by `event` and wakes the pump thread; false when the event
  // does nothing in the current state. Main thread.
  bool move_state(host_event event);

  // Installation identity and analytics sampling.
  installation_uid uid();
  std::string client_id();
  int analytics_fine_sample_percent();
  bool send_analytics() const { return m_send_analytics.load(); }
  // Set by remote configuration; the updater's wallet module reads it.
  std::string wallet_update_url();

  void prevent_wallet_thread();
  // The wallet's alerts, on the network thread.
  void on_wallet_alert(const pelmo::wallet::alert& a);
  // The wallet executable; "helper/helper" below the current folder unless set
  // (tests). Before the first launch.
  void set_wallet_executable(const std::string& path) { m_wallet_launcher.set_executable(path); }
  // Where the updater keeps its files, its addresses, trust and prompt; tests set
  // it before start(). Default: the working folder and the endpoints table.
  void set_update_environment(std::shared_ptr<const pelmo::update::update_environment> env);

  // Setting-change callbacks of the settings store.
  void on_int_setting_changed(const std::string& key, std::int64_t value);
  void on_str_setting_changed(const std::string& key, const std::string& value);

  void handle_alert(const lt::alert* a) override;
  // The milestones of this run's downloads; on the thread that pumps alerts.
  const std::map<lt::torrent_handle, milestone_record>& download_milestones() const {
    return m_torrent_events.download_milestones();
  }

  // update_interface
  void on_update_ready(const std::string& module_name, const std::string& version,
                       bool prompt) override;
  void apply_features(const nlohmann::json& features) override;
  void on_new_version_seen(const std::string& version) override;
  bool has_bg_task_for(const std::string& version) override;
  void stop_bg_task(const std::string& version, const char* reason) override;
  bool start_bg_update(const pelmo::update::bg_update_request& request) override;

  lt::session& session() { return m_engine.session(); }
  // The add dialog's part of add_torrent_link/add_torrent_file: `add` gets the tag.
  void add_outside_webui(const std::function<void(pelmo::storage::torrent_tag tag)>& add);

  // Logs and reports an exception that escaped a handler on the network thread.
  void on_network_exception(const std::exception* e) noexcept;
  // Logs "<what_failed>: <exception text>"; never throws.
  void log_escaped_exception(const char* what_failed, const std::exception* e) noexcept;
  // Construction steps after the members, in the order the constructor runs them.
  void connect_members();
  void init_secure_heap();
  void install_log_bridges();
  void subscribe_alerts();
  void add_dht_routers();
  void load_settings(const std::string& default_download_dir, const lt::settings_pack& start);
  void watch_settings();
  void filter_history();
  void apply_ui_settings();
  void load_resume_data(const std::string& default_download_dir);
  // Runs the work after_torrents_loaded() keeps once its time has come.
  void run_after_load();
  void describe_webui();
  void fill_handler_chain();

  torrent_event_hooks torrent_hooks();
  void on_torrent_removed(const lt::torrent_removed_alert& a);
  // The first disk error of a torrent since it last started, which the list shows
  // in place of the engine's `engine` (any thread).
  void on_file_error(const lt::file_error_alert& a);
  void forget_disk_error(const lt::torrent_handle& h);
  lt::error_code first_disk_error(const lt::sha1_hash& id, const lt::error_code& engine);
  // Why a torrent in upload mode stopped writing (a full disk, say) in this run;
  // none when no write of it failed.
  lt::error_code write_refusal(const lt::sha1_hash& id);
  pelmo::update::update_services make_update_services();
  // (Re)starts the relay link from the current settings once start() made it.
  void start_remote_access();
  void report_channel_attribution();
  // Every listed torrent's status, one at a time, under the history's lock.
  void each_torrent_status(const std::function<void(const lt::torrent_status&)>& visit);
  pelmo::wallet::wallet_launch_hooks wallet_hooks();
  void load_dht_state();
  void save_dht_state();
  void flush_resume_data();
  // At shutdown, after the last save: the engine drops every torrent, last queued
  // first; their rows and files stay.
  void release_torrents();
  void load_users();
  // A stream of the file began: "last_time_played" in the key/value store.
  void on_file_played(const std::string& info_hash, int file);
  std::vector<pelmo::serving::http_handler*> handler_chain();

  // Every named logger, on one rotating file sink; the loggers handed out outlive
  // it in their holders.
  pelmo::session::logger_registry m_loggers;
  // Filled by the engine's disk I/O, synced by the resume store; shared with both.
  std::shared_ptr<pelmo::engine::unsynced_files> m_unsynced =
      std::make_shared<pelmo::engine::unsynced_files>();
  // The engine's extensions that keep it off its own sockets and off the web
  // server (told the server's sockets by start()).
  std::shared_ptr<pelmo::engine::self_connection_guard> m_self_guard =
      std::make_shared<pelmo::engine::self_connection_guard>();
  std::shared_ptr<pelmo::engine::server_url_guard> m_server_url_guard =
      std::make_shared<pelmo::engine::server_url_guard>();
  network_engine m_engine;  // the engine session and its network thread; stopped last
  // Fans the engine's alerts out; aborted by shutdown() after the last flush.
  pelmo::engine::alert_dispatcher m_dispatcher;
  pelmo::engine::error_logger m_error_logger;  // subscribed until its destruction
  pelmo::storage::save_settings m_settings;    // "settings.dat"; saved last by shutdown()
  pelmo::storage::torrent_history m_history;   // its updater thread stopped by shutdown()
  pelmo::serving::sign_in_throttle m_sign_ins{pelmo::serving::throttle_limits{}};
  pelmo::serving::launch_codes m_launch_codes;  // the local user's, for the web UI's address
  pelmo::serving::auth m_auth;                  // "users.conf", loaded by the constructor
  pelmo::storage::save_resume m_resume;         // "resume.dat"; flushed by shutdown()
  pelmo::storage::auto_load m_auto_load;        // its worker ends with it
  // Shared with the settings store's periodic save job, which may outlive a call.
  std::shared_ptr<pelmo::session::settings_logger> m_settings_logger;
  pelmo::media::notifier m_playserver;        // works on the network context until destroyed
  pelmo::platform::platform_api* m_platform;  // not owned: the shell's, outlives the host
  // Not owned: the shell's, outlives the host; none in some tests.
  pelmo::update::update_platform_api* m_update_platform;
  pelmo::storage::general_store m_store;                // "store.dat"
  pelmo::webui::general_store_handler m_store_handler;  // the store's "/store/" endpoint
  pelmo::telemetry::channel_attribution m_channel;      // read once by the constructor
  // Shared with the statistics thread and the host-task handler.
  std::shared_ptr<pelmo::telemetry::neo_stats_calculator> m_stats;
  pelmo::telemetry::statistics_thread m_statistics;  // started by start(), stopped by shutdown()
  webui_task_handler m_tasks;                        // the web API's bridge to the platform
  pelmo::webui::marrowin_webui m_webui;              // in the handler chain until shutdown()
  // Shared with the engine, which holds it as a plugin; aborted by shutdown().
  std::shared_ptr<pelmo::serving::file_requests> m_file_requests;
  pelmo::webui::file_downloader m_file_downloader;  // in the handler chain until shutdown()
  pelmo::media::media_streamer m_media_handler;     // stopped by shutdown() before the server
  // The channel the proxy writes into pings, taken from m_channel.
  const pelmo::webui::ping_channel m_ping_channel{
      pelmo::telemetry::channel_attribution::reported_channel_id(m_channel)};
  pelmo::webui::channel_http_proxy m_channel_proxy{
      &m_auth, &m_ping_channel};  // "/http_proxy/", "/https_proxy/"; in the chain until shutdown()
  // The cause the disk gave for a torrent's errors; `earlier_run` while it
  // dates from before the last resume.
  struct disk_error_cause {
    lt::error_code error;
    bool earlier_run = false;
  };
  std::mutex m_disk_error_mutex;
  // Until the torrent goes; guarded by m_disk_error_mutex.
  std::unordered_map<lt::sha1_hash, disk_error_cause> m_first_disk_errors;
  // Started by start(), stopped by shutdown() once its handlers are gone.
  pelmo::serving::http_server m_http_server;
  // Made by the first start(), stopped by shutdown(); shared with its own handlers.
  std::shared_ptr<pelmo::remote::remote_connection> m_remote;
  pelmo::wallet::wallet_plugin_handle m_wallet;  // its plugin stopped by shutdown()
  pelmo::net::resolver m_update_resolver;        // the updater's look-ups; aborted by shutdown()
  // The updater's connections and timers, ended by shutdown() before any member goes;
  // shared with each of them.
  std::shared_ptr<pelmo::update::update_lifetime> m_update_lifetime =
      std::make_shared<pelmo::update::update_lifetime>();
  std::mutex m_update_env_mutex;
  // Made on first use (or set by tests); shared with the updater's work; guarded by
  // m_update_env_mutex.
  std::shared_ptr<const pelmo::update::update_environment> m_update_env;
  pelmo::update::bg_update_service m_bg_update;  // closed by shutdown()
  // The install question's wait for the user, joined by shutdown() (which closes a
  // question still open) before the platform it answers to goes.
  pelmo::session::background_jobs m_prompt_jobs{m_loggers.get("check-for-update")};
  // "add_torrent_new_tab": whether an add that asks for it opens the web UI. Any thread.
  std::atomic<bool> m_open_new_tab{true};
  // Read through send_analytics() by the analytics reporter once it lands. Any thread.
  std::atomic<bool> m_send_analytics{true};
  std::atomic<bool> m_forced_sampling{false};  // set once by a forced sampling; any thread
  static constexpr std::chrono::milliseconds pump_interval{10};
  // Nested pumps on the thread that pumps alerts; not locked (one thread at a time).
  int m_pump_counter = 0;
  // after_torrents_loaded()'s work not run yet, and since when it waits; on the
  // thread that pumps alerts.
  std::vector<std::function<void()>> m_after_load;
  std::chrono::steady_clock::time_point m_after_load_since;
  // Made by start_with_pump_thread(), joined by stop_pump_thread(); main thread.
  std::unique_ptr<std::thread> m_pump_thread;
  // Guards the state and the pump's wake-up; the pump thread sleeps on m_pump_cv
  // until the engine says alerts wait (or the state leaves `pumping`), and until
  // pump_interval has passed since its last pump began.
  mutable std::mutex m_state_mutex;
  std::condition_variable m_pump_cv;
  host_state m_state = host_state::built;              // guarded by m_state_mutex
  bool m_pump_wake = false;                            // guarded by m_state_mutex
  pelmo::session::thread_checker m_main_thread{true};  // bound by the constructor
  pelmo::session::thread_checker m_pump_thread_check;  // bound by the first pump
  // Filled before the host subscribes, read by the pump.
  pelmo::engine::alert_handlers m_alerts;
  int m_http_base_port = base_port;  // main thread, before start()
  webui_opener m_webui_opener;       // set by the shell before start(); read by launches
  // Last: their alerts, launch thread and hooks use the members above.
  torrent_events m_torrent_events;                   // stopped by shutdown()
  pelmo::wallet::wallet_launcher m_wallet_launcher;  // closed by shutdown()
};

}  // namespace pelmo::host
