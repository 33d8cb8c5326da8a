#include "storage/resume_file.hpp"

#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <system_error>
#include <vector>

#include "session/file_helpers.hpp"
#include "session/private_file.hpp"
#include "session/synced_file.hpp"
#include "storage/damaged_file.hpp"
#include "storage/not_own_file_aside.hpp"
#include "storage/sqlite_statement.hpp"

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
// 1 once the torrent was removed with its files, until their deletes are on the
// disk: a start that finds it so finishes the deletes.
constexpr char add_delete_files_sql[] = "ALTER TABLE TORRENTS ADD DELETE_FILES INTEGER DEFAULT 0;";
// The folder a finished move took the files from, until the deletes there are on
// the disk: a start that finds it deletes what a power cut left there.
constexpr char add_left_path_sql[] = "ALTER TABLE TORRENTS ADD LEFT_PATH STRING DEFAULT NULL;";
// Adds by URL answered while their torrent file is still being fetched.
constexpr char create_pending_urls_sql[] =
    "CREATE TABLE IF NOT EXISTS PENDING_URLS(ID INTEGER PRIMARY KEY,URL TEXT NOT NULL,"
    "MODE INTEGER NOT NULL);";
constexpr char columns_sql[] = "PRAGMA table_info(TORRENTS);";
constexpr char tables_sql[] = "SELECT count(*) FROM sqlite_master;";
constexpr char quick_check_sql[] = "PRAGMA quick_check;";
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

// The write-ahead log of `db` while it has one open (a rollback journal, too,
// while a transaction has it open); null when none is.
sqlite3_file* open_log_of(sqlite3* db) {
  sqlite3_file* log = nullptr;
  if (sqlite3_file_control(db, "main", SQLITE_FCNTL_JOURNAL_POINTER, &log) != SQLITE_OK ||
      log == nullptr || log->pMethods == nullptr)
    return nullptr;
  return log;
}

// The frames the log holds before SQLite moves it into the database file after a
// commit and starts it again from its beginning.
constexpr char autocheckpoint_sql[] = "PRAGMA wal_autocheckpoint;";

constexpr char log_cut_inside_page[] = "it ends inside a page";
// Frames that fail their checksum after the last commit: the transaction being
// written when the program was killed, which no one was told was done.
constexpr char log_last_transaction_torn[] = "its last transaction is incomplete";

constexpr std::size_t log_header_size = 32;
constexpr std::size_t frame_header_size = 24;

std::uint32_t big_endian_at(const unsigned char* at) {
  return std::uint32_t{at[0]} << 24 | std::uint32_t{at[1]} << 16 | std::uint32_t{at[2]} << 8 |
         std::uint32_t{at[3]};
}

// The page size a write-ahead log's header gives; 0 when it is no such header.
std::size_t log_page_size(const unsigned char* header) {
  if ((big_endian_at(header) & ~1u) != 0x377f0682u) return 0;
  const std::size_t page = big_endian_at(header + 8);
  if (page < 512 || page > 65536 || (page & (page - 1)) != 0) return 0;
  return page;
}

// The log's running checksum: over 32-bit words, big-endian when the magic
// number's low bit is set, else little-endian; each frame's value continues from
// the one before it, the first from the header's.
struct log_checksum {
  bool big_endian = true;
  std::uint32_t s0 = 0;
  std::uint32_t s1 = 0;

  void add(const unsigned char* bytes, std::size_t size) {
    for (std::size_t at = 0; at + 8 <= size; at += 8) {
      s0 += word(bytes + at) + s1;
      s1 += word(bytes + at + 4) + s0;
    }
  }
  std::uint32_t word(const unsigned char* at) const {
    if (big_endian) return big_endian_at(at);
    return std::uint32_t{at[3]} << 24 | std::uint32_t{at[2]} << 16 | std::uint32_t{at[1]} << 8 |
           std::uint32_t{at[0]};
  }
  bool matches(const unsigned char* stored) const {
    return s0 == big_endian_at(stored) && s1 == big_endian_at(stored + 4);
  }
};

bool host_is_big_endian() {
  const std::uint32_t one = 1;
  unsigned char first = 0;
  std::memcpy(&first, &one, 1);
  return first == 0;
}

std::uint32_t native_at(const unsigned char* at) {
  std::uint32_t value = 0;
  std::memcpy(&value, at, sizeof value);
  return value;
}

