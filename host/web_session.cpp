#include "host/web_session.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <optional>
#include <system_error>

#include <openssl/crypto.h>
#include <libtorrent/bdecode.hpp>
#include <libtorrent/fingerprint.hpp>
#include <libtorrent/session_params.hpp>
#include <libtorrent/torrent_info.hpp>
#include <libtorrent/torrent_status.hpp>

#include "engine/alert_mask.hpp"
#include "engine/plain_file_disk_io.hpp"
#include "engine/self_connection_guard.hpp"
#include "engine/server_url_guard.hpp"
#include "engine/torrent_handle_helpers.hpp"
#include "engine/torrent_id.hpp"
#include "media/ffmpeg_log_bridge.hpp"
#include "platform/system_notifier.hpp"
#include "session/damaged_file.hpp"
#include "session/data_paths.hpp"
#include "session/endpoints.hpp"
#include "session/file_helpers.hpp"
#include "session/own_regular_file.hpp"
#include "session/system_info.hpp"
#include "session/time_text.hpp"
#include "session/ui_language.hpp"
#include "session/utf_text.hpp"
#include "session/version.hpp"
#include "storage/not_own_file_aside.hpp"
#include "storage/torrent_adder.hpp"
#include "storage/torrent_tags.hpp"
#include "telemetry/report_payloads.hpp"
#include "telemetry/reporter_slot.hpp"
#include "update/installer_launch.hpp"
#include "wallet/wallet_exception.hpp"
#include "wallet/wallet_launch.hpp"
#include "webui/webui_reply.hpp"

