#include "storage/save_resume.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <system_error>
#include <utility>

#include <boost/asio/post.hpp>
#include <libtorrent/alert_types.hpp>
#include <libtorrent/error.hpp>
#include <libtorrent/info_hash.hpp>
#include <libtorrent/read_resume_data.hpp>
#include <libtorrent/torrent_flags.hpp>
#include <libtorrent/torrent_info.hpp>
#include <libtorrent/torrent_status.hpp>
#include <libtorrent/write_resume_data.hpp>

#include "session/alert_numbers.hpp"
#include "session/file_helpers.hpp"
#include "session/private_file.hpp"
#include "session/torrent_handle_helpers.hpp"
#include "session/utf_text.hpp"
#include "storage/damaged_file.hpp"
#include "storage/sqlite_statement.hpp"
#include "storage/torrent_tags.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

namespace pelmo::storage {

namespace {

constexpr char create_table_sql[] =
    "CREATE TABLE TORRENTS(INFOHASH STRING PRIMARY KEY NOT NULL,RESUME BLOB NOT NULL);";
constexpr char add_save_path_sql[] = "ALTER TABLE TORRENTS ADD SAVE_PATH STRING DEFAULT NULL;";
// The folder a move of the torrent's files is going to, while it runs: a crash
// after the files left the stored folder still finds them.
constexpr char add_move_path_sql[] = "ALTER TABLE TORRENTS ADD MOVE_PATH STRING DEFAULT NULL;";
// 1 while the torrent waits in the add dialog: it is restored waiting there.
constexpr char add_dialog_sql[] = "ALTER TABLE TORRENTS ADD DIALOG INTEGER DEFAULT 0;";
// Adds by URL answered while their torrent file is still being fetched.
constexpr char create_pending_urls_sql[] =
    "CREATE TABLE IF NOT EXISTS PENDING_URLS(ID INTEGER PRIMARY KEY,URL TEXT NOT NULL,"
    "MODE INTEGER NOT NULL);";
constexpr char insert_pending_url_sql[] = "INSERT INTO PENDING_URLS(URL,MODE) VALUES(?1, ?2);";
constexpr char delete_pending_url_sql[] = "DELETE FROM PENDING_URLS WHERE ID = ?1;";
constexpr char select_pending_urls_sql[] = "SELECT ID,URL,MODE FROM PENDING_URLS ORDER BY ID;";
// The stored torrents a page at a time, after the row ?1.
constexpr char select_page_sql[] =
    "SELECT RESUME,INFOHASH,SAVE_PATH,MOVE_PATH,DIALOG,rowid FROM TORRENTS WHERE rowid > ?1 "
    "ORDER BY rowid LIMIT ?2;";
constexpr char delete_sql[] = "DELETE FROM TORRENTS WHERE INFOHASH = :ih;";
// A replaced row keeps the target of a move still running.
constexpr char replace_sql[] =
    "INSERT INTO TORRENTS(INFOHASH,RESUME) VALUES(?1, ?2) "
    "ON CONFLICT(INFOHASH) DO UPDATE SET RESUME = ?2, SAVE_PATH = NULL;";
// A row that is already there (a stored torrent added again at start, or the row
// its adder wrote) stays.
constexpr char insert_text_sql[] =
    "INSERT OR IGNORE INTO TORRENTS(INFOHASH,RESUME,SAVE_PATH) VALUES(?, ?, ?);";
// The row of a torrent about to be added; the row of a torrent already stored
// (added again) keeps its progress.
constexpr char journal_sql[] =
    "INSERT OR IGNORE INTO TORRENTS(INFOHASH,RESUME,DIALOG) VALUES(?, ?, ?);";
constexpr char update_resume_sql[] = "UPDATE TORRENTS SET RESUME = ?1 WHERE INFOHASH = ?2;";
// Bound as replace_sql is.
constexpr char held_resume_sql[] = "UPDATE TORRENTS SET RESUME = ?2 WHERE INFOHASH = ?1;";
constexpr char moved_resume_sql[] =
    "UPDATE TORRENTS SET RESUME = ?1, MOVE_PATH = NULL, DIALOG = 0 WHERE INFOHASH = ?2;";
constexpr char moved_text_sql[] =
    "UPDATE TORRENTS SET SAVE_PATH = ?1, MOVE_PATH = NULL WHERE INFOHASH = ?2 AND "
    "typeof(RESUME) = 'text';";
// A torrent whose files are sent somewhere has left the add dialog.
constexpr char move_path_sql[] =
    "UPDATE TORRENTS SET MOVE_PATH = ?1, DIALOG = 0 WHERE INFOHASH = ?2;";
constexpr char move_failed_sql[] = "UPDATE TORRENTS SET MOVE_PATH = NULL WHERE INFOHASH = ?1;";
constexpr char columns_sql[] = "PRAGMA table_info(TORRENTS);";
constexpr char tables_sql[] = "SELECT count(*) FROM sqlite_master;";
constexpr char quick_check_sql[] = "PRAGMA quick_check;";
constexpr char select_one_sql[] = "SELECT RESUME FROM TORRENTS WHERE INFOHASH = :ih;";
// The level changes only outside a transaction: the adds' own commits sync the
// disk before they are answered.
constexpr char begin_group_sql[] = "PRAGMA synchronous=FULL;BEGIN;";
constexpr char relaxed_sync_sql[] = "PRAGMA synchronous=NORMAL;";
// 1 in the database file while a run has it open: a run that ended without
// closing it (killed, or the power cut) left its last rows in the log.
constexpr char user_version_sql[] = "PRAGMA user_version;";
constexpr char in_use_sql[] = "PRAGMA user_version=1;";
constexpr char not_in_use_sql[] = "PRAGMA user_version=0;";

// Pages this connection has written to the log or the database file so far.
int pages_written(sqlite3* db) {
  int written = 0;
  int highest = 0;
  sqlite3_db_status(db, SQLITE_DBSTATUS_CACHE_WRITE, &written, &highest, 0);
  return written;
}

// Statements run while it lives are on the disk when it ends: each commit syncs
// the log. A change the database holds already writes nothing and syncs nothing,
// yet it may hold it only through a resume-data save's commit, which does not sync
// (the engine's save of a pause can come before the web API's stop gets the lock):
// then the log is synced as it stands. Not inside a transaction.
class synced_commits {
 public:
  synced_commits(sqlite3* db, spdlog::logger& log) : m_db(db), m_log(log) {
    if (m_db == nullptr) return;
    sqlite3_exec(m_db, "PRAGMA synchronous=FULL;", nullptr, nullptr, nullptr);
    m_written = pages_written(m_db);
  }
  ~synced_commits() {
    if (m_db == nullptr) return;
    if (pages_written(m_db) == m_written) sync_log();
    sqlite3_exec(m_db, relaxed_sync_sql, nullptr, nullptr, nullptr);
  }
  synced_commits(const synced_commits&) = delete;
  synced_commits& operator=(const synced_commits&) = delete;

 private:
  void sync_log() {
    // The write-ahead log while the database uses one; a rollback journal is closed
    // between transactions, and those commits sync the database file themselves.
    sqlite3_file* log = nullptr;
    if (sqlite3_file_control(m_db, "main", SQLITE_FCNTL_JOURNAL_POINTER, &log) != SQLITE_OK ||
        log == nullptr || log->pMethods == nullptr)
      return;
    const int rc = log->pMethods->xSync(log, SQLITE_SYNC_NORMAL);
    if (rc != SQLITE_OK) m_log.error("failed to sync the resume log: {}", sqlite3_errstr(rc));
  }

