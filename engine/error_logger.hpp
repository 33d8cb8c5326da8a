#pragma once
// Writes the engine's error alerts into the "lt-error" log, one line per alert,
// leaving out peer errors that are part of normal operation. Built and destroyed by
// the host on its own thread; handle_alert runs on the thread that dispatches alerts.
#include <memory>

#include <spdlog/logger.h>
#include <libtorrent/error_code.hpp>

#include "engine/alert_dispatcher.hpp"
#include "engine/alert_handlers.hpp"

namespace pelmo::engine {

// The TLS "unknown protocol" error: a peer that does not speak TLS on a TLS link.
bool is_tls_unknown_protocol(const lt::error_code& ec);
// Disconnections that happen all the time in a swarm and are not worth a line.
bool is_ordinary_disconnect(const lt::error_code& ec);

class error_logger : public alert_observer {
 public:
  error_logger(alert_dispatcher& dispatcher, std::shared_ptr<spdlog::logger> logger);
  ~error_logger() override;
  error_logger(const error_logger&) = delete;
  error_logger& operator=(const error_logger&) = delete;

  void handle_alert(const lt::alert* a) override;

 private:
  // Logs the alert's error with its text under `name`.
  template <typename Alert>
  void log_errors_of(const char* name);

  std::shared_ptr<spdlog::logger> m_logger;
  alert_dispatcher& m_dispatcher;
  alert_handlers m_alerts;
};

}  // namespace pelmo::engine
