#pragma once
// Decides whether this installation runs the wallet and starts or stops it. Each
// decision runs on a launch thread of its own (it reads the store and the
// settings, and a first start creates the wallet's engine plugin), one at a time:
// a request while one is under way, or once launches are prevented, is skipped.
// The wallet's alerts reach the web API's state through the hooks, and a wallet
// that ended for a helper update is launched again.
//
// Threads: launch() from any thread (the main thread, the settings callbacks, the
// updater, the wallet's alerts); prevent(), close() and the destructor on the
// owner's thread; on_alert() on the network thread (the wallet's callback; tests
// call it from theirs); the rest from any thread.
// Mutexes, always taken in this order: the alert sink's, m_join_mutex, m_mutex.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <spdlog/logger.h>
#include <boost/asio/io_context.hpp>
#include <libtorrent/session.hpp>

#include "storage/general_store_interface.hpp"
#include "storage/save_settings_interface.hpp"
#include "wallet/wallet_alerts.hpp"
#include "wallet/wallet_plugin_handle.hpp"

namespace pelmo::wallet {

enum class wallet_launch_state {
  idle,            // no launch thread
  preparing,       // a request is deciding, or waits for the previous thread
  thread_started,  // the launch thread exists
  thread_running,  // the launch thread is deciding
  thread_exiting,  // the launch thread is done and not yet joined
};

// What a launch request does: nothing while launches are prevented or a launch is
// under way, wait for the thread that is exiting first, or go ahead.
enum class wallet_launch_step { skip, join_exiting, go };
wallet_launch_step next_wallet_launch_step(bool prevented, wallet_launch_state state);

// The helper a launch starts.
struct wallet_program {
  std::string executable;
  // Run by the bridge before each start (see wallet_bridge_options::prepare); may be empty.
  std::function<std::string()> prepare;
};

// What the launcher needs from the components above it. Every hook is set.
struct wallet_launch_hooks {
  // Before a decision: a helper update the updater staged replaces the helper.
  std::function<void()> promote_helper_update;
  std::function<wallet_program()> program;
  // Whether a helper update is waiting to be started.
  std::function<bool()> helper_update_waiting;
  // The web API's view of the wallet: its web UI port (0: none) and its status byte.
  std::function<void(std::uint16_t port)> set_webui_port;
  std::function<void(std::uint8_t status)> set_status;
};

class wallet_launcher {
 public:
  wallet_launcher(lt::session& session, boost::asio::io_context& network,
                  pelmo::storage::general_store_interface& store,
                  pelmo::storage::save_settings_interface& settings, wallet_plugin_handle& wallet,
                  std::shared_ptr<spdlog::logger> log, int log_level, wallet_launch_hooks hooks);
  // Closes, never throws.
  ~wallet_launcher();
  wallet_launcher(const wallet_launcher&) = delete;
  wallet_launcher& operator=(const wallet_launcher&) = delete;

  // Starts a launch thread unless launches are prevented or one is under way.
  void launch();
  // No launch starts from now on; waits for the one that runs.
  void prevent();
  // prevent(), and the wallet's alerts no longer reach the launcher.
  void close();
  // The wallet's alerts.
  void on_alert(const alert& a);

  // The helper to start in place of the hooks' program (tests). Before the first launch.
  void set_executable(const std::string& path) { m_executable = path; }
  // Set by remote configuration; the updater's wallet module reads it.
  void set_update_url(const std::string& url);
  std::string update_url() const;

 private:
  struct alert_sink;

  void join_thread();
  void run(int bucket, int percent);
  void create_plugin();
  void report(const std::string& name) const;

  lt::session& m_session;
  boost::asio::io_context& m_network;
  pelmo::storage::general_store_interface& m_store;
  pelmo::storage::save_settings_interface& m_settings;
  wallet_plugin_handle& m_wallet;
  std::shared_ptr<spdlog::logger> m_log;
  int m_log_level;
  wallet_launch_hooks m_hooks;
  std::string m_executable;
  std::atomic<bool> m_closed{false};  // the alerts report nothing once closing
  std::shared_ptr<alert_sink> m_sink;
  std::mutex m_join_mutex;  // one joiner at a time
  mutable std::mutex m_mutex;
  bool m_prevented = false;                                 // guarded by m_mutex
  wallet_launch_state m_state = wallet_launch_state::idle;  // guarded by m_mutex
  std::unique_ptr<std::thread> m_thread;                    // guarded by m_mutex
  std::string m_update_url;                                 // guarded by m_mutex
};

}  // namespace pelmo::wallet