namespace pelmo::host {

namespace {

constexpr int session_state_limit = 10'000'000;
// Statistics stored by a version before 1.2.4.0 (hexadecimal 2480000) start afresh.
constexpr std::int32_t stats_reset_version = 38273024;
// OpenSSL's secure heap, which holds the remote login's big numbers: 1 MiB, in
// pieces of at least 16 bytes.
constexpr std::size_t secure_heap_size = 1048576;
constexpr int secure_heap_min_allocation = 16;

std::string dht_bootstrap_nodes() {
  std::string nodes;
  for (const char* name : {pelmo::session::endpoints::dht_router_maker,
                           pelmo::session::endpoints::dht_router_sibling}) {
    std::string router = pelmo::session::endpoints::get(name);
    if (router.empty()) continue;
    if (!nodes.empty()) nodes += ",";
    nodes += router;
  }
  return nodes;
}

// The engine's fingerprint. A settings file never replaces it (the settings store
// drops it when loading), so it stays the session's for the whole run.
std::string peer_fingerprint() {
  return lt::generate_fingerprint("PQ", PELMO_VERSION_MAJOR, PELMO_VERSION_MINOR,
                                  PELMO_VERSION_PATCH, 25);
}

// What the web API, the wallet code and the network loop catch goes out as the
// "exception" event.
void send_exception_event(const nlohmann::json& description) {
  if (auto reporter = pelmo::telemetry::current_analytics_reporter())
    reporter->report_event("exception", description, pelmo::telemetry::nubel_id);
}

// The resume log lost or damaged by an unclean stop: the log file alone tells
// nobody, so the user is told where they look. At the start, once the shell has
// attached the notifier. The store keeps the finding for the next start until the
// notice is out and its line on the disk.
void tell_lost_resume_log(pelmo::storage::save_resume& resume,
                          pelmo::platform::platform_api* platform,
                          spdlog::logger& notification_log) {
  using lost_log = pelmo::storage::save_resume::lost_log;
  const lost_log lost = resume.take_lost_log();
  if (lost.found == lost_log::state::none || platform == nullptr) return;
  const std::string what =
      lost.found == lost_log::state::missing ? "is missing" : "is damaged (" + lost.reason + ")";
  platform->show_notification(
      0, pelmo::session::localize("Torrents May Be Lost"),
      "Pelmora did not stop cleanly, and the log of its latest torrent changes (resume.dat-wal) " +
          what + ": torrents added or changed shortly before the stop may be lost.",
      pelmo::platform::notification_kinds::unspecified, "", "", "");
  // Every logger shares the file: this writes out the notification's line.
  notification_log.flush();
  resume.lost_log_told();
}

// The files of removed or moved torrents that the start deleted where the last
// run left them (its deletes taken back by a power cut), or would not or could
// not delete, the old copies moves kept and the copies failed moves left: only
// the log tells it otherwise. At the start, beside the lost log's notice, and
// after each finished or failed move.
void tell_left_deletes(pelmo::storage::save_resume& resume,
                       pelmo::platform::platform_api* platform) {
  namespace kinds = pelmo::platform::notification_kinds;
  for (const pelmo::storage::left_files_report& left : resume.take_left_reports()) {
    if (platform == nullptr) continue;
    if (left.kept > 0)
      platform->show_notification(2, pelmo::session::localize("Torrent Files Kept"),
                                  left.name + ": " + std::to_string(left.kept) +
                                      " file(s) of it stay in " + left.folder + ": " + left.why,
                                  kinds::unspecified, "", "", "");
    else if (left.why.empty())
      platform->show_notification(2, pelmo::session::localize("Torrent Files Deleted"),
                                  left.name + ": " + std::to_string(left.deleted) +
                                      " file(s) the last run left in " + left.folder +
                                      " were deleted",
                                  kinds::torrent_files_deleted, "", "", "");
    else if (left.failed > 0)
      platform->show_notification(
          0, pelmo::session::localize("Torrent Files Delete Failed"),
          left.name + ": " + std::to_string(left.failed) + " file(s) the last run left in " +
              left.folder + " could not be deleted (" + left.why + "); the next start tries again",
          kinds::failure_deleting_torrent_files, "", "", "");
    else
      platform->show_notification(0, pelmo::session::localize("Torrent Files Delete Failed"),
                                  left.name + ": the files the last run left in " + left.folder +
                                      " were not deleted: " + left.why,
                                  kinds::failure_deleting_torrent_files, "", "", "");
  }
}

}  // namespace

const char* webui_entry_context_id() { return "M3P8"; }

lt::settings_pack make_session_settings(int log_level) {
  lt::settings_pack pack;
  pack.set_str(lt::settings_pack::peer_fingerprint, peer_fingerprint());
  pack.set_int(lt::settings_pack::alert_mask,
               static_cast<int>(pelmo::engine::host_alert_mask(log_level)));
  pack.set_int(lt::settings_pack::alert_queue_size, 100000);
  // The session starts without its default network features; once the saved
  // settings are in, each is as they say, else the DHT goes on and the others stay
  // off.
  pack.set_bool(lt::settings_pack::enable_dht, false);
  pack.set_bool(lt::settings_pack::enable_lsd, false);
  pack.set_bool(lt::settings_pack::enable_upnp, false);
  pack.set_bool(lt::settings_pack::enable_natpmp, false);
  return pack;
}

namespace {

// The settings the host starts with: the caller's, else its own. Filled in place:
// the constructor reads from them where to listen once the saved settings are in.
const lt::settings_pack& host_start_settings(std::optional<lt::settings_pack>& given,
                                             int log_level) {
  if (!given) given.emplace(make_session_settings(log_level));
  return *given;
}

// What the web API is built with: the user's tracker lists that the guard keeps.
pelmo::webui::webui_options webui_choices(
    const std::shared_ptr<pelmo::engine::server_url_guard>& server_guard) {
  pelmo::webui::webui_options choices;
  choices.held_trackers = server_guard->held();
  return choices;
}

lt::session_params make_session_params(
    lt::settings_pack start, std::shared_ptr<pelmo::engine::unsynced_files> unsynced,
    std::shared_ptr<pelmo::engine::self_connection_guard> self_guard,
    std::shared_ptr<pelmo::engine::server_url_guard> server_guard,
    std::shared_ptr<spdlog::logger> disk_logger) {
  // No socket until "settings.dat" is in: the engine's default listens on every
  // interface, whatever interface or port the user chose.
  start.set_str(lt::settings_pack::listen_interfaces, "");
  lt::session_params params(std::move(start));
  params.disk_io_constructor = pelmo::engine::plain_file_disk_io_constructor(
      std::move(unsynced), {}, std::move(disk_logger));
  params.extensions.push_back(std::move(self_guard));
  params.extensions.push_back(std::move(server_guard));
  return params;
}

}  // namespace

web_session::web_session(const std::string& default_download_dir,
                         pelmo::platform::platform_api* platform,
                         pelmo::update::update_platform_api* update_platform, int log_level,
                         std::optional<lt::settings_pack> engine_settings)
    : m_loggers(pelmo::session::log_file_path(), log_level),
      m_engine(
          make_session_params(host_start_settings(engine_settings, log_level), m_unsynced,
                              m_self_guard, m_server_url_guard, m_loggers.get("lt-error")),
          [this](const std::exception* e) { on_network_exception(e); },
          m_loggers.get("web_session")),
      m_dispatcher(m_engine.session()),
      m_error_logger(m_dispatcher, m_loggers.get("lt-error")),
      m_settings(m_engine.session(), pelmo::session::settings_file_path()),
      // Its adder, the resume store, is built after it; it is first used once torrents are in.
      m_history(m_engine.session(), m_dispatcher, m_resume),
      m_auth("blocalauth", m_sign_ins, m_launch_codes),
      m_resume(m_engine.session(), m_loggers.get("save-resume"), pelmo::session::resume_db_path(),
               m_dispatcher, {}, m_unsynced, m_server_url_guard->held()),
      // Scans once the settings file is in (load_settings).
      m_auto_load(m_resume, m_settings, pelmo::storage::auto_load::first_scan::after_settings),
      m_settings_logger(
          std::make_shared<pelmo::session::settings_logger>(m_loggers.get("settings"))),
      m_playserver(m_engine.context(), m_dispatcher, m_loggers.get("play-notify")),
      m_platform(platform),
      m_update_platform(update_platform),
      m_store(m_loggers.get("general-store"), pelmo::session::store_db_path()),
      m_store_handler(m_store, m_auth, m_loggers.get("general-store")),
      m_channel(pelmo::telemetry::load_channel_attribution()),
      m_stats(std::make_shared<pelmo::telemetry::neo_stats_calculator>(
          m_settings, pelmo::telemetry::packed_client_version())),
      m_statistics(m_stats, pelmo::telemetry::statistics_sources{
                                [this](std::int32_t& pending) {
                                  auto state = pelmo::storage::save_resume::load_state::not_loaded;
                                  m_resume.load_status(state, pending);
                                  return state == pelmo::storage::save_resume::load_state::loaded;
                                },
                                [this](const auto& visit) { each_torrent_status(visit); },
                                [] { return std::int64_t(std::time(nullptr)); }}),
      m_tasks(*m_platform, m_resume, *m_stats, m_loggers.get("notification_handler"),
              m_loggers.get("registration"), m_loggers.get("stats-gen")),
      // The server is built later; the web API reads its ports only once it runs.
      m_webui(m_engine.session(), m_loggers.get("webui"), m_settings, m_tasks, m_auto_load,
              m_history, m_resume, m_auth, m_http_server, webui_choices(m_server_url_guard)),
      m_file_requests(std::make_shared<pelmo::serving::file_requests>()),
      m_file_downloader(m_engine.session(), m_file_requests.get(), m_auth, m_loggers.get("webui")),
      m_media_handler(
          m_engine.session(), m_file_requests.get(), m_loggers.get("stream"),
          [this](const std::string& info_hash, int file) { on_file_played(info_hash, file); },
          m_auth),
      m_update_resolver(m_engine.context()),
      m_bg_update(m_engine.session(), m_engine.context(), m_dispatcher, m_settings, m_resume,
                  m_loggers.get("check-for-update"), m_update_lifetime,
                  [this] { return make_update_services(); }),
      m_torrent_events(m_dispatcher, m_platform, m_store, torrent_hooks()),
      m_wallet_launcher(session(), network_context(), m_store, m_settings, m_wallet,
                        m_loggers.get("wallet_launcher"), log_level, wallet_hooks()) {
  connect_members();
  report_channel_attribution();
  init_secure_heap();
  install_log_bridges();
  m_stats->set_required_reset_version(stats_reset_version);
  update_analytics_sampling(false);
  subscribe_alerts();
  add_dht_routers();
  load_dht_state();
  load_settings(default_download_dir, *engine_settings);
  watch_settings();
  filter_history();
  m_bg_update.mark_task();
  apply_ui_settings();
  load_users();
  load_resume_data(default_download_dir);
  m_webui.resume_url_adds();
  m_bg_update.restore_task();
  session().add_extension(m_file_requests);
  describe_webui();
  fill_handler_chain();
}

// --- construction steps, in the order the constructor runs them -----------------

void web_session::connect_members() {
  m_dispatcher.set_logger(m_loggers.get("web_session"));
  // The program never signs in to its own server: a web seed, tracker or added
  // URL aimed at it would send whatever password the URL names, as our uid.
  m_auth.refuse_own_process(true);
  pelmo::webui::set_webui_exception_hook(&send_exception_event);
  pelmo::wallet::wallet_exception_callback = &send_exception_event;
}

void web_session::init_secure_heap() {
  if (CRYPTO_secure_malloc_initialized() == 0)
    CRYPTO_secure_malloc_init(secure_heap_size, secure_heap_min_allocation);
}

void web_session::install_log_bridges() {
  pelmo::media::set_ffmpeg_logger(m_loggers.get("ffmpeg"));
  m_settings.set_logger(m_settings_logger);
  m_settings.set_error_logger(m_loggers.get("settings"));
  pelmo::media::install_ffmpeg_log_callback();
}

void web_session::subscribe_alerts() {
  m_alerts.on<lt::torrent_removed_alert>([this](const auto& a) { on_torrent_removed(a); });
  m_alerts.on<lt::file_error_alert>([this](const auto& a) { on_file_error(a); });
  m_alerts.on<lt::torrent_resumed_alert>([this](const auto& a) { forget_disk_error(a.handle); });
  // The store, subscribed first, has noted what the move kept, or the copies a
  // failed one left.
  m_alerts.on<lt::storage_moved_alert>(
      [this](const lt::storage_moved_alert&) { tell_left_deletes(m_resume, m_platform); });
  m_alerts.on<lt::storage_moved_failed_alert>(
      [this](const lt::storage_moved_failed_alert&) { tell_left_deletes(m_resume, m_platform); });
  m_dispatcher.subscribe(this, m_alerts);
}

void web_session::add_dht_routers() {
  lt::settings_pack routers;
  routers.set_str(lt::settings_pack::dht_bootstrap_nodes, dht_bootstrap_nodes());
  session().apply_settings(std::move(routers));
}

void web_session::load_settings(const std::string& default_download_dir,
                                const lt::settings_pack& start) {
  m_settings.set_str("save_path", default_download_dir);
  lt::error_code ec;
  m_settings.load(ec);
  // A file from a run at another log level holds that run's mask.
  lt::settings_pack loaded;
  loaded.set_int(lt::settings_pack::alert_mask,
                 static_cast<int>(pelmo::engine::host_alert_mask(m_loggers.level())));
  // The engine started listening nowhere and without the DHT. What the file says
  // holds; where it says nothing (a file from before these were always saved), the
  // start settings do, and the DHT goes on.
  lt::settings_pack unsaved = start;
  unsaved.set_bool(lt::settings_pack::enable_dht, true);
  for (const int name : pelmo::storage::always_saved_engine_settings) {
    if (!m_settings.loaded_engine_setting(name))
      pelmo::storage::copy_engine_setting(unsaved, name, loaded);
  }
  session().apply_settings(std::move(loaded));
  // The members built before the file was read take what it says. The others read
  // their settings when they use them.
  m_auto_load.apply_settings();
}

void web_session::watch_settings() {
  m_settings.on_int_changed = [this](const std::string& key, std::int64_t value) {
    on_int_setting_changed(key, value);
  };
  m_settings.on_str_changed = [this](const std::string& key, const std::string& value) {
    on_str_setting_changed(key, value);
  };
}

void web_session::filter_history() {
  m_history.set_filter(
      [this](const lt::sha1_hash& h) { return m_bg_update.is_hidden_bg_update_torrent(h); });
  m_history.set_error_source(
      [this](const lt::sha1_hash& h, const lt::error_code& engine, bool upload_mode) {
        if (engine) return first_disk_error(h, engine);
        if (upload_mode) {
          if (const lt::error_code refused = write_refusal(h)) return refused;
        }
        return m_resume.missing_files_error(h);
      });
  m_playserver.set_location_source(
      [this](const lt::torrent_handle& h) -> std::optional<pelmo::media::torrent_location> {
        pelmo::media::torrent_location where;
        if (!m_history.location_of(h, where.info, where.save_path)) return std::nullopt;
        return where;
      });
}

void web_session::apply_ui_settings() {
  m_open_new_tab = m_settings.get_int("add_torrent_new_tab", m_open_new_tab ? 1 : 0) != 0;
  on_str_setting_changed(
      "language", m_settings.get_str("language", pelmo::session::system_ui_language().c_str()));
}

void web_session::load_resume_data(const std::string& default_download_dir) {
  lt::add_torrent_params tmpl;
  tmpl.save_path = m_settings.get_str("save_path", default_download_dir.c_str());
  // The adds' alerts are handled as they come, so that the engine's alert queue
  // never holds those of every stored torrent at once.
  m_resume.load_all(tmpl, [this] { m_dispatcher.dispatch(); });
}

void web_session::describe_webui() {
  m_webui.set_version(PELMO_VERSION);
  m_webui.set_product(
      pelmo::session::app_product_name().empty() ? "pelmo" : pelmo::session::app_product_name(),
      webui_entry_context_id());
}

void web_session::fill_handler_chain() {
  m_http_server.set_logger(m_loggers.get("webui"));
  // Where the web UI opens, and why its start waits, are written at once at any
  // level: the user looks for them while the program runs. The address is
  // written without the sign-in code.
  const auto launch_log = m_loggers.get("LaunchWebUI");
  pelmo::session::log_at_least(*launch_log, spdlog::level::info);
  launch_log->flush_on(spdlog::level::info);
  m_http_server.set_notice_logger(launch_log);
  m_http_server.set_listen_address(m_settings.get_str(
      "webui.listen_address", pelmo::serving::http_server::default_listen_address));
  for (pelmo::serving::http_handler* h : handler_chain()) m_http_server.add_handler(h);
}

// The request chain, in the order requests are offered to it.
std::vector<pelmo::serving::http_handler*> web_session::handler_chain() {
  return {&m_webui, &m_file_downloader, &m_media_handler, &m_channel_proxy, &m_store_handler};
}

void web_session::on_file_played(const std::string& info_hash, int file) {
  const std::string now = pelmo::session::utc_time_text(std::time(nullptr));
  m_store.put_string("last_time_played", now);
  m_loggers.get("torrent_file_playback")
      ->debug("Setting last time played to {} for torrent {} file {}", now, info_hash, file);
}

void web_session::load_users() {
  std::error_code ec;
  const std::string path = pelmo::session::users_conf_path();
  m_auth.load_users(path, ec);
  if (!ec || ec == std::errc::no_such_file_or_directory) return;
  const auto log = m_loggers.get("web_session");
  if (pelmo::session::is_not_own_file(ec)) {
    // Its users must not sign in; a fresh file of ours takes its place.
    pelmo::storage::set_aside_not_own_file(path, ec, "accounts file", *log);
    return;
  }
  if (ec != std::errc::illegal_byte_sequence) {
    log->error("Can't load accounts file [{}]: {} {}", "users.conf", ec.value(), ec.message());
    return;
  }
  // Its password users must not vanish under a fresh file: it is kept for the user.
  std::error_code move_ec;
  const std::string aside = pelmo::session::move_damaged_file_aside(path, move_ec);
  if (aside.empty())
    log->error("accounts file [{}] is damaged and could not be moved aside: {}", path,
               move_ec.message());
  else
    log->error("accounts file [{}] is damaged; moved it to [{}]", path, aside);
}

web_session::~web_session() {
  try {
    shutdown();
  } catch (const std::exception& e) {
    log_escaped_exception("The shutdown failed", &e);
  } catch (...) {
    log_escaped_exception("The shutdown failed", nullptr);
  }
  CRYPTO_secure_malloc_done();
}

// --- start, pump and shutdown ---------------------------------------------

std::optional<host_state> next_host_state(host_state state, host_event event) {
  const bool shutting_down = state == host_state::stopping || state == host_state::stopped;
  switch (event) {
    case host_event::start:
      // A second start does its work again in the state it finds.
      if (shutting_down) return std::nullopt;
      return state == host_state::built ? host_state::started : state;
    case host_event::start_pump:
      if (state == host_state::started) return host_state::pumping;
      return std::nullopt;
    case host_event::stop_pump:
      if (state == host_state::pumping) return host_state::started;
      return std::nullopt;
    case host_event::shut_down:
      if (shutting_down) return std::nullopt;
      return host_state::stopping;
    case host_event::shut_down_done:
      if (state == host_state::stopping) return host_state::stopped;
      return std::nullopt;
  }
  return std::nullopt;
}

host_state web_session::state() const {
  std::lock_guard<std::mutex> lock(m_state_mutex);
  return m_state;
}

bool web_session::shutting_down() const {
  const host_state s = state();
  return s == host_state::stopping || s == host_state::stopped;
}

bool web_session::move_state(host_event event) {
  PELMO_ASSERT_THREAD(m_main_thread);
  {
    std::lock_guard<std::mutex> lock(m_state_mutex);
    const std::optional<host_state> next = next_host_state(m_state, event);
    if (!next) return false;
    m_state = *next;
  }
  m_pump_cv.notify_all();
  return true;
}

bool web_session::start() {
  PELMO_ASSERT_THREAD(m_main_thread);
  if (!move_state(host_event::start)) return false;
  if (m_store.get("/store/uuid", "").empty() && m_platform)
    m_store.put("/store/uuid", m_platform->new_uid());
  m_webui.update_peer_id(peer_fingerprint());
  start_update_check();
  tell_lost_resume_log(m_resume, m_platform, *m_loggers.get("system_notifier"));
  tell_left_deletes(m_resume, m_platform);
  if (!m_remote) {
    pelmo::remote::remote_options remote = pelmo::remote::remote_options::from_endpoints();
    remote.login.known_browsers_file = pelmo::session::remote_browsers_path();
    m_remote = std::make_shared<pelmo::remote::remote_connection>(
        m_engine.context(), [this] { return static_cast<int>(m_engine.session().listen_port()); },
        m_loggers.get("remote"), uid(), PELMO_VERSION_BUILD, &m_settings, &m_webui,
        std::move(remote));
  }
  start_remote_access();
  m_http_server.start(m_http_base_port, std::nullopt, http_worker_threads);
  // No web seed or tracker of a torrent fetches the server from now on.
  m_server_url_guard->set_server({m_http_server.listen_address(), m_http_server.ports()});
  m_statistics.start(m_loggers.get("stats-gen"));
  return m_http_server.is_running();
}

void web_session::set_alert_notify(std::function<void()> notify) {
  session().set_alert_notify(std::move(notify));
}

void web_session::start_remote_access() {
  if (m_remote && !shutting_down()) m_remote->start();
}

bool web_session::start_with_pump_thread() {
  PELMO_ASSERT_THREAD(m_main_thread);
  bool started = start();
  // One pump thread at a time.
  if (!started || !m_http_server.is_running() || !move_state(host_event::start_pump))
    return started;
  // The engine calls this on its own thread when its alert queue gets an alert;
  // it may do no more than wake the pump.
  set_alert_notify([this] {
    {
      std::lock_guard<std::mutex> l(m_state_mutex);
      m_pump_wake = true;
    }
    m_pump_cv.notify_one();
  });
  m_pump_thread = std::make_unique<std::thread>([this] {
    while (state() == host_state::pumping && m_http_server.is_running()) {
      const auto pumped = std::chrono::steady_clock::now();
      pump_alerts();
      std::unique_lock<std::mutex> l(m_state_mutex);
      // The deadline only re-checks that the server still runs.
      m_pump_cv.wait_for(l, std::chrono::seconds(1),
                         [this] { return m_pump_wake || m_state != host_state::pumping; });
      // An add, a check or a download brings its alerts a few at a time over some
      // milliseconds: one pump per interval takes them together instead of waking
      // this thread (and the writers its handlers wake) for each of them.
      m_pump_cv.wait_until(l, pumped + pump_interval,
                           [this] { return m_state != host_state::pumping; });
      m_pump_wake = false;
    }
  });
  return started;
}

void web_session::stop_pump_thread() {
  PELMO_ASSERT_THREAD(m_main_thread);
  // The thread ends once the state leaves `pumping`, also when shutdown() moved it.
  move_state(host_event::stop_pump);
  if (m_pump_thread) {
    m_pump_thread->join();
    m_pump_thread.reset();
    m_pump_thread_check.detach();
    set_alert_notify([] {});
  }
}

void web_session::pump_alerts() {
  PELMO_ASSERT_THREAD(m_pump_thread_check);
  if (shutting_down()) return;
  if (m_pump_counter != 0) {
    // A pump further up this thread's stack will dispatch once more.
    m_pump_counter = 2;
    return;
  }
  struct reset_counter {
    int& counter;
    ~reset_counter() { counter = 0; }
  } reset{m_pump_counter};
  do {
    m_pump_counter = 1;
    m_dispatcher.dispatch();
  } while (m_pump_counter == 2);
  if (!m_after_load.empty()) run_after_load();
}

void web_session::after_torrents_loaded(std::function<void()> work) {
  PELMO_ASSERT_THREAD(m_main_thread);
  if (m_after_load.empty()) m_after_load_since = std::chrono::steady_clock::now();
  m_after_load.push_back(std::move(work));
  run_after_load();
}

void web_session::run_after_load() {
  auto state = pelmo::storage::save_resume::load_state::not_loaded;
  std::int32_t pending = 0;
  m_resume.load_status(state, pending);
  if (state == pelmo::storage::save_resume::load_state::loading &&
      std::chrono::steady_clock::now() - m_after_load_since < after_load_deadline)
    return;
  for (const auto& work : std::exchange(m_after_load, {})) work();
}

void web_session::on_network_exception(const std::exception* e) noexcept {
  log_escaped_exception("A handler on the network thread failed", e);
  pelmo::wallet::report_wallet_exception("network thread", e);
}

void web_session::log_escaped_exception(const char* what_failed, const std::exception* e) noexcept {
  try {
    m_loggers.get("web_session")->error("{}: {}", what_failed, e ? e->what() : "unknown exception");
  } catch (...) {
    // Nothing is left to tell it to.
  }
}

void web_session::shutdown() {
  PELMO_ASSERT_THREAD(m_main_thread);
  if (!move_state(host_event::shut_down)) return;
  auto log = m_loggers.get("web_session");

  m_wallet_launcher.close();
  // The updater's replies, downloads and retries hold the host: none runs past here.
  m_update_lifetime->close(network_context());
  m_prompt_jobs.join();
  m_bg_update.close();
  m_update_resolver.abort();
  m_dispatcher.unsubscribe(this);
  m_torrent_events.stop();
  pelmo::media::restore_ffmpeg_log_callback();
  pelmo::media::set_ffmpeg_logger(nullptr);
  save_dht_state();
  m_media_handler.stop();
  if (m_media_handler.socket_busy() != 0) {
    // Said once: a stream still writing holds the shutdown for a moment. The
    // server's stop below ends whatever still writes after the deadline.
    m_loggers.get("kavri")->info("waiting for {} media stream(s) to stop writing",
                                 m_media_handler.socket_busy());
    if (!m_media_handler.wait_until_idle(pelmo::media::media_streamer::stop_deadline))
      m_loggers.get("kavri")->warn("{} media stream(s) still writing - going on",
                                   m_media_handler.socket_busy());
  }
  m_http_server.refuse_requests();
  for (pelmo::serving::http_handler* h : handler_chain()) m_http_server.remove_handler(h);
  // A slow server must not hold the exit; the next start fetches those adds again.
  m_webui.stop_url_fetches();
  m_webui.stop_torrent_creation();
  m_statistics.stop();
  if (m_remote) m_remote->stop();
  stop_pump_thread();
  flush_resume_data();
  m_dispatcher.abort();
  m_file_requests->abort();
  release_torrents();
  m_history.stop();
  m_http_server.stop();
  lt::error_code ec;
  m_settings.save(ec);
  m_wallet.stop();

  move_state(host_event::shut_down_done);
}

void web_session::flush_resume_data() {
  // Every request is answered by a saved or failed alert, but a wedged disk or an
  // engine that drops a torrent mid-request must not hold the exit forever.
  auto log = m_loggers.get("save-resume");
  // Alerts still queued (a torrent added just now) must reach the resume store
  // first, or the flush would not know the torrent.
  m_dispatcher.dispatch();
  m_resume.flush();
  auto deadline = std::chrono::steady_clock::now() + resume_flush_deadline;
  while (m_resume.outstanding() != 0) {
    if (std::chrono::steady_clock::now() >= deadline) {
      log->error("Giving up on {} outstanding resume data requests", m_resume.outstanding());
      break;
    }
    session().wait_for_alert(std::chrono::seconds(1));
    m_dispatcher.dispatch();
  }
}

void web_session::release_torrents() {
  // The engine stops each torrent it still holds by taking it out of its download
  // queue and moving every torrent behind it up a place, in the order they were
  // added: with ten thousand queued torrents that takes seconds. Taken out from the
  // back of the queue, each costs nothing. The store hears of none of these
  // removals, so every row stays as the flush left it.
  m_dispatcher.unsubscribe(&m_resume);
  std::vector<lt::torrent_status> torrents =
      session().get_torrent_status([](const lt::torrent_status&) { return true; }, {});
  std::sort(torrents.begin(), torrents.end(),
            [](const lt::torrent_status& a, const lt::torrent_status& b) {
              return a.queue_position > b.queue_position;
            });
  for (const lt::torrent_status& st : torrents) session().remove_torrent(st.handle);
}

void web_session::load_dht_state() {
  std::vector<char> buf;
  std::error_code ec;
  if (pelmo::session::load_file(pelmo::session::session_state_path(), buf, ec,
                                session_state_limit) != pelmo::session::load_file_result::ok)
    return;
  lt::error_code dec_ec;
  lt::bdecode_node node = lt::bdecode(buf, dec_ec, nullptr, 100, 2'000'000);
  if (dec_ec) return;
  try {
    lt::session_params params = lt::read_session_params(node, lt::session_handle::save_dht_state);
    session().set_dht_state(std::move(params.dht_state));
  } catch (const std::exception&) {
    // A rejected state: the session starts without it.
  }
}

void web_session::save_dht_state() {
  try {
    lt::session_params params = session().session_state(lt::session_handle::save_dht_state);
    const pelmo::session::write_file_result r = pelmo::session::write_file(
        pelmo::session::session_state_path(),
        lt::write_session_params_buf(params, lt::session_handle::save_dht_state));
    // The next start finds no state, or a partial one it rejects: the DHT starts
    // from the routers, which is worth a line.
    if (r != pelmo::session::write_file_result::ok)
      m_loggers.get("web_session")
          ->warn("Can't save the DHT state: {}", r == pelmo::session::write_file_result::open_failed
                                                     ? "the file can't be opened"
                                                     : "the write failed");
  } catch (const std::exception& e) {
    // The next start loads the previous file.
    m_loggers.get("web_session")->warn("Can't save the DHT state: {}", e.what());
  }
}

// --- identity -------------------------------------------------------------------

installation_uid web_session::uid() {
  return read_or_create_uid(m_store, *m_loggers.get("web_session"));
}

pelmo::telemetry::reporter_environment web_session::analytics_environment() {
  PELMO_ASSERT_THREAD(m_main_thread);
  pelmo::telemetry::reporter_environment environment;
  environment.network = &m_engine.context();
  environment.uid = uid();
  environment.channel = m_channel;
  environment.client_id = [this] { return client_id(); };
  environment.send_analytics = [this] { return send_analytics(); };
  environment.sample_percent = [this] { return analytics_fine_sample_percent(); };
  environment.sender_log = m_loggers.get("http_report");
  return environment;
}

std::string web_session::client_id() { return m_store.get("/store/clientId", ""); }

void web_session::update_analytics_sampling(bool force) {
  if (force) m_forced_sampling = true;
  m_send_analytics = decide_analytics_sampling(m_store, m_forced_sampling);
}

int web_session::analytics_fine_sample_percent() { return fine_sample_percent(m_store); }

// --- wallet launch ------------------------------------------------------------------

void web_session::prevent_wallet_thread() { m_wallet_launcher.prevent(); }

void web_session::start_wallet_thread() { m_wallet_launcher.launch(); }

void web_session::on_wallet_alert(const pelmo::wallet::alert& a) { m_wallet_launcher.on_alert(a); }

pelmo::wallet::wallet_launch_hooks web_session::wallet_hooks() {
  pelmo::wallet::wallet_launch_hooks hooks;
  hooks.promote_helper_update = [this] {
    if (m_update_platform)
      m_update_platform->promote_helper_update(*m_loggers.get("wallet_launcher"));
  };
  hooks.program = [this] {
    pelmo::wallet::wallet_program program;
    if (!m_update_platform) {
      program.executable = pelmo::wallet::wallet_helper_path(".");
      return program;
    }
    program.executable =
        std::filesystem::absolute(m_update_platform->helper_path()).lexically_normal().string();
    // The helper starts only as a checked private copy of what the updater
    // verified, checked again before every start.
    const std::string work =
        std::filesystem::absolute(make_update_services().env->work_dir).string();
    program.prepare = [platform = m_update_platform, work, log = m_loggers.get("wallet_launcher")] {
      return verified_copy(work, platform->helper_path(), *platform, *log);
    };
    return program;
  };
  hooks.helper_update_waiting = [this] {
    std::error_code ec;
    return m_update_platform ? m_update_platform->has_helper_update()
                             : std::filesystem::exists("helper_update/helper", ec);
  };
  hooks.set_webui_port = [this](std::uint16_t port) { m_webui.set_wallet_webui_port(port); };
  hooks.set_status = [this](std::uint8_t status) { m_webui.set_wallet_failed(status); };
  return hooks;
}

// --- settings callbacks -----------------------------------------------------------

void web_session::on_int_setting_changed(const std::string& key, std::int64_t value) {
  if (key == "autostart") {
    if (m_platform) m_platform->set_autostart(value != 0);
  } else if (key == "add_torrent_new_tab") {
    m_open_new_tab = value != 0;
  } else if (key == "wallet.enable") {
    start_wallet_thread();
  }
}

void web_session::on_str_setting_changed(const std::string& key, const std::string& value) {
  if (key == "language") {
    // The name picks a translation file: anything but a plain name is refused
    // and the language stays as it was.
    if (pelmo::session::is_plain_language_name(value))
      pelmo::session::set_ui_language(value);
    else
      m_loggers.get("web_session")
          ->warn("Ignoring interface language that is not a plain name: {}",
                 pelmo::session::printable_log_text(value));
  } else if (key == "webui.dravis_username") {
    start_remote_access();
  }
}

// --- remote configuration ---------------------------------------------------------

std::string web_session::wallet_update_url() { return m_wallet_launcher.update_url(); }

namespace {

// A JSON number as a signed 32-bit integer, floating-point values truncated
// toward zero; nothing for other types.
std::optional<std::int32_t> feature_int(const nlohmann::json& value) {
  if (value.is_number_integer()) return static_cast<std::int32_t>(value.get<std::int64_t>());
  if (value.is_number_float()) {
    // Outside the range the cast is undefined: such a value is no setting.
    const double d = value.get<double>();
    if (!std::isfinite(d) || std::fabs(d) >= 2147483648.0) return std::nullopt;
    return static_cast<std::int32_t>(d);
  }
  return std::nullopt;
}

}  // namespace

void web_session::apply_features(const nlohmann::json& features) {
  for (auto it = features.begin(); it != features.end(); ++it) {
    const std::string& key = it.key();
    const std::optional<std::int32_t> number = feature_int(it.value());
    if (key == "/ga/sample_percent_fine" && number) {
      if (*number == m_store.get_int(key.c_str(), -1)) continue;
      m_store.put_int(key.c_str(), *number);
      update_analytics_sampling(false);
    } else if (key == "/wallet/swarm_percent" && number) {
      if (*number == m_store.get_int(key.c_str(), -1)) continue;
      m_store.put_int(key.c_str(), *number);
      m_wallet.set_swarm_percent(*number);
    } else if (key == "/wallet/sample_percent" && number) {
      m_store.put_int(key.c_str(), *number);
      m_loggers.get("wallet_launcher")->debug("Wallet sample percent now {}", *number);
      start_wallet_thread();
    } else if (key == "/wallet/update_url" && it.value().is_string()) {
      const std::string& url = it.value().get_ref<const std::string&>();
      if (!url.empty()) m_wallet_launcher.set_update_url(url);
    }
  }
}

// --- alerts ------------------------------------------------------------------------

void web_session::handle_alert(const lt::alert* a) { m_alerts.handle(a); }

void web_session::on_file_error(const lt::file_error_alert& a) {
  lt::sha1_hash id;
  if (!pelmo::engine::if_alive([&] { id = pelmo::engine::torrent_id(a.handle); })) return;
  std::lock_guard<std::mutex> lock(m_disk_error_mutex);
  const auto [it, added] = m_first_disk_errors.emplace(id, disk_error_cause{a.error});
  // A failed access into a mapping ("Bad address") gives no cause of its own: it
  // follows the disk's error, which another disk thread may report a moment
  // later, or which an earlier run already reported (a recheck on a full disk
  // only reads, and every read into the mapping fails).
  const bool says_why = a.error != std::errc::bad_address;
  if (!added && says_why && (it->second.earlier_run || it->second.error == std::errc::bad_address))
    it->second = disk_error_cause{a.error};
}

void web_session::forget_disk_error(const lt::torrent_handle& h) {
  lt::sha1_hash id;
  if (!pelmo::engine::if_alive([&] { id = pelmo::engine::torrent_id(h); })) return;
  std::lock_guard<std::mutex> lock(m_disk_error_mutex);
  const auto it = m_first_disk_errors.find(id);
  if (it == m_first_disk_errors.end()) return;
  // A new run starts its own errors; the disk's cause stays only to explain
  // failed accesses into the mapping that give none.
  if (it->second.error == std::errc::bad_address)
    m_first_disk_errors.erase(it);
  else
    it->second.earlier_run = true;
}

lt::error_code web_session::first_disk_error(const lt::sha1_hash& id,
                                             const lt::error_code& engine) {
  // The engine keeps the last of a run of disk errors; on a full disk that is a
  // write into a mapping that failed ("Bad address"), the disk's own error says why.
  std::lock_guard<std::mutex> lock(m_disk_error_mutex);
  const auto it = m_first_disk_errors.find(id);
  if (it == m_first_disk_errors.end()) return engine;
  // An earlier run's cause stands only for a failed access into the mapping.
  if (it->second.earlier_run && engine != std::errc::bad_address) return engine;
  return it->second.error;
}

lt::error_code web_session::write_refusal(const lt::sha1_hash& id) {
  std::lock_guard<std::mutex> lock(m_disk_error_mutex);
  const auto it = m_first_disk_errors.find(id);
  if (it == m_first_disk_errors.end() || it->second.earlier_run) return {};
  const lt::error_code& ec = it->second.error;
  // The errors of a write on which the engine keeps only seeding, with no error of
  // its own: it tries writing again later.
  const bool stops_writes =
      ec == std::errc::no_space_on_device || ec == std::errc::read_only_file_system ||
      ec == std::errc::permission_denied || ec == std::errc::operation_not_permitted ||
      ec == std::errc::file_too_large;
  return stops_writes ? ec : lt::error_code();
}

void web_session::on_torrent_removed(const lt::torrent_removed_alert& a) {
  std::lock_guard<std::mutex> lock(m_disk_error_mutex);
  m_first_disk_errors.erase(pelmo::engine::torrent_id(a.info_hashes));
}

torrent_event_hooks web_session::torrent_hooks() {
  torrent_event_hooks hooks;
  hooks.update_added = [this](const lt::add_torrent_alert& a) {
    return m_bg_update.claim_added(a);
  };
  hooks.update_removed = [this](const lt::torrent_removed_alert& a) {
    return m_bg_update.claim_removed(a);
  };
  hooks.update_deleted = [this](const lt::torrent_deleted_alert& a) {
    return m_bg_update.claim_deleted(a);
  };
  hooks.update_delete_failed = [this](const lt::torrent_delete_failed_alert& a) {
    return m_bg_update.claim_delete_failed(a);
  };
  hooks.hidden_update = [this](const lt::sha1_hash& id) {
    return m_bg_update.is_hidden_bg_update_torrent(id);
  };
  hooks.open_webui = [this](const std::string& info_hash) {
    launch_webui(false, false, info_hash);
  };
  hooks.open_new_tab = [this] { return m_open_new_tab.load(); };
  hooks.wallet_stats = [this](const lt::torrent_handle& h) { return m_wallet.get_stats(h); };
  return hooks;
}

// --- opening the web UI -------------------------------------------------------------

void web_session::launch_webui(bool automatic, bool first_run, const std::string& media) {
  if (shutting_down()) return;
  if (automatic && m_webui.polled_recently()) return;
  if (m_webui_opener) m_webui_opener(automatic, first_run, media);
  // A second automatic launch right after this one is skipped even before the
  // browser has loaded the UI.
  m_webui.touch_poll_time();
}

void web_session::add_torrent_link(const std::string& url) {
  PELMO_ASSERT_THREAD(m_main_thread);
  add_outside_webui([this, &url](pelmo::storage::torrent_tag tag) {
    // A link that cannot be read or fetched is listed with the failed adds. The link
    // itself may carry a passkey: it is not logged.
    m_loggers.get("kavri")->info("Adding torrent from a link given on the command line");
    m_webui.add_torrent_by_url(url, tag);
  });
}

void web_session::add_torrent_file(const std::string& path) {
  PELMO_ASSERT_THREAD(m_main_thread);
  add_outside_webui([this, &path](pelmo::storage::torrent_tag tag) {
    const auto log = m_loggers.get("kavri");
    lt::add_torrent_params params = m_webui.make_add_params(tag);
    lt::error_code ec;
    auto info = std::make_shared<lt::torrent_info>(path, ec);
    if (!ec) {
      params.ti = std::move(info);
      log->info("Adding torrent {} from the command line",
                pelmo::engine::info_hash_hex(pelmo::engine::torrent_id(params.ti->info_hashes())));
      if (pelmo::storage::add_torrent_to(m_resume, std::move(params), ec)) return;
    }
    log->error("Failed to add torrent from command line: {}", ec.message());
    // The web UI lists it with the other failed adds, so the user learns of it.
    m_history.record_add_error(ec, path);
  });
}

void web_session::add_outside_webui(
    const std::function<void(pelmo::storage::torrent_tag tag)>& add) {
  const pelmo::storage::torrent_tag tag =
      pelmo::storage::tag_for_add(pelmo::storage::add_source::command_line, &m_settings);
  add(tag);
  // With the add dialog the user confirms the torrent in the web UI.
  if (tag == pelmo::storage::torrent_tags::webui_dialog && !m_webui.polled_recently())
    launch_webui(false, false, "");
}

std::pair<std::string, std::string> web_session::local_api_credentials(const std::string& given) {
  std::string user;
  std::string password;
  if (m_auth.get_or_create_local_user(given, user, password)) {
    std::error_code ec;
    m_auth.save_users(pelmo::session::users_conf_path(), ec);
  }
  return {user, password};
}

}  // namespace pelmo::host
