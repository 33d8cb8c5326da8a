/*
 * Exercises general_store, a key-value store kept in an SQLite file, through its int, string and
 * blob calls: separate tables per kind, replacement on repeated put, persistence across reopening,
 * migration to schema version 1, handling of damaged, unopenable or sabotaged files, and use from
 * several threads. The fixture sends the store's log to a test sink and points it at a file in a
 * temporary folder. Each test opens the store with open_store and, where it needs to prepare or
 * inspect the file directly, uses raw_db. Tests that expect no trouble check that the sink stayed
 * empty.
 */
#include "storage/general_store.hpp"

#include <stdlib.h>
#include <sys/stat.h>

#include <climits>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <spdlog/logger.h>
#include <sqlite3.h>

#include "tests/support/loopback_swarm.hpp"
#include "tests/support/test_log_sink.hpp"

namespace pelmo::storage {

namespace {

namespace fs = std::filesystem;

// A raw connection for setting up and inspecting database files behind the store.
class raw_db {
 public:
  // Opens or creates the file at path and throws runtime_error when SQLite does not return
  // SQLITE_OK.
  explicit raw_db(const std::string& path) {
    if (sqlite3_open(path.c_str(), &m_db) != SQLITE_OK) throw std::runtime_error("open failed");
  }
  ~raw_db() { sqlite3_close(m_db); }

  // Runs one or more statements with no row callback and throws with SQLite's message on failure.
  void exec(const std::string& sql) {
    char* error = nullptr;
    const int rc = sqlite3_exec(m_db, sql.c_str(), nullptr, nullptr, &error);
    // The message is copied before sqlite3_free releases it, so the exception can still carry it.
    const std::string message = error != nullptr ? error : "";
    sqlite3_free(error);
    if (rc != SQLITE_OK) throw std::runtime_error(sql + ": " + message);
  }

  // The first column of the first row as text; "<none>" without a row, "<null>" for NULL.
  std::string query(const std::string& sql) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(m_db, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) {
      throw std::runtime_error(sql + ": " + sqlite3_errmsg(m_db));
    }
    std::string out = "<none>";
    if (sqlite3_step(st) == SQLITE_ROW) {
      const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
      out = text != nullptr ? std::string(text, sqlite3_column_bytes(st, 0)) : "<null>";
    }
    sqlite3_finalize(st);
    return out;
  }

  // Writes straight into the store table, bypassing general_store, so tests can plant a
  // content_type or blobs containing zero bytes. It returns void because ASSERT_EQ may return from
  // the function.
  void put_blob(const std::string& key, const std::string& bytes, const char* content_type) {
    sqlite3_stmt* st = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(m_db,
                                 "INSERT OR REPLACE INTO store (path, data, content_type) "
                                 "VALUES (?1, ?2, ?3)",
                                 -1, &st, nullptr),
              SQLITE_OK);
    sqlite3_bind_text(st, 1, key.c_str(), -1, SQLITE_TRANSIENT);
    // SQLITE_TRANSIENT makes SQLite take its own copy of the bytes before the call returns.
    sqlite3_bind_blob(st, 2, bytes.data(), static_cast<int>(bytes.size()), SQLITE_TRANSIENT);
    // With a null content_type, parameter 3 is left unbound and SQLite stores NULL.
    if (content_type != nullptr) sqlite3_bind_text(st, 3, content_type, -1, SQLITE_TRANSIENT);
    EXPECT_EQ(sqlite3_step(st), SQLITE_DONE);
    sqlite3_finalize(st);
  }

 private:
  sqlite3* m_db = nullptr;
};

// Members are built in declaration order, so m_folder exists before m_path is derived from it;
// keep m_folder declared first.
class GeneralStore : public ::testing::Test {
 protected:
  GeneralStore()
      : m_sink(std::make_shared<test_log_sink>()),
        m_logger(std::make_shared<spdlog::logger>("general-store", m_sink)),
        m_path(m_folder.file("store.dat")) {}

  // Each call opens a new store on the same file, so a test reopens by letting one store go out of
  // scope and calling this again.
  std::unique_ptr<general_store> open_store() {
    return std::make_unique<general_store>(m_logger, m_path);
  }

  loopback::temp_folder m_folder{"pelmo-store"};
  std::shared_ptr<test_log_sink> m_sink;
  std::shared_ptr<spdlog::logger> m_logger;
  std::string m_path;
};

