#pragma once
// The resume store: keeps one row per torrent in the SQLite file "resume.dat" so that
// every torrent can be added again at the next start, and re-adds them. Torrents
// enter the session through add_torrent(), which writes their row before the engine
// adds them, so a torrent is restorable from the moment its adder reports success.
//
// This class decides when the engine is asked for a torrent's resume data: on the
// alerts it subscribes to, on a rotation through every torrent, and for torrents
// that progressed or changed. Its parts: resume_database (the rows and the writer
// thread), resume_loader (the load at start) and missing_files_aborter (the engine
// plugin that stops torrents whose files are gone).
//
// Threads: add_torrent, keep_flags, keep_recheck, drop_stored, note_move, the
// pending URL adds' calls, load_resume, load_status, outstanding, take_lost_log,
// take_left_reports and missing_files_error may be called from any thread; the
// database and the loader lock what they keep. handle_alert and batch_handled run
// on the thread that dispatches alerts; the two handle sets, the rotation cursor,
// the periodic times and the other fields below m_alert_side are touched only
// there, by store_torrent, by flush (called at shutdown from the thread that then
// pumps alerts itself, after the pump thread has stopped) and by load_all (called
// while the host is being built), one of them at a time (m_alert_side checks it).
// The outstanding count is atomic.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <system_error>
#include <vector>

#include <spdlog/logger.h>
#include <libtorrent/add_torrent_params.hpp>
#include <libtorrent/alert_types.hpp>
#include <libtorrent/error_code.hpp>
#include <libtorrent/session.hpp>
#include <libtorrent/torrent_handle.hpp>
#include <libtorrent/torrent_status.hpp>

#include "engine/alert_dispatcher.hpp"
#include "engine/alert_handlers.hpp"
#include "engine/held_trackers.hpp"
#include "engine/unsynced_files.hpp"
#include "session/thread_checker.hpp"
#include "storage/missing_files_aborter.hpp"
#include "storage/resume_database.hpp"
#include "storage/resume_file.hpp"
#include "storage/resume_loader.hpp"
#include "storage/torrent_adder.hpp"

namespace pelmo::storage {

class save_resume : public engine::alert_observer, public torrent_adder {
 public:
  using load_state = resume_load_state;
  using lost_log = lost_resume_log;
  static constexpr std::int64_t rotation_period_ns = 900'000'000'000;
  // How often torrents the engine marks as modified are asked for resume data: what
  // a crash can cost is about this much downloading.
  static constexpr std::chrono::seconds default_modified_interval{60};
  // How often torrents are looked at for progress worth saving before the minute is
  // up: a crash loop shorter than a minute must still keep what was downloaded.
  static constexpr std::chrono::seconds progress_check_interval{5};
  // New pieces since the last save that are worth saving at once: 5 % of the
  // torrent, at most 64.
  static int progress_worth_saving(int num_pieces);

  static constexpr std::chrono::milliseconds add_burst_quiet = resume_database::add_burst_quiet;

  // Opens (creating) the database at `db_path`; without it the store still runs and
  // every statement fails and is logged. `clock` is the steady clock (tests pass
  // their own). `unsynced` lists the files the engine's disk I/O wrote (see
  // plain_file_disk_io); without it rows claim what the engine says at once.
  // `trackers` holds the user's tracker lists of torrents whose trackers the
  // engine does not announce to (see server_url_guard): rows store those lists.
  save_resume(lt::session& ses, std::shared_ptr<spdlog::logger> logger, const std::string& db_path,
              engine::alert_dispatcher& dispatcher, pelmo::session::steady_clock_fn clock = {},
              std::shared_ptr<engine::unsynced_files> unsynced = nullptr,
              std::shared_ptr<const engine::held_trackers> trackers = nullptr);
  ~save_resume() override;
  save_resume(const save_resume&) = delete;
  save_resume& operator=(const save_resume&) = delete;

