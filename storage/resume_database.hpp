#pragma once
// The resume database: the rows of "resume.dat", one per stored torrent, and the
// thread that writes the rows that must wait for a sync of their files.
//
// Threads: every public member may be called from any thread. m_db_mutex guards
// the connection and every field marked so. m_adds_mutex guards the adds' journal
// and the running deletes alone: an add's look at them, and the settling of an
// add that went in, wait for no other add's commit and its sync. Adds that
// arrive together share one transaction and one sync of the disk (m_group_mutex
// guards the group being filled), and each add returns once the commit that holds
// its row is done.
//
// A row claims a piece only once the piece's data is on the disk: resume data of a
// torrent with files written since their last sync waits in m_pending for the
// writer thread, which syncs those files, with m_db_mutex released, then writes the
// rows of the batch in one transaction (encoding them while m_db_mutex is released
// too). The writer also lengthens the log once at the start (lengthen_log), so that
// the adds' commits overwrite it in place, and moves the log into the database file
// once a burst of adds has ended. A user's stop, start, recheck, removal with files
// and move are committed with a sync of the log before they return.
//
// Lock order: m_db_mutex before m_group_mutex and m_adds_mutex (no lock of ours is
// taken under either), and before any lock a read_page callback takes. m_db_mutex
// is held around two short waits on the engine (the flags of a torrent keep_flags
// wrote when its resume data is written, find_torrent when a journalled add
// failed); the engine's threads never take it.
#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <unordered_set>
#include <vector>

#include <spdlog/logger.h>
#include <libtorrent/add_torrent_params.hpp>
#include <libtorrent/error_code.hpp>
#include <libtorrent/info_hash.hpp>
#include <libtorrent/session.hpp>
#include <libtorrent/torrent_flags.hpp>
#include <libtorrent/torrent_handle.hpp>

#include "engine/unsynced_files.hpp"
#include "session/clock.hpp"
#include "storage/resume_file.hpp"
#include "storage/sqlite_statement.hpp"
#include "storage/torrent_adder.hpp"

namespace pelmo::storage {

// The hash a torrent is stored under, from its add parameters.
lt::sha1_hash stored_id(const lt::add_torrent_params& p);
// `p` as holding nothing until its files are checked.
void drop_pieces(lt::add_torrent_params& p);

class resume_database {
 public:
  // How long no add must have come before the adds' log goes into the database
  // file: a log lost while the program is stopped then costs nothing.
  static constexpr std::chrono::milliseconds add_burst_quiet{1000};

  // Opens (creating) the database at `db_path` (see open_resume_file) and starts
  // the writer. `unsynced` lists the files the engine's disk I/O wrote; without it
  // rows claim what the engine says at once. `outstanding` counts the resume-data
  // answers not written yet: one comes off for each answer written or dropped here.
  resume_database(lt::session& ses, std::shared_ptr<spdlog::logger> logger,
                  const std::string& db_path, pelmo::session::steady_clock_fn clock,
                  std::shared_ptr<engine::unsynced_files> unsynced,
                  std::atomic<std::int32_t>& outstanding);
  // Writes what waits, then marks a clean stop and closes the file.
  ~resume_database();
  resume_database(const resume_database&) = delete;
  resume_database& operator=(const resume_database&) = delete;

  // Set while opening, never changed after.
  const std::string& moved_aside() const { return m_moved_aside; }
  // What the opening found of the last run's log, handed out once.
  lost_resume_log take_lost_log();
  // The user was told of it: later starts no longer tell it again.
  void lost_log_told();

  // A stored row as the load reads it; the texts and the view live until the
  // callback returns.
  struct stored_row {
    int type = SQLITE_NULL;   // of RESUME: a blob of resume data, or a name as text
    std::string_view resume;  // a blob's bytes
    std::string name;         // a text's
    std::string info_hash;
    std::string save_path;
    std::string move_path;
    std::string left_path;  // a finished move's old folder, its deletes maybe not on the disk
    bool dialog = false;
    bool deleting = false;  // removed with its files, their deletes maybe not on the disk
  };
  // Hands the rows after the row `after` (moved on past them), at most `limit`, to
  // `each`, under m_db_mutex; SQLITE_ROW when `limit` rows were read, SQLITE_DONE
  // after the last row, else the error (logged).
  int read_page(std::int64_t& after, int limit, const std::function<void(const stored_row&)>& each);
  // Stored resume data of `info_hash` appended to `buffer`; `ec` is "no such file or
  // directory" when there is none.
  void load_resume(const lt::sha1_hash& info_hash, std::vector<char>& buffer, std::error_code& ec);