TEST_F(GeneralStore, IntsRoundTrip) {
  auto store = open_store();
  const std::vector<std::pair<const char*, std::int32_t>> cases = {
      {"/zero", 0}, {"/minus-one", -1}, {"/min", INT32_MIN}, {"/max", INT32_MAX}, {"", 7}};
  for (const auto& c : cases) store->put_int(c.first, c.second);
  for (const auto& c : cases) EXPECT_EQ(store->get_int(c.first, 99), c.second) << c.first;
  // A key that was never written yields the caller's default, 99, without logging.
  EXPECT_EQ(store->get_int("/never-written", 99), 99);
  EXPECT_TRUE(m_sink->lines().empty());
}

TEST_F(GeneralStore, StringsAndBytesRoundTrip) {
  auto store = open_store();
  struct text_case {
    std::string key;
    std::string value;
  };
  // The key with a quote and a DROP statement checks that keys reach SQL as bound values: the
  // table still exists and holds the row afterwards.
  const std::vector<text_case> cases = {
      {"/empty", ""},
      {"/utf8", u8"Grüße, 世界"},
      {"/long", std::string(100000, 'x')},
      {"/quote'); DROP TABLE store;--", "it's \"quoted\""},
  };
  for (const auto& c : cases) {
    store->put_string(c.key.c_str(), c.value);
    store->put(c.key.c_str(), c.value);
  }
  for (const auto& c : cases) {
    EXPECT_EQ(store->get_string(c.key.c_str(), "default"), c.value) << c.key;
    EXPECT_EQ(store->get(c.key.c_str(), "default"), c.value) << c.key;
  }
  EXPECT_EQ(store->get_string("/never-written", "default"), "default");
  EXPECT_EQ(store->get("/never-written", "default"), "default");
  // Only put writes to the store table, so the four distinct keys give exactly four rows there.
  EXPECT_EQ(raw_db(m_path).query("SELECT count(*) FROM store"), "4");
}

TEST_F(GeneralStore, PutStringKeepsItsFullLength) {
  auto store = open_store();
  // A zero byte at index 2 of five; all five bytes must come back.
  const std::string with_zero("ab\0cd", 5);
  store->put_string("/k", with_zero);
  EXPECT_EQ(store->get_string("/k", ""), with_zero);
}

TEST_F(GeneralStore, TablesAreSeparateNameSpaces) {
  auto store = open_store();
  store->put_int("/k", 5);
  store->put_string("/k", "text");
  store->put("/k", "bytes");
  EXPECT_EQ(store->get_int("/k", 0), 5);
  EXPECT_EQ(store->get_string("/k", ""), "text");
  EXPECT_EQ(store->get("/k", ""), "bytes");

  // A string "12" is neither read back as the int 12 nor found by get, so both calls return their
  // defaults.
  store->put_string("/only-text", "12");
  EXPECT_EQ(store->get_int("/only-text", -3), -3);
  EXPECT_EQ(store->get("/only-text", "none"), "none");
}

TEST_F(GeneralStore, LaterPutReplacesEarlierAndSurvivesReopen) {
  {
    auto store = open_store();
    store->put_int("/n", 1);
    store->put_int("/n", 2);
    store->put_string("/s", "old");
    store->put_string("/s", "new");
    store->put("/store/uuid", "first");
    store->put("/store/uuid", "second");
  }
  auto store = open_store();
  EXPECT_EQ(store->get_int("/n", 0), 2);
  EXPECT_EQ(store->get_string("/s", ""), "new");
  EXPECT_EQ(store->get("/store/uuid", ""), "second");
}

// Replacing a blob through put leaves content_type NULL rather than keeping the value planted
// earlier.
TEST_F(GeneralStore, PutDropsTheContentType) {
  auto store = open_store();
  raw_db db(m_path);
  db.put_blob("/store/settings", "{}", "application/json");
  ASSERT_EQ(db.query("SELECT content_type FROM store WHERE path = '/store/settings'"),
            "application/json");

  store->put("/store/settings", "{\"a\":1}");
  // "<null>" means the row exists and only its content_type is NULL.
  EXPECT_EQ(db.query("SELECT content_type FROM store WHERE path = '/store/settings'"), "<null>");
  EXPECT_EQ(store->get("/store/settings", ""), "{\"a\":1}");
}