  // Adds every stored torrent asynchronously (see resume_loader::load_all).
  void load_all(const lt::add_torrent_params& tmpl,
                const std::function<void()>& between_pages = {});
  static constexpr int load_page_rows = resume_loader::page_rows;
  static constexpr std::chrono::seconds load_stall_limit = resume_loader::stall_limit;
  void load_status(load_state& state, std::int32_t& count);
  // Asks every stored torrent the engine marks as changed since its last save for a
  // last save, and ends the periodic requests.
  void flush();
  // Resume-data requests not yet answered or whose rows are not written yet; the
  // host pumps alerts until it is 0.
  std::int32_t outstanding() const { return m_outstanding.load(); }
  // Why a torrent was stopped at load because its files were damaged; clear when
  // it was not (or has been started again since).
  lt::error_code missing_files_error(const lt::sha1_hash& id) const {
    return m_missing->error_of(id);
  }

  void handle_alert(const lt::alert* a) override;
  void batch_handled() override;

  // Stored resume data of `info_hash` appended to `buffer`; `ec` is "no such file or
  // directory" when there is none.
  void load_resume(const lt::sha1_hash& info_hash, std::vector<char>& buffer, std::error_code& ec);

  // torrent_adder: writes the torrent's row (an existing row is kept), with the
  // added time set when the adder gave none, then adds it asynchronously. A
  // torrent held for the add dialog (torrent_tags::webui_dialog) is marked so in its
  // row and restored into the dialog, until its storage is moved (or a move is
  // noted); the engine is not asked for its resume data before. False with `ec`
  // (ENOSPC for a full disk, EIO otherwise) when the row could not be written;
  // nothing is added then.
  bool add_torrent(lt::add_torrent_params params, lt::error_code& ec) override;
  // A stored torrent's flags rewritten at once (a row without resume data, or none,
  // is left alone).
  void keep_flags(const lt::sha1_hash& id, lt::torrent_flags_t flags,
                  lt::torrent_flags_t mask) override;
  // Its pieces dropped at once (a row without resume data, or none, is left alone
  // and the engine is not asked).
  void keep_recheck(const lt::sha1_hash& id, const lt::torrent_handle& h) override;
  bool drop_stored(const lt::sha1_hash& id, bool files = true) override;
  void deletes_starting(const lt::sha1_hash& id) override { m_database.deletes_starting(id); }
  void note_move(const lt::sha1_hash& id, const std::string& target) override;
  bool moving_elsewhere(const lt::sha1_hash& id, const std::string& target) override {
    return m_database.moving_elsewhere(id, target);
  }
  // Kept in their own table, PENDING_URLS; each keep syncs the disk.
  std::int64_t keep_pending_url(const std::string& url, torrent_tag tag,
                                lt::error_code& ec) override;
  void forget_pending_url(std::int64_t id) override;
  std::vector<pending_url> pending_urls() override;

  // `first` asks the engine even when it thinks nothing changed: a new torrent must
  // get its row whatever flags its adder gave it. A restored one (not `first`) is
  // not asked: its row holds what it was added from; nor is one whose add wrote
  // its row.
  void store_torrent(const lt::torrent_handle& h, bool first = true);

  // Interval of the requests to modified torrents; tests shorten it.
  void set_modified_interval(std::chrono::seconds interval);

  // Path of the database file a damaged one was moved to this run; empty when none.
  std::string moved_aside() const { return m_database.moved_aside(); }

  // What this start found of the log an unclean stop of the last run left behind,
  // handed out once (the host tells the user); later calls find none.
  lost_log take_lost_log() { return m_database.take_lost_log(); }
  // The user was told of what take_lost_log() handed out; until then every start
  // hands it out again, also after a start that ended early.
  void lost_log_told() { m_database.lost_log_told(); }
  // What this start deleted of the files the last run left (a removal with the
  // files or a move a power cut cut short), or refused to, and the old copies
  // moves kept (a move onto files already there, one the last stop cut short),
  // handed out once (the host tells the user).
  std::vector<left_files_report> take_left_reports();

