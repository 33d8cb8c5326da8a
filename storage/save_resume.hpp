#pragma once
// The resume store: keeps one row per torrent in the SQLite file "resume.dat" so that
// every torrent can be added again at the next start, and re-adds them. Torrents
// enter the session through add_torrent(), which writes their row before the engine
// adds them, so a torrent is restorable from the moment its adder reports success.
//
// Threads: add_torrent, keep_flags, keep_recheck, drop_stored and note_move may be called from
// any thread (web API workers, the auto-load worker, the main thread). handle_alert runs on the
// thread that dispatches alerts; the two handle sets, the rotation cursor and the periodic times
// are touched only there, by store_torrent, by flush (called at shutdown from the thread that then
// pumps alerts itself, after the pump thread has stopped) and by load_all (called
// while the host is being built), one of them at a time (m_alert_side checks it).
// m_db_mutex guards the database connection and the
// add journal (every statement runs under it). Adds that arrive together share one
// transaction and one sync of the disk (m_group_mutex guards the group being
// filled), and each add returns once the commit that holds its row is done. The
// pending URL adds' calls may be called from any thread.
// m_mutex guards the load state, its
// count and the hashes being restored, which load_status hands to any thread, and
// what the start found of the last run's log. The
// outstanding count is atomic. Lock order: m_db_mutex before m_mutex and m_group_mutex. m_db_mutex
// is held around two short waits on the engine (the flags of a torrent keep_flags wrote when its
// resume data is written, find_torrent when a journalled add failed); the engine's threads never
// take it.
//
// A row claims a piece only once the piece's data is on the disk: resume data of a
// torrent with files written since their last sync waits in m_pending (under
// m_db_mutex) for the writer thread, which syncs those files, with m_db_mutex
// released, then writes the rows of the batch in one transaction. The writer also
// moves the log into the database file once a burst of adds has ended. A user's
// stop, start, recheck, removal with files and move are committed with a sync of
// the log before they return.
//
// missing_files_aborter is an engine plugin: the session owns it and calls it on its
// network thread.
#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include <spdlog/logger.h>
#include <libtorrent/add_torrent_params.hpp>
#include <libtorrent/alert_types.hpp>
#include <libtorrent/error_code.hpp>
#include <libtorrent/extensions.hpp>
#include <map>
#include <mutex>

#include <libtorrent/io_context.hpp>
#include <libtorrent/operations.hpp>
#include <libtorrent/session.hpp>
#include <libtorrent/torrent_handle.hpp>

#include "session/alert_dispatcher.hpp"
#include "session/alert_handlers.hpp"
#include "session/thread_checker.hpp"
#include "session/unsynced_files.hpp"
#include "storage/torrent_adder.hpp"

namespace pelmo::storage {

// The torrents stopped because their files no longer match their resume data,
// with the reason. The engine has no public way to put a torrent into its error
// state, so this record is what shows the error until the user starts the torrent
// again or removes it. Any thread may call it.
class missing_files_record {
 public:
  void set(const lt::sha1_hash& id, const lt::error_code& ec);
  void clear(const lt::sha1_hash& id);
  // The reason the torrent was stopped; clear when it was not.
  lt::error_code error_of(const lt::sha1_hash& id) const;

 private:
  mutable std::mutex m_mutex;
  std::map<lt::sha1_hash, lt::error_code> m_errors;
};

// Stops a torrent whose files on disk no longer match its resume data, so that it
// is not checked into a fresh download. It stays paused and outside the queue,
// and `record` keeps the reason.
class missing_files_aborter : public lt::plugin {
 public:
  missing_files_aborter(std::shared_ptr<spdlog::logger> logger,
                        std::shared_ptr<missing_files_record> record);

  lt::feature_flags_t implemented_features() override;
  void added(const lt::session_handle& ses) override;
  void on_alert(const lt::alert* a) override;

  // True for the resume-check failures that mean files were deleted or truncated.
  static bool is_missing_files(const lt::error_code& ec, lt::operation_t op);

 private:
  std::shared_ptr<spdlog::logger> m_logger;
  std::shared_ptr<missing_files_record> m_record;
  lt::io_context* m_context = nullptr;  // the session's network context, set by added()
};

class save_resume : public session::alert_observer, public torrent_adder {
 public:
  // not_loaded: nothing loaded yet, or the load failed; loading: torrents were
  // handed to the engine and their add results are pending; loaded: every stored
  // torrent is in the session.
  enum class load_state : std::int32_t { not_loaded = 0, loading = 1, loaded = 2 };
  using clock_fn = std::function<std::chrono::steady_clock::time_point()>;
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

  // How long no add must have come before the adds' log goes into the database
  // file: a log lost while the program is stopped then costs nothing.
  static constexpr std::chrono::milliseconds add_burst_quiet{1000};