// For "head\0tail" get returns the 4 bytes before the zero; a zero in first place gives "" rather
// than the default, because the row was found.
TEST_F(GeneralStore, GetReadsBlobUpToFirstZeroByte) {
  auto store = open_store();
  raw_db db(m_path);
  db.put_blob("/store/blob", std::string("head\0tail", 9), "application/octet-stream");
  db.put_blob("/store/zero-first", std::string("\0tail", 5), nullptr);
  EXPECT_EQ(store->get("/store/blob", "default"), "head");
  EXPECT_EQ(store->get("/store/zero-first", "default"), "");
}

TEST_F(GeneralStore, NewDatabaseIsPrivateAndAtCurrentSchema) {
  auto store = open_store();
  struct stat st {};
  ASSERT_EQ(::stat(m_path.c_str(), &st), 0);
  // Only the owner may read and write the new file.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  raw_db db(m_path);
  EXPECT_EQ(db.query("PRAGMA user_version"), "1");
  for (const char* table : {"store", "int_store", "string_store"}) {
    EXPECT_EQ(
        db.query(std::string("SELECT count(*) FROM sqlite_master WHERE name = '") + table + "'"),
        "1")
        << table;
  }
  EXPECT_EQ(db.query("SELECT count(*) FROM pragma_table_info('store') WHERE name = "
                     "'content_type'"),
            "1");
}

TEST_F(GeneralStore, OpensStoreDatInTheDataFolder) {
  // Points APPDATA at the temporary folder for this test and restores or removes it when the test
  // ends.
  struct appdata_override {
    explicit appdata_override(const std::string& value) {
      if (const char* old = ::getenv("APPDATA")) previous = old;
      ::setenv("APPDATA", value.c_str(), 1);
    }
    ~appdata_override() {
      if (previous.empty()) {
        ::unsetenv("APPDATA");
      } else {
        ::setenv("APPDATA", previous.c_str(), 1);
      }
    }
    std::string previous;
  } appdata(m_folder.path().string());
  // The Pelmora folder is created here because the store does not create missing folders, as
  // UnopenableDatabaseGivesDefaults shows.
  fs::create_directories(m_folder.path() / "Pelmora");

  // Built with only a logger, the store picks its file from APPDATA, and the query below confirms
  // it is Pelmora/store.dat.
  general_store(m_logger).put_int("/n", 3);
  const std::string path = m_folder.file("Pelmora/store.dat");
  EXPECT_EQ(raw_db(path).query("SELECT data FROM int_store WHERE path = '/n'"), "3");
}

TEST_F(GeneralStore, MigratesOldSchemaKeepingData) {
  {
    raw_db db(m_path);
    // These three tables are the version 0 layout: no content_type column and user_version left at
    // 0.
    db.exec("CREATE TABLE store(path TEXT PRIMARY KEY,data BLOB NOT NULL);");
    db.exec("CREATE TABLE int_store(path TEXT PRIMARY KEY,data INTEGER NOT NULL);");
    db.exec("CREATE TABLE string_store(path TEXT PRIMARY KEY,data TEXT NOT NULL);");
    db.exec("INSERT INTO store VALUES ('/store/uuid', 'abc-123');");
    db.exec("INSERT INTO int_store VALUES ('/count', 42);");
    db.exec("INSERT INTO string_store VALUES ('/uid', '0123456789abcdef');");
    ASSERT_EQ(db.query("PRAGMA user_version"), "0");
  }
  {
    auto store = open_store();
    EXPECT_EQ(store->get("/store/uuid", ""), "abc-123");
    EXPECT_EQ(store->get_int("/count", 0), 42);
    EXPECT_EQ(store->get_string("/uid", ""), "0123456789abcdef");
    store->put("/store/uuid", "def-456");
  }
  raw_db db(m_path);
  EXPECT_EQ(db.query("PRAGMA user_version"), "1");
  // A row written after migration has the new column, set to NULL by put.
  EXPECT_EQ(db.query("SELECT content_type FROM store WHERE path = '/store/uuid'"), "<null>");
  EXPECT_EQ(db.query("SELECT data FROM store WHERE path = '/store/uuid'"), "def-456");
  EXPECT_TRUE(m_sink->lines().empty());
}

TEST_F(GeneralStore, FailedMigrationIsUndoneAndWritesStillPersist) {
  // The column exists already but the version was never recorded: the migration's
  // ALTER fails inside its transaction.
  {
    raw_db db(m_path);
    db.exec(
        "CREATE TABLE store(path TEXT PRIMARY KEY,data BLOB NOT NULL,"
        "content_type TEXT DEFAULT NULL);");
  }
  {
    auto store = open_store();
    EXPECT_TRUE(
        m_sink->contains("[general-store] [error] Failed to migrate storage db: "
                         "duplicate column name: content_type"));
    store->put_int("/after", 9);
  }
  raw_db db(m_path);
  // The version is still 0 because the failed migration was rolled back, yet the store keeps
  // working for ordinary writes.
  EXPECT_EQ(db.query("PRAGMA user_version"), "0");
  EXPECT_EQ(db.query("SELECT data FROM int_store WHERE path = '/after'"), "9");
}

