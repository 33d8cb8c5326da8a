#pragma once
// Serves one file of a torrent on "/download" and "/proxy" (whole or one byte
// range), reading its bytes from the engine's pieces while the torrent may still
// be downloading.
//
// A member of the session host, registered in the server's handler chain; its
// handle_http runs on the server's worker threads, several at once. It keeps no
// state of its own; the session, `file_requests` and the auth object guard
// themselves and outlive it.
#include <chrono>

#include <libtorrent/session.hpp>

#include "webui/auth.hpp"
#include "webui/file_requests.hpp"
#include "webui/http_handler.hpp"

namespace libtorrent {

class file_downloader final : public http_handler {
 public:
  // `users` null: everyone may read (the process-wide `no_auth`).
  file_downloader(lt::session& ses, file_requests* requests, const auth_interface* users);

  bool handle_http(mg_connection* conn, const mg_request_info* request) override;

  // How long one piece may take to arrive before the answer is cut short.
  void set_piece_timeout(std::chrono::milliseconds timeout) { m_piece_timeout = timeout; }

 private:
  lt::session& m_ses;
  file_requests* m_requests;
  const auth_interface* m_auth;
  std::chrono::milliseconds m_piece_timeout{std::chrono::seconds(120)};
};

}  // namespace libtorrent
