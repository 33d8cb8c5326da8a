/*
 * Runs a background update as a torrent in the libtorrent session and carries it through to a
 * staged installer. The task lives in a record in the settings (m_task). Its info hash is marked
 * in m_hidden_tasks, which every alert handler and claim_ method checks to recognise the task's
 * torrent. When the download finishes, the completion path takes the cache flush, then
 * on_finished, then verification and staging run apart, then on_staged records a pending "bg"
 * install and tells the host. Removals and deletions the service starts itself are noted in
 * m_expected_removals and m_expected_deletions beforehand, so their alerts are not mistaken for
 * the user's. m_mutex guards those sets, the saved web seeds, the timers and m_closed. mark_task
 * must load the record before the other calls rely on it, and close must come before destruction.
 */
#include "update/bg_update_service.hpp"

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <limits>

#include <libtorrent/magnet_uri.hpp>
#include <libtorrent/torrent_status.hpp>

#include "engine/torrent_handle_helpers.hpp"
#include "engine/torrent_id.hpp"
#include "session/data_folder_rule.hpp"
#include "session/private_file.hpp"
#include "storage/torrent_adder.hpp"
#include "storage/torrent_tags.hpp"
#include "telemetry/analytics_reporter.hpp"
#include "telemetry/channel_attribution.hpp"
#include "telemetry/reporter_slot.hpp"
#include "update/installer_staging.hpp"
#include "update/version_rules.hpp"