// Reads a whole file as raw bytes; a missing file gives an empty string.
std::string read_all(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_all(const std::string& path, const std::string& bytes) {
  // A temporary stream writes the bytes and closes when the statement ends, replacing any earlier
  // contents.
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// A damaged database is kept aside (never over an earlier copy) and replaced by
// a fresh one that works; a sound one, even empty, is used as it is.
TEST_F(GeneralStore, DamagedDatabaseIsKeptAsideAndAFreshOneStarted) {
  std::string sound;
  {
    raw_db db(m_path);
    db.exec("CREATE TABLE store(path TEXT PRIMARY KEY,data BLOB NOT NULL);");
    // Four rows of 3000 random bytes make the file span several pages, so its first 4096 bytes
    // alone form a malformed image rather than a valid smaller file.
    for (int i = 0; i < 4; ++i)
      db.exec("INSERT INTO store VALUES ('/k" + std::to_string(i) + "', randomblob(3000));");
  }
  sound = read_all(m_path);
  // The sound file is kept only as bytes; each case writes its own contents in its place.
  fs::remove(m_path);
  struct damaged_case {
    const char* name;
    std::string bytes;
    bool earlier_copy;
    const char* kept_as;  // nullptr: not damaged, used as it is
    const char* why;
  };
  // With an earlier .damaged file present, the damaged file must go to .damaged.2 and leave the
  // earlier copy untouched. An empty file is accepted by SQLite as a new database, so it is
  // neither kept aside nor logged.
  const damaged_case cases[] = {
      {"not a database", std::string(5000, 'x'), false, ".damaged", "file is not a database"},
      {"truncated", sound.substr(0, 4096), false, ".damaged", "database disk image is malformed"},
      {"an earlier copy is kept too", "garbage", true, ".damaged.2", "file is not a database"},
      {"empty file", "", false, nullptr, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears leftovers from the previous case so each case starts with only its own files.
    for (const char* suffix : {"", ".damaged", ".damaged.2"}) fs::remove(m_path + suffix);
    write_all(m_path, c.bytes);
    if (c.earlier_copy) write_all(m_path + ".damaged", "earlier");
    m_sink->clear();
    {
      auto store = open_store();
      // Whatever happened to the old file, the store must accept and return writes.
      store->put_int("/n", 5);
      EXPECT_EQ(store->get_int("/n", 0), 5);
    }
    if (!c.kept_as) {
      EXPECT_TRUE(m_sink->lines().empty());
      EXPECT_FALSE(fs::exists(m_path + ".damaged"));
      continue;
    }
    // The kept copy must hold exactly the bytes the case wrote.
    EXPECT_EQ(read_all(m_path + c.kept_as), c.bytes);
    if (c.earlier_copy) {
      EXPECT_EQ(read_all(m_path + ".damaged"), "earlier");
    }
    // Exactly one log line: the damage report, with nothing further from the fresh start.
    ASSERT_EQ(m_sink->lines().size(), 1u);
    EXPECT_EQ(m_sink->lines()[0], "[general-store] [error] Storage db " + m_path + " is damaged (" +
                                      c.why + "); kept as " + m_path + c.kept_as +
                                      ", starting a fresh one");
    raw_db db(m_path);
    // The fresh file has been created at the current schema.
    EXPECT_EQ(db.query("PRAGMA user_version"), "1");
  }
}

// The data folder may lie below a link the user made: only the file itself must
// be no link.
TEST_F(GeneralStore, AFolderReachedThroughALinkStillOpens) {
  fs::create_directories(m_folder.path() / "real");
  // The folder is reached through a directory symlink, which the store must accept.
  fs::create_directory_symlink(m_folder.path() / "real", m_folder.path() / "linked");
  const std::string path = m_folder.file("linked/store.dat");
  {
    general_store store(m_logger, path);
    ASSERT_TRUE(store.is_open());
    store.put_string("/s", "kept");
  }
  general_store store(m_logger, path);
  EXPECT_EQ(store.get_string("/s", ""), "kept");
  // symlink_status does not follow links, so this checks that the file was created as a regular
  // file inside the real folder.
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(m_folder.path() / "real" / "store.dat")));
  EXPECT_TRUE(m_sink->lines().empty()) << ::testing::PrintToString(m_sink->lines());
}

TEST_F(GeneralStore, UnopenableDatabaseGivesDefaults) {
  // The parent folder does not exist, so opening fails.
  const std::string path = m_folder.file("missing-folder/store.dat");
  general_store store(m_logger, path);
  EXPECT_TRUE(m_sink->contains(
      "[general-store] [error] Failed to open storage db: unable to open database file (14)"));
  m_sink->clear();

  // Each call after a failed open is silent, stores nothing and returns the caller's default.
  store.put_int("/n", 1);
  store.put_string("/s", "x");
  store.put("/b", "y");
  EXPECT_EQ(store.get_int("/n", 7), 7);
  EXPECT_EQ(store.get_string("/s", "d"), "d");
  EXPECT_EQ(store.get("/b", "d"), "d");
  // No file appears, not even after the puts.
  EXPECT_FALSE(fs::exists(path));
}

// Each table is sabotaged so that each of the five calls fails at a different stage: preparing a
// write to a view, preparing a read of a missing column, stepping a query, and an insert aborted
// by a trigger.
TEST_F(GeneralStore, StatementFailuresAreLoggedAndGiveDefaults) {
  {
    raw_db db(m_path);
    // A view cannot be written; this one has no "data" column to read either.
    db.exec("CREATE VIEW int_store AS SELECT 'k' AS path;");
    // Reading this view fails while stepping (integer overflow in abs()).
    db.exec(
        "CREATE VIEW string_store AS SELECT 'k' AS path, "
        "abs(-9223372036854775807 - 1) AS data;");
    db.exec("CREATE TABLE store(path TEXT PRIMARY KEY,data BLOB NOT NULL);");
    db.exec(
        "CREATE TRIGGER refuse BEFORE INSERT ON store BEGIN SELECT RAISE(ABORT, "
        "'refused by trigger'); END;");
  }
  auto store = open_store();
  // Discards anything logged while opening so that only the failures below are counted.
  m_sink->clear();

  struct failure_case {
    std::function<void()> call;
    std::string line;
  };
  const std::vector<failure_case> cases = {
      {[&] { store->put_int("/n", 1); },
       "[error] Failed to prepare put statement: cannot modify int_store because it is a view"},
      {[&] { EXPECT_EQ(store->get_int("k", 5), 5); },
       "[error] Failed to prepare get statement: no such column: data"},
      {[&] { store->put_string("k", "v"); },
       "[error] Failed to prepare put statement: cannot modify string_store because it is a "
       "view"},
      {[&] { EXPECT_EQ(store->get_string("k", "d"), "d"); },
       "[error] Failed to get stored resource: integer overflow"},
      {[&] { store->put("/b", "v"); }, "[error] Failed to store string: refused by trigger"},
  };
  // Each failing call must log exactly one line, the one given for its case.
  for (const auto& c : cases) {
    m_sink->clear();
    c.call();
    EXPECT_TRUE(m_sink->contains(c.line)) << c.line;
    EXPECT_EQ(m_sink->lines().size(), 1u) << c.line;
  }
}

TEST_F(GeneralStore, ManyThreadsShareTheConnection) {
  auto store = open_store();
  constexpr int threads = 4;
  constexpr int per_thread = 50;
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    // t is captured by value so each thread writes keys of its own; store is shared by reference
    // across all threads.
    workers.emplace_back([&store, t] {
      for (int i = 0; i < per_thread; ++i) {
        const std::string key = "/t" + std::to_string(t) + "/" + std::to_string(i);
        store->put_int(key.c_str(), i);
        store->put_string(key.c_str(), key);
        EXPECT_EQ(store->get_int(key.c_str(), -1), i);
        EXPECT_EQ(store->get_string(key.c_str(), ""), key);
        store->put("/shared", key);
        // "/shared" is only required to be non-empty because other threads may have overwritten it
        // in between.
        EXPECT_FALSE(store->get("/shared", "").empty());
      }
    });
  }
  for (auto& w : workers) w.join();
  // Four threads each write 50 distinct int keys, so 200 rows must be present once all threads are
  // joined.
  EXPECT_EQ(raw_db(m_path).query("SELECT count(*) FROM int_store"),
            std::to_string(threads * per_thread));
  EXPECT_TRUE(m_sink->lines().empty());
}

}  // namespace

}  // namespace pelmo::storage