  sqlite3* m_db;
  spdlog::logger& m_log;
  int m_written = 0;
};

constexpr char log_cut_inside_page[] = "it ends inside a page";

// What is wrong with the write-ahead log at `path`, which SQLite would pass over
// in silence (it reads the log up to its last whole commit); empty when nothing is.
std::string log_problem(const std::string& path) {
  std::error_code ec;
  const std::uintmax_t size = std::filesystem::file_size(path, ec);
  if (ec) return std::string();
  if (size == 0) return "it is empty";
  unsigned char header[32];
  std::ifstream in(path, std::ios::binary);
  if (size < sizeof header || !in.read(reinterpret_cast<char*>(header), sizeof header))
    return "it is cut short";
  const auto big_endian = [&](int at) {
    return std::uint32_t{header[at]} << 24 | std::uint32_t{header[at + 1]} << 16 |
           std::uint32_t{header[at + 2]} << 8 | std::uint32_t{header[at + 3]};
  };
  const std::uint32_t magic = big_endian(0);
  if ((magic & ~1u) != 0x377f0682u) return "its header is damaged";
  // The header's checksum, over its words in the order the magic number names.
  std::uint32_t s0 = 0, s1 = 0;
  for (int at = 0; at < 24; at += 8) {
    const auto word = [&](int w) {
      if (magic & 1u) return big_endian(w);
      return std::uint32_t{header[w + 3]} << 24 | std::uint32_t{header[w + 2]} << 16 |
             std::uint32_t{header[w + 1]} << 8 | std::uint32_t{header[w]};
    };
    s0 += word(at) + s1;
    s1 += word(at + 4) + s0;
  }
  if (s0 != big_endian(24) || s1 != big_endian(28)) return "its header is damaged";
  const std::uintmax_t frame = 24 + std::uintmax_t{big_endian(8)};
  if ((size - sizeof header) % frame != 0) return log_cut_inside_page;
  return std::string();
}

const char* db_error(sqlite3* db) {
  return db ? sqlite3_errmsg(db) : "resume database is not open";
}

// Binds `values` and runs a statement that gives no rows; each failure is logged
// as "failed to prepare|bind|step <what> statement".
bool run_logged(spdlog::logger& log, sqlite_statement& st, const char* what,
                std::initializer_list<sqlite_value> values) {
  const char* failed_step = !st.prepared()                     ? "prepare"
                            : st.bind_all(values) != SQLITE_OK ? "bind"
                            : st.step() != SQLITE_DONE         ? "step"
                                                               : nullptr;
  if (failed_step == nullptr) return true;
  log.error("failed to {} {} statement: {}", failed_step, what,
            st.error("resume database is not open"));
  return false;
}

// Stored as holding nothing until checked.
void drop_pieces(lt::add_torrent_params& p) {
  p.have_pieces.clear();
  p.verified_pieces.clear();
  p.unfinished_pieces.clear();
  p.flags &= ~lt::torrent_flags::seed_mode;
}

// What a failed write means to the adder that asked for it.
lt::error_code write_error(int rc) {
  return lt::error_code((rc & 0xff) == SQLITE_FULL ? ENOSPC : EIO, lt::generic_category());
}

// The hash a torrent is stored under, from its add parameters.
lt::sha1_hash params_id(const lt::add_torrent_params& p) {
  return session::torrent_id(p.ti ? p.ti->info_hashes() : p.info_hashes);
}

// Resume data keeps only the info dictionary of a .torrent file: its announce URLs
// and web seeds must be in the row's own lists, or a torrent restored from a row its
// adder wrote finds no peers.
void keep_torrent_sources(lt::add_torrent_params& row) {
  if (!row.ti) return;
  const auto missing = [](const auto& list, const std::string& url) {
    return std::find(list.begin(), list.end(), url) == list.end();
  };
  row.tracker_tiers.resize(row.trackers.size(), 0);
  for (const lt::announce_entry& tracker : row.ti->trackers()) {
    if (!missing(row.trackers, tracker.url)) continue;
    row.trackers.push_back(tracker.url);
    row.tracker_tiers.push_back(tracker.tier);
  }
  for (const lt::web_seed_entry& seed : row.ti->web_seeds()) {
    auto& seeds = seed.type == lt::web_seed_entry::url_seed ? row.url_seeds : row.http_seeds;
    if (missing(seeds, seed.url)) seeds.push_back(seed.url);
  }
}

// The bytes of `ti`'s files under `folder` (a file counts up to its size in the
// torrent); -1 when none of them is there at all.
std::int64_t bytes_held(const lt::torrent_info& ti, const std::string& folder) {
  const lt::file_storage& files = ti.files();
  std::int64_t held = -1;
  for (const lt::file_index_t i : files.file_range()) {
    if (files.pad_file_at(i)) continue;
    std::error_code ec;
    const std::uintmax_t size = std::filesystem::file_size(files.file_path(i, folder), ec);
    if (ec) continue;
    held =
        std::max<std::int64_t>(held, 0) +
        static_cast<std::int64_t>(std::min(size, static_cast<std::uintmax_t>(files.file_size(i))));
  }
  return held;
}

}  // namespace

void missing_files_record::set(const lt::sha1_hash& id, const lt::error_code& ec) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_errors[id] = ec;
}

void missing_files_record::clear(const lt::sha1_hash& id) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_errors.erase(id);
}

lt::error_code missing_files_record::error_of(const lt::sha1_hash& id) const {
  std::lock_guard<std::mutex> lock(m_mutex);
  auto it = m_errors.find(id);
  return it == m_errors.end() ? lt::error_code() : it->second;
}

missing_files_aborter::missing_files_aborter(std::shared_ptr<spdlog::logger> logger,
                                             std::shared_ptr<missing_files_record> record)
    : m_logger(std::move(logger)), m_record(std::move(record)) {}

lt::feature_flags_t missing_files_aborter::implemented_features() { return alert_feature; }

void missing_files_aborter::added(const lt::session_handle& ses) {
  lt::session_handle handle = ses;
  m_context = &handle.get_context();
}

bool missing_files_aborter::is_missing_files(const lt::error_code& ec, lt::operation_t op) {
  // A deleted file fails the size check while stating it, a truncated one while
  // comparing sizes; both leave the engine about to re-check and download again.
  return ec == lt::errors::mismatching_file_size &&
         (op == lt::operation_t::file_stat || op == lt::operation_t::check_resume);
}

void missing_files_aborter::on_alert(const lt::alert* a) {
  // Starting the torrent again (or removing it) ends the error.
  if (const auto* resumed = lt::alert_cast<lt::torrent_resumed_alert>(a)) {
    m_record->clear(session::torrent_id(resumed->handle));
    return;
  }
  if (const auto* removed = lt::alert_cast<lt::torrent_removed_alert>(a)) {
    m_record->clear(session::torrent_id(removed->info_hashes));
    return;
  }
  const auto* rejected = lt::alert_cast<lt::fastresume_rejected_alert>(a);
  if (rejected == nullptr || m_context == nullptr) return;
  if (!is_missing_files(rejected->error, rejected->op)) return;

  // We are inside the engine's own call here; act once it has returned.
  lt::torrent_handle h = rejected->handle;
  std::string name = rejected->torrent_name();
  std::string reason = rejected->error.message();
  std::string file = rejected->file_path();
  auto logger = m_logger;
  auto record = m_record;
  lt::error_code error = rejected->error;
  boost::asio::post(*m_context, [h, name, reason, file, logger, record, error] {
    try {
      if (!h.is_valid()) return;
      // Out of the queue first, or the queue could start it again.
      h.unset_flags(lt::torrent_flags::auto_managed);
      h.pause();
      record->set(session::torrent_id(h), error);
      if (logger)
        logger->warn("stopped {}: {} ({})", session::printable_log_text(name), reason,
                     session::printable_log_text(file));
    } catch (const lt::system_error&) {
      // Removed in the meantime.
    }
  });
}

