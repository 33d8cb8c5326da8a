#include "storage/general_store.hpp"

#include <cassert>
#include <string_view>

#include <sqlite3.h>

#include "session/private_file.hpp"
#include "storage/damaged_file.hpp"
#include "storage/not_own_file_aside.hpp"
#include "storage/sqlite_statement.hpp"

namespace pelmo::storage {

namespace {

// Holds the connection's own mutex for one operation, so that the error message
// logged on failure is the one of this operation and not of another thread's.
class connection_lock {
 public:
  explicit connection_lock(sqlite3* db) : m_mutex(sqlite3_db_mutex(db)) {
    sqlite3_mutex_enter(m_mutex);
  }
  ~connection_lock() { sqlite3_mutex_leave(m_mutex); }
  connection_lock(const connection_lock&) = delete;
  connection_lock& operator=(const connection_lock&) = delete;

 private:
  sqlite3_mutex* m_mutex;
};

// Takes the kept statement of `sql` under the connection's lock and binds `key`
// as ?1, then hands the statement to `run`. Failures are logged with the operation's `kind` and
// the connection's message, which also goes to `error`.
template <typename Run>
general_store::resource_status run_keyed(sqlite_statement_cache& kept, spdlog::logger& log,
                                         const char* sql, const char* kind, const std::string& key,
                                         std::string* error, Run run) {
  using status = general_store::resource_status;
  if (kept.db() == nullptr) {
    if (error != nullptr) *error = "the database is not open";
    return status::failed;
  }
  connection_lock lock(kept.db());
  kept_statement kept_st(kept, sql);
  sqlite_statement& st = *kept_st;
  const auto failed = [&](status result, const char* what) {
    log.error("{}{}", what, st.error());
    if (error != nullptr) *error = st.error();
    return result;
  };
  if (!st.prepared()) {
    log.error("Failed to prepare {} statement: {}", kind, st.error());
    if (error != nullptr) *error = st.error();
    return status::prepare_failed;
  }
  if (st.bind_text(1, key) != SQLITE_OK) {
    return failed(status::bind_path_failed, "Failed bind storage path: ");
  }
  return run(st, failed);
}

// Runs one of the put statements: key as ?1, the value bound by `bind_value` as ?2.
template <typename Bind>
void run_put(sqlite_statement_cache& kept, spdlog::logger& log, const char* sql, const char* key,
             Bind bind_value, std::string_view bind_failure, std::string_view step_failure) {
  if (kept.db() == nullptr) return;
  connection_lock lock(kept.db());
  kept_statement kept_st(kept, sql);
  sqlite_statement& st = *kept_st;
  if (!st.prepared()) {
    log.error("Failed to prepare put statement: {}", st.error());
    return;
  }
  if (st.bind_text(1, key) != SQLITE_OK) {
    log.error("Failed bind storage path: {}", st.error());
  }
  if (bind_value(st) != SQLITE_OK) {
    log.error("{}{}", bind_failure, st.error());
  }
  if (st.step() != SQLITE_DONE) {
    log.error("{}{}", step_failure, st.error());
  }
}

// Runs one of the get statements with the key as its parameter; `read` turns the
// first row into the result. No row or any failure gives `def`.
template <typename T, typename Read>
T run_get(sqlite_statement_cache& kept, spdlog::logger& log, const char* sql, const char* key,
          T def, Read read) {
  if (kept.db() == nullptr) return def;
  connection_lock lock(kept.db());
  kept_statement kept_st(kept, sql);
  sqlite_statement& st = *kept_st;
  if (!st.prepared()) {
    log.error("Failed to prepare get statement: {}", st.error());
    return def;
  }
  if (st.bind_text(1, key) != SQLITE_OK) {
    log.error("Failed bind storage path: {}", st.error());
  }
  const int rc = st.step();
  if (rc == SQLITE_ROW) return read(st);
  if (rc != SQLITE_DONE) log.error("Failed to get stored resource: {}", st.error());
  return def;
}

std::string text_or_empty(const char* text) { return text != nullptr ? text : std::string(); }

std::string text_before_zero(const sqlite_statement& st, int column) {
  return text_or_empty(reinterpret_cast<const char*>(sqlite3_column_text(st.get(), column)));
}

}  // namespace

general_store::general_store(std::shared_ptr<spdlog::logger> logger, const std::string& db_path)
    : m_logger(std::move(logger)) {
  if (!m_logger) m_logger = std::make_shared<spdlog::logger>("general-store");
  open(db_path);
  // Checked before anything is written into it.
  const std::string damage = damage_of_open_db();
  if (!damage.empty()) replace_damaged_db(db_path, damage);
  if (m_db == nullptr) return;
  sqlite3_exec(m_db, "CREATE TABLE IF NOT EXISTS store(path TEXT PRIMARY KEY,data BLOB NOT NULL);",
               nullptr, nullptr, nullptr);
  sqlite3_exec(m_db,
               "CREATE TABLE IF NOT EXISTS int_store(path TEXT PRIMARY KEY,data INTEGER NOT NULL);",
               nullptr, nullptr, nullptr);
  sqlite3_exec(m_db,
               "CREATE TABLE IF NOT EXISTS string_store(path TEXT PRIMARY KEY,data TEXT NOT NULL);",
               nullptr, nullptr, nullptr);
  migrate();
}

void general_store::replace_damaged_db(const std::string& db_path, const std::string& damage) {
  // The user's values may still be read out of it: keep it, start a fresh one.
  m_kept.clear();
  sqlite3_close_v2(m_db);
  m_db = nullptr;
  std::error_code ec;
  const std::string kept = move_damaged_database_aside(db_path, ec);
  if (kept.empty()) {
    m_logger->error("Storage db {} is damaged ({}) and could not be moved aside: {}", db_path,
                    damage, ec.message());
  } else {
    m_logger->error("Storage db {} is damaged ({}); kept as {}, starting a fresh one", db_path,
                    damage, kept);
  }
  open(db_path);
}

std::string general_store::damage_of_open_db() {
  if (m_db == nullptr) return {};
  sqlite_statement st(m_db, "PRAGMA quick_check");
  const int rc = st.step();
  if (is_sqlite_damage(rc)) return st.error();
  if (rc != SQLITE_ROW) return {};  // busy or out of memory: not the file's fault
  const std::string verdict = st.column_text(0);
  return verdict == "ok" ? std::string() : verdict;
}

int general_store::schema_version() {
  sqlite_statement st(m_db, "PRAGMA user_version");
  return st.step() == SQLITE_ROW ? st.column_int(0) : -1;
}

general_store::~general_store() {
  m_kept.clear();
  sqlite3_close_v2(m_db);
  m_logger.reset();
}

void general_store::open(const std::string& db_path) {
  // SQLite would create the file with the umask's mode; it holds the web UI's
  // private data, so it is made readable by the user only. Its -wal and -shm
  // files take that mode.
  // Only files of ours are opened, never through a link: another user's values
  // would reach the web UI as ours.
  if (!set_aside_not_own_database(db_path, "Storage db", *m_logger)) return;
  std::error_code private_ec;
  pelmo::session::make_private_file(db_path, private_ec);

  const int rc = sqlite3_open_v2(
      database_open_path(db_path).c_str(), &m_db,
      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX | SQLITE_OPEN_NOFOLLOW,
      nullptr);
  if (rc != SQLITE_OK) {
    m_logger->error("Failed to open storage db: {} ({})", sqlite3_errstr(rc), rc);
    sqlite3_close_v2(m_db);
    m_db = nullptr;
    return;
  }
  sqlite3_busy_timeout(m_db, 512);
  // Each commit syncs the log before it returns: a value put must survive a power
  // cut once it is answered. (The default rollback journal commits by deleting the
  // journal, which a power cut can undo.)
  sqlite3_exec(m_db, "PRAGMA journal_mode=WAL;", nullptr, nullptr, nullptr);
  sqlite3_exec(m_db, "PRAGMA synchronous=FULL;", nullptr, nullptr, nullptr);
  m_kept = sqlite_statement_cache(m_db);
}

void general_store::migrate() {
  if (schema_version() != 0) return;
  if (sqlite3_exec(m_db,
                   "BEGIN TRANSACTION;ALTER TABLE store ADD COLUMN content_type TEXT DEFAULT NULL;"
                   "PRAGMA user_version = 1;COMMIT TRANSACTION;",
                   nullptr, nullptr, nullptr) == SQLITE_OK)
    return;
  m_logger->error("Failed to migrate storage db: {}", sqlite3_errmsg(m_db));
  // A batch that stopped half-way leaves its transaction open, and every later
  // write would then be lost at close. Undo it; the next start tries again.
  if (sqlite3_get_autocommit(m_db) == 0) {
    sqlite3_exec(m_db, "ROLLBACK TRANSACTION;", nullptr, nullptr, nullptr);
  }
}

void general_store::put_int(const char* key, std::int32_t value) {
  assert(key != nullptr);
  run_put(
      m_kept, *m_logger, "INSERT OR REPLACE INTO int_store VALUES (?1, ?2)", key,
      [value](sqlite_statement& st) { return st.bind_int(2, value); },
      "Failed bind data int: ", "Failed to store int: ");
}

void general_store::put_string(const char* key, std::string value) {
  assert(key != nullptr);
  run_put(
      m_kept, *m_logger, "INSERT OR REPLACE INTO string_store VALUES (?1, ?2)", key,
      [&value](sqlite_statement& st) { return st.bind_text(2, value); },
      "Failed bind data string: ", "Failed to store string: ");
}

std::int32_t general_store::get_int(const char* key, std::int32_t def) {
  assert(key != nullptr);
  return run_get<std::int32_t>(
      m_kept, *m_logger, "SELECT data FROM int_store WHERE path = ?", key, def,
      [](const sqlite_statement& st) { return static_cast<std::int32_t>(st.column_int(0)); });
}

std::string general_store::get_string(const char* key, const char* def) {
  assert(key != nullptr);
  return run_get<std::string>(m_kept, *m_logger, "SELECT data FROM string_store WHERE path = ?",
                              key, text_or_empty(def),
                              [](const sqlite_statement& st) { return st.column_text(0); });
}

std::string general_store::get(const char* key, const char* def) {
  assert(key != nullptr);
  return run_get<std::string>(m_kept, *m_logger, "SELECT data FROM store WHERE path = ?", key,
                              text_or_empty(def), [](const sqlite_statement& st) {
                                // Values put over HTTP are blobs that may hold zero bytes; callers
                                // of this text interface get the part before the first one.
                                return text_before_zero(st, 0);
                              });
}

void general_store::put(const char* key, const std::string& data) {
  assert(key != nullptr);
  run_put(
      m_kept, *m_logger, "INSERT OR REPLACE INTO store (path, data) VALUES (?1, ?2)", key,
      [&data](sqlite_statement& st) { return st.bind_text(2, data); },
      "Failed bind data string: ", "Failed to store string: ");
}

general_store::resource_status general_store::get_resource(const std::string& key,
                                                           std::string& data,
                                                           std::string& content_type,
                                                           std::string* error) {
  return run_keyed(m_kept, *m_logger, "SELECT data, content_type FROM store WHERE path = ?", "get",
                   key, error, [&](sqlite_statement& st, const auto& failed) {
                     const int rc = st.step();
                     if (rc == SQLITE_DONE) return resource_status::not_found;
                     if (rc != SQLITE_ROW)
                       return failed(resource_status::failed, "Failed to get stored resource: ");
                     data = std::string(st.column_blob(0));
                     content_type = text_before_zero(st, 1);
                     return resource_status::done;
                   });
}

general_store::resource_status general_store::put_resource(const std::string& key,
                                                           const std::string& data,
                                                           const char* content_type,
                                                           std::string* error) {
  return run_keyed(m_kept, *m_logger,
                   "INSERT OR REPLACE INTO store (path, data, content_type) VALUES (?1, ?2, ?3)",
                   "put", key, error, [&](sqlite_statement& st, const auto& failed) {
                     if (st.bind_blob(2, data.data(), data.size()) != SQLITE_OK)
                       return failed(resource_status::failed, "Failed bind data blob: ");
                     const int type_rc =
                         content_type != nullptr ? st.bind_text(3, content_type) : st.bind_null(3);
                     if (type_rc != SQLITE_OK)
                       return failed(resource_status::failed, "Failed bind content-type: ");
                     if (st.step() != SQLITE_DONE)
                       return failed(resource_status::failed, "Failed to put resource: ");
                     return resource_status::done;
                   });
}

general_store::resource_status general_store::delete_resource(const std::string& key,
                                                              std::string* error) {
  return run_keyed(m_kept, *m_logger, "DELETE FROM store WHERE path = ?", "delete", key, error,
                   [&](sqlite_statement& st, const auto& failed) {
                     if (st.step() != SQLITE_DONE)
                       return failed(resource_status::failed, "Failed to delete resource: ");
                     return resource_status::done;
                   });
}

}  // namespace pelmo::storage