namespace pelmo::update {

namespace fs = std::filesystem;

namespace {

// Bounds how long a task that reached seeding is kept. on_new_version_seen measures it from
// seed_started_at, where 0 means seeding never started.
constexpr std::int64_t seed_max_seconds = 1296000;  // 15 days

// Wall-clock seconds, compared with seed_started_at and stored with pending installs.
std::int64_t now_seconds() { return static_cast<std::int64_t>(std::time(nullptr)); }

}  // namespace

// --- names and paths ------------------------------------------------------------------

bool parse_magnet_info_hash(const std::string& magnet, lt::sha1_hash& out) {
  // Only ASCII letters are lowered, so the searches below match "XT=urn:BTIH:" as well. libtorrent
  // still parses the unchanged string.
  std::string lower;
  for (char c : magnet) lower += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  // Counts exact topics: only an "xt=" right after '?' or '&' counts. For example "?xt=a&xt=b"
  // gives 2 and is refused, while "&fooxt=" adds nothing.
  std::size_t topics = 0;
  for (std::size_t at = lower.find("xt="); at != std::string::npos; at = lower.find("xt=", at + 3))
    if (at > 0 && (lower[at - 1] == '?' || lower[at - 1] == '&')) ++topics;
  const std::string key = "xt=urn:btih:";
  const auto at = lower.find(key);
  // Refuses a magnet with no exact topic, with several, or with no btih topic at all.
  if (topics != 1 || at == std::string::npos) return false;
  const auto start = at + key.size();
  const auto end = lower.find('&', start);
  // The hash value, up to the next '&' or the end, must be exactly 40 characters, the hex length
  // of a SHA-1 hash. Any other length is refused before libtorrent is asked.
  if ((end == std::string::npos ? lower.size() : end) - start != 40) return false;
  lt::error_code ec;
  const lt::add_torrent_params params = lt::parse_magnet_uri(magnet, ec);
  // libtorrent must agree and yield a v1 hash alone: a magnet carrying a v2 hash, hybrid or not,
  // is refused.
  if (ec || !params.info_hashes.has_v1() || params.info_hashes.has_v2()) return false;
  out = params.info_hashes.v1;
  return true;
}

// The version's subfolder of the own downloads folder. The version is not checked here;
// start_bg_update accepts only four-part versions before it creates the folder.
std::string bg_update_save_path(const bg_update_request& request) {
  return (fs::path(pelmo::session::own_downloads_dir()) / request.version).string();
}

// --- construction and closing -----------------------------------------------------------

bg_update_service::bg_update_service(lt::session& session, boost::asio::io_context& network,
                                     pelmo::engine::alert_dispatcher& dispatcher,
                                     pelmo::storage::save_settings_interface& settings,
                                     pelmo::storage::save_resume& resume,
                                     std::shared_ptr<spdlog::logger> log,
                                     std::shared_ptr<update_lifetime> lifetime,
                                     std::function<update_services()> services)
    : m_session(session),
      m_dispatcher(dispatcher),
      m_settings(settings),
      m_resume(resume),
      m_log(std::move(log)),
      m_lifetime(std::move(lifetime)),
      m_services(std::move(services)),
      m_task(settings),
      m_reports(settings, m_log),
      m_restore_timer(network),
      m_fallback_timer(network) {
  // Add, remove and delete alerts are not subscribed here. They reach this service through the
  // claim_ methods, which tell the caller whether the torrent belonged to the update.
  m_alerts.on<lt::metadata_received_alert>([this](const auto& a) { on_metadata_received(a); });
  m_alerts.on<lt::torrent_finished_alert>([this](const auto& a) { on_torrent_finished(a); });
  m_alerts.on<lt::cache_flushed_alert>([this](const auto& a) { on_cache_flushed(a); });
  m_alerts.on<lt::torrent_error_alert>([this](const auto& a) { on_torrent_error(a); });
  m_dispatcher.subscribe(this, m_alerts);
}

// close asserts the owner thread, so the service must also be destroyed on that thread.
bg_update_service::~bg_update_service() {
  try {
    close();
  } catch (...) {
    // Closing only cancels and unsubscribes; nothing is left to tell.
  }
}

// Unsubscribing first stops new alert handlers. m_closed is then set under the lock so that timer
// callbacks already queued see it and skip restore_task and enable_fallback_sources.
void bg_update_service::close() {
  PELMO_ASSERT_THREAD(m_owner);
  m_dispatcher.unsubscribe(this);
  std::lock_guard<std::mutex> lock(m_mutex);
  m_closed = true;
  m_restore_timer.cancel();
  m_fallback_timer.cancel();
}

// --- the record ---------------------------------------------------------------------------

bool bg_update_service::read_task_info_hash(lt::sha1_hash& hash, std::string& hex) {
  // No task, an empty value or any length other than 40 returns false quietly. A 40-character
  // value that does not parse is logged as invalid.
  hex = m_task.get().info_hash;
  if (hex.size() != 40) return false;
  if (!pelmo::engine::parse_info_hash_hex(hex, hash)) {
    m_log->warn("Ignoring invalid bg_task_info_hash={}", hex);
    return false;
  }
  return true;
}

// The set holds the task's hash whether the torrent is shown or hidden.
// is_hidden_bg_update_torrent adds the display flag on top.
bool bg_update_service::is_bg_update_torrent(const lt::sha1_hash& info_hash) {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_hidden_tasks.count(info_hash) != 0;
}

bool bg_update_service::is_hidden_bg_update_torrent(const lt::sha1_hash& info_hash) {
  return is_bg_update_torrent(info_hash) && !m_task.get().debug_show_in_ui;
}

// Erasing and reporting in one locked step lets each expected removal or deletion be consumed by
// exactly one alert.
bool bg_update_service::take_hash(std::set<lt::sha1_hash>& set, const lt::sha1_hash& hash) {
  std::lock_guard<std::mutex> lock(m_mutex);
  return set.erase(hash) != 0;
}

// --- the updater's calls ------------------------------------------------------------------

void bg_update_service::on_new_version_seen(const std::string& version) {
  const bg_task_record task = m_task.get();
  // With no task there is nothing to age or replace.
  if (task.version.empty()) return;
  // A different, non-empty version drops the task together with its torrent and files. An empty
  // version only checks the seeding age: with seed_started_at 1000, the task is cleared once now
  // exceeds 1000 + seed_max_seconds.
  if (!version.empty() && version != task.version) {
    clear_task("new_version_seen", true, true);
    return;
  }
  if (task.seed_started_at > 0 && now_seconds() - task.seed_started_at > seed_max_seconds)
    clear_task("seed_max_days", true, true);
}

bool bg_update_service::has_bg_task_for(const std::string& version) {
  // The version must match, and the recorded hash must both parse and still be marked.
  if (version.empty() || version != m_task.get().version) return false;
  lt::sha1_hash hash;
  std::string hex;
  return read_task_info_hash(hash, hex) && is_bg_update_torrent(hash);
}

void bg_update_service::stop_bg_task(const std::string& version, const char* reason) {
  // A null reason is logged as an empty one.
  if (has_bg_task_for(version)) clear_task(reason ? reason : "", true, true);
}

bool bg_update_service::start_bg_update(const bg_update_request& request) {
  lt::sha1_hash hash;
  if (!parse_magnet_info_hash(request.magnet_uri, hash)) {
    m_log->warn("bg_update skipped: unable to parse update token");
    m_reports.result("failed", "invalid_magnet_uri", "bg", request.version, "");
    return false;
  }
  const std::string hex = pelmo::engine::info_hash_hex(hash);
  // The same hash and version are already the running task. The record is refreshed in place
  // instead of restarting the download.
  if (is_bg_update_torrent(hash) && m_task.get().version == request.version) {
    bool old_shown = false;
    m_task.change([&](bg_task_record& r) {
      old_shown = r.debug_show_in_ui;
      r.magnet = request.magnet_uri;
      r.webseed_delay_seconds = request.webseed_delay_seconds;
      r.rollout = request.rollout;
      r.debug_show_in_ui = request.debug_show_in_ui;
    });
    m_log->debug("bg_update already active: version={}, info_hash={}", request.version, hex);
    const lt::torrent_handle h = m_session.find_torrent(hash);
    // The tag is chosen only when the torrent is added, so a changed display mode needs a remove
    // and re-add. The restore timer armed by readd_torrent does the add with the new tag.
    // Otherwise recover_ready picks up a torrent that may have finished already.
    if (old_shown != request.debug_show_in_ui) {
      // The restore adds it again with the other tag.
      if (h.is_valid()) readd_torrent(h, hash);
      m_log->info("bg_update display mode changed: version={}, debug_show_in_ui={}",
                  request.version, request.debug_show_in_ui ? 1 : 0);
    } else {
      recover_ready(h);
    }
    return true;
  }
  // The same content is in the session but not marked as the task, so it is the user's own
  // torrent. It is left untouched and the update is refused.
  if (m_session.find_torrent(hash).is_valid()) {
    m_log->warn(
        "bg_update skipped because the same content already exists as a user task: "
        "info_hash={}",
        hex);
    m_reports.result("failed", "user_torrent_same_hash", "bg", request.version, "");
    return false;
  }
  // Any earlier task is removed with its files here, before the checks below. An earlier task is
  // therefore gone even when the new one fails to get its folder.
  clear_task("replaced_by_new_bg_candidate", true, true);
  const std::string save_path = bg_update_save_path(request);
  std::error_code ec;
  // The version names a folder: only plain four-part versions do.
  if (!is_four_part_version(request.version))
    ec = std::make_error_code(std::errc::invalid_argument);
  else
    pelmo::session::make_private_folders(save_path, ec);
  if (ec) {
    m_log->error("bg_update failed to create save path {}: {}", save_path, ec.message());
    m_reports.result("failed", "create_save_path_failed", "bg", request.version, "");
    return false;
  }
  // A fresh record: seed_started_at 0 marks seeding as not yet started.
  bg_task_record task;
  task.version = request.version;
  task.info_hash = hex;
  task.magnet = request.magnet_uri;
  task.save_path = save_path;
  task.expected_file = bg_update_expected_file_name();
  task.webseed_delay_seconds = request.webseed_delay_seconds;
  task.seed_started_at = 0;
  task.rollout = request.rollout;
  task.debug_show_in_ui = request.debug_show_in_ui;
  // The record is stored and the hash marked before the asynchronous add. This lets the add alert,
  // which arrives on the alert side, recognise the torrent even when it is shown and carries no
  // hidden tag.
  m_task.begin(std::move(task));
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_hidden_tasks.insert(hash);
  }
  // Failures of the add come back through claim_added, or at once through fail_task when the
  // magnet does not parse.
  add_torrent(request.magnet_uri, save_path, request.debug_show_in_ui);
  m_log->info(
      "bg_update torrent added: version={}, info_hash={}, save_path={}, debug_show_in_ui={}",
      request.version, hex, save_path, request.debug_show_in_ui);
  m_log->debug("update_audit source=bg stage=task_added target={} info_hash={} debug_show_in_ui={}",
               request.version, hex, request.debug_show_in_ui);
  return true;
}