save_resume::save_resume(lt::session& ses, std::shared_ptr<spdlog::logger> logger,
                         const std::string& db_path, session::alert_dispatcher& dispatcher,
                         clock_fn clock, std::shared_ptr<session::unsynced_files> unsynced)
    : m_session(ses),
      m_logger(std::move(logger)),
      m_dispatcher(dispatcher),
      m_clock(clock ? std::move(clock) : clock_fn([] { return std::chrono::steady_clock::now(); })),
      m_cursor(m_save_set.end()),
      m_last_periodic(m_clock()),
      m_last_modified(m_last_periodic),
      m_last_progress_check(m_last_periodic),
      m_unsynced(std::move(unsynced)) {
  subscribe_alerts();

  m_session.add_extension(std::make_shared<missing_files_aborter>(m_logger, m_missing));

  open_database(db_path);
  m_writer = std::thread([this] { run_writer(); });
}

namespace {

// Opens `path` for reading and writing, creating it; null (logged) on failure.
sqlite3* open_file(const std::string& path, spdlog::logger& log) {
  sqlite3* db = nullptr;
  std::error_code private_ec;  // 0600 whatever the umask; -wal and -shm take it
  pelmo::session::make_private_file(path, private_ec);
  const int rc =
      sqlite3_open_v2(path.c_str(), &db,
                      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX, nullptr);
  if (rc == SQLITE_OK) return db;
  log.error("Can't open resume file [{}]: {}", path, db ? sqlite3_errmsg(db) : sqlite3_errstr(rc));
  sqlite3_close(db);
  return nullptr;
}

}  // namespace

void save_resume::open_database(const std::string& path) {
  namespace fs = std::filesystem;
  // Looked at before SQLite opens the file: it reads what it can of the log.
  std::error_code log_ec;
  const std::string log_path = path + "-wal";
  const bool log_found = fs::exists(log_path, log_ec);
  const std::string problem_of_log = log_found ? log_problem(log_path) : std::string();
  bool damaged = false;
  std::string problem;
  std::error_code fs_ec;
  // SQLite reads an empty file as an empty database; here it means the rows are gone.
  if (fs::is_regular_file(path, fs_ec) && fs::file_size(path, fs_ec) == 0 && !fs_ec) {
    damaged = true;
    problem = "the file is empty (0 bytes)";
  } else {
    m_db = open_file(path, *m_logger);
    if (m_db == nullptr) return;
    problem = check_database(damaged);
    if (!damaged) {
      // Something else went wrong (busy, I/O): keep the file as it is.
      if (!problem.empty()) m_logger->error("Can't check resume file [{}]: {}", path, problem);
    } else {
      sqlite3_close(m_db);
      m_db = nullptr;
    }
  }

  if (damaged) {
    std::error_code move_ec;
    const std::string aside = move_damaged_database_aside(path, move_ec);
    if (aside.empty()) {
      m_logger->error("resume file [{}] is damaged ({}) and could not be moved aside: {}", path,
                      problem, move_ec.message());
      return;
    }
    m_logger->error("resume file [{}] is damaged ({}); moved it to [{}] and started a new one",
                    path, problem, aside);
    m_moved_aside = aside;
    m_db = open_file(path, *m_logger);
    if (m_db == nullptr) return;
  }

  sqlite3_busy_timeout(m_db, 512);
  // A commit costs one sync of the log instead of several of two files. Rows
  // written outside an add's commit or a user's action are not synced on their
  // own: the next synced commit takes them along, and a killed process loses none
  // of them.
  sqlite3_exec(m_db, "PRAGMA journal_mode=WAL;", nullptr, nullptr, nullptr);
  sqlite3_exec(m_db, relaxed_sync_sql, nullptr, nullptr, nullptr);
  // Both fail harmlessly once the table and the column exist.
  sqlite3_exec(m_db, create_table_sql, nullptr, nullptr, nullptr);
  sqlite3_exec(m_db, add_save_path_sql, nullptr, nullptr, nullptr);
  sqlite3_exec(m_db, add_move_path_sql, nullptr, nullptr, nullptr);
  sqlite3_exec(m_db, add_dialog_sql, nullptr, nullptr, nullptr);
  sqlite3_exec(m_db, create_pending_urls_sql, nullptr, nullptr, nullptr);
  check_log(path, log_found, problem_of_log);
}

void save_resume::check_log(const std::string& path, bool log_found,
                            const std::string& log_problem) {
  int in_use = 0;
  {
    sqlite_statement version(m_db, user_version_sql);
    if (version.step() == SQLITE_ROW) in_use = version.column_int(0);
  }
  // After a clean stop everything is in the database file and the log is gone.
  if (in_use != 0 && !log_found) {
    m_lost_log.found = lost_log::state::missing;
    m_logger->error(
        "the write-ahead log of resume file [{}] is missing after an unclean stop: torrents added "
        "or changed since its last checkpoint may be lost",
        path);
  } else if (in_use != 0 && !log_problem.empty()) {
    // A log that ends inside a page may only have lost the change being written
    // when the program was killed, which no one was told was done.
    if (log_problem != log_cut_inside_page) {
      m_lost_log.found = lost_log::state::damaged;
      m_lost_log.reason = log_problem;
    }
    m_logger->log(
        log_problem == log_cut_inside_page ? spdlog::level::warn : spdlog::level::err,
        "the write-ahead log of resume file [{}] is damaged ({}) after an unclean stop: torrents "
        "added or changed since its last checkpoint may be lost",
        path, log_problem);
  }
  {
    synced_commits synced(m_db, *m_logger);
    sqlite3_exec(m_db, in_use_sql, nullptr, nullptr, nullptr);
  }
  // The mark goes into the database file itself, where a lost log leaves it.
  checkpoint(SQLITE_CHECKPOINT_PASSIVE, "at the start");
}

save_resume::lost_log save_resume::take_lost_log() {
  std::lock_guard<std::mutex> l(m_mutex);
  return std::exchange(m_lost_log, lost_log());
}

void save_resume::checkpoint(int mode, const char* when) {
  const int rc = sqlite3_wal_checkpoint_v2(m_db, nullptr, mode, nullptr, nullptr);
  // Busy: a reader holds the log; the next checkpoint takes it.
  if (rc != SQLITE_OK && rc != SQLITE_BUSY)
    m_logger->warn("could not move the resume log into the database {}: {}", when, db_error(m_db));
}

void save_resume::run_writer() {
  std::unique_lock<std::mutex> db_lock(m_db_mutex);
  for (;;) {
    m_writer_wake.wait_for(db_lock, add_burst_quiet,
                           [this] { return m_writer_stop || !m_pending.empty(); });
    if (!m_pending.empty()) write_pending(db_lock);
    const bool burst_ended =
        m_writer_stop || std::chrono::steady_clock::now() - m_last_add >= add_burst_quiet;
    if (m_adds_since_checkpoint > 0 && burst_ended && m_db != nullptr) {
      // A log deleted or cut while the program is stopped then costs none of them.
      checkpoint(SQLITE_CHECKPOINT_PASSIVE, "after adds");
      m_adds_since_checkpoint = 0;
    }
    if (m_writer_stop && m_pending.empty()) return;
  }
}

void save_resume::write_pending(std::unique_lock<std::mutex>& db_lock) {
  struct taken {
    lt::sha1_hash id;
    lt::info_hash_t ids;
    std::uint64_t seq;
    bool synced;
  };
  std::vector<taken> batch;
  batch.reserve(m_pending.size());
  for (const auto& [id, row] : m_pending)
    batch.push_back({id, row.params.info_hashes, row.seq, false});
  db_lock.unlock();
  for (taken& t : batch) t.synced = sync_written(t.ids);
  db_lock.lock();
  // One transaction for the batch: one write of the log.
  const bool transaction =
      m_db != nullptr && sqlite3_exec(m_db, "BEGIN;", nullptr, nullptr, nullptr) == SQLITE_OK;
  int settled = 0;
  for (const taken& t : batch) {
    const auto row = m_pending.find(t.id);
    // Void (removed, rechecked, dropped) or replaced by a newer answer meanwhile.
    if (row == m_pending.end() || row->second.seq != t.seq) continue;
    if (t.synced) store_row(t.id, row->second.handle, row->second.params, row->second.held);
    m_pending.erase(row);
    ++settled;
  }
  if (transaction && sqlite3_exec(m_db, "COMMIT;", nullptr, nullptr, nullptr) != SQLITE_OK) {
    m_logger->error("failed to store the synced resume data: {}", db_error(m_db));
    if (!sqlite3_get_autocommit(m_db)) sqlite3_exec(m_db, "ROLLBACK;", nullptr, nullptr, nullptr);
  }
  m_outstanding -= settled;
}