  // Opens (creating) the database at `db_path`; without it the store still runs and
  // every statement fails and is logged. `clock` is the steady clock (tests pass
  // their own). `unsynced` lists the files the engine's disk I/O wrote (see
  // plain_file_disk_io); without it rows claim what the engine says at once.
  save_resume(lt::session& ses, std::shared_ptr<spdlog::logger> logger, const std::string& db_path,
              session::alert_dispatcher& dispatcher, clock_fn clock = {},
              std::shared_ptr<session::unsynced_files> unsynced = nullptr);
  ~save_resume() override;
  save_resume(const save_resume&) = delete;
  save_resume& operator=(const save_resume&) = delete;

  // Adds every stored torrent asynchronously, each from a copy of `tmpl`, a page
  // of rows at a time. `between_pages`, when given, runs between two pages with no
  // lock of the store held; it hands the alerts queued so far to their observers
  // (this store among them). It runs until the engine has answered the adds of
  // every page but the last, or has answered none for `load_stall_limit`: the
  // engine queues an add's alerts only when it gets to the add, and its alert
  // queue keeps the largest size it ever had.
  void load_all(const lt::add_torrent_params& tmpl,
                const std::function<void()>& between_pages = {});
  static constexpr int load_page_rows = 256;
  static constexpr std::chrono::seconds load_stall_limit{10};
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
  // torrent held for the add dialog (tag 44) is marked so in its row and restored
  // into the dialog, until its storage is moved (or a move is noted); the engine
  // is not asked for its resume data before. False with `ec`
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
  void note_move(const lt::sha1_hash& id, const std::string& target) override;
  // Kept in their own table, PENDING_URLS; each keep syncs the disk.
  std::int64_t keep_pending_url(const std::string& url, int mode, lt::error_code& ec) override;
  void forget_pending_url(std::int64_t id) override;
  std::vector<pending_url> pending_urls() override;

  // `first` asks the engine even when it thinks nothing changed: a new torrent must
  // get its row whatever flags its adder gave it. A restored one (not `first`) is
  // not asked: its row holds what it was added from; nor is one whose add wrote
  // its row.
  void store_torrent(const lt::torrent_handle& h, bool first = true);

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

  // Interval of the requests to modified torrents; tests shorten it.
  void set_modified_interval(std::chrono::seconds interval);

  // Path of the database file a damaged one was moved to this run; empty when none.
  std::string moved_aside() const { return m_moved_aside; }

  // The write-ahead log the last run left behind when it did not stop cleanly, as
  // this start found it: missing, or damaged (with what is wrong with it). Rows
  // written since the last checkpoint, torrents added or changed shortly before
  // the stop, may be lost with it.
  struct lost_log {
    enum class state { none, missing, damaged };
    state found = state::none;
    std::string reason;  // what is wrong with a damaged one
  };
  // What this start found, handed out once (the host tells the user); later calls
  // find none.
  lost_log take_lost_log();

 private:
  struct journal_entry {
    int adds = 0;           // adds of this hash not yet confirmed by their add alert
    bool inserted = false;  // one of them wrote the row (an existing row was kept)
  };
  // The rows of adds waiting for one commit. Filled under m_group_mutex; written,
  // and `done` and `result` set, under m_db_mutex.
  struct commit_group {
    struct row {
      lt::sha1_hash id;
      std::vector<char> resume;
      bool dialog = false;  // held for the add dialog
    };
    std::vector<row> rows;
    bool done = false;
    int result = SQLITE_OK;
  };
  // Resume data waiting for its torrent's files to be synced.
  struct pending_row {
    lt::torrent_handle handle;
    lt::add_torrent_params params;
    bool held = false;      // in the add dialog
    std::uint64_t seq = 0;  // a newer answer replaces the row under another number
  };