void bg_update_service::on_client_update_ready(const std::string& version) {
  // A "bg" entry for this version is kept as it is, with its info hash and time. Anything else,
  // including a "bg" entry for another version, is overwritten as an "http" install of this
  // version.
  bg_install_pending pending = bg_install_pending::load(m_settings);
  // An installer the background update staged has recorded itself already.
  if (!(pending.source == "bg" && pending.version == version)) {
    pending = {"http", version, "", now_seconds()};
    pending.save(m_settings);
  }
  // The report goes out once per source and version, so repeated calls for one version send
  // nothing new.
  m_reports.download_source(pending.source, version);
}

void bg_update_service::report_pending_install() {
  const bg_install_pending pending = bg_install_pending::load(m_settings);
  // Reports only once the running version equals the pending one, that is, after the install took
  // effect, and only when an analytics reporter exists. Otherwise the entry stays for a later
  // call.
  if ((pending.source != "bg" && pending.source != "http") || pending.version.empty() ||
      pending.version != running_version() || !pelmo::telemetry::current_analytics_reporter())
    return;
  m_reports.result("success", "", pending.source, pending.version, "", [this](bool delivered) {
    // The pending entry is cleared only after delivery, or when it was delivered before. A failed
    // delivery leaves it, so the next call tries again.
    if (delivered) bg_install_pending{}.save(m_settings);
  });
}

