/*
 * Thin wrappers that each build one fixed http_answer and send it at once. All of them add CORS
 * lines, and all but send_short_answer add the media server name. Only send_not_implemented passes
 * a body: the reason, sent as plain text.
 */
#include "media/media_answers.hpp"

#include <string>

#include "serving/http_answer.hpp"

namespace pelmo::media {

void send_short_answer(mg_connection* conn, const char* status) {
  pelmo::serving::http_answer(status).cors().send(conn);
}

void send_bare_answer(mg_connection* conn, const char* status) {
  pelmo::serving::http_answer(status).cors().header("Server", media_server_name).send(conn);
}

void send_not_implemented(mg_connection* conn, std::string_view reason) {
  pelmo::serving::http_answer("501 Not Implemented")
      .header("Server", media_server_name)
      .header("Content-Type", "text/plain")
      .content_length_here()
      .cors()
      .send(conn, reason);
}

void send_not_available(mg_connection* conn) {
  pelmo::serving::http_answer("416 Range Not Satisfiable")
      .header("Server", media_server_name)
      .header("Content-Type", "text/plain")
      .cors()
      .send(conn);
}

// The delay is written as a decimal count of seconds.
void send_busy(mg_connection* conn, int retry_after_seconds) {
  pelmo::serving::http_answer("503 Service Unavailable")
      .cors()
      .header("Server", media_server_name)
      .header("Retry-After", std::to_string(retry_after_seconds))
      .send(conn);
}

}  // namespace pelmo::media