  // False when the engine reports the handle invalid (nothing was counted).
  bool request_resume_data(const lt::torrent_handle& h, bool only_if_modified = true);
  // Reads and adds the rows after the row `after` (moved on past them), at most a
  // page; SQLITE_ROW when a full page was read, SQLITE_DONE after the last row,
  // else the error. Under m_db_mutex and m_mutex.
  int load_page(const lt::add_torrent_params& tmpl, std::int64_t& after);
  // Opens `db_path`; a damaged file is moved aside and a fresh one opened instead.
  void open_database(const std::string& db_path);
  // Empty when the open database holds a sound TORRENTS table (or nothing yet);
  // otherwise what is wrong with it, and `damaged` tells whether the file itself is
  // (rather than the check failing for a passing reason).
  std::string check_database(bool& damaged);
  void subscribe_alerts();
  void on_added(const lt::add_torrent_alert* added);
  // True while an add of `id` whose row that add wrote waits for its add alert.
  bool row_written_by_add(const lt::sha1_hash& id);
  // Ends one journalled add of `id`; a failed one leaves no row behind.
  void settle_journal(const lt::sha1_hash& id, bool failed);
  void wait_for_earlier_pages(const std::function<void()>& between_pages);
  // Writes the row of a torrent about to be added, together with the rows of the
  // adds that arrive meanwhile; true once it is committed.
  bool journal_row(const lt::add_torrent_params& p, const lt::sha1_hash& id, bool dialog,
                   lt::error_code& ec);
  // Writes and commits `group`'s rows in one transaction; under m_db_mutex.
  void commit_rows(commit_group& group);
  // Rewrites the stored resume data of `hex` with `change` through `update_sql`
  // (?1 the data, ?2 the hash); false when the row holds none. Under m_db_mutex.
  bool rewrite_resume(const std::string& hex, const char* update_sql,
                      const std::function<void(lt::add_torrent_params&)>& change);
  // At load: the target of a move the row names, when the files are there and no
  // longer in the stored folder.
  void prefer_move_target(lt::add_torrent_params& p, const std::string& target);
  // At load: a payload file cut to 0 bytes while the program was stopped. The
  // engine's check takes such a file for one not written yet and then cannot map
  // it ("Invalid argument"); holding nothing, it goes, and the engine finds the file
  // missing and stops the torrent, as after any other cut.
  void remove_emptied_files(const lt::add_torrent_params& p);
  void on_storage_moved(const lt::storage_moved_alert& moved);
  void on_move_failed(const lt::storage_moved_failed_alert& failed);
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
  // Writes the row of `params`, unless the torrent was dropped; under m_db_mutex.
  bool store_row(const lt::sha1_hash& id, const lt::torrent_handle& h,
                 lt::add_torrent_params& params, bool held);
  // Takes the pending row of `id` out (a removal, a recheck or a drop makes it void).
  // Under m_db_mutex.
  void drop_pending(const lt::sha1_hash& id);
  // Syncs the files of `ids` written since their last sync; false (logged) when one failed.
  bool sync_written(const lt::info_hash_t& ids);
  // The writer thread: pending rows and the log after adds.
  void run_writer();
  void write_pending(std::unique_lock<std::mutex>& db_lock);
  // Checks the log left by the last run before the database is opened, and after
  // opening marks the file as in use; a clean stop marks it unused.
  void check_log(const std::string& path, bool log_found, const std::string& log_problem);
  void checkpoint(int mode, const char* when);
  // Runs after each alert the store handles. The statistics of running torrents
  // drive it, and the state updates the host's torrent history asks the engine
  // for about once a second keep it going while every torrent is stopped.
  void periodic_step();

  lt::session& m_session;
  std::shared_ptr<missing_files_record> m_missing = std::make_shared<missing_files_record>();
  std::shared_ptr<spdlog::logger> m_logger;
  session::alert_dispatcher& m_dispatcher;
  session::alert_handlers m_alerts;
  clock_fn m_clock;
  std::mutex m_db_mutex;
  sqlite3* m_db = nullptr;
  std::map<lt::sha1_hash, journal_entry> m_journal;
  std::mutex m_group_mutex;
  std::shared_ptr<commit_group> m_group = std::make_shared<commit_group>();
  // Torrents whose row keep_flags wrote in this run (under m_db_mutex): only their
  // resume data can be older than their row. Never shrinks; one entry a torrent.
  std::unordered_set<lt::sha1_hash> m_flags_kept;
  // Torrents whose row drop_stored deleted (under m_db_mutex): their resume data
  // is not written again until they are added anew.
  std::unordered_set<lt::sha1_hash> m_dropped;
  // Torrents whose recheck keep_recheck stored, until the engine reports it done
  // (under m_db_mutex): resume data made before the check claims none of its pieces.
  std::unordered_set<lt::sha1_hash> m_rechecking;
  std::string m_moved_aside;
  std::mutex m_mutex;
  lost_log m_lost_log;  // set while opening, then under m_mutex
  load_state m_load_state = load_state::not_loaded;
  std::int32_t m_load_count = 0;
  bool m_load_reading = false;          // load_all has pages left to read
  std::set<lt::sha1_hash> m_restoring;  // loaded by load_all, add alert not seen yet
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
  // The piece count of each torrent's last stored resume data.
  std::map<lt::torrent_handle, int> m_saved_pieces;
  std::chrono::seconds m_modified_interval = default_modified_interval;
  std::atomic<std::int32_t> m_outstanding{0};
  bool m_flushing = false;
  session::serial_checker m_alert_side;
  std::shared_ptr<session::unsynced_files> m_unsynced;
  // Under m_db_mutex: the rows waiting for a sync, the writer's wake-up and the adds
  // committed since the log last went into the database file.
  std::map<lt::sha1_hash, pending_row> m_pending;
  std::uint64_t m_pending_seq = 0;
  std::condition_variable m_writer_wake;
  bool m_writer_stop = false;
  int m_adds_since_checkpoint = 0;
  std::chrono::steady_clock::time_point m_last_add;
  // Started last: everything it touches is built.
  std::thread m_writer;
};

}  // namespace pelmo::storage