// The log's shared index ("-shm") begins with a header SQLite writes twice, in
// the machine's byte order, at every commit: the number of the log's last
// committed frame, the salts of the log it indexes and a checksum.
constexpr std::size_t index_header_size = 48;
constexpr std::uint32_t index_version = 3007000;

// How many frames of the log with header `log_header` the run that wrote it had
// committed, as its index at `index_path` tells; 0 when the index is missing, not
// whole or of another log (a power cut may leave it so: then the log alone tells).
std::uint32_t committed_frames_told(const std::string& index_path,
                                    const unsigned char* log_header) {
  unsigned char copies[2 * index_header_size];
  std::ifstream in(index_path, std::ios::binary);
  if (!in.read(reinterpret_cast<char*>(copies), sizeof copies)) return 0;
  const unsigned char* header = copies;
  if (std::memcmp(copies, copies + index_header_size, index_header_size) != 0) return 0;
  if (native_at(header) != index_version || header[12] != 1) return 0;
  log_checksum sum{host_is_big_endian()};
  sum.add(header, 40);
  if (sum.s0 != native_at(header + 40) || sum.s1 != native_at(header + 44)) return 0;
  if (std::memcmp(header + 32, log_header + 16, 8) != 0) return 0;
  return native_at(header + 16);
}

// What lies where a frame of the log with `header` is not one of its valid frames.
enum class frame_found {
  own,      // one of the log's own, failing its checksum: written when the run ended
  earlier,  // one of the log before a checkpoint started it again, or never written
  foreign,  // bytes no write of the log left there
};

// Classifies the frame header at `frame`. A write cut short may leave a header half
// of this log's and half of what was there before: one salt of the log's makes it
// one of its own, and salts of zeros one never written.
frame_found classify_frame(const unsigned char* frame, const unsigned char* header) {
  const std::uint32_t salt1 = big_endian_at(frame + 8);
  const std::uint32_t salt2 = big_endian_at(frame + 12);
  if (salt1 == big_endian_at(header + 16) || salt2 == big_endian_at(header + 20))
    return frame_found::own;
  if (salt1 == 0 && salt2 == 0) return frame_found::earlier;
  // Each start of the log again adds one to its first salt and counts itself in the
  // header, so an earlier log's first salt lies that many below.
  const std::uint32_t back = big_endian_at(header + 16) - salt1;
  if (back >= 1 && back <= big_endian_at(header + 12) && big_endian_at(frame) != 0)
    return frame_found::earlier;
  return frame_found::foreign;
}

// A write of the log cut short by a kill or a power cut ends after a frame's
// header (written on its own) or where a page of the system's file cache does.
bool ends_where_a_write_may(std::uintmax_t size, std::uintmax_t tail) {
  const long cache_page = ::sysconf(_SC_PAGESIZE);
  return tail == frame_header_size ||
         (cache_page > 0 && size % static_cast<std::uintmax_t>(cache_page) == 0);
}