// --- the task's torrent ---------------------------------------------------------------------

void bg_update_service::mark_task() {
  PELMO_ASSERT_THREAD(m_owner);
  // Reloads the record from the settings and rebuilds the set from scratch. A record without a
  // valid hash therefore leaves nothing marked.
  m_task.load();
  lt::sha1_hash hash;
  std::string hex;
  const bool found = read_task_info_hash(hash, hex);
  std::lock_guard<std::mutex> lock(m_mutex);
  m_hidden_tasks.clear();
  if (!found) return;
  m_hidden_tasks.insert(hash);
  m_log->debug("Marked hidden update task from settings: info_hash={}", hex);
}

void bg_update_service::restore_task() {
  lt::sha1_hash hash;
  std::string hex;
  // Used at start and by the restore timer. Without a valid recorded hash there is no task to
  // restore.
  if (!read_task_info_hash(hash, hex)) return;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_hidden_tasks.insert(hash);
  }
  const bg_task_record task = m_task.get();
  // Without the magnet or folder the torrent cannot be added again, so the task is dropped.
  if (task.magnet.empty() || task.save_path.empty()) {
    m_log->warn("Ignoring hidden update task with incomplete settings");
    clear_task("settings_incomplete", true, true);
    return;
  }
  std::error_code ec;
  pelmo::session::make_private_folders(task.save_path, ec);
  if (ec) {
    m_log->warn("Ignoring hidden update task; failed to create save path {}: {}", task.save_path,
                ec.message());
    clear_task("save_path_failed", true, true);
    return;
  }
  const lt::torrent_handle h = m_session.find_torrent(hash);
  // The resume flow already added it. With metadata, only a possibly finished download needs
  // picking up. Without metadata it is removed and later re-added from the saved magnet.
  if (h.is_valid()) {
    if (h.torrent_file()) {
      m_log->debug(
          "Hidden update torrent restored by normal resume flow: info_hash={}, save_path={}", hex,
          task.save_path);
      recover_ready(h);
    } else {
      m_log->debug(
          "Hidden update torrent restored without metadata; re-adding from saved magnet: "
          "info_hash={}",
          hex);
      readd_torrent(h, hash);
    }
    return;
  }
  auto state = pelmo::storage::save_resume::load_state::not_loaded;
  std::int32_t pending = 0;
  m_resume.load_status(state, pending);
  // Until resume data has loaded, the normal flow may still add this torrent itself. The check is
  // retried every second until the state reads loaded.
  if (state != pelmo::storage::save_resume::load_state::loaded) {
    arm_restore_timer();
    m_log->debug("Hidden update restore waiting for normal resume load: pending={}", pending);
    return;
  }
  add_torrent(task.magnet, task.save_path, task.debug_show_in_ui);
  m_log->debug("Restoring hidden update torrent from settings: info_hash={}, save_path={}", hex,
               task.save_path);
}

void bg_update_service::add_torrent(const std::string& magnet, const std::string& save_path,
                                    bool shown) {
  lt::error_code ec;
  // No torrent exists yet, so failing removes no torrent but still deletes any files in the
  // folder.
  lt::add_torrent_params params = lt::parse_magnet_uri(magnet, ec);
  if (ec) {
    m_log->error("bg_update add task failed: {}", ec.message());
    fail_task("add_torrent_failed", true, false);
    return;
  }
  params.save_path = save_path;
  // The hidden_update tag lets claim_added recognise the add by its tag alone, even when it fails.
  // A shown task is tagged like a web UI torrent and is recognised by its hash.
  params.userdata = pelmo::storage::client_data_for_tag(
      shown ? pelmo::storage::torrent_tags::webui : pelmo::storage::torrent_tags::hidden_update);
  // duplicate_is_error makes an add of a hash already in the session fail. The failure then
  // arrives as an add alert with an error.
  params.flags = lt::torrent_flags::auto_managed | lt::torrent_flags::duplicate_is_error |
                 lt::torrent_flags::update_subscribe | lt::torrent_flags::override_web_seeds;
  m_session.async_add_torrent(std::move(params));
}

void bg_update_service::readd_torrent(const lt::torrent_handle& h, const lt::sha1_hash& hash) {
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    // Noted before the removal so that claim_removed takes the alert as internal and does not fail
    // the task as removed by the user.
    m_expected_removals.insert(hash);
  }
  m_session.remove_torrent(h);
  // The re-add happens when the restore timer fires, through restore_task.
  arm_restore_timer();
}