 private:
  // What a torrent's row is written from.
  struct stored_torrent {
    lt::sha1_hash id;
    std::string name;
    std::string save_path;
    bool has_metadata = false;
  };
  // `t` as the engine holds the torrent added with `p`; false when `p` alone
  // cannot tell (its save path is relative).
  static bool stored_of_params(const lt::add_torrent_params& p, const lt::sha1_hash& id,
                               stored_torrent& t);
  void store_torrent(const lt::torrent_handle& h, const stored_torrent& t, bool first);

  // False when the engine reports the handle invalid (nothing was counted).
  bool request_resume_data(const lt::torrent_handle& h, bool only_if_modified = true);
  void subscribe_alerts();
  void on_added(const lt::add_torrent_alert* added);
  void on_storage_moved(const lt::storage_moved_alert& moved);
  void on_move_failed(const lt::storage_moved_failed_alert& failed);
  // Logs that `kept` files of `name` stay in `folder` (`why`) and keeps the report
  // for take_left_reports.
  void tell_kept(const std::string& name, const std::string& folder, int kept,
                 const std::string& why);
  // Asks every stored torrent the engine marks as modified for resume data; with
  // `grown_only`, only those with progress_worth_saving() new pieces.
  void request_modified(bool grown_only = false);
  // Asks the torrents of `statuses` the engine marks as changed since their last save
  // (with `grown_only`, only those with progress_worth_saving() new pieces), logging
  // their names with `log_names`; how many were asked.
  int request_if_modified(const std::vector<lt::torrent_status>& statuses, bool grown_only = false,
                          bool log_names = false);
  // The engine's present status of `handles`, read in one call; a torrent gone
  // meanwhile keeps a blank one.
  std::vector<lt::torrent_status> refreshed_status(const std::vector<lt::torrent_handle>& handles,
                                                   lt::status_flags_t flags);
  // Asks the torrents of m_changed that the engine marks as modified, and empties it.
  void request_changed();
  // False when the handling ended early (no periodic step).
  bool on_removed(const lt::torrent_removed_alert* removed);
  bool on_resume_data(const lt::save_resume_data_alert* saved);
  // Runs after each alert the store handles. The statistics of running torrents
  // drive it, and the state updates the host's torrent history asks the engine
  // for about once a second keep it going while every torrent is stopped.
  void periodic_step();

  lt::session& m_session;
  std::shared_ptr<missing_files_record> m_missing = std::make_shared<missing_files_record>();
  std::shared_ptr<spdlog::logger> m_logger;
  engine::alert_dispatcher& m_dispatcher;
  engine::alert_handlers m_alerts;
  pelmo::session::steady_clock_fn m_clock;
  std::atomic<std::int32_t> m_outstanding{0};
  resume_database m_database;
  resume_loader m_loader;
  session::serial_checker m_alert_side;
  // Ordered by the identity of the torrent object, so a handle whose torrent is
  // gone still finds its entry.
  std::set<lt::torrent_handle> m_save_set;
  std::set<lt::torrent_handle>::iterator m_cursor;
  std::set<lt::torrent_handle> m_excluded;
  std::chrono::steady_clock::time_point m_last_periodic;
  std::chrono::steady_clock::time_point m_last_modified;
  std::chrono::steady_clock::time_point m_last_progress_check;
  // A statistics alert came since the last look for progress.
  bool m_statistics_seen = false;
  // Paused or resumed in the batch of alerts being handled.
  std::set<lt::torrent_handle> m_changed;
  // Restored torrents whose resume data is still being checked: the finish that
  // check reports changes nothing.
  std::set<lt::torrent_handle> m_checking;
  // New torrents whose row their add wrote, until their first check ends: one that
  // never went to checking its files found none, and is as that row holds it.
  std::set<lt::torrent_handle> m_fresh;
  // The piece count of each torrent's last stored resume data.
  std::map<lt::torrent_handle, int> m_saved_pieces;
  const std::shared_ptr<const engine::held_trackers> m_held_trackers;  // may be null
  std::chrono::seconds m_modified_interval = default_modified_interval;
  bool m_flushing = false;
  // The old copies this run's moves kept, until handed out; guarded by m_kept_mutex.
  std::mutex m_kept_mutex;
  std::vector<left_files_report> m_kept_copies;
};

}  // namespace pelmo::storage
