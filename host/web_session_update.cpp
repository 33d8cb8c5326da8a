// The session host's side of the updater: the update check, the host operations
// the updater calls, the background update as a hidden torrent, and the update
// result reports. Threads: see web_session.hpp and the comments below.
#include <ctime>
#include <filesystem>
#include <fstream>

#include <libtorrent/magnet_uri.hpp>
#include <libtorrent/torrent_status.hpp>

#include "host/web_session.hpp"
#include "platform/system_notifier.hpp"
#include "session/data_folder_rule.hpp"
#include "session/data_paths.hpp"
#include "session/file_helpers.hpp"
#include "session/ui_language.hpp"
#include "storage/torrent_tags.hpp"
#include "telemetry/channel_attribution.hpp"
#include "telemetry/reporter_slot.hpp"
#include "update/bg_installer_staging.hpp"
#include "update/check_for_update.hpp"
#include "update/install_prompt.hpp"
#include "update/installer_launch.hpp"
#include "update/version_rules.hpp"

namespace fs = std::filesystem;

namespace {

constexpr std::int64_t seed_max_seconds = 1296000;  // 15 days
constexpr int default_webseed_delay = 300;

std::int64_t now_seconds() { return static_cast<std::int64_t>(std::time(nullptr)); }

// "bg" stands as "p2p" in reports and their remembered values.
std::string report_source(const std::string& source) { return source == "bg" ? "p2p" : source; }

}  // namespace

// The info-hash of an update's magnet link, as the engine reads it: the link must
// name exactly one torrent ("xt=" once, "urn:btih:" with 40 hexadecimal digits),
// so that the torrent tracked and hidden is the one downloaded.
bool parse_magnet_info_hash(const std::string& magnet, lt::sha1_hash& out) {
  std::string lower;
  for (char c : magnet) lower += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  std::size_t topics = 0;
  for (std::size_t at = lower.find("xt="); at != std::string::npos; at = lower.find("xt=", at + 3))
    if (at > 0 && (lower[at - 1] == '?' || lower[at - 1] == '&')) ++topics;
  const std::string key = "xt=urn:btih:";
  const auto at = lower.find(key);
  if (topics != 1 || at == std::string::npos) return false;
  const auto start = at + key.size();
  const auto end = lower.find('&', start);
  if ((end == std::string::npos ? lower.size() : end) - start != 40) return false;
  lt::error_code ec;
  const lt::add_torrent_params params = lt::parse_magnet_uri(magnet, ec);
  if (ec || !params.info_hashes.has_v1() || params.info_hashes.has_v2()) return false;
  out = params.info_hashes.v1;
  return true;
}

std::string bg_update_save_path(const bg_update_request& request) {
  return (fs::path(own_downloads_dir()) / request.version).string();
}

std::string bg_update_expected_file_name() { return "pelmo_installer.exe"; }

// --- the update check ----------------------------------------------------------------

void web_session::set_update_environment(std::shared_ptr<const update_environment> env) {
  auto copy = std::make_shared<update_environment>(*env);
  if (!copy->prompt) copy->prompt = make_install_prompt(&m_settings, m_prompt_jobs);
  std::lock_guard<std::mutex> lock(m_bg_update_mutex);
  m_update_env = std::move(copy);
}

update_services web_session::make_update_services() {
  {
    std::lock_guard<std::mutex> lock(m_bg_update_mutex);
    if (!m_update_env) {
      auto env = std::make_shared<update_environment>(*default_update_environment("."));
      env->prompt = make_install_prompt(&m_settings, m_prompt_jobs);
      m_update_env = env;
    }
  }
  update_services s;
  s.ios = &network_context();
  s.resolver = &m_update_resolver;
  s.log = update_log();
  s.host = this;
  s.update_platform = m_update_platform;
  s.platform = m_platform;
  s.settings = &m_settings;
  {
    std::lock_guard<std::mutex> lock(m_bg_update_mutex);
    s.env = m_update_env;
  }
  s.wallet_update_url = [this] { return wallet_update_url(); };
  s.lifetime = m_update_lifetime;
  return s;
}

void web_session::start_update_check() {
  if (!m_update_platform || m_stopping || m_stopped) return;
  ::start_update_check(make_update_services());
}

// --- the host operations the updater calls ----------------------------------------------