void bg_update_service::arm_restore_timer() {
  std::lock_guard<std::mutex> lock(m_mutex);
  if (m_closed) return;
  // expires_after cancels a wait still pending, so several arms in a row give one restore a second
  // after the last one.
  m_restore_timer.expires_after(std::chrono::seconds(1));
  m_restore_timer.async_wait([this, lifetime = m_lifetime](const boost::system::error_code& ec) {
    // The lifetime outlives the service: once it is closed, `this` is not touched.
    if (!ec && !lifetime->closed() && !m_closed) restore_task();
  });
}

void bg_update_service::clear_task(const std::string& reason, bool delete_files,
                                   bool remove_torrent) {
  std::string hex;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    // Timers are stopped and saved web seeds forgotten first, so nothing left over from the old
    // task acts on the next one.
    m_restore_timer.cancel();
    m_fallback_timer.cancel();
    m_saved_url_seeds.clear();
  }
  hex = m_task.get().info_hash;
  lt::sha1_hash hash;
  // Only a valid recorded hash can name a torrent. With none, only the timers and the record are
  // cleared.
  if (hex.size() == 40 && pelmo::engine::parse_info_hash_hex(hex, hash)) {
    lt::torrent_handle h = m_session.find_torrent(hash);
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      // The hash is unmarked before the removal. The removal alert is then matched through
      // m_expected_removals, and the deletion alert through m_expected_deletions when files go
      // too. Both are recorded under the lock before the removal call.
      m_hidden_tasks.erase(hash);
      if (remove_torrent && h.is_valid()) {
        m_expected_removals.insert(hash);
        if (delete_files) m_expected_deletions.insert(hash);
      }
    }
    if (remove_torrent && h.is_valid()) {
      if (!delete_files) {
        m_session.remove_torrent(h);
      } else if (!pelmo::storage::remove_with_files(m_resume, m_session, h, hash)) {
        // Its files stay: no deletion will be reported.
        take_hash(m_expected_deletions, hash);
      }
    }
  }
  // The record is cleared in every case, whether or not a torrent was found.
  m_task.clear();
  m_log->debug("bg_update task cleared: reason={}", reason);
}

void bg_update_service::fail_task(const std::string& reason, bool delete_files, bool remove_torrent,
                                  const std::string& detail, const std::string& clear_reason) {
  std::string version;
  // The move to failed also reads the version for the report, before clear_task wipes the record.
  // clear_reason changes only the logged reason for the clearing.
  m_task.move(bg_task_event::failed, [&](bg_task_record& r) { version = r.version; });
  m_reports.result("failed", reason, "bg", version, detail);
  clear_task(clear_reason.empty() ? reason : clear_reason, delete_files, remove_torrent);
}

// --- completion -----------------------------------------------------------------------------

void bg_update_service::request_flush(const lt::torrent_handle& h) {
  try {
    // Asks libtorrent to write out the torrent's cache. The cache_flushed_alert that follows leads
    // to on_finished, which is how a finished download reaches verification.
    h.flush_cache();
  } catch (const std::exception& e) {
    m_log->warn("bg_update failed to request cache flush: {}", e.what());
  }
}

// Acts only on a valid, finished torrent of the task. A seeding task needs nothing. Any state
// other than ready is driven through a flush to on_finished. A ready task has its staged installer
// checked.
void bg_update_service::recover_ready(const lt::torrent_handle& h) {
  if (!h.is_valid()) return;
  const lt::torrent_status st = h.status({});
  if (!st.is_finished || !is_bg_update_torrent(pelmo::engine::torrent_id(h))) return;
  const bg_task_record task = m_task.get();
  if (task.state == bg_task_state::seeding) return;
  if (task.state != bg_task_state::ready) {
    request_flush(h);
    return;
  }
  // Hashing the staged installer is slow: it is looked at apart, and only a task
  // still ready for the same version is sent back to verification.
  if (m_staging.exchange(true)) return;
  const update_services services = m_services();
  // Starts as inspect_failed, so a check that never stores its result leads to no recovery.
  auto check = std::make_shared<staged_installer_check>(staged_installer_check::inspect_failed);
  services.run_apart([services, version = task.version,
                      check] { *check = check_staged_installer(services, version); },
                     [this, h, version = task.version, info_hash = task.info_hash, check] {
                       // The flag is released first, so every return below still lets a later
                       // staging start.
                       m_staging = false;
                       if (*check != staged_installer_check::needs_recovery ||
                           !m_task.is(version, info_hash, bg_task_state::ready))
                         return;
                       // The move to recovery_needed takes the task out of ready. The flush then
                       // leads through on_cache_flushed to on_finished, which verifies and stages
                       // the download again.
                       if (m_task.move(bg_task_event::recovery_needed)) request_flush(h);
                     });
}