  // Writes the row of a torrent about to be added from `params` (an existing row
  // is kept), together with the rows of the adds that arrive meanwhile; true once
  // it is committed, else false with `ec` (ENOSPC for a full disk, EIO otherwise).
  bool journal_add(const lt::add_torrent_params& params, const lt::sha1_hash& id, bool dialog,
                   lt::error_code& ec);
  // True while an add of `id` whose row that add wrote waits for its add alert.
  bool row_written_by_add(const lt::sha1_hash& id);
  // Ends one journalled add of `id`; a failed one leaves no row behind, unless the
  // torrent of that hash in the session is one `stored` says is kept.
  void settle_add(const lt::sha1_hash& id, bool failed,
                  const std::function<bool(const lt::torrent_handle&)>& stored);

  // torrent_adder's writes, each synced before it returns.
  void keep_flags(const lt::sha1_hash& id, lt::torrent_flags_t flags, lt::torrent_flags_t mask);
  // Drops the stored pieces of `id`; false when its row holds no resume data.
  bool keep_recheck(const lt::sha1_hash& id);
  bool drop_stored(const lt::sha1_hash& id, bool files);
  // Notes the target of a move of `id` that is starting; until the engine reports
  // it ended (note_moved, note_move_failed) or the torrent is removed,
  // moving_elsewhere answers true for any other target.
  void note_move(const lt::sha1_hash& id, const std::string& target);
  bool moving_elsewhere(const lt::sha1_hash& id, const std::string& target);
  std::int64_t keep_pending_url(const std::string& url, torrent_tag tag, lt::error_code& ec);
  void forget_pending_url(std::int64_t id);
  std::vector<torrent_adder::pending_url> pending_urls();

  // The engine's recheck of `id` is done: its resume data claims pieces again.
  void recheck_done(const lt::sha1_hash& id);
  // The files of `ids` (`files`) are now in `path`, moved from `old_path`: synced
  // there with their folders, then the row says so and names `old_path` until the
  // folders there are synced too (a start that still finds it named deletes what
  // is left there). Files still in `old_path` were kept there by the move (`path`
  // held them already): the row then names no old folder, and their number is
  // returned, for the user to be told.
  int note_moved(const lt::info_hash_t& ids, const std::string& path, const std::string& old_path,
                 const lt::file_storage& files);
  // A move the last run left running was settled by the start: the row of `hex`
  // names `folder` and no move, and with `check` claims no piece until checked.
  void move_settled(const std::string& hex, const std::string& folder, bool check);
  // The engine's move of `ids` failed: its files stay in `save_path` (the kept
  // names of its sources are settled there first); the target it was noted with,
  // empty when none was.
  std::string note_move_failed(const lt::info_hash_t& ids, const std::string& save_path,
                               const lt::file_storage& files);
  // The torrent `ids` was removed: its row goes, unless an add of it came after the
  // removal, or it was removed with its files (the row goes once they are deleted).
  // False when the row could not be deleted.
  bool forget_removed(const lt::info_hash_t& ids);
  // The engine deleted the files of `ids` removed with them: the folders they lay
  // in are synced, then its row goes. When it could not (`failed`), the row stays
  // marked: the next start deletes what is left.
  void files_deleted(const lt::info_hash_t& ids, const lt::error_code& failed);
  // The engine is told to delete the files of `id`, dropped with them; until
  // files_deleted, deletes_running says so: an add of it now would find them half
  // gone.
  void deletes_starting(const lt::sha1_hash& id);
  bool deletes_running(const lt::sha1_hash& id);
  // What the last run left undone, finished at the start: the files of the row of
  // `hex` removed with them were deleted (its row goes), or what a move left in
  // `left_path` (the row no longer names it).
  void removal_finished(const std::string& hex);
  void left_copy_deleted(const std::string& hex, const std::string& left_path);
  // Resume data the engine answered for `h` (`id`), `held` in the add dialog:
  // written now, or by the writer once its files are synced. False when writing
  // it failed.
  bool store_answer(const lt::sha1_hash& id, const lt::torrent_handle& h,
                    lt::add_torrent_params params, bool held);
  // The row of a torrent without metadata: its name and save path.
  void insert_text_row(const lt::sha1_hash& id, const std::string& name,
                       const std::string& save_path);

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