void web_session::on_update_ready(const std::string& module_name, const std::string& version,
                                  bool prompt) {
  // A download that finishes while the host shuts down changes nothing.
  if (m_stopping || m_stopped || m_update_lifetime->closed()) return;
  if (module_name == "client" && prompt) {
    if (auto reporter = current_analytics_reporter())
      reporter->report_event("cau", {{"action", analytics_action_prefix() + ".cau.ready"}},
                             nubel_id);
    m_settings.set_str("last_cau_version", version);
    m_settings.set_int("last_cau_time", now_seconds());
    return;
  }
  if (module_name == "client") {
    std::string source = m_settings.get_str("bg_install_pending_source", "");
    const std::string pending = m_settings.get_str("bg_install_pending_version", "");
    if (!(source == "bg" && pending == version)) {
      source = "http";
      m_settings.set_str("bg_install_pending_source", source);
      m_settings.set_str("bg_install_pending_version", version);
      m_settings.set_str("bg_install_pending_info_hash", "");
      m_settings.set_int("bg_install_pending_started_at", now_seconds());
    }
    report_bg_download_source(source, version);
    m_webui.set_new_version(version);
    if (m_platform) {
      std::string title = localize("A New Version of {} is Available");
      std::string text = localize("Version {} is available");
      title.replace(title.find("{}"), 2, "Pelmora");
      text.replace(text.find("{}"), 2, version);
      m_platform->show_notification(2, title, text, notification_kinds::new_version, "", "", "");
    }
    return;
  }
  if (module_name == "helper") {
    auto log = m_loggers.get("wallet_launcher");
    log->debug("New helper version {}", version);
    std::error_code ec;
    const auto env = make_update_services().env;
    fs::remove(fs::path(env->work_dir) / m_update_platform->helper_path(), ec);
    if (ec)
      m_wallet.stop();
    else
      start_wallet_thread();
  }
}

void web_session::on_new_version_seen(const std::string& version) {
  const std::string task_version = m_settings.get_str("bg_task_version", "");
  if (task_version.empty()) return;
  if (!version.empty() && version != task_version) {
    clear_bg_task("new_version_seen", true, true);
    return;
  }
  const std::int64_t started = m_settings.get_int("bg_task_seed_started_at", 0);
  if (started > 0 && now_seconds() - started > seed_max_seconds)
    clear_bg_task("seed_max_days", true, true);
}

bool web_session::has_bg_task_for(const std::string& version) {
  if (version.empty() || version != m_settings.get_str("bg_task_version", "")) return false;
  lt::sha1_hash hash;
  std::string hex;
  return read_bg_task_info_hash(hash, hex) && is_bg_update_torrent(hash);
}

void web_session::stop_bg_task(const std::string& version, const char* reason) {
  if (has_bg_task_for(version)) clear_bg_task(reason ? reason : "", true, true);
}

// --- the background update task ----------------------------------------------------------

bool web_session::read_bg_task_info_hash(lt::sha1_hash& hash, std::string& hex) {
  hex = m_settings.get_str("bg_task_info_hash", "");
  if (hex.size() != 40) return false;
  if (!parse_info_hash_hex(hex, hash)) {
    update_log()->warn("Ignoring invalid bg_task_info_hash={}", hex);
    return false;
  }
  return true;
}

void web_session::add_bg_update_torrent(const std::string& magnet, const std::string& save_path,
                                        bool shown) {
  lt::error_code ec;
  lt::add_torrent_params params = lt::parse_magnet_uri(magnet, ec);
  if (ec) {
    update_log()->error("bg_update add task failed: {}", ec.message());
    fail_bg_update("add_torrent_failed", "");
    clear_bg_task("add_torrent_failed", true, false);
    return;
  }
  params.save_path = save_path;
  params.userdata = client_data_for_tag(shown ? torrent_tags::webui : torrent_tags::hidden_update);
  params.flags = lt::torrent_flags::auto_managed | lt::torrent_flags::duplicate_is_error |
                 lt::torrent_flags::update_subscribe | lt::torrent_flags::override_web_seeds;
  session().async_add_torrent(std::move(params));
}

void web_session::arm_bg_update_restore_timer() {
  std::lock_guard<std::mutex> lock(m_bg_update_mutex);
  m_bg_update_restore_timer.expires_after(std::chrono::seconds(1));
  m_bg_update_restore_timer.async_wait([this](const boost::system::error_code& ec) {
    if (!ec && !m_stopping && !m_stopped) restore_bg_update_task();
  });
}