void bg_update_service::on_finished(const lt::torrent_handle& h) {
  const bg_task_record task = m_task.get();
  // Without version, folder or file name the download cannot be checked, so the task fails and its
  // torrent and files go.
  if (task.version.empty() || task.save_path.empty() || task.expected_file.empty()) {
    m_log->warn("bg_update finished but bg_task settings are incomplete");
    fail_task("settings_incomplete", true, true);
    return;
  }
  const std::string file = (fs::path(task.save_path) / task.expected_file).string();
  std::error_code ec;
  if (!fs::exists(fs::status(file, ec)) || ec) {
    m_log->warn("bg_update finished but expected file is missing: {}", file);
    fail_task("expected_file_missing", true, true);
    return;
  }
  // A version that is not newer is only seeded. The seeding clock starts once and is not reset by
  // later finishes, so the age limit counts from the first one.
  if (!is_newer_than_running(task.version)) {
    m_task.move(bg_task_event::not_newer, [](bg_task_record& r) {
      if (r.seed_started_at == 0) r.seed_started_at = now_seconds();
    });
    m_log->debug(
        "bg_update package already installed or not newer; keeping task for seeding: "
        "target={}, current={}",
        task.version, running_version());
    return;
  }
  // One staging at a time; its result settles the state.
  if (m_staging.exchange(true)) return;
  // The state machine refuses the move when the task is not in a state that can start
  // verification. The staging flag is then released again.
  if (!m_task.move(bg_task_event::download_finished)) {
    m_staging = false;
    return;
  }
  m_log->debug("background update download finished: source=bg, version={}, file={}", task.version,
               file);
  m_log->debug("update_audit source=bg stage=download_finished target={} file={}", task.version,
               file);
  // Copying and checking the installer is slow: it runs apart, and the result
  // counts only for the task that asked for it.
  const update_services services = m_services();
  // Shared by both closures: the work apart fills it, and the completion reads it.
  auto result = std::make_shared<bg_staging_result>();
  services.run_apart(
      [services, file, version = task.version, result] {
        *result = verify_bg_installer(services, file, version);
      },
      [this, services, file, version = task.version, info_hash = task.info_hash, result] {
        m_staging = false;
        // The task changed while verification ran, for example it was replaced or failed. The copy
        // made for it is removed and its result ignored.
        if (!m_task.is(version, info_hash, bg_task_state::verifying)) {
          std::error_code ignored;
          fs::remove(services.file(incoming_installer_name), ignored);
          m_log->debug("bg_update verification result dropped: the task changed");
          return;
        }
        if (!result->verified) {
          // The verification chooses the failure reason, its detail and the reason logged for
          // clearing.
          fail_task(result->reason, true, true, result->detail, result->clear_reason);
          return;
        }
        std::error_code ec;
        // The incoming copy is staged under the verified digest.
        if (!stage_installer(services, incoming_installer_name, staged_installer_name,
                             result->digest, ec)) {
          m_log->error("bg_update failed to copy {} to {}: {}", file, staged_installer_name,
                       ec.message());
          fail_task("copy_update_exe_failed", true, true);
          return;
        }
        on_staged(file, version);
      });
}

void bg_update_service::on_staged(const std::string& file, const std::string& version) {
  const std::int64_t now = now_seconds();
  std::string info_hash;
  // A task that left verifying since the check started is not staged. The seeding clock starts
  // here unless it was already started.
  if (!m_task.move(bg_task_event::staged, [&](bg_task_record& r) {
        if (r.seed_started_at == 0) r.seed_started_at = now;
        info_hash = r.info_hash;
      }))
    return;
  // The pending entry names "bg", so on_client_update_ready keeps it and reports the download as
  // coming from the background update.
  bg_install_pending{"bg", version, info_hash, now}.save(m_settings);
  m_log->info("background update ready: source=bg, copied {} to {}", file, staged_installer_name);
  m_log->debug("update_audit source=bg stage=update_ready target={} update_file={}", version,
               staged_installer_name);
  if (auto* host = m_services().host) host->on_update_ready("client", version, false);
}

// --- fallback sources -----------------------------------------------------------------------

