#pragma once
// The background update: a client update that the manifest names as a magnet
// link, downloaded as a torrent in a folder of its own, hidden from the user
// unless the manifest asks to show it, first from peers and later also from its
// web seeds; verified and staged as "update.exe" once complete, then seeded for
// at most 15 days. The task survives restarts as one record in the settings (the
// "bg_task_" keys), the installer waiting to run as another ("bg_install_pending_");
// the update result reports go out once per version and outcome.
//
// Three parts: the task's record in the settings (update/bg_task_store.hpp, where
// the task's state moves), the update reports (update/bg_update_reports.hpp), and
// here the task torrent's life: adding it, holding back and restoring its web
// seeds, seeing it complete, staging its installer and ending it.
//
// Threads: built, marked and closed on the owner's thread (checked), restored
// there and by the restore timer. The updater calls the task operations on the
// network thread (tests call them from theirs), the alert handlers and the
// torrent-event claims run on the thread that pumps alerts (checked), the timers and the
// end of the staging work on the network thread, and the membership tests also on
// the torrent history's updater thread.
//
// Locks: m_mutex guards the three hash sets, the saved web seeds and the timers.
// It is a leaf, as are the task store's and the reports' own: none is held while
// the engine session, the updater or another of them is called.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <spdlog/logger.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <libtorrent/alert_types.hpp>
#include <libtorrent/session.hpp>

#include "engine/alert_dispatcher.hpp"
#include "engine/alert_handlers.hpp"
#include "session/thread_checker.hpp"
#include "storage/save_resume.hpp"
#include "storage/save_settings_interface.hpp"
#include "update/bg_task_store.hpp"
#include "update/bg_update_reports.hpp"
#include "update/update_interface.hpp"
#include "update/update_services.hpp"

namespace pelmo::update {

// The info-hash of an update's magnet link, as the engine reads it: the link must
// name exactly one torrent ("xt=" once, "urn:btih:" with 40 hexadecimal digits).
bool parse_magnet_info_hash(const std::string& magnet, lt::sha1_hash& out);
std::string bg_update_save_path(const bg_update_request& request);

class bg_update_service : public pelmo::engine::alert_observer {
 public:
  // `services` makes the updater's services of the owner, called without a lock of
  // the service held; `lifetime` is theirs: once it is closed, no timer of the
  // service touches it.
  bg_update_service(lt::session& session, boost::asio::io_context& network,
                    pelmo::engine::alert_dispatcher& dispatcher,
                    pelmo::storage::save_settings_interface& settings,
                    pelmo::storage::save_resume& resume, std::shared_ptr<spdlog::logger> log,
                    std::shared_ptr<update_lifetime> lifetime,
                    std::function<update_services()> services);
  // Closes; never throws.
  ~bg_update_service() override;
  bg_update_service(const bg_update_service&) = delete;
  bg_update_service& operator=(const bg_update_service&) = delete;

  // Reads the task record and notes its torrent as the task's; before the resume
  // store loads its torrents, so that their adds are known as the task's.
  void mark_task();
  // Adds the task's torrent again once the resume store is loaded (retrying every
  // second until then), or ends a task that cannot go on.
  void restore_task();
  // No alert, timer or staging result reaches the service after this returns;
  // before the updater's lifetime is closed.
  void close();

  // The updater's calls (update_interface).
  bool start_bg_update(const bg_update_request& request);
  void on_new_version_seen(const std::string& version);
  bool has_bg_task_for(const std::string& version);
  void stop_bg_task(const std::string& version, const char* reason);
  // A client installer of `version` is ready to run (either path): the pending
  // install is recorded and its download source reported.
  void on_client_update_ready(const std::string& version);
  // At start-up: reports the outcome of an installer that waited at the last run,
  // and forgets it once the report is delivered.
  void report_pending_install();

  bool is_bg_update_torrent(const lt::sha1_hash& info_hash);
  // The task's torrent while it is not shown in the web UI.
  bool is_hidden_bg_update_torrent(const lt::sha1_hash& info_hash);