  // Writes the row of a torrent about to be added, together with the rows of the
  // adds that arrive meanwhile; true once it is committed.
  bool journal_row(const lt::add_torrent_params& p, const lt::sha1_hash& id, bool dialog,
                   lt::error_code& ec);
  // Writes and commits `group`'s rows in one transaction; under m_db_mutex.
  void commit_rows(commit_group& group);
  // Rewrites the stored resume data of `hex` with `change` through `update_sql`
  // (?1 the data, ?2 the hash, ?3 `third` when given); false when the row holds
  // none. Under m_db_mutex.
  bool rewrite_resume(const std::string& hex, const char* update_sql,
                      const std::function<void(lt::add_torrent_params&)>& change,
                      const std::string* third = nullptr);
  // Writes the row of `params`, unless the torrent was dropped; `encoded`, when
  // given, is `params` encoded before the lock, used unless the row's rules change
  // them. Under m_db_mutex.
  bool store_row(const lt::sha1_hash& id, const lt::torrent_handle& h,
                 lt::add_torrent_params& params, bool held,
                 const std::vector<char>* encoded = nullptr);
  // The kept names a move of `ids` from `old_path` gave its sources (see
  // engine/kept_sources) go, once every copy in `path` is synced.
  void drop_kept_once_synced(const lt::info_hash_t& ids, const std::string& path,
                             const std::string& old_path, const lt::file_storage& files);
  // One noted move of `id` ended. Under m_db_mutex.
  void move_ended(const lt::sha1_hash& id);
  // Takes the pending row of `id` out (a removal, a recheck or a drop makes it void).
  // Under m_db_mutex.
  void drop_pending(const lt::sha1_hash& id);
  // Syncs the files of `ids` written since their last sync; false (logged) when one failed.
  bool sync_written(const lt::info_hash_t& ids);
  // The writer thread: pending rows and the log after adds.
  void run_writer();
  void write_pending(std::unique_lock<std::mutex>& db_lock);

  lt::session& m_session;
  std::shared_ptr<spdlog::logger> m_logger;
  pelmo::session::steady_clock_fn m_clock;
  std::shared_ptr<engine::unsynced_files> m_unsynced;
  std::atomic<std::int32_t>& m_outstanding;
  const std::string m_db_path;
  std::string m_moved_aside;
  std::mutex m_db_mutex;
  sqlite3* m_db = nullptr;        // guarded by m_db_mutex
  sqlite_statement_cache m_kept;  // of m_db; guarded by m_db_mutex
  lost_resume_log m_lost_log;     // guarded by m_db_mutex
  std::mutex m_adds_mutex;
  std::map<lt::sha1_hash, journal_entry> m_journal;  // guarded by m_adds_mutex
  std::mutex m_group_mutex;
  std::shared_ptr<commit_group> m_group =
      std::make_shared<commit_group>();  // guarded by m_group_mutex
  // Torrents whose row keep_flags wrote in this run (guarded by m_db_mutex): only
  // their resume data can be older than their row. Never shrinks; one entry a torrent.
  std::unordered_set<lt::sha1_hash> m_flags_kept;
  // Torrents whose row drop_stored deleted (guarded by m_db_mutex): their resume
  // data is not written again until they are added anew.
  std::unordered_set<lt::sha1_hash> m_dropped;
  // The moves noted and not ended yet, all to one target; guarded by m_db_mutex.
  struct running_move {
    std::string target;
    int count = 0;
  };
  std::map<lt::sha1_hash, running_move> m_moving;
  // Torrents whose files the engine was told to delete, until it reports them
  // deleted (files_deleted); guarded by m_adds_mutex.
  std::unordered_set<lt::sha1_hash> m_deleting;
  // Torrents whose recheck keep_recheck stored, until the engine reports it done
  // (guarded by m_db_mutex): resume data made before the check claims none of its pieces.
  std::unordered_set<lt::sha1_hash> m_rechecking;
  // Guarded by m_db_mutex: the rows waiting for a sync, the writer's wake-up and
  // the adds committed since the log last went into the database file.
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
