#pragma once
// One prepared SQLite statement: prepared by the constructor, finalised by the
// destructor on every way out. Calls give SQLite's result codes; `error()` the
// connection's message for the last failure. Not thread-safe: one statement is
// used by one thread at a time, under whatever lock its owner holds for the
// connection.
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <sqlite3.h>

namespace pelmo::storage {

// A value for `sqlite_statement::bind_all`: text, or blob bytes.
struct sqlite_value {
  sqlite_value(const char* text) : bytes(text) {}
  sqlite_value(const std::string& text) : bytes(text) {}
  sqlite_value(const std::vector<char>& blob) : bytes(blob.data(), blob.size()), is_blob(true) {}

  std::string_view bytes;
  bool is_blob = false;
};

class sqlite_statement {
 public:
  // Without a connection the statement is not prepared and every call fails with
  // SQLITE_CANTOPEN, so callers need no check of their own.
  sqlite_statement(sqlite3* db, const char* sql);
  ~sqlite_statement();
  sqlite_statement(const sqlite_statement&) = delete;
  sqlite_statement& operator=(const sqlite_statement&) = delete;

  // SQLITE_OK when prepared.
  int prepare_result() const { return m_prepare_rc; }
  bool prepared() const { return m_prepare_rc == SQLITE_OK; }

  // Values are copied, so they need not outlive the statement. Indexes start at 1.
  int bind_text(int index, std::string_view text);
  int bind_blob(int index, const void* data, std::size_t size);
  int bind_int(int index, int value);
  int bind_int64(int index, std::int64_t value);
  int bind_null(int index);
  // Binds `values` to ?1, ?2, ...; SQLITE_OK, or the first failure.
  int bind_all(std::initializer_list<sqlite_value> values);

  // SQLITE_ROW, SQLITE_DONE or an error code.
  int step();
  // Makes the statement ready to run again; bindings stay.
  int reset();

  int column_type(int column) const;
  int column_int(int column) const;
  std::int64_t column_int64(int column) const;
  // All bytes of a text or blob column (zero bytes included); empty for NULL.
  std::string column_text(int column) const;
  std::string_view column_blob(int column) const;

  sqlite3_stmt* get() const { return m_stmt; }
  // The connection's message, or `when_closed` without a connection.
  const char* error(const char* when_closed = "the database is not open") const;

 private:
  sqlite3* m_db;
  sqlite3_stmt* m_stmt = nullptr;
  int m_prepare_rc;
};

// The statements a busy path runs again and again (each add's commit, each resume
// answer's row), prepared once and kept for the connection's life: preparing parses
// the SQL every time, and it is done under the lock the next add's commit waits on.
// Keyed by the address of the SQL text, so give string constants only. Not
// thread-safe: used under whatever lock its owner holds for the connection. Call
// clear() before the connection is closed: a connection with statements left
// open does not close.
class sqlite_statement_cache {
 public:
  explicit sqlite_statement_cache(sqlite3* db = nullptr) : m_db(db) {}

  // The statement of `sql`, reset with no values bound, ready to bind and step (keep
  // the reference for the run: the next get() resets it again). One whose prepare
  // failed is prepared again at the next call.
  sqlite_statement& get(const char* sql);
  // Runs a statement that takes no values and gives no rows (BEGIN, COMMIT, a
  // pragma) and resets it: SQLITE_OK, or its error code.
  int run(const char* sql);
  // Finalises every kept statement.
  void clear() { m_kept.clear(); }
  sqlite3* db() const { return m_db; }

 private:
  sqlite3* m_db;
  std::unordered_map<const char*, std::unique_ptr<sqlite_statement>> m_kept;
};

// One use of a kept statement: reset when it ends, so that a read not stepped to its
// last row holds no read transaction open (the log could not be moved into the
// database file behind it). Under the same lock as the cache.
class kept_statement {
 public:
  kept_statement(sqlite_statement_cache& cache, const char* sql) : m_st(cache.get(sql)) {}
  ~kept_statement() { m_st.reset(); }
  kept_statement(const kept_statement&) = delete;
  kept_statement& operator=(const kept_statement&) = delete;

  sqlite_statement& operator*() const { return m_st; }
  sqlite_statement* operator->() const { return &m_st; }

 private:
  sqlite_statement& m_st;
};

// The result codes that mean the file itself is damaged (not busy, not full).
bool is_sqlite_damage(int rc);

}  // namespace pelmo::storage