bool web_session::start_bg_update(const bg_update_request& request) {
  auto log = update_log();
  lt::sha1_hash hash;
  if (!parse_magnet_info_hash(request.magnet_uri, hash)) {
    log->warn("bg_update skipped: unable to parse update token");
    report_bg_update_result("failed", "invalid_magnet_uri", "bg", request.version, "");
    return false;
  }
  const std::string hex = info_hash_hex(hash);
  if (is_bg_update_torrent(hash) && m_settings.get_str("bg_task_version", "") == request.version) {
    const std::int64_t old_shown = m_settings.get_int("bg_task_debug_show_in_ui", 0);
    const std::int64_t new_shown = request.debug_show_in_ui ? 1 : 0;
    m_settings.set_str("bg_task_magnet", request.magnet_uri);
    m_settings.set_int("bg_task_webseed_delay_seconds", request.webseed_delay_seconds);
    m_settings.set_int("bg_task_rollout", request.rollout);
    m_settings.set_int("bg_task_debug_show_in_ui", new_shown);
    log->debug("bg_update already active: version={}, info_hash={}", request.version, hex);
    const lt::torrent_handle h = session().find_torrent(hash);
    if (old_shown != new_shown) {
      if (h.is_valid()) {
        {
          std::lock_guard<std::mutex> lock(m_hash_mutex);
          m_internally_removed_hashes.insert(hash);
        }
        session().remove_torrent(h);
        arm_bg_update_restore_timer();
      }
      log->info("bg_update display mode changed: version={}, debug_show_in_ui={}", request.version,
                new_shown);
    } else {
      recover_ready_bg_update(h);
    }
    return true;
  }
  if (session().find_torrent(hash).is_valid()) {
    log->warn(
        "bg_update skipped because the same content already exists as a user task: "
        "info_hash={}",
        hex);
    report_bg_update_result("failed", "user_torrent_same_hash", "bg", request.version, "");
    return false;
  }
  clear_bg_task("replaced_by_new_bg_candidate", true, true);
  const std::string save_path = bg_update_save_path(request);
  std::error_code ec;
  // The version names a folder: only plain four-part versions do.
  if (!is_four_part_version(request.version))
    ec = std::make_error_code(std::errc::invalid_argument);
  else
    fs::create_directories(save_path, ec);
  if (ec) {
    log->error("bg_update failed to create save path {}: {}", save_path, ec.message());
    report_bg_update_result("failed", "create_save_path_failed", "bg", request.version, "");
    return false;
  }
  m_settings.set_str("bg_task_version", request.version);
  m_settings.set_str("bg_task_info_hash", hex);
  m_settings.set_str("bg_task_magnet", request.magnet_uri);
  m_settings.set_str("bg_task_save_path", save_path);
  m_settings.set_str("bg_task_expected_file", bg_update_expected_file_name());
  m_settings.set_str("bg_task_state", "downloading");
  m_settings.set_int("bg_task_webseed_delay_seconds", request.webseed_delay_seconds);
  m_settings.set_int("bg_task_seed_started_at", 0);
  m_settings.set_int("bg_task_rollout", request.rollout);
  m_settings.set_int("bg_task_debug_show_in_ui", request.debug_show_in_ui ? 1 : 0);
  {
    std::lock_guard<std::mutex> lock(m_hash_mutex);
    m_hidden_task_hashes.insert(hash);
  }
  add_bg_update_torrent(request.magnet_uri, save_path, request.debug_show_in_ui);
  log->info("bg_update torrent added: version={}, info_hash={}, save_path={}, debug_show_in_ui={}",
            request.version, hex, save_path, request.debug_show_in_ui);
  log->debug("update_audit source=bg stage=task_added target={} info_hash={} debug_show_in_ui={}",
             request.version, hex, request.debug_show_in_ui);
  return true;
}

void web_session::mark_bg_update_task() {
  lt::sha1_hash hash;
  std::string hex;
  const bool found = read_bg_task_info_hash(hash, hex);
  std::lock_guard<std::mutex> lock(m_hash_mutex);
  m_hidden_task_hashes.clear();
  if (!found) return;
  m_hidden_task_hashes.insert(hash);
  update_log()->debug("Marked hidden update task from settings: info_hash={}", hex);
}