bool save_resume::sync_written(const lt::info_hash_t& ids) {
  if (!m_unsynced) return true;
  std::string failed;
  int error = 0;
  if (m_unsynced->sync(ids, failed, error)) return true;
  m_logger->error("Could not sync [{}] to the disk ({}); its new pieces are not stored",
                  session::printable_log_text(failed),
                  std::error_code(error, std::generic_category()).message());
  return false;
}

void save_resume::drop_pending(const lt::sha1_hash& id) {
  if (m_pending.erase(id) != 0) --m_outstanding;
}

std::string save_resume::check_database(bool& damaged) {
  damaged = false;
  const auto failed = [&](int rc) {
    damaged = is_sqlite_damage(rc) || is_sqlite_damage(sqlite3_extended_errcode(m_db));
    return std::string(sqlite3_errmsg(m_db));
  };
  {
    sqlite_statement check(m_db, quick_check_sql);
    const int rc = check.step();
    if (rc != SQLITE_ROW) return failed(rc);
    const std::string verdict = check.column_text(0);
    if (verdict != "ok") {
      damaged = true;
      return "integrity check: " + verdict;
    }
  }
  {
    sqlite_statement tables(m_db, tables_sql);
    const int rc = tables.step();
    if (rc != SQLITE_ROW) return failed(rc);
    if (tables.column_int(0) == 0) return std::string();  // a new file
  }
  sqlite_statement columns(m_db, columns_sql);
  bool info_hash = false;
  bool resume = false;
  int rc;
  while ((rc = columns.step()) == SQLITE_ROW) {
    const std::string name = columns.column_text(1);
    info_hash = info_hash || name == "INFOHASH";
    resume = resume || name == "RESUME";
  }
  if (rc != SQLITE_DONE) return failed(rc);
  if (!info_hash || !resume) {
    damaged = true;
    return "it has no TORRENTS table with INFOHASH and RESUME columns";
  }
  return std::string();
}

save_resume::~save_resume() {
  m_dispatcher.unsubscribe(this);
  {
    std::lock_guard<std::mutex> db_lock(m_db_mutex);
    m_writer_stop = true;
  }
  m_writer_wake.notify_all();
  // It writes what waits first.
  m_writer.join();
  std::lock_guard<std::mutex> db_lock(m_db_mutex);
  if (m_db != nullptr) {
    // A clean stop: everything goes into the database file, and the log may go.
    {
      synced_commits synced(m_db, *m_logger);
      sqlite3_exec(m_db, not_in_use_sql, nullptr, nullptr, nullptr);
    }
    checkpoint(SQLITE_CHECKPOINT_TRUNCATE, "at the stop");
  }
  sqlite3_close(m_db);
}

void save_resume::load_status(load_state& state, std::int32_t& count) {
  std::lock_guard<std::mutex> l(m_mutex);
  state = m_load_state;
  count = m_load_count;
}

void save_resume::load_all(const lt::add_torrent_params& tmpl,
                           const std::function<void()>& between_pages) {
  PELMO_ASSERT_SERIAL(m_alert_side);
  {
    std::lock_guard<std::mutex> l(m_mutex);
    m_load_count = 0;
    m_load_state = load_state::loading;
    m_load_reading = true;
  }
  std::int64_t after = 0;
  int rc = SQLITE_ROW;
  while (rc == SQLITE_ROW) {
    {
      std::lock_guard<std::mutex> db_lock(m_db_mutex);
      std::lock_guard<std::mutex> l(m_mutex);
      rc = load_page(tmpl, after);
    }
    if (rc == SQLITE_ROW && between_pages) wait_for_earlier_pages(between_pages);
  }
  std::lock_guard<std::mutex> l(m_mutex);
  m_load_reading = false;
  if (rc != SQLITE_DONE) {
    m_load_state = load_state::not_loaded;
  } else if (m_load_count == 0) {
    m_load_state = load_state::loaded;
  }
}

void save_resume::wait_for_earlier_pages(const std::function<void()>& between_pages) {
  const auto adds_left = [this] {
    std::lock_guard<std::mutex> l(m_mutex);
    return m_load_count;
  };
  std::int32_t left = adds_left();
  auto answered_last = std::chrono::steady_clock::now();
  for (;;) {
    between_pages();
    const std::int32_t now_left = adds_left();
    if (now_left <= load_page_rows) return;
    const auto now = std::chrono::steady_clock::now();
    if (now_left < left) {
      left = now_left;
      answered_last = now;
    } else if (now - answered_last >= load_stall_limit) {
      return;
    }
    m_session.wait_for_alert(std::chrono::milliseconds(100));
  }
}

int save_resume::load_page(const lt::add_torrent_params& tmpl, std::int64_t& after) {
  sqlite_statement select(m_db, select_page_sql);
  if (!select.prepared()) {
    m_logger->error("failed to prepare select statement: {}", db_error(m_db));
    return SQLITE_ERROR;
  }
  select.bind_int64(1, after);
  select.bind_int(2, load_page_rows);
  int rows = 0;
  int rc;
  while ((rc = select.step()) == SQLITE_ROW) {
    ++rows;
    after = select.column_int64(5);
    const int kind = select.column_type(0);
    const std::string_view blob = kind == SQLITE_BLOB ? select.column_blob(0) : std::string_view();
    if (!blob.empty()) {
      lt::error_code ec;
      lt::add_torrent_params p =
          lt::read_resume_data(lt::span<const char>(blob.data(), blob.size()), ec);
      if (ec) {
        m_logger->warn("skipping unreadable resume data of {}: {}",
                       session::printable_log_text(select.column_text(1)), ec.message());
        continue;
      }
      // The stored save path wins; the template fills what the row lacks.
      if (p.save_path.empty()) p.save_path = tmpl.save_path;
      prefer_move_target(p, select.column_text(3));
      remove_emptied_files(p);
      p.userdata = select.column_int(4) != 0 ? client_data_for_tag(torrent_tags::webui_dialog)
                                             : tmpl.userdata;
      m_restoring.insert(params_id(p));
      m_session.async_add_torrent(std::move(p));
      ++m_load_count;
    } else if (kind == SQLITE_TEXT) {
      lt::add_torrent_params p = tmpl;
      std::string save_path = select.column_text(2);
      if (!save_path.empty()) p.save_path = save_path;
      lt::sha1_hash hash;
      if (!session::parse_info_hash_hex(select.column_text(1), hash)) continue;
      p.info_hashes = lt::info_hash_t(hash);
      p.name = select.column_text(0);
      m_restoring.insert(hash);
      m_session.async_add_torrent(std::move(p));
      ++m_load_count;
    }
  }
  if (rc != SQLITE_DONE) {
    m_logger->error("failed to step select statement: {}", db_error(m_db));
    return rc;
  }
  // A full page: there may be more.
  return rows == load_page_rows ? SQLITE_ROW : SQLITE_DONE;
}

bool save_resume::request_resume_data(const lt::torrent_handle& h, bool only_if_modified) {
  const bool asked = session::if_alive([&] {
    h.save_resume_data(only_if_modified ? lt::torrent_handle::save_info_dict |
                                              lt::torrent_handle::only_if_modified
                                        : lt::torrent_handle::save_info_dict);
  });
  if (!asked) return false;
  ++m_outstanding;
  return true;
}

void save_resume::flush() {
  PELMO_ASSERT_SERIAL(m_alert_side);
  // Only what the engine marks as changed since its last save has anything to
  // write; every other row already holds the torrent's state.
  request_modified();
  m_flushing = true;
}

