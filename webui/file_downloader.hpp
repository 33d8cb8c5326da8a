#pragma once
// Serves one file of a torrent on "/download" and "/proxy" (whole or one byte
// range), reading its bytes from the engine's pieces while the torrent may still
// be downloading.
//
// A member of the session host, registered in the server's handler chain; its
// handle_http runs on the server's worker threads, several at once. It keeps no
// state of its own; the session, `file_requests` and the auth object guard
// themselves and outlive it. Answers that wait for pieces the torrent does not have
// yet hold their worker up to the piece time-out (less when the client leaves, or
// when the torrent is stopped: it would never send them), so only
// `default_waiting_limit` may run at once (the others get "503 Service Unavailable"
// with Retry-After) and the web API keeps its workers. A client that pauses keeps its answer (and
// its worker) for up to the longest pause, as long as only a few answers wait so; a failed write
// ends the answer at once.
#include <atomic>
#include <chrono>
#include <memory>

#include <spdlog/logger.h>
#include <libtorrent/session.hpp>

#include "serving/file_requests.hpp"
#include "serving/http_handler.hpp"
#include "serving/reader_pause.hpp"
#include "serving/request_credentials.hpp"

namespace pelmo::webui {

class file_downloader final : public pelmo::serving::http_handler {
 public:
  // `users` decides who may read. `log` null: answers cut short are not logged.
  file_downloader(lt::session& ses, pelmo::serving::file_requests* requests,
                  pelmo::serving::auth_interface& users,
                  std::shared_ptr<spdlog::logger> log = nullptr);

  bool handle_http(mg_connection* conn, const mg_request_info* request) override;

  // How long one piece may take to arrive before the answer is cut short.
  void set_piece_timeout(std::chrono::milliseconds timeout) { m_piece_timeout = timeout; }

  // Room for a user's own readers at once: a player's range requests, several
  // downloads, a download manager's 16 connections to one file.
  static constexpr int default_waiting_limit = 16;
  // How many answers may wait for missing pieces at once; more get 503.
  void set_waiting_limit(int limit) { m_waiting_limit = limit; }
  // The answers waiting for missing pieces just now.
  int waiting() const { return m_waiting.load(); }

  // How many answers may wait for clients that stopped reading, and how long.
  pelmo::serving::paused_readers& paused() { return m_paused; }

 private:
  // The steps of an answer, in order; each one that ends the answer has written it
  // and returns false.
  struct answer_plan;
  bool authorise(mg_connection* conn) const;
  bool parse(mg_connection* conn, const char* query, answer_plan& plan) const;
  bool resolve_file(mg_connection* conn, answer_plan& plan) const;
  bool pick_range(mg_connection* conn, answer_plan& plan) const;
  // Holds a waiting place when pieces are missing and opens the reader.
  bool wait_for_pieces(mg_connection* conn, answer_plan& plan);
  void write_answer(mg_connection* conn, answer_plan& plan);

  lt::session& m_ses;
  pelmo::serving::file_requests* m_requests;
  pelmo::serving::auth_interface& m_auth;
  std::shared_ptr<spdlog::logger> m_log;
  std::chrono::milliseconds m_piece_timeout{std::chrono::seconds(120)};
  std::atomic<int> m_waiting_limit{default_waiting_limit};
  std::atomic<int> m_waiting{0};
  pelmo::serving::paused_readers m_paused;
};

}  // namespace pelmo::webui