// What is wrong with the write-ahead log at `path`, which SQLite would pass over
// in silence (it reads the log up to the first frame that fails its checksum, or
// up to its end, whatever its index says was committed); empty when nothing is.
std::string log_problem(const std::string& path, const std::string& index_path) {
  std::error_code ec;
  const std::uintmax_t size = std::filesystem::file_size(path, ec);
  if (ec) return std::string();
  if (size == 0) return "it is empty";
  unsigned char header[log_header_size];
  std::ifstream in(path, std::ios::binary);
  if (size < sizeof header || !in.read(reinterpret_cast<char*>(header), sizeof header))
    return "it is cut short";
  const std::size_t page = log_page_size(header);
  if (page == 0) return "its header is damaged";
  log_checksum sum{(big_endian_at(header) & 1u) != 0};
  sum.add(header, 24);
  if (!sum.matches(header + 24)) return "its header is damaged";
  const std::uintmax_t frame_size = frame_header_size + page;
  const std::uintmax_t frames = (size - sizeof header) / frame_size;
  // A frame belongs to this log when it carries the header's salts: frames of an
  // earlier log the checkpoint restarted may lie behind this log's own, and the
  // zeros lengthen_log wrote after them.
  std::vector<unsigned char> frame(frame_size);
  std::uintmax_t first_invalid = 0;  // 1-based; 0 while every frame is valid
  std::uintmax_t last_commit = 0;    // the last valid commit frame before it
  bool torn = false;                 // the first invalid frame is one of this log's
  bool own_ended = false;            // a frame after it was never written by this log
  std::uintmax_t foreign = 0;        // the first frame of bytes no write of it left, before that
  for (std::uintmax_t n = 1; n <= frames; ++n) {
    if (!in.read(reinterpret_cast<char*>(frame.data()), static_cast<std::streamsize>(frame_size)))
      return "it is cut short";
    const bool commit = big_endian_at(frame.data() + 4) != 0;
    const frame_found found = classify_frame(frame.data(), header);
    if (first_invalid == 0) {
      if (std::equal(frame.begin() + 8, frame.begin() + 16, header + 16)) {
        log_checksum next = sum;
        next.add(frame.data(), 8);
        next.add(frame.data() + frame_header_size, page);
        if (next.matches(frame.data() + 16)) {
          sum = next;
          if (commit) last_commit = n;
          continue;
        }
      }
      first_invalid = n;
      torn = found == frame_found::own;
    } else if (found == frame_found::own && commit &&
               std::equal(frame.begin() + 8, frame.begin() + 16, header + 16)) {
      // SQLite reads no further than the first invalid frame: committed changes
      // behind it are dropped without a word.
      return "frame " + std::to_string(first_invalid) + " of " + std::to_string(frames) +
             " fails its checksum and committed frames follow it";
    }
    if (found == frame_found::earlier) own_ended = true;
    // Where the log's own frames may have gone on, bytes of no write of it may
    // have overwritten committed ones.
    if (found == frame_found::foreign && !own_ended && foreign == 0) foreign = n;
  }
  // Committed frames lost from the end (the log cut short, or overwritten past
  // its header) leave no trace in the log itself.
  const std::uint32_t committed = committed_frames_told(index_path, header);
  if (committed > last_commit)
    return "only " + std::to_string(last_commit) + " of its " + std::to_string(committed) +
           " committed frames are whole";
  if (foreign != 0)
    return "frame " + std::to_string(foreign) + " of " + std::to_string(frames) +
           " holds bytes that are no frame of it";
  // SQLite reads whole frames only. Zeros there are what a power cut while the
  // log was being lengthened leaves (lengthen_log): no frame was ever written there.
  const std::uintmax_t tail = (size - sizeof header) % frame_size;
  std::vector<unsigned char> rest(static_cast<std::size_t>(tail));
  if (!in.read(reinterpret_cast<char*>(rest.data()), static_cast<std::streamsize>(tail)))
    return "it is cut short";
  const bool only_zeros =
      std::all_of(rest.begin(), rest.end(), [](unsigned char c) { return c == 0; });
  if (!only_zeros && !own_ended) {
    const frame_found found =
        tail >= frame_header_size ? classify_frame(rest.data(), header) : frame_found::own;
    if (found == frame_found::foreign) return "its last part holds bytes that are no frame of it";
    // A frame cut short where no write of it can have ended: the log was cut,
    // and committed frames may have been behind it.
    if (found == frame_found::own && !ends_where_a_write_may(size, tail))
      return "it is cut off inside a frame";
    if (found == frame_found::own) return log_cut_inside_page;
  }
  if (torn) return log_last_transaction_torn;
  return std::string();
}

// Opens `path` for reading and writing, creating it; null (logged) on failure.
sqlite3* open_file(const std::string& path, spdlog::logger& log) {
  sqlite3* db = nullptr;
  std::error_code private_ec;  // 0600 whatever the umask; -wal and -shm take it
  pelmo::session::make_private_file(path, private_ec);
  const int rc = sqlite3_open_v2(
      database_open_path(path).c_str(), &db,
      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX | SQLITE_OPEN_NOFOLLOW,
      nullptr);
  if (rc == SQLITE_OK) return db;
  log.error("Can't open resume file [{}]: {}", path, db ? sqlite3_errmsg(db) : sqlite3_errstr(rc));
  sqlite3_close(db);
  return nullptr;
}