void web_session::restore_bg_update_task() {
  auto log = update_log();
  lt::sha1_hash hash;
  std::string hex;
  if (!read_bg_task_info_hash(hash, hex)) return;
  {
    std::lock_guard<std::mutex> lock(m_hash_mutex);
    m_hidden_task_hashes.insert(hash);
  }
  const std::string magnet = m_settings.get_str("bg_task_magnet", "");
  const std::string save_path = m_settings.get_str("bg_task_save_path", "");
  if (magnet.empty() || save_path.empty()) {
    log->warn("Ignoring hidden update task with incomplete settings");
    clear_bg_task("settings_incomplete", true, true);
    return;
  }
  std::error_code ec;
  fs::create_directories(save_path, ec);
  if (ec) {
    log->warn("Ignoring hidden update task; failed to create save path {}: {}", save_path,
              ec.message());
    clear_bg_task("save_path_failed", true, true);
    return;
  }
  const lt::torrent_handle h = session().find_torrent(hash);
  if (h.is_valid()) {
    if (h.torrent_file()) {
      log->debug("Hidden update torrent restored by normal resume flow: info_hash={}, save_path={}",
                 hex, save_path);
      recover_ready_bg_update(h);
    } else {
      log->debug(
          "Hidden update torrent restored without metadata; re-adding from saved magnet: "
          "info_hash={}",
          hex);
      {
        std::lock_guard<std::mutex> lock(m_hash_mutex);
        m_internally_removed_hashes.insert(hash);
      }
      session().remove_torrent(h);
      arm_bg_update_restore_timer();
    }
    return;
  }
  std::int32_t state = 0;
  std::int32_t pending = 0;
  m_resume.load_status(state, pending);
  if (state != libtorrent::save_resume::loaded) {
    arm_bg_update_restore_timer();
    log->debug("Hidden update restore waiting for normal resume load: pending={}", pending);
    return;
  }
  add_bg_update_torrent(magnet, save_path, m_settings.get_int("bg_task_debug_show_in_ui", 0) != 0);
  log->debug("Restoring hidden update torrent from settings: info_hash={}, save_path={}", hex,
             save_path);
}

void web_session::clear_bg_task(const std::string& reason, bool delete_files, bool remove_torrent) {
  {
    std::lock_guard<std::mutex> lock(m_bg_update_mutex);
    m_bg_update_restore_timer.cancel();
    m_web_seed_fallback_timer.cancel();
    m_saved_url_seeds.clear();
  }
  lt::sha1_hash hash;
  const std::string hex = m_settings.get_str("bg_task_info_hash", "");
  if (hex.size() == 40 && parse_info_hash_hex(hex, hash)) {
    lt::torrent_handle h = session().find_torrent(hash);
    {
      std::lock_guard<std::mutex> lock(m_hash_mutex);
      m_hidden_task_hashes.erase(hash);
      if (remove_torrent && h.is_valid()) {
        m_internally_removed_hashes.insert(hash);
        if (delete_files) m_internally_deleted_hashes.insert(hash);
      }
    }
    if (remove_torrent && h.is_valid()) {
      if (!delete_files) {
        session().remove_torrent(h);
      } else if (!remove_with_files(&m_resume, session(), h, hash)) {
        // Its files stay: no deletion will be reported.
        std::lock_guard<std::mutex> lock(m_hash_mutex);
        m_internally_deleted_hashes.erase(hash);
      }
    }
  }
  for (const char* key : {"bg_task_version", "bg_task_info_hash", "bg_task_magnet",
                          "bg_task_save_path", "bg_task_expected_file", "bg_task_state"})
    m_settings.set_str(key, "");
  m_settings.set_int("bg_task_webseed_delay_seconds", default_webseed_delay);
  for (const char* key : {"bg_task_seed_started_at", "bg_task_rollout", "bg_task_debug_show_in_ui"})
    m_settings.set_int(key, 0);
  update_log()->debug("bg_update task cleared: reason={}", reason);
}

void web_session::fail_bg_update(const std::string& reason, const std::string& detail) {
  m_settings.set_str("bg_task_state", "failed");
  report_bg_update_result("failed", reason, "bg", m_settings.get_str("bg_task_version", ""),
                          detail);
}

// --- completion and fallback sources ------------------------------------------------------

