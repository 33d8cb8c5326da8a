#pragma once
// The key/value store: small named values in the SQLite database "store.dat".
// The host owns one for the whole run. Any thread may call it: every operation
// runs its statement, prepared once and kept, on the one connection while it
// holds the connection's own mutex (serialized mode); the store has no lock of
// its own. The web
// UI reads and writes the byte values over HTTP through an endpoint of the web
// layer, which checks who asks: the store knows nothing of users.
#include <cstdint>
#include <memory>
#include <string>

#include <spdlog/logger.h>

#include "session/data_paths.hpp"
#include "storage/general_store_interface.hpp"
#include "storage/sqlite_statement.hpp"

struct sqlite3;

namespace pelmo::storage {

class general_store : public general_store_interface {
 public:
  // Opens (creating it, mode 0600, when missing) and migrates the database.
  // A damaged database (not SQLite, truncated, corrupt) is logged,
  // moved aside (kept, never over an earlier copy) and replaced by a fresh one;
  // so is anything but a regular file of ours at its name or its journal's
  // (not_own_file_aside), and a link is never followed.
  // A database that cannot be opened is logged; the store then answers every get
  // with its default and ignores puts.
  explicit general_store(std::shared_ptr<spdlog::logger> logger,
                         const std::string& db_path = session::store_db_path());
  ~general_store() override;

  general_store(const general_store&) = delete;
  general_store& operator=(const general_store&) = delete;

  void put_int(const char* key, std::int32_t value) override;
  void put_string(const char* key, std::string value) override;
  std::int32_t get_int(const char* key, std::int32_t def) override;
  std::string get_string(const char* key, const char* def) override;
  std::string get(const char* key, const char* def) override;
  void put(const char* key, const std::string& data) override;

  // The byte values as the web endpoint serves them, with their content type.
  // Failures are logged here; the status tells the endpoint which answer to give,
  // and `error`, when given, receives the database's message.
  enum class resource_status { done, not_found, prepare_failed, bind_path_failed, failed };
  bool is_open() const { return m_db != nullptr; }
  // `content_type` is empty when none was stored.
  resource_status get_resource(const std::string& key, std::string& data, std::string& content_type,
                               std::string* error = nullptr);
  // `content_type` null stores none.
  resource_status put_resource(const std::string& key, const std::string& data,
                               const char* content_type, std::string* error = nullptr);
  // Done also when no such key existed.
  resource_status delete_resource(const std::string& key, std::string* error = nullptr);

 private:
  void open(const std::string& db_path);
  // Closes the damaged database, moves it (and its journal) aside, logs it and
  // opens a fresh one at the same path.
  void replace_damaged_db(const std::string& db_path, const std::string& damage);
  void migrate();
  int schema_version();  // -1 when unreadable
  // Empty when the open database passes SQLite's quick check; else what is wrong.
  std::string damage_of_open_db();

  std::shared_ptr<spdlog::logger> m_logger;
  sqlite3* m_db = nullptr;
  // Of m_db, used under the connection's own mutex: a get or put runs often (each
  // add reads one) and preparing parses its SQL every time.
  sqlite_statement_cache m_kept;
};

}  // namespace pelmo::storage
