#pragma once
// The host's end of the wallet link: starts the wallet process and watches it,
// restarts it with a growing back-off (capped) when it ends, kills it when it runs
// without a link, accepts its one connection on 127.0.0.1 (only from the process
// it started), frames and queues outgoing messages, dispatches incoming ones, and
// keeps the registry of wallet peers with their numbers. What happens reaches the
// owner as wallet alerts through one callback.
//
// Threads: constructed on any thread; the construction posts the first launch to
// the network context. Every other call and every handler runs on the thread that
// runs that context (the session's network thread). Handlers hold the state
// weakly; the destructor (on the network thread, or once it has stopped, and
// before the context is destroyed) closes everything and leaves the wallet
// process running; handlers that still arrive do nothing.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <spdlog/logger.h>
#include <boost/asio/io_context.hpp>

#include "wallet/qz_peer.hpp"
#include "wallet/wallet_alerts.hpp"

namespace pelmo::wallet {

struct wallet_bridge_options {
  // Every delay below (and the one-second output flush and the relaunch
  // back-off) is divided by this, so tests run them faster.
  int time_scale = 1;
  std::chrono::nanoseconds kill_delay = std::chrono::seconds(10);
  std::chrono::nanoseconds max_relaunch_delay = std::chrono::hours(1);
  // Frames queued beyond this are dropped: a stalled wallet must not grow us.
  std::size_t max_queued_bytes = 8u << 20;
  std::shared_ptr<spdlog::logger> log;  // may be empty
  // Called right before each start, on a thread of its own (it reads the
  // program whole): the path to start in place of the executable (a checked
  // private copy), or empty to refuse the start. The bridge waits for it before
  // it goes.
  std::function<std::string()> prepare;
};

// The next restart delay (nanoseconds) after a wallet that ran `ran` nanoseconds
// ended, given the delay used before: quick failures wait ten times longer each
// time (1 s, 10 s, 100 s, ...), a run of some minutes brings it back to 1 s; never
// more than `cap`.
std::int64_t next_relaunch_delay(std::int64_t previous, std::int64_t ran, std::int64_t cap);

class wallet_bridge {
 public:
  // `callback` is installed before the first launch so that no alert is missed.
  wallet_bridge(boost::asio::io_context& ctx, std::string executable, std::vector<std::string> args,
                std::string start_folder, wallet_alert_callback callback = {},
                wallet_bridge_options options = {});
  ~wallet_bridge();
  wallet_bridge(const wallet_bridge&) = delete;
  wallet_bridge& operator=(const wallet_bridge&) = delete;

  boost::asio::io_context& context();

  void launch();
  void start();
  void stop();
  void cancel();
  void set_alert_callback(wallet_alert_callback callback);

  void set_unchoke_slots(int n);
  std::int32_t register_peer(const std::shared_ptr<qz_peer>& peer);
  void on_extended(std::int32_t number, const std::string& name, const std::string& payload);
  void peer_not_interested(std::int32_t number);
  void on_peer_disconnected(std::int32_t number);
  void sent_interested(std::int32_t number, std::int64_t remaining);
  void sent_piece(std::int32_t number, int piece_length, int length);
  void sent_request(std::int32_t number, int piece, int offset, int length, std::int64_t remaining);
  void sent_unchoke(std::int32_t number);
  void on_piece_pass(int length, std::int64_t remaining,
                     const std::vector<std::pair<std::int32_t, std::int32_t>>& peers);

  const std::vector<std::string>& extension_names() const;
  const std::string& wallet_version() const;
  std::uint8_t status() const;
  // The last wallet process started (-1 before), for tests and logs.
  int process_id() const;

  struct state;

 private:
  std::shared_ptr<state> m;
};

}  // namespace pelmo::wallet
