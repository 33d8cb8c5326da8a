#pragma once
// The SQLite file "resume.dat" itself: opening it (a damaged one is moved aside
// and a new one started), the check of the write-ahead log an unclean stop of the
// last run left, the mark in the file that tells the next start whether this run
// stopped cleanly, and the commits that are on the disk when they return.
//
// Threads: plain functions on one connection; the caller (resume_database) holds
// the lock that guards the connection around each of them.
#include <sqlite3.h>

#include <string>

#include <spdlog/logger.h>

#include "storage/sqlite_statement.hpp"

namespace pelmo::storage {

// The write-ahead log the last run left behind when it did not stop cleanly, as
// the start found it: missing, or damaged (with what is wrong with it). Rows
// written since the last checkpoint, torrents added or changed shortly before the
// stop, may be lost with it.
struct lost_resume_log {
  enum class state { none, missing, damaged };
  state found = state::none;
  std::string reason;  // what is wrong with a damaged one
};

// Commits after this level is set are not synced on their own; the next synced
// commit takes them along.
inline constexpr char relaxed_sync_sql[] = "PRAGMA synchronous=NORMAL;";
// Each commit syncs the log before it returns. Outside a transaction only.
inline constexpr char full_sync_sql[] = "PRAGMA synchronous=FULL;";

// Opens `path` with its tables, creating it, and marks it as in use; null (logged)
// when it cannot be opened. A damaged file is moved aside (its new name in
// `moved_aside`) and a new one started; a log lost or damaged by an unclean stop
// is logged and told in `lost`. Anything but a regular file of ours at its name or
// its journal's is set aside first (not_own_file_aside); a link is never followed.
sqlite3* open_resume_file(const std::string& path, spdlog::logger& log, std::string& moved_aside,
                          lost_resume_log& lost);
// The mark beside the database file at `path` that keeps a lost log found at a
// start until the user was told of it ("resume.dat-lost"); open_resume_file hands
// its finding out again at every start while it is there.
std::string lost_log_mark_path(const std::string& path);
// The user was told (the notice raised and its log line written): the mark goes.
void lost_resume_log_told(const std::string& path);
// A clean stop: everything goes into the database file, marked as not in use, and
// the log may go. Clears `kept` and closes its connection (null is fine).
void close_resume_file(sqlite_statement_cache& kept, spdlog::logger& log);
// Writes zeros, synced, after the end of the write-ahead log of `db` up to the
// length it reaches before SQLite's own checkpoint starts it again from its
// beginning: the commits that follow overwrite it in place, and a sync that does
// not make the file longer costs less. The log is never cut while the database is
// open, so once is enough. False while there is no log with its header yet (try
// again later); true once done, not needed or failed (logged; the zeros written
// are taken back). Not inside a transaction; a power cut in the middle of it leaves
// a tail of zeros the start's check of the log passes over, as SQLite does.
bool lengthen_log(sqlite3* db, spdlog::logger& log);
// Moves the log into the database file as far as `mode` goes; `when` names the
// moment in the warning of a failure.
void checkpoint(sqlite3* db, int mode, const char* when, spdlog::logger& log);
// SQLite's message for the last failure on `db`, also when it is not open.
const char* db_error(sqlite3* db);

// Statements run while it lives are on the disk when it ends: each commit syncs
// the log. A change the database holds already writes nothing and syncs nothing,
// yet it may hold it only through a resume-data save's commit, which does not sync
// (the engine's save of a pause can come before the web API's stop gets the lock):
// then the log is synced as it stands. Not inside a transaction. The pragmas that
// set the level are kept in `kept`, the connection's cache.
class synced_commits {
 public:
  synced_commits(sqlite_statement_cache& kept, spdlog::logger& log);
  ~synced_commits();
  synced_commits(const synced_commits&) = delete;
  synced_commits& operator=(const synced_commits&) = delete;

 private:
  void sync_log();

  sqlite_statement_cache& m_kept;
  sqlite3* m_db;
  spdlog::logger& m_log;
  int m_written = 0;
};

}  // namespace pelmo::storage