void web_session::request_bg_update_flush(const lt::torrent_handle& h) {
  try {
    h.flush_cache();
  } catch (const std::exception& e) {
    update_log()->warn("bg_update failed to request cache flush: {}", e.what());
  }
}

void web_session::recover_ready_bg_update(const lt::torrent_handle& h) {
  if (!h.is_valid()) return;
  const lt::torrent_status st = h.status({});
  if (!st.is_finished || !is_bg_update_torrent(torrent_id(h))) return;
  const std::string state = m_settings.get_str("bg_task_state", "");
  if (state == "seeding") return;
  if (state != "ready") {
    request_bg_update_flush(h);
    return;
  }
  // Hashing the staged installer is slow: it is looked at apart, and only a task
  // still ready for the same version is sent back to verification.
  if (m_bg_staging.exchange(true)) return;
  const update_services services = make_update_services();
  const std::string version = m_settings.get_str("bg_task_version", "");
  const std::string task = m_settings.get_str("bg_task_info_hash", "");
  auto check = std::make_shared<staged_installer_check>(staged_installer_check::inspect_failed);
  services.run_apart(
      [services, version, check] { *check = check_staged_installer(services, version); },
      [this, h, version, task, check] {
        m_bg_staging = false;
        if (*check != staged_installer_check::needs_recovery ||
            !is_current_bg_task(version, task, "ready"))
          return;
        m_settings.set_str("bg_task_state", "verifying");
        request_bg_update_flush(h);
      });
}

bool web_session::is_current_bg_task(const std::string& version, const std::string& info_hash,
                                     const char* state) {
  return m_settings.get_str("bg_task_version", "") == version &&
         m_settings.get_str("bg_task_info_hash", "") == info_hash &&
         m_settings.get_str("bg_task_state", "") == state;
}

void web_session::on_bg_update_finished(const lt::torrent_handle& h) {
  auto log = update_log();
  const std::string version = m_settings.get_str("bg_task_version", "");
  const std::string save_path = m_settings.get_str("bg_task_save_path", "");
  const std::string expected =
      m_settings.get_str("bg_task_expected_file", bg_update_expected_file_name().c_str());
  if (version.empty() || save_path.empty() || expected.empty()) {
    log->warn("bg_update finished but bg_task settings are incomplete");
    fail_and_clear_bg_task("settings_incomplete", "", "settings_incomplete");
    return;
  }
  const std::string file = (fs::path(save_path) / expected).string();
  std::error_code ec;
  if (!fs::exists(fs::status(file, ec)) || ec) {
    log->warn("bg_update finished but expected file is missing: {}", file);
    fail_and_clear_bg_task("expected_file_missing", "", "expected_file_missing");
    return;
  }
  if (!is_newer_than_running(version)) {
    m_settings.set_str("bg_task_state", "seeding");
    if (m_settings.get_int("bg_task_seed_started_at", 0) == 0)
      m_settings.set_int("bg_task_seed_started_at", now_seconds());
    log->debug(
        "bg_update package already installed or not newer; keeping task for seeding: "
        "target={}, current={}",
        version, app_version());
    return;
  }
  // One staging at a time; its result settles the state.
  if (m_bg_staging.exchange(true)) return;
  m_settings.set_str("bg_task_state", "verifying");
  log->debug("background update download finished: source=bg, version={}, file={}", version, file);
  log->debug("update_audit source=bg stage=download_finished target={} file={}", version, file);
  // Copying and checking the installer is slow: it runs apart, and the result
  // counts only for the task that asked for it.
  const update_services services = make_update_services();
  const std::string task = m_settings.get_str("bg_task_info_hash", "");
  auto result = std::make_shared<bg_staging_result>();
  services.run_apart(
      [services, file, version, result] { *result = verify_bg_installer(services, file, version); },
      [this, services, file, version, task, result] {
        m_bg_staging = false;
        if (!is_current_bg_task(version, task, "verifying")) {
          std::error_code ignored;
          fs::remove(services.file(incoming_installer_name), ignored);
          update_log()->debug("bg_update verification result dropped: the task changed");
          return;
        }
        if (!result->verified) {
          fail_and_clear_bg_task(result->reason, result->detail, result->clear_reason);
          return;
        }
        if (!stage_incoming_installer(services, file, result->digest)) {
          fail_and_clear_bg_task("copy_update_exe_failed", "", "copy_update_exe_failed");
          return;
        }
        on_bg_update_staged(file, version);
      });
}

