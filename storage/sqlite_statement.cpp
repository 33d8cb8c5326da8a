/*
 * Wraps one prepared SQLite statement and a cache of them keyed by SQL text. The constructor
 * records the prepare result, and each bind, step and reset returns that failure code while the
 * statement is not prepared, so callers see one error path. Column reads answer SQLITE_NULL, 0 or
 * empty in that state. The cache hands out a statement ready for a new run, preparing it again
 * when an earlier prepare failed, and run executes a statement that is expected to return no rows.
 */
#include "storage/sqlite_statement.hpp"

namespace pelmo::storage {

// A null database gives SQLITE_CANTOPEN without calling SQLite; a failed prepare keeps its code
// for every later call.
sqlite_statement::sqlite_statement(sqlite3* db, const char* sql)
    : m_db(db),
      m_prepare_rc(db == nullptr ? SQLITE_CANTOPEN
                                 : sqlite3_prepare_v2(db, sql, -1, &m_stmt, nullptr)) {}

// sqlite3_finalize accepts a null statement and does nothing with it, so a failed prepare needs no
// special case here.
sqlite_statement::~sqlite_statement() { sqlite3_finalize(m_stmt); }

int sqlite_statement::bind_text(int index, std::string_view text) {
  if (!prepared()) return m_prepare_rc;
  // A null pointer would bind NULL; an empty text is an empty text.
  return sqlite3_bind_text64(m_stmt, index, text.empty() ? "" : text.data(), text.size(),
                             SQLITE_TRANSIENT, SQLITE_UTF8);
}

int sqlite_statement::bind_blob(int index, const void* data, std::size_t size) {
  if (!prepared()) return m_prepare_rc;
  // As above: an empty value is an empty blob, never NULL.
  return sqlite3_bind_blob64(m_stmt, index, size == 0 ? "" : data, size, SQLITE_TRANSIENT);
}

int sqlite_statement::bind_int(int index, int value) {
  if (!prepared()) return m_prepare_rc;
  return sqlite3_bind_int(m_stmt, index, value);
}

int sqlite_statement::bind_int64(int index, std::int64_t value) {
  if (!prepared()) return m_prepare_rc;
  return sqlite3_bind_int64(m_stmt, index, value);
}

int sqlite_statement::bind_null(int index) {
  if (!prepared()) return m_prepare_rc;
  return sqlite3_bind_null(m_stmt, index);
}

// Parameters are numbered from 1. Binding stops at the first failure and returns its code: with
// three values and the second failing, parameter 1 stays bound and parameter 3 is left unbound.
int sqlite_statement::bind_all(std::initializer_list<sqlite_value> values) {
  int index = 1;
  for (const sqlite_value& value : values) {
    const int rc = value.is_blob ? bind_blob(index, value.bytes.data(), value.bytes.size())
                                 : bind_text(index, value.bytes);
    if (rc != SQLITE_OK) return rc;
    ++index;
  }
  return SQLITE_OK;
}

int sqlite_statement::step() {
  if (!prepared()) return m_prepare_rc;
  return sqlite3_step(m_stmt);
}

int sqlite_statement::reset() {
  if (!prepared()) return m_prepare_rc;
  return sqlite3_reset(m_stmt);
}

int sqlite_statement::column_type(int column) const {
  return prepared() ? sqlite3_column_type(m_stmt, column) : SQLITE_NULL;
}

int sqlite_statement::column_int(int column) const {
  return prepared() ? sqlite3_column_int(m_stmt, column) : 0;
}

std::int64_t sqlite_statement::column_int64(int column) const {
  return prepared() ? sqlite3_column_int64(m_stmt, column) : 0;
}

std::string sqlite_statement::column_text(int column) const {
  if (!prepared()) return std::string();
  const auto* text = sqlite3_column_text(m_stmt, column);
  if (text == nullptr) return std::string();
  // The length comes from sqlite3_column_bytes, called after sqlite3_column_text, so text with
  // embedded NUL bytes is copied whole.
  return std::string(reinterpret_cast<const char*>(text),
                     static_cast<std::size_t>(sqlite3_column_bytes(m_stmt, column)));
}

std::string_view sqlite_statement::column_blob(int column) const {
  if (!prepared()) return {};
  const auto* bytes = static_cast<const char*>(sqlite3_column_blob(m_stmt, column));
  if (bytes == nullptr) return {};
  // The view points into SQLite's memory and is valid only until the next step, reset or finalize
  // on this statement.
  return std::string_view(bytes, static_cast<std::size_t>(sqlite3_column_bytes(m_stmt, column)));
}

const char* sqlite_statement::error(const char* when_closed) const {
  // Without a database there is no SQLite message, so the caller's text is returned.
  return m_db != nullptr ? sqlite3_errmsg(m_db) : when_closed;
}

bool is_sqlite_damage(int rc) {
  // Extended result codes carry the primary code in the low 8 bits: SQLITE_CORRUPT_VTAB (267)
  // masks to 11, which is SQLITE_CORRUPT.
  const int primary = rc & 0xff;
  return primary == SQLITE_CORRUPT || primary == SQLITE_NOTADB;
}

sqlite_statement& sqlite_statement_cache::get(const char* sql) {
  std::unique_ptr<sqlite_statement>& kept = m_kept[sql];
  // A statement whose prepare failed is tried again on each request rather than kept in its failed
  // state.
  if (!kept || !kept->prepared()) {
    kept.reset();  // finalised before it is prepared again
    kept = std::make_unique<sqlite_statement>(m_db, sql);
  } else {
    // Ready for another run: what an earlier run failed with was already told to its caller.
    kept->reset();
    sqlite3_clear_bindings(kept->get());
  }
  return *kept;
}

int sqlite_statement_cache::run(const char* sql) {
  sqlite_statement& st = get(sql);
  const int step = st.step();
  // Reset right after the step so that the statement is not left running between calls.
  st.reset();
  // SQLITE_DONE maps to SQLITE_OK; a row means the SQL returned data, which this helper reports as
  // SQLITE_MISUSE; any other code passes through unchanged.
  return step == SQLITE_DONE ? SQLITE_OK : step == SQLITE_ROW ? SQLITE_MISUSE : step;
}

}  // namespace pelmo::storage
