/*
 * Logs the engine's error alerts: the constructor registers one typed handler per alert type in
 * m_alerts, then subscribes this object to the dispatcher with those types, and handle_alert
 * forwards each delivered alert to them. Peer disconnects and TLS handshakes from peers speaking
 * another protocol are filtered first, so only unusual failures reach the log. The destructor
 * unsubscribes, which also waits out a delivery running on another thread.
 */
#include "engine/error_logger.hpp"

#include "engine/top_entry_error.hpp"
#include "session/utf_text.hpp"

#include <string>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <boost/asio/error.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/system/error_code.hpp>
#include <libtorrent/operations.hpp>

namespace pelmo::engine {

namespace {

namespace errc = boost::system::errc;

template <typename Endpoint>
std::string endpoint_text(const Endpoint& ep) {
  const auto port = std::to_string(ep.port());
  if (ep.address().is_v6()) return "[" + ep.address().to_string() + "]:" + port;
  return ep.address().to_string() + ":" + port;
}

bool is_engine_error(const lt::error_code& ec, int value) {
  // The category is compared too, since the same value in another category means a different
  // error.
  return ec.category() == lt::libtorrent_category() && ec.value() == value;
}

// Type 24 by equivalence with portable conditions: the numbers the Windows build
// knew (WSAEHOSTUNREACH, ERROR_BROKEN_PIPE, ...) differ from the ones Linux reports.
bool is_ordinary_condition(const lt::error_code& ec) {
  // These comparisons use boost's error_condition equivalence, so a platform's own code in any
  // category matches its portable condition.
  return ec == errc::connection_reset || ec == errc::connection_aborted ||
         ec == errc::connection_refused || ec == errc::timed_out || ec == boost::asio::error::eof ||
         ec == errc::host_unreachable || ec == errc::network_unreachable || ec == errc::broken_pipe;
}

// "<name> (category:value) <alert text>"; at debug level when the alert carries
// no error (the engine reports deleting the files of a torrent without metadata
// as a failure with none).
template <typename Alert>
void log_with_alert_text(spdlog::logger& log, const char* name, const Alert& a) {
  // The level is err only when the alert carries an error code.
  log.log(a.error ? spdlog::level::err : spdlog::level::debug, "{} ({}:{}) {}", name,
          a.error.category().name(), logged_value(a.error),
          session::printable_log_text(a.message()));
}

}  // namespace

bool is_tls_unknown_protocol(const lt::error_code& ec) {
  if (ec.category() != boost::asio::error::get_ssl_category()) return false;
  // OpenSSL 3 packs library and reason differently from 1.1; compare the parts.
  const unsigned long code = static_cast<unsigned int>(ec.value());
  return ERR_GET_LIB(code) == ERR_LIB_SSL && ERR_GET_REASON(code) == SSL_R_UNKNOWN_PROTOCOL;
}

bool is_ordinary_disconnect(const lt::error_code& ec) {
  // Portable conditions and the TLS case are checked before the engine's own error numbers.
  if (is_ordinary_condition(ec) || is_tls_unknown_protocol(ec)) return true;
  namespace e = lt::errors;
  for (int v : {e::self_connection, e::torrent_removed, e::torrent_aborted, e::stopping_torrent,
                e::session_closing, e::duplicate_peer_id, e::timed_out, e::timed_out_no_handshake,
                e::upload_upload_connection}) {
    if (is_engine_error(ec, v)) return true;
  }
  return false;
}

error_logger::error_logger(alert_dispatcher& dispatcher, std::shared_ptr<spdlog::logger> logger)
    : m_logger(std::move(logger)), m_dispatcher(dispatcher) {
  // The handlers capture the logger object itself rather than the shared_ptr; it stays valid while
  // this object holds m_logger.
  spdlog::logger& log = *m_logger;
  m_alerts.on<lt::peer_disconnected_alert>([&log](const auto& p) {
    // Resets, timeouts, refusals and similar routine endings are dropped; only unusual disconnects
    // are logged.
    if (is_ordinary_disconnect(p.error)) return;
    log.warn("disconnect [{}][{}] ({}:{}) {}", endpoint_text(p.endpoint), lt::operation_name(p.op),
             p.error.category().name(), p.error.value(), p.error.message());
  });
  m_alerts.on<lt::peer_error_alert>([&log](const auto& p) {
    // Peers that answered a TLS handshake with another protocol are not logged.
    if (is_tls_unknown_protocol(p.error)) return;
    log.error("error [{}] ({}:{}) {}", endpoint_text(p.endpoint), p.error.category().name(),
              p.error.value(), p.error.message());
  });
  m_alerts.on<lt::save_resume_data_failed_alert>([&log](const auto& s) {
    // This code reports only that the resume data had not changed, so it is skipped.
    if (s.error == lt::errors::resume_data_not_modified) return;
    log_with_alert_text(log, "save-resume-failed", s);
  });
  log_errors_of<lt::torrent_delete_failed_alert>("storage-delete-failed");
  log_errors_of<lt::storage_moved_failed_alert>("storage-move-failed");
  log_errors_of<lt::file_rename_failed_alert>("file-rename-failed");
  log_errors_of<lt::torrent_error_alert>("torrent-error");
  m_alerts.on<lt::hash_failed_alert>([&log](const auto& h) {
    log.error("hash-failed {}", session::printable_log_text(h.message()));
  });
  log_errors_of<lt::file_error_alert>("file-error");
  log_errors_of<lt::metadata_failed_alert>("metadata-error");
  m_alerts.on<lt::udp_error_alert>([&log](const auto& u) {
    log.error("udp-error ({}:{}) {} {}", u.error.category().name(), u.error.value(),
              endpoint_text(u.endpoint), u.error.message());
  });
  log_errors_of<lt::listen_failed_alert>("listen-error");
  m_alerts.on<lt::invalid_request_alert>([&log](const auto& r) {
    log.error("invalid-request {}", session::printable_log_text(r.message()));
  });
#if TORRENT_ABI_VERSION == 1
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  // This alert type is declared only in ABI version 1 builds.
  log_errors_of<lt::mmap_cache_alert>("mmap-cache-error");
#pragma GCC diagnostic pop
#endif
  // This runs last: the subscription takes the types registered so far, so a handler added after
  // it would never be called.
  m_dispatcher.subscribe(this, m_alerts);
}

template <typename Alert>
void error_logger::log_errors_of(const char* name) {
  // `name` is kept as a bare pointer, so it must outlive the handler, as the string literals
  // passed here do.
  m_alerts.on<Alert>(
      [log = m_logger.get(), name](const Alert& a) { log_with_alert_text(*log, name, a); });
}

// Unsubscribing waits for any delivery running on another thread, so the handlers are never called
// on a destroyed object.
error_logger::~error_logger() { m_dispatcher.unsubscribe(this); }

// Alerts without a handler make handle return false, which is ignored here.
void error_logger::handle_alert(const lt::alert* a) { m_alerts.handle(a); }

}  // namespace pelmo::engine