void save_resume::subscribe_alerts() {
  // Beyond the rotation: a stop, a start or new file priorities are saved at once,
  // so that a crash does not undo them. After flush every torrent has been asked
  // already.
  // The queue pauses and resumes torrents without changing what is stored: the
  // engine tells which ones changed, for all of them at once, after the batch.
  const auto on_change = [this](const lt::torrent_alert& a) {
    if (!m_flushing && m_save_set.count(a.handle) != 0) m_changed.insert(a.handle);
  };
  // A torrent in the add dialog has its files chosen there: kept too.
  const auto on_files_chosen = [this](const lt::torrent_alert& a) {
    if (!m_flushing && (m_save_set.count(a.handle) != 0 || m_excluded.count(a.handle) != 0))
      request_resume_data(a.handle);
  };
  const auto on_complete = [this](const lt::torrent_alert& a) {
    if (m_excluded.count(a.handle) == 0) request_resume_data(a.handle);
  };
  // A restored torrent that the check of its resume data finds finished is as its
  // row says: nothing to save. That check ends after the finish.
  const auto on_finished = [this, on_complete](const lt::torrent_alert& a) {
    if (m_checking.count(a.handle) == 0) on_complete(a);
  };
  // Any other check's result is saved when it ends, whatever the engine marks as
  // changed: a recheck's row holds no pieces until then.
  const auto on_checked = [this](const lt::torrent_alert& a) {
    if (m_checking.erase(a.handle) == 0 && m_excluded.count(a.handle) == 0)
      request_resume_data(a.handle, false);
  };
  m_alerts.on<lt::add_torrent_alert>([this](const lt::add_torrent_alert& a) { on_added(&a); });
  m_alerts.on<lt::torrent_removed_alert>(
      [this](const lt::torrent_removed_alert& a) { return on_removed(&a); });
  // Only drive the periodic step: the statistics come from running torrents, the
  // state updates the torrent history asks for about once a second, so that what
  // changed on stopped torrents is saved too when none runs.
  m_alerts.on_number(session::alert_numbers::stats,
                     [this](const lt::alert&) { m_statistics_seen = true; });
  m_alerts.on<lt::state_update_alert>([](const lt::state_update_alert&) {});
  m_alerts.on<lt::save_resume_data_alert>(
      [this](const lt::save_resume_data_alert& a) { return on_resume_data(&a); });
  m_alerts.on<lt::save_resume_data_failed_alert>(
      [this](const lt::save_resume_data_failed_alert&) { --m_outstanding; });
  m_alerts.on<lt::metadata_received_alert>(on_complete);
  m_alerts.on<lt::torrent_finished_alert>(on_finished);
  m_alerts.on<lt::torrent_checked_alert>([this, on_checked](const lt::torrent_checked_alert& a) {
    lt::sha1_hash id;
    if (session::if_alive([&] { id = session::torrent_id(a.handle); })) {
      std::lock_guard<std::mutex> db_lock(m_db_mutex);
      m_rechecking.erase(id);
    }
    on_checked(a);
  });
  // A row the engine did not take: the check that follows, now or once the torrent
  // is started, finds what the files hold.
  m_alerts.on<lt::fastresume_rejected_alert>(
      [this](const lt::fastresume_rejected_alert& a) { m_checking.erase(a.handle); });
  m_alerts.on<lt::storage_moved_alert>(
      [this](const lt::storage_moved_alert& a) { on_storage_moved(a); });
  m_alerts.on<lt::storage_moved_failed_alert>(
      [this](const lt::storage_moved_failed_alert& a) { on_move_failed(a); });
  m_alerts.on<lt::torrent_paused_alert>(on_change);
  m_alerts.on<lt::torrent_resumed_alert>(on_change);
  m_alerts.on<lt::file_prio_alert>(on_files_chosen);
  m_dispatcher.subscribe(this, m_alerts);
}

void save_resume::handle_alert(const lt::alert* a) {
  PELMO_ASSERT_SERIAL(m_alert_side);
  // A handler that ended early (false) skips the periodic step.
  if (m_alerts.handle(a)) periodic_step();
}

void save_resume::on_added(const lt::add_torrent_alert* added) {
  lt::sha1_hash id = params_id(added->params);
  if (id.is_all_zeros() && !added->error) id = session::torrent_id(added->handle);
  bool restored = false;
  {
    std::lock_guard<std::mutex> l(m_mutex);
    restored = m_restoring.erase(id) != 0;
  }
  if (!added->error) {
    if (tag_of(added->params.userdata) == torrent_tags::webui_dialog) {
      if (m_save_set.count(added->handle) == 0) m_excluded.insert(added->handle);
    } else {
      // A restored torrent has its row; only a change is worth writing. So has one
      // whose add wrote its row from these same parameters (with an absolute save
      // path, as the engine holds it). The add's own parameters describe a new
      // torrent without a wait on the engine; a repeated add of one in the session
      // says nothing about it.
      stored_torrent t;
      if (m_save_set.count(added->handle) == 0 && stored_of_params(added->params, id, t))
        store_torrent(added->handle, t, !restored && !row_written_by_add(id));
      else
        store_torrent(added->handle, !restored);
      if (restored && added->params.ti) m_checking.insert(added->handle);
    }
  }
  settle_journal(id, static_cast<bool>(added->error));

  std::lock_guard<std::mutex> l(m_mutex);
  if (m_load_state == load_state::loading && m_load_count > 0) {
    if (--m_load_count == 0 && !m_load_reading) {
      m_load_state = load_state::loaded;
      m_logger->debug("torrents loaded");
    }
  }
}

bool save_resume::row_written_by_add(const lt::sha1_hash& id) {
  std::lock_guard<std::mutex> db_lock(m_db_mutex);
  const auto entry = m_journal.find(id);
  return entry != m_journal.end() && entry->second.inserted;
}

void save_resume::settle_journal(const lt::sha1_hash& id, bool failed) {
  std::lock_guard<std::mutex> db_lock(m_db_mutex);
  auto entry = m_journal.find(id);
  if (entry == m_journal.end()) return;
  const bool last = --entry->second.adds == 0;
  const bool inserted = entry->second.inserted;
  if (last) m_journal.erase(entry);
  if (!failed || !last || !inserted) return;

  // The row was written for this add alone; keep it only for a stored torrent of the
  // same hash already in the session.
  try {
    const lt::torrent_handle h = m_session.find_torrent(id);
    if (h.is_valid() && m_excluded.count(h) == 0) return;
  } catch (const lt::system_error& e) {
    if (!session::is_invalid_handle(e)) throw;
  }
  const std::string hex = session::info_hash_hex(id);
  sqlite_statement del(m_db, delete_sql);
  if (del.bind_text(1, hex) != SQLITE_OK || del.step() != SQLITE_DONE) {
    m_logger->error("failed to remove the row of a failed add {}: {}", hex, db_error(m_db));
    return;
  }
  m_logger->info("removing {} (its add failed)", hex);
}

bool save_resume::on_removed(const lt::torrent_removed_alert* removed) {
  const lt::sha1_hash id = session::torrent_id(removed->info_hashes);
  // One waiting in the add dialog was never saved, but its adder wrote its row.
  if (m_excluded.erase(removed->handle) == 0) {
    auto entry = m_save_set.find(removed->handle);
    if (entry == m_save_set.end()) {
      entry = std::find_if(m_save_set.begin(), m_save_set.end(), [&](const lt::torrent_handle& h) {
        bool same = false;
        session::if_alive([&] { same = h.is_valid() && session::torrent_id(h) == id; });
        return same;
      });
    }
    if (entry == m_save_set.end()) return false;
    const bool at_cursor = m_cursor == entry;
    m_saved_pieces.erase(*entry);
    m_changed.erase(*entry);
    m_checking.erase(*entry);
    auto next = m_save_set.erase(entry);
    if (at_cursor) m_cursor = next == m_save_set.end() ? m_save_set.begin() : next;
  }

  const std::string hex = session::info_hash_hex(id);
  std::lock_guard<std::mutex> db_lock(m_db_mutex);
  // Re-added right after the removal: the engine took the add after it, so the row
  // written for that add must stay.
  auto journalled = m_journal.find(id);
  if (journalled != m_journal.end() && journalled->second.adds > 0) return true;
  drop_pending(id);
  if (m_unsynced) m_unsynced->forget(removed->info_hashes);
  synced_commits synced(m_db, *m_logger);
  sqlite_statement del(m_db, delete_sql);
  if (!run_logged(*m_logger, del, "remove", {hex})) return false;
  m_logger->info("removing {}", hex);
  return true;
}