// Empty when `db` holds a sound TORRENTS table (or nothing yet); otherwise what is
// wrong with it, and `damaged` tells whether the file itself is (rather than the
// check failing for a passing reason).
std::string check_database(sqlite3* db, bool& damaged) {
  damaged = false;
  const auto failed = [&](int rc) {
    damaged = is_sqlite_damage(rc) || is_sqlite_damage(sqlite3_extended_errcode(db));
    return std::string(sqlite3_errmsg(db));
  };
  {
    sqlite_statement check(db, quick_check_sql);
    const int rc = check.step();
    if (rc != SQLITE_ROW) return failed(rc);
    const std::string verdict = check.column_text(0);
    if (verdict != "ok") {
      damaged = true;
      return "integrity check: " + verdict;
    }
  }
  {
    sqlite_statement tables(db, tables_sql);
    const int rc = tables.step();
    if (rc != SQLITE_ROW) return failed(rc);
    if (tables.column_int(0) == 0) return std::string();  // a new file
  }
  sqlite_statement columns(db, columns_sql);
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

}  // namespace

bool lengthen_log(sqlite3* db, spdlog::logger& log) {
  sqlite3_file* file = open_log_of(db);
  sqlite3_int64 size = 0;
  unsigned char header[log_header_size];
  if (file == nullptr || file->pMethods->xFileSize(file, &size) != SQLITE_OK ||
      size < static_cast<sqlite3_int64>(sizeof header) ||
      file->pMethods->xRead(file, header, sizeof header, 0) != SQLITE_OK)
    return false;
  // A rollback journal: nothing to lengthen.
  const std::size_t page = log_page_size(header);
  if (page == 0) return true;
  int pages = 0;
  {
    sqlite_statement limit(db, autocheckpoint_sql);
    if (limit.step() == SQLITE_ROW) pages = limit.column_int(0);
  }
  if (pages <= 0) return true;
  const sqlite3_int64 frame = static_cast<sqlite3_int64>(frame_header_size + page);
  const sqlite3_int64 wanted = static_cast<sqlite3_int64>(log_header_size) + pages * frame;
  if (size >= wanted) return true;
  // Zeros carry no salts: SQLite's reading of the log stops at them, as ours does.
  // SQLite's files write at most 128 KiB a call.
  const std::vector<char> zeros(64 * 1024);
  int rc = SQLITE_OK;
  for (sqlite3_int64 at = size; at < wanted && rc == SQLITE_OK;) {
    const int part = static_cast<int>(std::min<sqlite3_int64>(wanted - at, zeros.size()));
    rc = file->pMethods->xWrite(file, zeros.data(), part, at);
    at += part;
  }
  if (rc == SQLITE_OK) rc = file->pMethods->xSync(file, SQLITE_SYNC_NORMAL);
  if (rc != SQLITE_OK) {
    // A full disk keeps the room it had: none of it goes to the log's zeros. Given
    // back before the warning, so whoever reads it finds the room there.
    file->pMethods->xTruncate(file, size);
    log.warn("could not lengthen the resume log ahead of the adds: {}", sqlite3_errstr(rc));
  }
  return true;
}

void checkpoint(sqlite3* db, int mode, const char* when, spdlog::logger& log) {
  const int rc = sqlite3_wal_checkpoint_v2(db, nullptr, mode, nullptr, nullptr);
  // Busy: a reader holds the log; the next checkpoint takes it.
  if (rc != SQLITE_OK && rc != SQLITE_BUSY)
    log.warn("could not move the resume log into the database {}: {}", when, db_error(db));
}

const char* db_error(sqlite3* db) {
  return db ? sqlite3_errmsg(db) : "resume database is not open";
}

std::string lost_log_mark_path(const std::string& path) { return path + "-lost"; }

void lost_resume_log_told(const std::string& path) {
  std::error_code ec;
  std::filesystem::remove(lost_log_mark_path(path), ec);
}

