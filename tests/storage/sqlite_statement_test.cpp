#include "storage/sqlite_statement.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <spdlog/logger.h>
#include <sqlite3.h>

#include "storage/resume_file.hpp"
#include "tests/support/temp_folder.hpp"

namespace pelmo::storage {

namespace {

class SqliteStatement : public ::testing::Test {
 protected:
  SqliteStatement() {
    sqlite3_open(":memory:", &m_db);
    sqlite3_exec(m_db, "CREATE TABLE t(k TEXT PRIMARY KEY, v BLOB NOT NULL, n INTEGER);", nullptr,
                 nullptr, nullptr);
  }
  ~SqliteStatement() override { sqlite3_close(m_db); }

  sqlite3* m_db = nullptr;
};

TEST_F(SqliteStatement, ValuesRoundTripWithTheirBytes) {
  const std::vector<char> blob = {'a', '\0', 'b'};
  const std::vector<char> empty;
  {
    sqlite_statement insert(m_db, "INSERT INTO t(k, v, n) VALUES(?, ?, ?);");
    ASSERT_TRUE(insert.prepared());
    ASSERT_EQ(insert.bind_all({"one", blob}), SQLITE_OK);
    ASSERT_EQ(insert.bind_int(3, 42), SQLITE_OK);
    ASSERT_EQ(insert.step(), SQLITE_DONE);
    // Run again with new values: an empty blob is stored as an empty blob, not NULL.
    ASSERT_EQ(insert.reset(), SQLITE_OK);
    ASSERT_EQ(insert.bind_all({std::string("t\0wo", 4), empty}), SQLITE_OK);
    ASSERT_EQ(insert.bind_null(3), SQLITE_OK);
    ASSERT_EQ(insert.step(), SQLITE_DONE);
  }
  sqlite_statement select(m_db, "SELECT k, v, n FROM t ORDER BY rowid;");
  ASSERT_EQ(select.step(), SQLITE_ROW);
  EXPECT_EQ(select.column_text(0), "one");
  EXPECT_EQ(select.column_blob(1), std::string("a\0b", 3));
  EXPECT_EQ(select.column_int(2), 42);
  ASSERT_EQ(select.step(), SQLITE_ROW);
  EXPECT_EQ(select.column_text(0), std::string("t\0wo", 4));
  EXPECT_EQ(select.column_type(1), SQLITE_BLOB);
  EXPECT_TRUE(select.column_blob(1).empty());
  EXPECT_EQ(select.column_type(2), SQLITE_NULL);
  EXPECT_EQ(select.column_text(2), "");
  EXPECT_EQ(select.step(), SQLITE_DONE);
}

TEST_F(SqliteStatement, FailuresGiveTheirCodeAndMessage) {
  sqlite_statement bad(m_db, "SELEKT 1;");
  EXPECT_FALSE(bad.prepared());
  EXPECT_EQ(bad.prepare_result(), SQLITE_ERROR);
  EXPECT_NE(std::string(bad.error()).find("SELEKT"), std::string::npos) << bad.error();
  // Every later call fails the same way instead of reaching SQLite.
  EXPECT_EQ(bad.bind_text(1, "x"), SQLITE_ERROR);
  EXPECT_EQ(bad.step(), SQLITE_ERROR);

  sqlite_statement duplicate(m_db, "INSERT INTO t(k, v) VALUES('k', x'00');");
  ASSERT_EQ(duplicate.step(), SQLITE_DONE);
  ASSERT_EQ(duplicate.reset(), SQLITE_OK);
  EXPECT_EQ(duplicate.step() & 0xff, SQLITE_CONSTRAINT);
  EXPECT_NE(std::string(duplicate.error()).find("UNIQUE"), std::string::npos) << duplicate.error();

  sqlite_statement closed(nullptr, "SELECT 1;");
  EXPECT_EQ(closed.prepare_result(), SQLITE_CANTOPEN);
  EXPECT_EQ(closed.bind_all({"x"}), SQLITE_CANTOPEN);
  EXPECT_EQ(closed.step(), SQLITE_CANTOPEN);
  EXPECT_STREQ(closed.error("store is closed"), "store is closed");
}

TEST(SqliteDamage, OnlyCorruptAndNotADatabaseCount) {
  EXPECT_TRUE(is_sqlite_damage(SQLITE_CORRUPT));
  EXPECT_TRUE(is_sqlite_damage(SQLITE_NOTADB));
  EXPECT_TRUE(is_sqlite_damage(SQLITE_CORRUPT_INDEX));  // extended codes too
  EXPECT_FALSE(is_sqlite_damage(SQLITE_BUSY));
  EXPECT_FALSE(is_sqlite_damage(SQLITE_FULL));
  EXPECT_FALSE(is_sqlite_damage(SQLITE_IOERR_WRITE));
}

TEST(SqliteStatementCache, AKeptStatementRunsAgainWithFreshValuesAndAFailedOneIsPreparedAgain) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(":memory:", &db), SQLITE_OK);
  static constexpr char insert_sql[] = "INSERT INTO t(k, n) VALUES(?1, ?2);";
  static constexpr char count_sql[] = "SELECT count(*), sum(n) FROM t;";
  {
    sqlite_statement_cache kept(db);
    // No table yet: the prepare fails, and is not kept failing once the table is there.
    EXPECT_FALSE(kept.get(insert_sql).prepared());
    ASSERT_EQ(kept.run("CREATE TABLE t(k TEXT PRIMARY KEY, n INTEGER);"), SQLITE_OK);
    sqlite_statement& insert = kept.get(insert_sql);
    ASSERT_TRUE(insert.prepared());
    ASSERT_EQ(insert.bind_all({"one", "1"}), SQLITE_OK);
    ASSERT_EQ(insert.step(), SQLITE_DONE);
    // The same statement, reset with nothing bound: an unbound value is NULL.
    sqlite_statement& again = kept.get(insert_sql);
    EXPECT_EQ(&again, &insert);
    ASSERT_EQ(again.bind_text(1, "two"), SQLITE_OK);
    ASSERT_EQ(again.step(), SQLITE_DONE);
    // A repeated key fails, and the next run of the statement is not held by it.
    sqlite_statement& repeated = kept.get(insert_sql);
    ASSERT_EQ(repeated.bind_all({"one", "5"}), SQLITE_OK);
    EXPECT_EQ(repeated.step(), SQLITE_CONSTRAINT);
    sqlite_statement& third = kept.get(insert_sql);
    ASSERT_EQ(third.bind_all({"three", "3"}), SQLITE_OK);
    ASSERT_EQ(third.step(), SQLITE_DONE);
    // A transaction through kept statements commits as through sqlite3_exec.
    ASSERT_EQ(kept.run("BEGIN;"), SQLITE_OK);
    sqlite_statement& fourth = kept.get(insert_sql);
    ASSERT_EQ(fourth.bind_all({"four", "4"}), SQLITE_OK);
    ASSERT_EQ(fourth.step(), SQLITE_DONE);
    ASSERT_EQ(kept.run("COMMIT;"), SQLITE_OK);
    EXPECT_EQ(kept.run("COMMIT;"), SQLITE_ERROR);  // none open
    // A statement that gives rows is no statement to run.
    EXPECT_EQ(kept.run(count_sql), SQLITE_MISUSE);
    sqlite_statement& count = kept.get(count_sql);
    ASSERT_EQ(count.step(), SQLITE_ROW);
    EXPECT_EQ(count.column_int(0), 4);
    EXPECT_EQ(count.column_int(1), 8);
    // Kept statements keep the connection open until they are cleared.
    EXPECT_EQ(sqlite3_close(db), SQLITE_BUSY);
    kept.clear();
  }
  EXPECT_EQ(sqlite3_close(db), SQLITE_OK);
}

