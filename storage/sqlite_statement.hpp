#pragma once
// One prepared SQLite statement: prepared by the constructor, finalised by the
// destructor on every way out. Calls give SQLite's result codes; `error()` the
// connection's message for the last failure. Not thread-safe: one statement is
// used by one thread at a time, under whatever lock its owner holds for the
// connection.
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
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

// The result codes that mean the file itself is damaged (not busy, not full).
bool is_sqlite_damage(int rc);

}  // namespace pelmo::storage
