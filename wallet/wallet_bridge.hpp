#pragma once
// The host's end of the wallet link: starts the wallet process and watches it,
// restarts it with a growing back-off (capped) when it ends, kills it when it runs
// without a link, accepts its one connection on 127.0.0.1 (only from the process
// it started), frames and queues outgoing messages, dispatches incoming ones, and
// keeps the registry of wallet peers with their numbers. What happens reaches the
// owner as wallet alerts through one callback.
//
// Three parts: the process's supervisor (wallet/wallet_supervisor.hpp), the
// registry of peers (wallet/wallet_peer_registry.hpp), and the link with the
// bridge's life, one `wallet_bridge_state` moved through next_wallet_bridge_state().
//
// Threads: constructed on any thread; the construction posts the first launch to
// the network context. Every other call and every handler runs on the thread that
// runs that context (the session's network thread); each public member checks it.
// Handlers hold the core weakly; the destructor (on the network thread, or once it
// has stopped, and before the context is destroyed) closes everything and leaves
// the wallet process running; handlers that still arrive do nothing.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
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

// The bridge's life. The process has a life of its own beside it
// (wallet/wallet_supervisor.hpp): a stopped bridge still watches it end.
enum class wallet_bridge_state {
  launching,    // a launch is posted or runs: the wallet starts, the link is awaited
  linked,       // the wallet's link is up
  watching,     // no link: a wallet still running is killed after the kill delay
  relaunching,  // the wallet has ended: a launch waits for the back-off delay
  stopped,      // stop(): no link, no restart, no peer events until start()
  closed,       // the bridge is gone; handlers that still arrive do nothing
};

// What moves the bridge from one state to the next.
enum class wallet_bridge_event {
  launch,         // launch(), the relaunch timer, the first launch
  connected,      // the link came up (accepted or connected)
  link_lost,      // the link, or the wait for it, failed or ended
  process_ended,  // the wallet process's end was reported
  relaunch,       // no process runs: the restart is scheduled
  stop,           // stop(), cancel(), a launch that could not start the wallet
  start,          // start()
  close,          // the bridge's destructor
};

// The state `event` moves the bridge to from `state`; none when the event does
// nothing there (a launch while stopped, a second restart, a start while not
// stopped, anything once closed).
std::optional<wallet_bridge_state> next_wallet_bridge_state(wallet_bridge_state state,
                                                            wallet_bridge_event event);

class wallet_bridge {
 public:
  // `callback` is installed before the first launch so that no alert is missed.
  // The first launch is posted to `ctx`. The wallet runs `executable` with its
  // port followed by `args` in `start_folder` (made absolute).
  wallet_bridge(boost::asio::io_context& ctx, std::string executable, std::vector<std::string> args,
                std::string start_folder, wallet_alert_callback callback = {},
                wallet_bridge_options options = {});
  // Closes the link and every timer; the wallet process is left running.
  ~wallet_bridge();
  wallet_bridge(const wallet_bridge&) = delete;
  wallet_bridge& operator=(const wallet_bridge&) = delete;

  // The network context everything runs on.
  boost::asio::io_context& context();

  // Starts the wallet anew (or links to the one a previous start left running):
  // forgets the peers and the queued messages, then listens and starts the
  // process. Nothing while stopped. The relaunch timer calls it too.
  void launch();
  // Undoes stop(): a wallet still running is killed after the kill delay, one that
  // has ended is restarted after the back-off. Nothing unless stopped.
  void start();
  // Closes the link and cancels the kill and the restart; the process runs on and
  // its end is still reported (without a restart). Peer events are dropped.
  void stop();
  // stop(), and the process's end is no longer watched (the plugin's abort).
  void cancel();
  // Replaces the handler of the wallet's alerts.
  void set_alert_callback(wallet_alert_callback callback);

  // The engine's unchoke slots, kept for every later link and sent now.
  void set_unchoke_slots(int n);
  // Numbers a wallet peer and tells the wallet of its handshake.
  std::int32_t register_peer(const std::shared_ptr<qz_peer>& peer);
  // Peer events, sent only for a registered number and while not stopped.
  void on_extended(std::int32_t number, const std::string& name, const std::string& payload);
  void peer_not_interested(std::int32_t number);
  // Also forgets the number.
  void on_peer_disconnected(std::int32_t number);
  void sent_interested(std::int32_t number, std::int64_t remaining);
  void sent_piece(std::int32_t number, int piece_length, int length);
  void sent_request(std::int32_t number, int piece, int offset, int length, std::int64_t remaining);
  void sent_unchoke(std::int32_t number);
  // A piece passed its check; sent whatever the registry and the stop say.
  void on_piece_pass(int length, std::int64_t remaining,
                     const std::vector<std::pair<std::int32_t, std::int32_t>>& peers);

  // The extension names the wallet registered on this link, sorted.
  const std::vector<std::string>& extension_names() const;
  // The version the wallet registered with.
  const std::string& wallet_version() const;
  // 0: linked, stopped or not yet failed; 1: the wallet failed or its link is lost.
  std::uint8_t status() const;
  // The last wallet process started (-1 before), for tests and logs.
  int process_id() const;
  // Where the bridge's life is (tests).
  wallet_bridge_state state() const;

  struct core;

 private:
  std::shared_ptr<core> m;
};

}  // namespace pelmo::wallet