// How many statements `db` holds prepared, and how often each of them ran.
std::vector<int> runs_of_statements(sqlite3* db) {
  std::vector<int> runs;
  for (sqlite3_stmt* st = sqlite3_next_stmt(db, nullptr); st != nullptr;
       st = sqlite3_next_stmt(db, st))
    runs.push_back(sqlite3_stmt_status(st, SQLITE_STMTSTATUS_RUN, 0));
  return runs;
}

int sync_level(sqlite3* db) {
  sqlite_statement level(db, "PRAGMA synchronous;");
  return level.step() == SQLITE_ROW ? level.column_int(0) : -1;
}

TEST(KeptStatement, AReadLeftBeforeItsLastRowHoldsNothingOnceItsUseEnds) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(":memory:", &db), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db, "CREATE TABLE r(n INTEGER); INSERT INTO r VALUES(1), (2), (3);",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  static constexpr char rows_sql[] = "SELECT n FROM r ORDER BY n;";
  {
    sqlite_statement_cache kept(db);
    sqlite3_stmt* raw = nullptr;
    for (int use = 0; use < 3; ++use) {
      kept_statement rows(kept, rows_sql);
      ASSERT_EQ(rows->step(), SQLITE_ROW);
      EXPECT_EQ(rows->column_int(0), 1);  // from the first row again: reset in between
      raw = rows->get();
      EXPECT_TRUE(sqlite3_stmt_busy(raw));
    }
    EXPECT_FALSE(sqlite3_stmt_busy(raw));
    EXPECT_EQ(runs_of_statements(db), std::vector<int>{3});  // prepared once
    kept.clear();
  }
  EXPECT_EQ(sqlite3_close(db), SQLITE_OK);
}

// The pragmas that set the sync level around a user's commit are prepared once per
// connection and kept, and set the level as before.
TEST(SyncedCommits, KeepTheirPragmasPreparedAndSetTheLevelAroundTheCommits) {
  loopback::temp_folder folder("pelmo-synced");
  const std::string path = (folder.path() / "kept.db").string();
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db, "PRAGMA journal_mode=WAL; CREATE TABLE t(n INTEGER);", nullptr,
                         nullptr, nullptr),
            SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db, relaxed_sync_sql, nullptr, nullptr, nullptr), SQLITE_OK);
  spdlog::logger log("synced");
  sqlite_statement_cache kept(db);
  const int rounds = 3;
  for (int round = 0; round < rounds; ++round) {
    {
      synced_commits synced(kept, log);
      EXPECT_EQ(sync_level(db), 2);  // FULL
      ASSERT_EQ(sqlite3_exec(db, "INSERT INTO t VALUES(1);", nullptr, nullptr, nullptr), SQLITE_OK);
    }
    EXPECT_EQ(sync_level(db), 1);  // NORMAL
  }
  // One statement for each level, each run once a round.
  EXPECT_EQ(runs_of_statements(db), (std::vector<int>{rounds, rounds}));
  kept.clear();
  EXPECT_EQ(sqlite3_close(db), SQLITE_OK);
}

}  // namespace

}  // namespace pelmo::storage