void bg_update_service::reset_fallback_sources(const lt::torrent_handle& h) {
  // Web seeds are held back so the download first uses peers. They are kept in m_saved_url_seeds
  // without duplicates across calls. HTTP seeds are removed and not kept.
  try {
    // Seeds taken off at an earlier event (the add, before the metadata) stay
    // held back: the torrent no longer lists them.
    const std::set<std::string> current = h.url_seeds();
    std::size_t saved = 0;
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      for (const std::string& url : current)
        if (std::find(m_saved_url_seeds.begin(), m_saved_url_seeds.end(), url) ==
            m_saved_url_seeds.end())
          m_saved_url_seeds.push_back(url);
      saved = m_saved_url_seeds.size();
    }
    for (const std::string& url : current) h.remove_url_seed(url);
    for (const std::string& url : h.http_seeds()) h.remove_http_seed(url);
    m_log->debug("bg_update fallback sources reset: saved_url_seeds={}", saved);
  } catch (const std::exception& e) {
    m_log->warn("bg_update failed to reset fallback sources: {}", e.what());
  }
  // Runs even when the reset failed, so whatever seeds were saved before still get scheduled.
  schedule_fallback_sources(h);
  recover_ready(h);
}

// The delay comes from the task's record: below zero disables the fallback, zero restores the
// seeds at once, and above zero arms the timer.
void bg_update_service::schedule_fallback_sources(const lt::torrent_handle& h) {
  bool empty = false;
  std::int32_t delay = 0;
  const std::int32_t webseed_delay = m_task.get().webseed_delay_seconds;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    delay = webseed_delay;
    // Each call cancels the previous wait, so the delay counts from the last event. With a delay
    // of 300 and metadata arriving 10 seconds after the add, the seeds return at 310 seconds.
    m_fallback_timer.cancel();
    empty = m_saved_url_seeds.empty();
    if (delay > 0 && !empty && !m_closed) {
      m_fallback_timer.expires_after(std::chrono::seconds(delay));
      m_fallback_timer.async_wait(
          [this, h, lifetime = m_lifetime](const boost::system::error_code& ec) {
            // The lifetime outlives the service: once it is closed, `this` is not touched.
            if (!ec && !lifetime->closed() && !m_closed) enable_fallback_sources(h);
          });
    }
  }
  if (delay < 0) {
    m_log->debug("bg_update fallback sources disabled for this task");
  } else if (empty) {
    m_log->debug("bg_update has no fallback sources to schedule");
  } else if (delay == 0) {
    enable_fallback_sources(h);
  } else {
    m_log->debug("bg_update fallback sources scheduled: delay_seconds={}", delay);
  }
}

void bg_update_service::enable_fallback_sources(const lt::torrent_handle& h) {
  lt::sha1_hash hash;
  std::string hex;
  // The handle must still be the task's torrent. A task replaced meanwhile gets no seeds from the
  // old one.
  if (!h.is_valid() || !read_task_info_hash(hash, hex) || pelmo::engine::torrent_id(h) != hash)
    return;
  std::vector<std::string> seeds;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    seeds = m_saved_url_seeds;
  }
  // Seeds are added from a copy outside the lock, since the handle calls do not need it.
  for (const auto& url : seeds) h.add_url_seed(url);
  m_log->debug("bg_update fallback sources enabled: count={}", seeds.size());
}

// --- the torrent's alerts -----------------------------------------------------------------

bool bg_update_service::claim_added(const lt::add_torrent_alert& a) {
  PELMO_ASSERT_SERIAL(m_alert_side);
  const pelmo::storage::torrent_tag tag = pelmo::storage::tag_of(a.params.userdata);
  // The hidden tag marks the add as the task's whether it succeeded or not. A failed add has no
  // torrent to remove.
  if (tag == pelmo::storage::torrent_tags::hidden_update) {
    if (a.error) {
      m_log->error("bg_update add task failed: {}", a.error.message());
      fail_task("add_torrent_failed", true, false);
    } else {
      m_log->debug("bg_update task added: info_hash={}",
                   pelmo::engine::info_hash_hex(pelmo::engine::torrent_id(a.handle)));
      reset_fallback_sources(a.handle);
    }
    return true;
  }
  // A failed add of any other torrent is not the task's.
  if (a.error) return false;
  const lt::sha1_hash id = pelmo::engine::torrent_id(a.handle);
  const bool user_add = pelmo::storage::is_user_add(tag);
  if (is_hidden_bg_update_torrent(id)) {
    // The user added the same content as a hidden task. The task gives up its claim but neither
    // removes the torrent nor deletes its files.
    if (user_add) {
      m_log->info("bg_update task stopped because user added the same content: info_hash={}",
                  pelmo::engine::info_hash_hex(id));
      // The torrent in the session is the user's own now: the task lets go of
      // it, and it stays.
      fail_task("user_added_same_hash", false, false);
    } else {
      m_log->debug("bg_update task restored: info_hash={}", pelmo::engine::info_hash_hex(id));
      reset_fallback_sources(a.handle);
    }
    return true;
  }
  // A shown debug task is reset like a hidden one but returns false, so the normal flow still
  // handles it as a visible torrent.
  if (is_bg_update_torrent(id)) {
    m_log->debug("bg_update visible debug task added: info_hash={}",
                 pelmo::engine::info_hash_hex(id));
    reset_fallback_sources(a.handle);
  }
  return false;
}