  // The service's part of the torrent events: true when the torrent was the task's.
  bool claim_added(const lt::add_torrent_alert& a);
  bool claim_removed(const lt::torrent_removed_alert& a);
  bool claim_deleted(const lt::torrent_deleted_alert& a);
  bool claim_delete_failed(const lt::torrent_delete_failed_alert& a);

  void handle_alert(const lt::alert* a) override { m_alerts.handle(a); }

 private:
  bool read_task_info_hash(lt::sha1_hash& hash, std::string& hex);
  // Ends the task: lets go of its info-hash and, when asked, removes its torrent
  // (and files) as the service's own doing, which shows no notification.
  void clear_task(const std::string& reason, bool delete_files, bool remove_torrent);
  // Reports the failure for the task's version, then clears the task with
  // `clear_reason` (empty: `reason`).
  void fail_task(const std::string& reason, bool delete_files, bool remove_torrent,
                 const std::string& detail = "", const std::string& clear_reason = "");
  void add_torrent(const std::string& magnet, const std::string& save_path, bool shown);
  // Removes the task's torrent keeping its files and adds it again a second later.
  void readd_torrent(const lt::torrent_handle& h, const lt::sha1_hash& hash);
  void arm_restore_timer();
  void request_flush(const lt::torrent_handle& h);
  void recover_ready(const lt::torrent_handle& h);
  void on_finished(const lt::torrent_handle& h);
  void on_staged(const std::string& file, const std::string& version);
  void reset_fallback_sources(const lt::torrent_handle& h);
  void schedule_fallback_sources(const lt::torrent_handle& h);
  void enable_fallback_sources(const lt::torrent_handle& h);
  bool take_hash(std::set<lt::sha1_hash>& set, const lt::sha1_hash& hash);

  void on_metadata_received(const lt::metadata_received_alert& a);
  void on_torrent_finished(const lt::torrent_finished_alert& a);
  void on_cache_flushed(const lt::cache_flushed_alert& a);
  void on_torrent_error(const lt::torrent_error_alert& a);

  // Not owned: the host's, all of them outlive the service.
  lt::session& m_session;
  pelmo::engine::alert_dispatcher& m_dispatcher;  // subscribed until close()
  pelmo::storage::save_settings_interface& m_settings;
  pelmo::storage::save_resume& m_resume;
  std::shared_ptr<spdlog::logger> m_log;
  // The updater's, shared with it; outlives the service's timers.
  std::shared_ptr<update_lifetime> m_lifetime;
  std::function<update_services()> m_services;   // set by the constructor
  pelmo::session::thread_checker m_owner{true};  // bound by the constructor
  pelmo::session::serial_checker m_alert_side;   // the thread that pumps alerts, one at a time

  bg_task_store m_task;         // loaded by mark_task()
  bg_update_reports m_reports;  // its deliveries' completions use m_settings only

  std::mutex m_mutex;
  // The task's info-hash while it runs (one at most); any thread reads it.
  std::set<lt::sha1_hash> m_hidden_tasks;  // guarded by m_mutex
  // Removals and deletions of the task's torrent that the service made itself,
  // until the engine reports them; guarded by m_mutex.
  std::set<lt::sha1_hash> m_expected_removals;
  std::set<lt::sha1_hash> m_expected_deletions;
  // The task torrent's web seeds, held back until the fallback timer; guarded by
  // m_mutex, emptied when the task ends.
  std::vector<std::string> m_saved_url_seeds;
  // Guarded by m_mutex; armed only while open; close() cancels them.
  boost::asio::steady_timer m_restore_timer;
  boost::asio::steady_timer m_fallback_timer;
  // Set once by close(), under m_mutex; timers read it without.
  std::atomic<bool> m_closed{false};
  // A staged installer is being copied and checked apart (one at a time): set by
  // the step that starts it, cleared by its end on the network thread.
  std::atomic<bool> m_staging{false};

  pelmo::engine::alert_handlers m_alerts;  // filled by the constructor
};

}  // namespace pelmo::update