void web_session::on_bg_update_staged(const std::string& file, const std::string& version) {
  m_settings.set_str("bg_task_state", "ready");
  m_settings.set_str("bg_install_pending_source", "bg");
  m_settings.set_str("bg_install_pending_version", version);
  m_settings.set_str("bg_install_pending_info_hash", m_settings.get_str("bg_task_info_hash", ""));
  m_settings.set_int("bg_install_pending_started_at", now_seconds());
  if (m_settings.get_int("bg_task_seed_started_at", 0) == 0)
    m_settings.set_int("bg_task_seed_started_at", now_seconds());
  auto log = update_log();
  log->info("background update ready: source=bg, copied {} to {}", file, staged_installer_name);
  log->debug("update_audit source=bg stage=update_ready target={} update_file={}", version,
             staged_installer_name);
  on_update_ready("client", version, false);
}

void web_session::fail_and_clear_bg_task(const std::string& reason, const std::string& detail,
                                         const std::string& clear_reason) {
  fail_bg_update(reason, detail);
  clear_bg_task(clear_reason, true, true);
}

void web_session::reset_bg_update_fallback_sources(const lt::torrent_handle& h) {
  auto log = update_log();
  try {
    // Seeds taken off at an earlier event (the add, before the metadata) stay
    // held back: the torrent no longer lists them.
    const std::set<std::string> current = h.url_seeds();
    std::vector<std::string> saved;
    {
      std::lock_guard<std::mutex> lock(m_bg_update_mutex);
      saved = m_saved_url_seeds;
      for (const std::string& url : current)
        if (std::find(saved.begin(), saved.end(), url) == saved.end()) saved.push_back(url);
      m_saved_url_seeds = saved;
    }
    for (const std::string& url : current) h.remove_url_seed(url);
    for (const std::string& url : h.http_seeds()) h.remove_http_seed(url);
    log->debug("bg_update fallback sources reset: saved_url_seeds={}", saved.size());
  } catch (const std::exception& e) {
    log->warn("bg_update failed to reset fallback sources: {}", e.what());
  }
  schedule_bg_update_fallback_sources(h);
  recover_ready_bg_update(h);
}

void web_session::schedule_bg_update_fallback_sources(const lt::torrent_handle& h) {
  auto log = update_log();
  const auto delay =
      static_cast<std::int32_t>(m_settings.get_int("bg_task_webseed_delay_seconds", 300));
  bool empty = false;
  {
    std::lock_guard<std::mutex> lock(m_bg_update_mutex);
    m_web_seed_fallback_timer.cancel();
    empty = m_saved_url_seeds.empty();
    if (delay > 0 && !empty) {
      m_web_seed_fallback_timer.expires_after(std::chrono::seconds(delay));
      m_web_seed_fallback_timer.async_wait([this, h](const boost::system::error_code& ec) {
        if (!ec && !m_stopping && !m_stopped) enable_bg_update_fallback_sources(h);
      });
    }
  }
  if (delay < 0) {
    log->debug("bg_update fallback sources disabled for this task");
  } else if (empty) {
    log->debug("bg_update has no fallback sources to schedule");
  } else if (delay == 0) {
    enable_bg_update_fallback_sources(h);
  } else {
    log->debug("bg_update fallback sources scheduled: delay_seconds={}", delay);
  }
}

void web_session::enable_bg_update_fallback_sources(const lt::torrent_handle& h) {
  lt::sha1_hash hash;
  std::string hex;
  if (!h.is_valid() || !read_bg_task_info_hash(hash, hex) || torrent_id(h) != hash) return;
  std::vector<std::string> seeds;
  {
    std::lock_guard<std::mutex> lock(m_bg_update_mutex);
    seeds = m_saved_url_seeds;
  }
  for (const auto& url : seeds) h.add_url_seed(url);
  update_log()->debug("bg_update fallback sources enabled: count={}", seeds.size());
}