bool save_resume::on_resume_data(const lt::save_resume_data_alert* saved) {
  lt::add_torrent_params params = saved->params;
  const lt::sha1_hash id = session::torrent_id(params.info_hashes);
  m_saved_pieces[saved->handle] = params.have_pieces.count();
  // One in the add dialog keeps the row its adder wrote, or stays without one.
  const bool held = m_excluded.count(saved->handle) != 0;
  std::lock_guard<std::mutex> db_lock(m_db_mutex);
  auto pending = m_pending.find(id);
  if (pending != m_pending.end() || (m_unsynced && m_unsynced->pending(params.info_hashes))) {
    // Its files hold bytes not on the disk yet: the writer syncs them first. A
    // newer answer replaces one still waiting.
    if (pending == m_pending.end())
      pending = m_pending.emplace(id, pending_row()).first;
    else
      --m_outstanding;
    pending->second = {saved->handle, std::move(params), held, ++m_pending_seq};
    m_writer_wake.notify_one();
    return true;
  }
  --m_outstanding;
  return store_row(id, saved->handle, params, held);
}

bool save_resume::store_row(const lt::sha1_hash& id, const lt::torrent_handle& h,
                            lt::add_torrent_params& params, bool held) {
  // The data may have been made before a stop, a start or an add dialog's
  // confirmation that keep_flags already wrote into the row: the torrent's present state wins, so
  // an older answer never undoes it. It is read under the database lock: keep_flags runs after its
  // change was handed to the engine, so a state read after keep_flags wrote already shows the
  // change. Other torrents' answers carry their latest state: each change of it asks for new data.
  const lt::torrent_flags_t state =
      lt::torrent_flags::paused | lt::torrent_flags::auto_managed | lt::torrent_flags::upload_mode;
  const std::string hex = session::info_hash_hex(id);
  // Asked for before its removal with its files: the row stays gone.
  if (m_dropped.count(id) != 0) return true;
  if (m_flags_kept.count(id) != 0)
    session::if_alive([&] { params.flags = (params.flags & ~state) | (h.flags() & state); });
  // Made before a recheck that is not done yet: its pieces are what the check is for.
  if (m_rechecking.count(id) != 0) drop_pieces(params);
  const std::vector<char> buffer = lt::write_resume_data_buf(params);
  sqlite_statement insert(m_db, held ? held_resume_sql : replace_sql);
  if (!run_logged(*m_logger, insert, "insert", {hex, buffer})) return false;
  m_logger->info("saving {}", hex);
  return true;
}

void save_resume::store_torrent(const lt::torrent_handle& h, bool first) {
  PELMO_ASSERT_SERIAL(m_alert_side);
  const std::optional<lt::torrent_status> alive = session::status_if_alive(
      h, lt::torrent_handle::query_name | lt::torrent_handle::query_save_path);
  if (!alive) return;
  const lt::torrent_status& st = *alive;
  store_torrent(h, {session::torrent_id(st.info_hashes), st.name, st.save_path, st.has_metadata},
                first);
}

bool save_resume::stored_of_params(const lt::add_torrent_params& p, const lt::sha1_hash& id,
                                   stored_torrent& out) {
  // The engine makes a relative save path absolute against its working folder at
  // that moment: only an absolute one is known to be what the torrent holds.
  if (p.save_path.empty() || p.save_path.front() != '/') return false;
  const bool has_metadata = p.ti && p.ti->is_valid();
  out = {id, has_metadata ? p.ti->name() : p.name, p.save_path, has_metadata};
  return true;
}

void save_resume::store_torrent(const lt::torrent_handle& h, const stored_torrent& t, bool first) {
  m_logger->info("added torrent: {}", session::printable_log_text(t.name));

  m_excluded.erase(h);
  const bool cursor_at_end = m_cursor == m_save_set.end();
  m_save_set.insert(h);
  if (cursor_at_end) m_cursor = m_save_set.begin();

  if (t.has_metadata) {
    // A restored torrent is what its row holds until something changes it, and
    // a change asks for itself.
    if (first) request_resume_data(h, false);
    return;
  }

  const std::string hex = session::info_hash_hex(t.id);
  std::lock_guard<std::mutex> db_lock(m_db_mutex);
  sqlite_statement insert(m_db, insert_text_sql);
  run_logged(*m_logger, insert, "insert", {hex, t.name, t.save_path});
}

void save_resume::set_modified_interval(std::chrono::seconds interval) {
  m_modified_interval = interval;
}

int save_resume::progress_worth_saving(int num_pieces) {
  return std::max(1, std::min(64, num_pieces / 20));
}

void save_resume::request_modified(bool grown_only) {
  // One pass over the engine's torrents on its own thread; only the modified ones
  // come back.
  const std::vector<lt::torrent_status> modified = m_session.get_torrent_status(
      [](const lt::torrent_status& st) { return st.need_save_resume; }, lt::status_flags_t{});
  const int asked = request_if_modified(modified, grown_only);
  if (asked > 0)
    m_logger->info("saving resume data of {} {} torrents", asked,
                   grown_only ? "progressing" : "modified");
}

int save_resume::request_if_modified(const std::vector<lt::torrent_status>& statuses,
                                     bool grown_only, bool log_names) {
  int asked = 0;
  for (const lt::torrent_status& st : statuses) {
    // An unchanged torrent would only answer with a refusal.
    if (!st.need_save_resume || m_save_set.count(st.handle) == 0) continue;
    if (grown_only) {
      const auto saved = m_saved_pieces.find(st.handle);
      const int before = saved == m_saved_pieces.end() ? 0 : saved->second;
      if (!st.has_metadata || st.num_pieces - before < progress_worth_saving(st.num_pieces))
        continue;
    }
    if (!request_resume_data(st.handle)) continue;
    ++asked;
    if (log_names)
      m_logger->info("saving resume data for: {}", session::printable_log_text(st.name));
  }
  return asked;
}

std::vector<lt::torrent_status> save_resume::refreshed_status(
    const std::vector<lt::torrent_handle>& handles, lt::status_flags_t flags) {
  std::vector<lt::torrent_status> statuses;
  statuses.reserve(handles.size());
  for (const lt::torrent_handle& h : handles) {
    statuses.push_back(session::blank_torrent_status());
    statuses.back().handle = h;
  }
  // One call for all of them; a torrent gone meanwhile keeps its blank status.
  m_session.refresh_torrent_status(&statuses, flags);
  return statuses;
}

void save_resume::batch_handled() {
  PELMO_ASSERT_SERIAL(m_alert_side);
  if (!m_changed.empty()) request_changed();
}

void save_resume::request_changed() {
  const std::vector<lt::torrent_handle> changed(m_changed.begin(), m_changed.end());
  m_changed.clear();
  if (m_flushing) return;
  request_if_modified(refreshed_status(changed, lt::status_flags_t{}));
}

