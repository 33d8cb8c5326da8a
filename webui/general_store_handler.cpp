#include "webui/general_store_handler.hpp"

#include <strings.h>

#include <cerrno>
#include <cstring>
#include <limits>
#include <string>
#include <system_error>

#include <civetweb.h>
#include <nlohmann/json.hpp>

#include "serving/http_answer.hpp"
#include "serving/http_server.hpp"
#include "session/ascii.hpp"

namespace pelmo::webui {

namespace {

const char no_cache[] = "no-cache, no-store, must-revalidate";

// An answer without a body whose connection is not kept.
void answer_closing(mg_connection* conn, const char* status) {
  pelmo::serving::http_answer(status)
      .cors()
      .content_length_here()
      .header("Connection", "close")
      .send(conn);
}

// A stored value changed.
void answer_done(mg_connection* conn) {
  pelmo::serving::http_answer("200 OK").cors().header("Cache-Control", no_cache).send(conn);
}

// Every failure is answered, with a short JSON text the web UI can show.
void answer_server_error(mg_connection* conn, const std::string& what) {
  const std::string body = nlohmann::json{{"error", what}}.dump(
      -1, ' ', false, nlohmann::json::error_handler_t::replace);
  pelmo::serving::http_answer("500 Internal Server Error")
      .cors()
      .header("Content-Type", "application/json")
      .send(conn, body);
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
  return pelmo::session::parse_decimal(value);
}

general_store_handler::general_store_handler(pelmo::storage::general_store& store,
                                             pelmo::serving::auth_interface& users,
                                             std::shared_ptr<spdlog::logger> logger)
    : m_store(store), m_users(users), m_logger(std::move(logger)) {
  if (!m_logger) m_logger = std::make_shared<spdlog::logger>("general-store");
}

bool general_store_handler::handle_http(mg_connection* conn, const mg_request_info* request) {
  const char* path = request->local_uri;
  if (path == nullptr || !pelmo::session::starts_with_nocase(path, "/store")) return false;

  if (pelmo::serving::is_options_request(request)) {
    pelmo::serving::send_preflight_response(conn, {"PUT", "GET", "DELETE"});
    return true;
  }

  const pelmo::serving::permissions_interface* permissions =
      pelmo::serving::parse_http_auth(conn, m_users);
  if (permissions == nullptr || !permissions->allow_get_data()) {
    pelmo::serving::send_forbidden(conn);
    return true;
  }
  if (!pelmo::serving::auth::check_token(conn, m_users)) {
    answer_closing(conn, "400 Invalid Request (invalid token)");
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
    pelmo::serving::http_answer("405 Method Not Allowed")
        .cors()
        .content_length_here()
        .header("Allow", "GET,POST,PUT,DELETE,OPTIONS")
        .send(conn);
  }
  return true;
}

void general_store_handler::handle_get(mg_connection* conn, const std::string& key) {
  using status = pelmo::storage::general_store::resource_status;
  std::string data;
  std::string content_type;
  std::string error;
  switch (m_store.get_resource(key, data, content_type, &error)) {
    case status::done:
      break;
    case status::not_found:
      pelmo::serving::http_answer("404 Not Found").cors().send(conn);
      return;
    case status::bind_path_failed:
    case status::prepare_failed:
    case status::failed:
      answer_server_error(conn, "cannot read the value: " + error);
      return;
  }
  // Any user who may read may also store a value with any content type: a page
  // or script stored here is shown as data, never run as a page of this site,
  // where it would read the token page and call the web API with the reader's
  // credentials.
  pelmo::serving::http_answer("200 OK")
      .cors()
      .header("Cache-Control", no_cache)
      .header("Content-Type", servable_content_type(content_type))
      .header("X-Content-Type-Options", "nosniff")
      .header("Content-Security-Policy", "sandbox")
      .send(conn, data);
}

void general_store_handler::handle_put(mg_connection* conn, const std::string& key) {
  const char* length_header = mg_get_header(conn, "Content-Length");
  if (length_header == nullptr) {
    pelmo::serving::http_answer("400 Bad Request").cors().send(conn);
    return;
  }
  // The body is held in memory whole: refuse lengths that are no number or too big.
  const std::optional<std::int64_t> length = parse_content_length(length_header);
  if (!length) {
    answer_closing(conn, "400 Bad Request");
    return;
  }
  if (*length > max_body_size) {
    answer_closing(conn, "413 Payload Too Large");
    return;
  }

  std::string body(static_cast<std::size_t>(*length), '\0');
  errno = 0;
  if (pelmo::serving::read_request_body(conn, body.data(), body.size()) < body.size()) {
    const int error = errno;
    m_logger->error("Failed to read request body: {} ({})", std::system_category().message(error),
                    error);
    answer_server_error(conn, "cannot read the request body");
    return;
  }

  using status = pelmo::storage::general_store::resource_status;
  std::string error;
  if (m_store.put_resource(key, body, mg_get_header(conn, "Content-Type"), &error) ==
      status::done) {
    answer_done(conn);
  } else {
    answer_server_error(conn, "cannot store the value: " + error);
  }
}

void general_store_handler::handle_delete(mg_connection* conn, const std::string& key) {
  using status = pelmo::storage::general_store::resource_status;
  std::string error;
  if (m_store.delete_resource(key, &error) == status::done) {
    answer_done(conn);
  } else {
    answer_server_error(conn, "cannot delete the value: " + error);
  }
}

}  // namespace pelmo::webui