namespace {

constexpr char mark_missing[] = "missing";
constexpr char mark_damaged[] = "damaged";

// The mark is a line or two; anything longer was not written by us.
constexpr int max_mark_size = 64 * 1024;

// The loss an earlier start found and the user was not told of; none without a
// mark. Only a file of ours counts: a pipe there would hold the start for ever.
lost_resume_log read_lost_mark(const std::string& mark, spdlog::logger& log) {
  lost_resume_log earlier;
  std::vector<char> bytes;
  std::error_code ec;
  const session::load_file_result read = session::load_file(mark, bytes, ec, max_mark_size);
  if (read == session::load_file_result::not_own_file)
    log.warn("set aside the lost resume log's mark [{}]: {}, not a file of ours", mark,
             ec.message());
  if (read != session::load_file_result::ok || bytes.empty()) return earlier;
  const std::string text(bytes.begin(), bytes.end());
  const std::size_t first_end = text.find('\n');
  const std::string found = text.substr(0, first_end);
  if (found == mark_missing) {
    earlier.found = lost_resume_log::state::missing;
  } else {
    // Anything else it holds still says that something was lost.
    earlier.found = lost_resume_log::state::damaged;
    if (first_end != std::string::npos) {
      const std::size_t reason_end = text.find('\n', first_end + 1);
      earlier.reason =
          text.substr(first_end + 1, reason_end == std::string::npos ? std::string::npos
                                                                     : reason_end - first_end - 1);
    }
  }
  return earlier;
}

void write_lost_mark(const std::string& mark, const lost_resume_log& lost, spdlog::logger& log) {
  std::string text = lost.found == lost_resume_log::state::missing
                         ? std::string(mark_missing) + "\n"
                         : std::string(mark_damaged) + "\n" + lost.reason + "\n";
  std::error_code ec;
  if (!session::write_synced(mark, std::vector<char>(text.begin(), text.end()), ec)) {
    log.error("could not keep the lost resume log's mark [{}]: {}", mark, ec.message());
    return;
  }
  session::sync_folder_of(mark);
}

// Checks the log left by the last run, found before the database was opened, and
// marks the file as in use; a clean stop marks it unused. A loss found is kept in
// a mark beside the file before this start's log replaces the lost one: a start
// that ends before the user was told leaves it for the next to tell.
void check_log(sqlite3* db, const std::string& path, bool log_found, const std::string& log_problem,
               spdlog::logger& log, lost_resume_log& lost) {
  int in_use = 0;
  {
    sqlite_statement version(db, user_version_sql);
    if (version.step() == SQLITE_ROW) in_use = version.column_int(0);
  }
  // After a clean stop everything is in the database file and the log is gone.
  if (in_use != 0 && !log_found) {
    lost.found = lost_resume_log::state::missing;
    log.error(
        "the write-ahead log of resume file [{}] is missing after an unclean stop: torrents added "
        "or changed since its last checkpoint may be lost",
        path);
  } else if (in_use != 0 && !log_problem.empty()) {
    // A log that ends inside a page or inside its last transaction may only have
    // lost the change being written when the program was killed, which no one was
    // told was done.
    const bool last_change_only =
        log_problem == log_cut_inside_page || log_problem == log_last_transaction_torn;
    if (!last_change_only) {
      lost.found = lost_resume_log::state::damaged;
      lost.reason = log_problem;
    }
    log.log(
        last_change_only ? spdlog::level::warn : spdlog::level::err,
        "the write-ahead log of resume file [{}] is damaged ({}) after an unclean stop: torrents "
        "added or changed since its last checkpoint may be lost",
        path, log_problem);
  }
  const std::string mark = lost_log_mark_path(path);
  const lost_resume_log earlier = read_lost_mark(mark, log);
  if (earlier.found != lost_resume_log::state::none) {
    lost = earlier;
  } else if (lost.found != lost_resume_log::state::none) {
    write_lost_mark(mark, lost, log);
  }
  // What the log holds is in the database file now; it starts again empty, so
  // that the next start finds in it this run's frames alone.
  checkpoint(db, SQLITE_CHECKPOINT_TRUNCATE, "at the start", log);
  {
    sqlite_statement_cache kept(db);
    synced_commits synced(kept, log);
    sqlite3_exec(db, in_use_sql, nullptr, nullptr, nullptr);
  }
  // The mark goes into the database file itself, where a lost log leaves it.
  checkpoint(db, SQLITE_CHECKPOINT_PASSIVE, "at the start", log);
}

}  // namespace