void save_resume::periodic_step() {
  if (m_save_set.empty() || m_flushing) return;
  const auto now = m_clock();
  if (now - m_last_modified >= m_modified_interval) {
    m_last_modified = now;
    m_last_progress_check = now;
    m_statistics_seen = false;
    request_modified();
  } else if (m_statistics_seen && now - m_last_progress_check >= progress_check_interval) {
    // A torrent that downloads posts its statistics every second: without any
    // since the last look, none has progressed.
    m_last_progress_check = now;
    m_statistics_seen = false;
    request_modified(true);
  }
  const std::int64_t elapsed =
      std::chrono::duration_cast<std::chrono::seconds>(now - m_last_periodic).count();
  const std::int64_t period = rotation_period_ns / 1'000'000'000;
  const std::int64_t size = static_cast<std::int64_t>(m_save_set.size());
  const std::int64_t n = std::min(size * elapsed / period, size);
  if (n <= 0) return;
  m_logger->info("saving resume data. [ time: {}s num-torrents: {} interval: {}s ]", elapsed, n,
                 period);
  // The rotation passes the next n torrents; of those, only the ones changed since
  // their last save are asked.
  std::vector<lt::torrent_handle> passed;
  passed.reserve(static_cast<std::size_t>(n));
  for (std::int64_t i = 0; i < n; ++i) {
    if (m_cursor == m_save_set.end()) m_cursor = m_save_set.begin();
    passed.push_back(*m_cursor);
    ++m_cursor;
  }
  m_last_periodic = now;
  // The names cost copies on the engine: read only when their lines are written.
  const bool log_names = m_logger->should_log(spdlog::level::info);
  request_if_modified(
      refreshed_status(passed, log_names ? lt::torrent_handle::query_name : lt::status_flags_t{}),
      false, log_names);
}

void save_resume::load_resume(const lt::sha1_hash& info_hash, std::vector<char>& buffer,
                              std::error_code& ec) {
  ec.clear();
  const std::error_code missing(ENOENT, std::generic_category());
  std::lock_guard<std::mutex> db_lock(m_db_mutex);
  sqlite_statement select(m_db, select_one_sql);
  if (!select.prepared()) {
    m_logger->error("failed to prepare select statement: {}", db_error(m_db));
    ec = missing;
    return;
  }
  const std::string hex = session::info_hash_hex(info_hash);
  if (select.bind_text(1, hex) != SQLITE_OK) {
    m_logger->error("failed to bind select statement: {}", db_error(m_db));
  }
  if (select.step() == SQLITE_ROW) {
    const std::string_view bytes = select.column_blob(0);
    if (!bytes.empty()) {
      buffer.insert(buffer.end(), bytes.begin(), bytes.end());
      select.step();
      return;
    }
    m_logger->warn("empty resume data buffer");
  } else {
    m_logger->error("failed to step select statement: {}", db_error(m_db));
  }
  ec = missing;
}

bool save_resume::add_torrent(lt::add_torrent_params params, lt::error_code& ec) {
  ec.clear();
  const lt::sha1_hash id = params_id(params);
  if (!id.is_all_zeros()) {
    // The row and the engine hold the same added time: the row then is what the
    // engine would save, until the torrent changes.
    if (params.added_time == 0) params.added_time = std::time(nullptr);
    lt::add_torrent_params row = params;
    if (row.ti) row.info_hashes = row.ti->info_hashes();
    keep_torrent_sources(row);
    row.userdata = lt::client_data_t();
    // One held for the add dialog is stored too: a crash before it is confirmed
    // brings it back there, one after brings it to the folder it was sent to.
    if (!journal_row(row, id, tag_of(params.userdata) == torrent_tags::webui_dialog, ec))
      return false;
  }
  m_session.async_add_torrent(std::move(params));
  return true;
}

void save_resume::keep_flags(const lt::sha1_hash& id, lt::torrent_flags_t flags,
                             lt::torrent_flags_t mask) {
  const std::string hex = session::info_hash_hex(id);
  std::lock_guard<std::mutex> db_lock(m_db_mutex);
  synced_commits synced(m_db, *m_logger);
  rewrite_resume(hex, update_resume_sql, [&](lt::add_torrent_params& p) {
    p.flags = (p.flags & ~mask) | (flags & mask);
    m_flags_kept.insert(id);
  });
}

void save_resume::keep_recheck(const lt::sha1_hash& id, const lt::torrent_handle& h) {
  {
    std::lock_guard<std::mutex> db_lock(m_db_mutex);
    // Data made before the recheck would claim its pieces again.
    drop_pending(id);
    synced_commits synced(m_db, *m_logger);
    const bool stored = rewrite_resume(session::info_hash_hex(id), update_resume_sql, drop_pieces);
    if (!stored) return;
    m_rechecking.insert(id);
  }
  // Asked after the recheck: the answer, the last one of this torrent for now,
  // replaces any made before it.
  request_resume_data(h, false);
}

bool save_resume::rewrite_resume(const std::string& hex, const char* update_sql,
                                 const std::function<void(lt::add_torrent_params&)>& change) {
  lt::add_torrent_params p;
  {
    sqlite_statement select(m_db, select_one_sql);
    const int rc = select.bind_text(1, hex) == SQLITE_OK ? select.step() : SQLITE_MISUSE;
    if (rc != SQLITE_ROW && rc != SQLITE_DONE)
      m_logger->error("failed to read the state of {}: {}", hex, db_error(m_db));
    if (rc != SQLITE_ROW || select.column_type(0) != SQLITE_BLOB) return false;
    const std::string_view bytes = select.column_blob(0);
    lt::error_code ec;
    p = lt::read_resume_data(lt::span<const char>(bytes.data(), bytes.size()), ec);
    if (ec) return false;
  }
  change(p);
  const std::vector<char> buffer = lt::write_resume_data_buf(p);
  sqlite_statement update(m_db, update_sql);
  if (update.bind_all({buffer, hex}) != SQLITE_OK || update.step() != SQLITE_DONE)
    m_logger->error("failed to store the state of {}: {}", hex, db_error(m_db));
  return true;
}

void save_resume::prefer_move_target(lt::add_torrent_params& p, const std::string& target) {
  // The engine moves file by file, each copied whole before its source goes: a
  // move cut short leaves the files in the stored folder, the target or both, and
  // the folder holding more of them wins (the stored one when even). With nothing
  // in either (nothing downloaded yet, or no metadata) the target is where the
  // user sent it.
  if (target.empty() || target == p.save_path) return;
  const std::int64_t stored = p.ti ? bytes_held(*p.ti, p.save_path) : -1;
  const std::int64_t moved = p.ti ? bytes_held(*p.ti, target) : -1;
  if (stored >= moved && stored >= 0) return;
  m_logger->warn("{}: its files are in [{}], where it was being moved, not in [{}]",
                 session::printable_log_text(p.ti ? p.ti->name() : p.name),
                 session::printable_log_text(target), session::printable_log_text(p.save_path));
  p.save_path = target;
}

void save_resume::remove_emptied_files(const lt::add_torrent_params& p) {
  if (!p.ti || p.have_pieces.none_set()) return;
  const lt::file_storage& files = p.ti->files();
  for (const lt::file_index_t i : files.file_range()) {
    const std::int64_t size = files.file_size(i);
    if (files.pad_file_at(i) || size == 0 || p.renamed_files.count(i) != 0) continue;
    const std::string path = files.file_path(i, p.save_path);
    std::error_code ec;
    if (std::filesystem::file_size(path, ec) != 0 || ec) continue;
    const lt::piece_index_t first = files.map_file(i, 0, 0).piece;
    const lt::piece_index_t last = files.map_file(i, size - 1, 0).piece;
    bool claimed = false;
    for (lt::piece_index_t piece = first; piece <= last && !claimed; ++piece)
      claimed = piece < p.have_pieces.end_index() && p.have_pieces[piece];
    if (!claimed || !std::filesystem::remove(path, ec)) continue;
    m_logger->warn("removed {}: it was emptied while the program was stopped",
                   session::printable_log_text(path));
  }
}

void save_resume::note_move(const lt::sha1_hash& id, const std::string& target) {
  const std::string hex = session::info_hash_hex(id);
  std::lock_guard<std::mutex> db_lock(m_db_mutex);
  synced_commits synced(m_db, *m_logger);
  sqlite_statement update(m_db, move_path_sql);
  run_logged(*m_logger, update, "move", {target, hex});
}

