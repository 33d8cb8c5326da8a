#pragma once
// What the wallet bridge tells its owner. Alerts are delivered on the session's
// network thread to one callback and live only for the duration of that call; the
// receiver tells the kind by the dynamic type.
#include <cstdint>
#include <functional>
#include <string>

#include <boost/system/error_code.hpp>

namespace pelmo::wallet {

struct alert {
  virtual ~alert() = default;
};

struct alert_wallet_running : alert {
  alert_wallet_running(std::string v, std::uint16_t port)
      : version(std::move(v)), webui_port(port) {}
  std::string version;
  std::uint16_t webui_port;
};

struct alert_wallet_connection_lost : alert {
  explicit alert_wallet_connection_lost(boost::system::error_code e) : error(e) {}
  boost::system::error_code error;
};

struct alert_wallet_status_changed : alert {
  explicit alert_wallet_status_changed(std::uint8_t s) : status(s) {}
  std::uint8_t status;
};

// exit_code is the process's exit status (0-255), or 128 + the signal number when
// a signal ended it.
struct alert_wallet_terminated : alert {
  alert_wallet_terminated(std::uint32_t code, boost::system::error_code e)
      : exit_code(code), error(e) {}
  std::uint32_t exit_code;
  boost::system::error_code error;
};

using wallet_alert_callback = std::function<void(const alert&)>;

// Exit statuses with a meaning to the host. A Linux status has 8 bits, so "stop"
// is the low byte of the wallet's 32-bit stop code, and "already running" carries
// its port as one decimal line on the process's standard output.
constexpr std::uint32_t exit_already_running = 4;
constexpr std::uint32_t exit_stop_wallet = 0xDEAD03BCu & 0xFFu;

}  // namespace pelmo::wallet
