#include "webui/general_store_handler.hpp"

#include <strings.h>

#include <cerrno>
#include <cstring>
#include <limits>
#include <string>
#include <system_error>

#include <civetweb.h>
#include <nlohmann/json.hpp>

#include "session/ascii.hpp"
#include "webui/http_server.hpp"

namespace {

const char no_cache[] = "Cache-Control: no-cache, no-store, must-revalidate\r\n";

// Status line, the CORS lines, then the remaining header lines (which end the head).
void answer(mg_connection* conn, const char* status, const char* headers) {
  mg_printf(conn, "%s", status);
  write_cors_headers(conn);
  mg_printf(conn, "%s", headers);
}

// Every failure is answered, with a short JSON text the web UI can show.
void answer_server_error(mg_connection* conn, const std::string& what) {
  const std::string body = nlohmann::json{{"error", what}}.dump(
      -1, ' ', false, nlohmann::json::error_handler_t::replace);
  mg_printf(conn, "HTTP/1.1 500 Internal Server Error\r\n");
  write_cors_headers(conn);
  mg_printf(conn, "Content-Type: application/json\r\nContent-Length: %zu\r\n\r\n", body.size());
  mg_write(conn, body.data(), body.size());
}

// A stored content type goes back into a header line: anything that could end
// the line is served as plain bytes instead.
const char* servable_content_type(const std::string& stored) {
  if (stored.empty()) return "application/octet-stream";
  for (const char c : stored) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return "application/octet-stream";
  }
  return stored.c_str();
}

}  // namespace

std::optional<std::int64_t> parse_content_length(const char* value) {
  if (value == nullptr) return std::nullopt;
  return parse_decimal(value);
}

general_store_handler::general_store_handler(general_store& store,
                                             const libtorrent::auth_interface* users,
                                             std::shared_ptr<spdlog::logger> logger)
    : m_store(store),
      m_users(users != nullptr ? users : &libtorrent::no_auth::instance()),
      m_logger(std::move(logger)) {
  if (!m_logger) m_logger = std::make_shared<spdlog::logger>("general-store");
}

bool general_store_handler::handle_http(mg_connection* conn, const mg_request_info* request) {
  const char* path = request->local_uri;
  if (path == nullptr || !starts_with_nocase(path, "/store")) return false;

  if (is_options_request(request)) {
    send_preflight_response(conn, {"PUT", "GET", "DELETE"});
    return true;
  }

  const libtorrent::permissions_interface* permissions = libtorrent::parse_http_auth(conn, m_users);
  if (permissions == nullptr || !permissions->allow_get_data()) {
    send_forbidden(conn);
    return true;
  }
  if (!libtorrent::auth::check_token(conn, m_users)) {
    answer(conn, "HTTP/1.1 400 Invalid Request (invalid token)\r\n",
           "Content-Length: 0\r\nConnection: close\r\n\r\n");
    return true;
  }
  if (!m_store.is_open()) {
    answer_server_error(conn, "the key/value store is not available");
    return true;
  }

  const std::string key = path;
  const char* method = request->request_method != nullptr ? request->request_method : "";
  if (std::strcmp(method, "GET") == 0) {
    handle_get(conn, key);
  } else if (std::strcmp(method, "PUT") == 0 || std::strcmp(method, "POST") == 0) {
    handle_put(conn, key);
  } else if (std::strcmp(method, "DELETE") == 0) {
    handle_delete(conn, key);
  } else {
    answer(conn, "HTTP/1.1 405 Method Not Allowed\r\n",
           "Content-Length: 0\r\nAllow: GET,POST,PUT,DELETE,OPTIONS\r\n\r\n");
  }
  return true;
}

void general_store_handler::handle_get(mg_connection* conn, const std::string& key) {
  using status = general_store::resource_status;
  std::string data;
  std::string content_type;
  std::string error;
  switch (m_store.get_resource(key, data, content_type, &error)) {
    case status::done:
      break;
    case status::not_found:
      answer(conn, "HTTP/1.1 404 Not Found\r\n", "Content-Length: 0\r\n\r\n");
      return;
    case status::bind_path_failed:
    case status::prepare_failed:
    case status::failed:
      answer_server_error(conn, "cannot read the value: " + error);
      return;
  }
  mg_printf(conn, "HTTP/1.1 200 OK\r\n");
  write_cors_headers(conn);
  mg_printf(conn, "%sContent-Type: %s\r\nContent-Length: %zu\r\n\r\n", no_cache,
            servable_content_type(content_type), data.size());
  write_body(conn, data);
}

void general_store_handler::handle_put(mg_connection* conn, const std::string& key) {
  const char* length_header = mg_get_header(conn, "Content-Length");
  if (length_header == nullptr) {
    answer(conn, "HTTP/1.1 400 Bad Request\r\n", "Content-Length: 0\r\n\r\n");
    return;
  }
  // The body is held in memory whole: refuse lengths that are no number or too big.
  const std::optional<std::int64_t> length = parse_content_length(length_header);
  if (!length) {
    answer(conn, "HTTP/1.1 400 Bad Request\r\n", "Content-Length: 0\r\nConnection: close\r\n\r\n");
    return;
  }
  if (*length > max_body_size) {
    answer(conn, "HTTP/1.1 413 Payload Too Large\r\n",
           "Content-Length: 0\r\nConnection: close\r\n\r\n");
    return;
  }

  std::string body(static_cast<std::size_t>(*length), '\0');
  errno = 0;
  if (read_request_body(conn, body.data(), body.size()) < body.size()) {
    const int error = errno;
    m_logger->error("Failed to read request body: {} ({})", std::system_category().message(error),
                    error);
    answer_server_error(conn, "cannot read the request body");
    return;
  }

  using status = general_store::resource_status;
  std::string error;
  if (m_store.put_resource(key, body, mg_get_header(conn, "Content-Type"), &error) ==
      status::done) {
    answer(conn, "HTTP/1.1 200 OK\r\n",
           "Cache-Control: no-cache, no-store, must-revalidate\r\n"
           "Content-Length: 0\r\n\r\n");
  } else {
    answer_server_error(conn, "cannot store the value: " + error);
  }
}

void general_store_handler::handle_delete(mg_connection* conn, const std::string& key) {
  using status = general_store::resource_status;
  std::string error;
  if (m_store.delete_resource(key, &error) == status::done) {
    answer(conn, "HTTP/1.1 200 OK\r\n",
           "Cache-Control: no-cache, no-store, must-revalidate\r\n"
           "Content-Length: 0\r\n\r\n");
  } else {
    answer_server_error(conn, "cannot delete the value: " + error);
  }
}