void save_resume::on_storage_moved(const lt::storage_moved_alert& moved) {
  lt::info_hash_t ids;
  if (!session::if_alive([&] { ids = moved.handle.info_hashes(); })) return;
  const lt::sha1_hash id = session::torrent_id(ids);
  const std::string hex = session::info_hash_hex(id);
  const std::string path = moved.storage_path();
  // The files at their new place reach the disk before the row claims them there.
  sync_written(ids);
  {
    // The new folder goes into the row before anything else: the files have left
    // the old one already.
    std::lock_guard<std::mutex> db_lock(m_db_mutex);
    const auto pending = m_pending.find(id);
    if (pending != m_pending.end()) pending->second.params.save_path = path;
    synced_commits synced(m_db, *m_logger);
    if (!rewrite_resume(hex, moved_resume_sql,
                        [&](lt::add_torrent_params& p) { p.save_path = path; })) {
      sqlite_statement update(m_db, moved_text_sql);
      run_logged(*m_logger, update, "move", {path, hex});
    }
  }
  store_torrent(moved.handle);
}

void save_resume::on_move_failed(const lt::storage_moved_failed_alert& failed) {
  lt::sha1_hash id;
  if (!session::if_alive([&] { id = session::torrent_id(failed.handle); })) return;
  const std::string hex = session::info_hash_hex(id);
  std::lock_guard<std::mutex> db_lock(m_db_mutex);
  sqlite_statement update(m_db, move_failed_sql);
  run_logged(*m_logger, update, "move", {hex});
}

bool save_resume::drop_stored(const lt::sha1_hash& id, bool files) {
  const std::string hex = session::info_hash_hex(id);
  std::lock_guard<std::mutex> db_lock(m_db_mutex);
  drop_pending(id);
  synced_commits synced(m_db, *m_logger);
  sqlite_statement del(m_db, delete_sql);
  if (!run_logged(*m_logger, del, "remove", {hex})) {
    // A crash while the files are deleted must not bring it back with half of
    // them: a row that stays keeps the files too.
    if (files) m_logger->error("Could not forget torrent {}; removed it without its files", hex);
    return false;
  }
  m_dropped.insert(id);
  if (files)
    m_logger->info("removing {} (with its files)", hex);
  else
    m_logger->info("removing {}", hex);
  return true;
}

std::int64_t save_resume::keep_pending_url(const std::string& url, int mode, lt::error_code& ec) {
  ec.clear();
  std::lock_guard<std::mutex> db_lock(m_db_mutex);
  std::int64_t id = 0;
  int rc = SQLITE_CANTOPEN;
  if (m_db != nullptr) {
    // The web API answers the add once this returns: the row must outlive a crash.
    sqlite3_exec(m_db, "PRAGMA synchronous=FULL;", nullptr, nullptr, nullptr);
    sqlite_statement insert(m_db, insert_pending_url_sql);
    rc = insert.prepare_result();
    if (rc == SQLITE_OK) rc = insert.bind_text(1, url);
    if (rc == SQLITE_OK) rc = insert.bind_int(2, mode);
    if (rc == SQLITE_OK) rc = insert.step();
    if (rc == SQLITE_DONE) id = sqlite3_last_insert_rowid(m_db);
    rc = sqlite3_extended_errcode(m_db);
    sqlite3_exec(m_db, relaxed_sync_sql, nullptr, nullptr, nullptr);
  }
  if (id != 0) return id;
  ec = write_error(rc);
  m_logger->error("Can't keep an add by URL until its file arrives: {}",
                  m_db ? sqlite3_errstr(rc) : db_error(m_db));
  return 0;
}

void save_resume::forget_pending_url(std::int64_t id) {
  std::lock_guard<std::mutex> db_lock(m_db_mutex);
  sqlite_statement del(m_db, delete_pending_url_sql);
  if (del.bind_int64(1, id) != SQLITE_OK || del.step() != SQLITE_DONE)
    m_logger->error("failed to forget a finished add by URL: {}", del.error());
}

std::vector<torrent_adder::pending_url> save_resume::pending_urls() {
  std::vector<pending_url> pending;
  std::lock_guard<std::mutex> db_lock(m_db_mutex);
  sqlite_statement select(m_db, select_pending_urls_sql);
  int rc;
  while ((rc = select.step()) == SQLITE_ROW)
    pending.push_back({select.column_int64(0), select.column_text(1), select.column_int(2)});
  if (rc != SQLITE_DONE)
    m_logger->error("failed to read the adds by URL of the last run: {}", select.error());
  return pending;
}

bool save_resume::journal_row(const lt::add_torrent_params& p, const lt::sha1_hash& id, bool dialog,
                              lt::error_code& ec) {
  std::shared_ptr<commit_group> group;
  {
    std::vector<char> buffer = lt::write_resume_data_buf(p);
    std::lock_guard<std::mutex> l(m_group_mutex);
    group = m_group;
    group->rows.push_back({id, std::move(buffer), dialog});
  }
  // While another add's commit holds the lock, the rows of the adds that arrive
  // gather in the next group; the first of them to get the lock commits them all.
  std::lock_guard<std::mutex> db_lock(m_db_mutex);
  if (!group->done) commit_rows(*group);
  if (group->result == SQLITE_OK) return true;
  ec = write_error(group->result);
  m_logger->error("Can't store added torrent {}: {}", session::info_hash_hex(id),
                  m_db ? sqlite3_errstr(group->result) : db_error(m_db));
  return false;
}

void save_resume::commit_rows(commit_group& group) {
  {
    std::lock_guard<std::mutex> l(m_group_mutex);
    // Later adds start the next group.
    if (m_group.get() == &group) m_group = std::make_shared<commit_group>();
  }
  group.done = true;
  if (m_db == nullptr) {
    group.result = SQLITE_CANTOPEN;
    return;
  }
  int rc = sqlite3_exec(m_db, begin_group_sql, nullptr, nullptr, nullptr);
  std::vector<bool> inserted;
  inserted.reserve(group.rows.size());
  if (rc == SQLITE_OK) {
    sqlite_statement insert(m_db, journal_sql);
    rc = insert.prepare_result();
    for (const commit_group::row& row : group.rows) {
      if (rc != SQLITE_OK) break;
      rc = insert.bind_all({session::info_hash_hex(row.id), row.resume, row.dialog ? "1" : "0"});
      if (rc == SQLITE_OK) {
        const int step = insert.step();
        if (step != SQLITE_DONE) rc = step == SQLITE_ROW ? SQLITE_MISUSE : step;
      }
      if (rc != SQLITE_OK) break;
      inserted.push_back(sqlite3_changes(m_db) > 0);
      insert.reset();
    }
  }
  if (rc == SQLITE_OK) rc = sqlite3_exec(m_db, "COMMIT;", nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) {
    const int detail = sqlite3_extended_errcode(m_db);
    if (detail != SQLITE_OK) rc = detail;
    // None of the group's rows is kept then.
    if (!sqlite3_get_autocommit(m_db)) sqlite3_exec(m_db, "ROLLBACK;", nullptr, nullptr, nullptr);
  }
  sqlite3_exec(m_db, relaxed_sync_sql, nullptr, nullptr, nullptr);
  group.result = rc;
  if (rc != SQLITE_OK) return;
  m_adds_since_checkpoint += static_cast<int>(group.rows.size());
  m_last_add = std::chrono::steady_clock::now();
  for (std::size_t i = 0; i < group.rows.size(); ++i) {
    const lt::sha1_hash& id = group.rows[i].id;
    m_dropped.erase(id);
    journal_entry& entry = m_journal[id];
    ++entry.adds;
    if (inserted[i]) {
      entry.inserted = true;
      m_logger->info("stored added torrent {}", session::info_hash_hex(id));
    }
  }
}

}  // namespace pelmo::storage
