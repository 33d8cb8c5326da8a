#pragma once
// The key/value store's web endpoint: byte values under paths beginning with
// "/store", read, written and deleted over HTTP by the web UI. It is the last
// handler of the server's chain. A value is served with the content type it was
// stored with, sandboxed and never sniffed, as a torrent's file is.
//
// Owned by the session host next to the store it serves; both outlive the
// server's workers. handle_http() runs on any worker thread at once with others:
// the handler keeps no state of its own, and the store serialises on its
// connection. Every request it takes gets a status line: a failure of the store
// is answered 500 with a short JSON body {"error": "..."}.
#include <cstdint>
#include <memory>
#include <optional>

#include <spdlog/logger.h>

#include "serving/http_handler.hpp"
#include "serving/request_credentials.hpp"
#include "storage/general_store.hpp"

namespace pelmo::webui {

class general_store_handler : public pelmo::serving::http_handler {
 public:
  // Largest body a PUT may carry; the store keeps small values.
  static constexpr std::int64_t max_body_size = 8 * 1024 * 1024;

  // `users` checks credentials and the API token (an authenticator without a token
  // refuses every request as carrying an invalid one). Neither is owned; both
  // outlive this object.
  general_store_handler(pelmo::storage::general_store& store, pelmo::serving::auth_interface& users,
                        std::shared_ptr<spdlog::logger> logger);

  bool handle_http(mg_connection* conn, const mg_request_info* request) override;

 private:
  void handle_get(mg_connection* conn, const std::string& key);
  void handle_put(mg_connection* conn, const std::string& key);
  void handle_delete(mg_connection* conn, const std::string& key);

  pelmo::storage::general_store& m_store;
  pelmo::serving::auth_interface& m_users;
  std::shared_ptr<spdlog::logger> m_logger;
};

// The announced body length: decimal digits only, else none.
std::optional<std::int64_t> parse_content_length(const char* value);

}  // namespace pelmo::webui