void web_session::report_pending_bg_install() {
  const std::string source = m_settings.get_str("bg_install_pending_source", "");
  const std::string version = m_settings.get_str("bg_install_pending_version", "");
  if ((source != "bg" && source != "http") || version.empty() || version != app_version() ||
      !current_analytics_reporter())
    return;
  report_bg_update_result("success", "", source, version, "", [this](bool delivered) {
    if (!delivered) return;
    m_settings.set_str("bg_install_pending_source", "");
    m_settings.set_str("bg_install_pending_version", "");
    m_settings.set_str("bg_install_pending_info_hash", "");
    m_settings.set_int("bg_install_pending_started_at", 0);
  });
}

// --- update result reports ---------------------------------------------------------------

namespace {

struct report_kind {
  const char* metric;
  const char* version_key;
  const char* value_key;
};
constexpr report_kind download_source_kind{"download_source",
                                           "update_download_source_reported_version",
                                           "update_download_source_reported_value"};
constexpr report_kind update_result_kind{"update_result", "update_result_reported_version",
                                         "update_result_reported_value"};

nlohmann::json report_tail(nlohmann::json object, const std::string& src,
                           const std::string& target) {
  object["source"] = src;
  object["product"] = "pelmo";
  object["current_version"] = app_version();
  object["target_version"] = target;
  channel_attribution::write_json_fields(object, load_channel_attribution());
  return object;
}

}  // namespace

// Sends one report unless the same one was delivered last or is on its way; the
// delivery is remembered in the settings so it survives restarts.
static void send_update_report(libtorrent::save_settings_interface& settings, std::mutex& mutex,
                               std::set<std::string>& in_flight, spdlog::logger& log,
                               const report_kind& kind, const std::string& key,
                               const std::string& target, const std::string& value,
                               const nlohmann::json& object, std::function<void(bool)> completion) {
  auto reporter = current_analytics_reporter();
  if (!reporter) {
    if (completion) completion(false);
    return;
  }
  bool already = false;
  {
    std::lock_guard<std::mutex> lock(mutex);
    already = settings.get_str(kind.version_key, "") == target &&
              settings.get_str(kind.value_key, "") == value;
    if (!already && !in_flight.insert(key).second) return;
  }
  if (already) {
    if (completion) completion(true);
    return;
  }
  auto delivered = [&settings, &mutex, &in_flight, &log, kind, key, target, value,
                    completion](bool ok) {
    {
      std::lock_guard<std::mutex> lock(mutex);
      if (ok) {
        settings.set_str(kind.version_key, target);
        settings.set_str(kind.value_key, value);
        log.debug("update_bg_result {} delivered; deduplication state persisted", kind.metric);
      } else {
        log.warn("update_bg_result {} delivery failed; leaving deduplication state unset",
                 kind.metric);
      }
      in_flight.erase(key);
    }
    if (completion) completion(ok);
  };
  if (!reporter->report_metrics(object, nubel_id, delivered)) delivered(false);
}

void web_session::report_bg_download_source(const std::string& source, const std::string& target) {
  const std::string src = report_source(source);
  auto log = update_log();
  nlohmann::json object;
  object["action"] = analytics_action_prefix() + ".web_session.update_bg.download_source." + src;
  object = report_tail(std::move(object), src, target);
  if (!current_analytics_reporter()) return;
  log->debug("update_bg_result metric=download_source source={} target={}", src, target);
  send_update_report(m_settings, m_report_mutex, m_reports_in_flight, *log, download_source_kind,
                     "download_source|" + target + "|" + src, target, src, object, {});
}

void web_session::report_bg_update_result(const std::string& outcome, const std::string& reason,
                                          const std::string& source, const std::string& target,
                                          const std::string& verification_failure,
                                          std::function<void(bool)> completion) {
  const std::string src = report_source(source);
  const std::string value = src + "|" + outcome + "|" + reason + "|" + verification_failure;
  auto log = update_log();
  nlohmann::json object;
  object["action"] = analytics_action_prefix() + ".web_session.update_bg.update_result." + outcome;
  object["outcome"] = outcome;
  if (!reason.empty()) object["reason"] = reason;
  if (!verification_failure.empty()) object["verification_failure"] = verification_failure;
  object = report_tail(std::move(object), src, target);
  if (current_analytics_reporter())
    log->debug(
        "update_bg_result metric=update_result outcome={} source={} target={} reason={} "
        "verification_failure={}",
        outcome, src, target, reason, verification_failure);
  send_update_report(m_settings, m_report_mutex, m_reports_in_flight, *log, update_result_kind,
                     "update_result|" + target + "|" + value, target, value, object,
                     std::move(completion));
}