bool bg_update_service::claim_removed(const lt::torrent_removed_alert& a) {
  PELMO_ASSERT_SERIAL(m_alert_side);
  const lt::sha1_hash id = pelmo::engine::torrent_id(a.info_hashes);
  // An expected removal is consumed here. A removal of a still-marked torrent is the user's, and
  // fails the task without deleting files.
  if (take_hash(m_expected_removals, id)) {
    m_log->debug("bg_update task removed internally: info_hash={}",
                 pelmo::engine::info_hash_hex(id));
  } else if (is_bg_update_torrent(id)) {
    m_log->info("bg_update task removed by user: info_hash={}", pelmo::engine::info_hash_hex(id));
    fail_task("user_removed_task", false, false);
  } else {
    return false;
  }
  return true;
}

bool bg_update_service::claim_deleted(const lt::torrent_deleted_alert& a) {
  PELMO_ASSERT_SERIAL(m_alert_side);
  const lt::sha1_hash id = pelmo::engine::torrent_id(a.info_hashes);
  // Only deletions this service started are claimed. Others belong to the normal flow.
  if (!take_hash(m_expected_deletions, id)) return false;
  m_log->debug("bg_update task files deleted internally: info_hash={}",
               pelmo::engine::info_hash_hex(id));
  return true;
}

bool bg_update_service::claim_delete_failed(const lt::torrent_delete_failed_alert& a) {
  PELMO_ASSERT_SERIAL(m_alert_side);
  const lt::sha1_hash id = pelmo::engine::torrent_id(a.info_hashes);
  // A failed deletion started here is claimed and logged, and the task is not failed again.
  if (!take_hash(m_expected_deletions, id)) return false;
  m_log->warn("bg_update task file delete failed internally: info_hash={}, error={}",
              pelmo::engine::info_hash_hex(id), a.error.message());
  return true;
}

void bg_update_service::on_metadata_received(const lt::metadata_received_alert& a) {
  PELMO_ASSERT_SERIAL(m_alert_side);
  const lt::sha1_hash id = pelmo::engine::torrent_id(a.handle);
  if (!is_bg_update_torrent(id)) return;
  // The torrent now lists the web seeds from its metadata. The reset holds these back as well and
  // restarts the fallback delay.
  m_task.move(bg_task_event::metadata_received);
  m_log->debug("bg_update metadata ready: info_hash={}", pelmo::engine::info_hash_hex(id));
  reset_fallback_sources(a.handle);
}

void bg_update_service::on_torrent_finished(const lt::torrent_finished_alert& a) {
  PELMO_ASSERT_SERIAL(m_alert_side);
  const lt::sha1_hash id = pelmo::engine::torrent_id(a.handle);
  if (!is_bg_update_torrent(id)) return;
  m_log->debug("bg_update task finished: info_hash={}", pelmo::engine::info_hash_hex(id));
  // recover_ready flushes the cache, and the flush alert leads to on_finished.
  recover_ready(a.handle);
}

void bg_update_service::on_cache_flushed(const lt::cache_flushed_alert& a) {
  PELMO_ASSERT_SERIAL(m_alert_side);
  try {
    if (!a.handle.is_valid() || !is_bg_update_torrent(pelmo::engine::torrent_id(a.handle))) return;
    // An empty status means the torrent went away since the alert, and nothing is done.
    const auto st = pelmo::engine::status_if_alive(a.handle, {});
    if (!st || !st->is_finished) return;
    const bg_task_state state = m_task.get().state;
    // A ready or seeding task has finished its verification already. Any other state on a finished
    // torrent starts it.
    if (state != bg_task_state::ready && state != bg_task_state::seeding) on_finished(a.handle);
  } catch (const std::exception& e) {
    m_log->warn("bg_update failed to handle cache flush: {}", e.what());
  }
}

void bg_update_service::on_torrent_error(const lt::torrent_error_alert& a) {
  PELMO_ASSERT_SERIAL(m_alert_side);
  if (!is_bg_update_torrent(pelmo::engine::torrent_id(a.handle))) return;
  m_log->error("bg_update task error: {}", a.error.message());
  // A torrent error fails the task and removes the torrent with its files.
  fail_task("torrent_error", true, true);
}

}  // namespace pelmo::update
