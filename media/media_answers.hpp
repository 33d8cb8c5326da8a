#pragma once
// The fixed answers of the media paths. Free functions over the connection; any
// worker thread.
#include <string_view>

struct mg_connection;

namespace pelmo::media {

inline constexpr const char* media_server_name = "diduvirode-zuvor/0.1";

// Status line, CORS lines, "Content-Length: 0".
void send_short_answer(mg_connection* conn, const char* status);
// The same with the "Server" line before the length.
void send_bare_answer(mg_connection* conn, const char* status);
// 501 with a plain-text reason.
void send_not_implemented(mg_connection* conn, std::string_view reason);
// 416, empty: the torrent lacks pieces the file needs and fetches none.
void send_not_available(mg_connection* conn);
// A bare 503 saying when to ask again.
void send_busy(mg_connection* conn, int retry_after_seconds);

}  // namespace pelmo::media