sqlite3* open_resume_file(const std::string& path, spdlog::logger& log, std::string& moved_aside,
                          lost_resume_log& lost) {
  namespace fs = std::filesystem;
  // Only files of ours, before anything reads them: another user's rows would add
  // their torrents, and a named pipe as the log would hold the start for ever.
  if (!set_aside_not_own_database(path, "resume file", log)) return nullptr;
  // Looked at before SQLite opens the file: it reads what it can of the log, and
  // rebuilds the index from that.
  std::error_code log_ec;
  const std::string log_path = path + "-wal";
  const bool log_found = fs::exists(log_path, log_ec);
  const std::string problem_of_log =
      log_found ? log_problem(log_path, path + "-shm") : std::string();
  sqlite3* db = nullptr;
  bool damaged = false;
  std::string problem;
  std::error_code fs_ec;
  // SQLite reads an empty file as an empty database; here it means the rows are gone.
  if (fs::is_regular_file(path, fs_ec) && fs::file_size(path, fs_ec) == 0 && !fs_ec) {
    damaged = true;
    problem = "the file is empty (0 bytes)";
  } else {
    db = open_file(path, log);
    if (db == nullptr) return nullptr;
    problem = check_database(db, damaged);
    if (!damaged) {
      // Something else went wrong (busy, I/O): keep the file as it is.
      if (!problem.empty()) log.error("Can't check resume file [{}]: {}", path, problem);
    } else {
      sqlite3_close(db);
      db = nullptr;
    }
  }

  if (damaged) {
    std::error_code move_ec;
    const std::string aside = move_damaged_database_aside(path, move_ec);
    if (aside.empty()) {
      log.error("resume file [{}] is damaged ({}) and could not be moved aside: {}", path, problem,
                move_ec.message());
      return nullptr;
    }
    log.error("resume file [{}] is damaged ({}); moved it to [{}] and started a new one", path,
              problem, aside);
    moved_aside = aside;
    db = open_file(path, log);
    if (db == nullptr) return nullptr;
  }

  sqlite3_busy_timeout(db, 512);
  // A commit costs one sync of the log instead of several of two files. Rows
  // written outside an add's commit or a user's action are not synced on their
  // own: the next synced commit takes them along, and a killed process loses none
  // of them.
  sqlite3_exec(db, "PRAGMA journal_mode=WAL;", nullptr, nullptr, nullptr);
  sqlite3_exec(db, relaxed_sync_sql, nullptr, nullptr, nullptr);
  // Each fails harmlessly once the table or the column exists.
  sqlite3_exec(db, create_table_sql, nullptr, nullptr, nullptr);
  sqlite3_exec(db, add_save_path_sql, nullptr, nullptr, nullptr);
  sqlite3_exec(db, add_move_path_sql, nullptr, nullptr, nullptr);
  sqlite3_exec(db, add_dialog_sql, nullptr, nullptr, nullptr);
  sqlite3_exec(db, add_delete_files_sql, nullptr, nullptr, nullptr);
  sqlite3_exec(db, add_left_path_sql, nullptr, nullptr, nullptr);
  sqlite3_exec(db, create_pending_urls_sql, nullptr, nullptr, nullptr);
  check_log(db, path, log_found, problem_of_log, log, lost);
  return db;
}

void close_resume_file(sqlite_statement_cache& kept, spdlog::logger& log) {
  sqlite3* const db = kept.db();
  if (db != nullptr) {
    {
      synced_commits synced(kept, log);
      sqlite3_exec(db, not_in_use_sql, nullptr, nullptr, nullptr);
    }
    checkpoint(db, SQLITE_CHECKPOINT_TRUNCATE, "at the stop", log);
  }
  // A connection with statements left open does not close.
  kept.clear();
  sqlite3_close(db);
}

synced_commits::synced_commits(sqlite_statement_cache& kept, spdlog::logger& log)
    : m_kept(kept), m_db(kept.db()), m_log(log) {
  if (m_db == nullptr) return;
  m_kept.run(full_sync_sql);
  m_written = pages_written(m_db);
}

synced_commits::~synced_commits() {
  if (m_db == nullptr) return;
  if (pages_written(m_db) == m_written) sync_log();
  m_kept.run(relaxed_sync_sql);
}

void synced_commits::sync_log() {
  // A rollback journal is closed between transactions, and those commits sync the
  // database file themselves.
  sqlite3_file* log = open_log_of(m_db);
  if (log == nullptr) return;
  const int rc = log->pMethods->xSync(log, SQLITE_SYNC_NORMAL);
  if (rc != SQLITE_OK) m_log.error("failed to sync the resume log: {}", sqlite3_errstr(rc));
}

}  // namespace pelmo::storage
