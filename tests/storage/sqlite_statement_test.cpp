#include "storage/sqlite_statement.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sqlite3.h>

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

}  // namespace

}  // namespace pelmo::storage
