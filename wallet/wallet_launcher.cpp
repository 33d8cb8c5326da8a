/*
 * Decides on a short-lived thread whether the wallet runs, and passes the wallet's alerts on to
 * the host's hooks. launch() takes m_mutex, asks next_wallet_launch_step what to do, and does the
 * region, bucket and percent checks on the caller's thread. It then starts a thread whose run()
 * starts or creates the wallet plugin, or stops it, and ends in thread_exiting. The next launch
 * joins that thread before starting another. prevent() and close() block further starts and join
 * the thread, and close() also detaches the alert sink.
 */
#include "wallet/wallet_launcher.hpp"

#include <sstream>
#include <system_error>

#include "telemetry/analytics_reporter.hpp"
#include "telemetry/reporter_slot.hpp"
#include "wallet/wallet_launch.hpp"
#include "wallet/wallet_plugin.hpp"

namespace pelmo::wallet {

// A prevented launcher skips in every state; a preparing, started or running thread makes a second
// launch a no-op, so at most one launch thread exists.
wallet_launch_step next_wallet_launch_step(bool prevented, wallet_launch_state state) {
  if (prevented) return wallet_launch_step::skip;
  switch (state) {
    case wallet_launch_state::idle:
      return wallet_launch_step::go;
    case wallet_launch_state::preparing:
    case wallet_launch_state::thread_started:
    case wallet_launch_state::thread_running:
      return wallet_launch_step::skip;
    case wallet_launch_state::thread_exiting:
      return wallet_launch_step::join_exiting;
  }
  // Reached only for a value outside the enumerators.
  return wallet_launch_step::skip;
}

// Lets the wallet's alerts reach the launcher only until it closes.
struct wallet_launcher::alert_sink {
  explicit alert_sink(wallet_launcher* l) : launcher(l) {}
  // The mutex is held during on_alert, so close() waits for a delivery in progress and no alert
  // reaches the launcher after it returns.
  void deliver(const alert& a) {
    std::lock_guard<std::mutex> lock(mutex);
    if (launcher) launcher->on_alert(a);
  }
  void close() {
    std::lock_guard<std::mutex> lock(mutex);
    launcher = nullptr;
  }
  std::mutex mutex;
  wallet_launcher* launcher;
};

wallet_launcher::wallet_launcher(lt::session& session, boost::asio::io_context& network,
                                 pelmo::storage::general_store_interface& store,
                                 pelmo::storage::save_settings_interface& settings,
                                 wallet_plugin_handle& wallet, std::shared_ptr<spdlog::logger> log,
                                 int log_level, wallet_launch_hooks hooks)
    : m_session(session),
      m_network(network),
      m_store(store),
      m_settings(settings),
      m_wallet(wallet),
      m_log(std::move(log)),
      m_log_level(log_level),
      m_hooks(std::move(hooks)),
      m_sink(std::make_shared<alert_sink>(this)) {}

// Errors from close() are logged here, because an exception leaving a destructor would terminate
// the program.
wallet_launcher::~wallet_launcher() {
  try {
    close();
  } catch (const std::exception& e) {
    try {
      m_log->error("Closing the wallet launcher failed: {}", e.what());
    } catch (...) {
      // Nothing is left to tell it to.
    }
  }
}

void wallet_launcher::close() {
  // m_closed turns off the telemetry reports in on_alert.
  m_closed = true;
  prevent();
  m_sink->close();
}

void wallet_launcher::prevent() {
  // Only the first call acts; the join runs outside m_mutex because run() takes m_mutex before it
  // can finish.
  bool join = false;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_prevented) return;
    m_log->debug("Preventing starts of wallet launch thread");
    m_prevented = true;
    join = m_thread != nullptr;
  }
  if (join) join_thread();
}

void wallet_launcher::join_thread() {
  // The thread is moved out under m_mutex, so only one caller joins it, and m_join_mutex makes
  // other joiners wait until that join is done.
  std::lock_guard<std::mutex> joining(m_join_mutex);
  std::unique_ptr<std::thread> thread;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    thread = std::move(m_thread);
  }
  if (!thread) return;
  m_log->debug("Joining wallet launch thread");
  thread->join();
  m_log->debug("Joined wallet launch thread");
}

void wallet_launcher::launch() {
  std::unique_lock<std::mutex> lock(m_mutex);
  const wallet_launch_step step = next_wallet_launch_step(m_prevented, m_state);
  if (step == wallet_launch_step::skip) {
    std::ostringstream line;
    line << "Skipping wallet launch:  launch " << (m_prevented ? 1 : 0) << " thread "
         << static_cast<int>(m_state);
    m_log->debug(line.str());
    return;
  }
  // The thread that is exiting, and any other left unjoined, goes before the next.
  const auto join_previous = [&](const char* prevented_line) {
    m_state = wallet_launch_state::preparing;
    lock.unlock();
    join_thread();
    lock.lock();
    if (!m_prevented) return true;
    m_log->debug(prevented_line);
    m_state = wallet_launch_state::idle;
    return false;
  };
  if (step == wallet_launch_step::join_exiting) {
    m_log->debug("Checking thread when found exiting");
    if (m_thread && !join_previous("Prevented after clear when exiting")) return;
  }
  // A blocked region leaves the state idle, so a later launch checks again.
  if (pelmo::wallet::wallet_region_blocked(m_store.get("/store/nubel/geo", ""))) {
    m_log->debug("Rejected geo");
    m_state = wallet_launch_state::idle;
    return;
  }
  m_hooks.promote_helper_update();
  // -1 marks a missing bucket; a drawn bucket is stored and kept for later launches.
  int bucket = m_store.get_int("wallet_bucket", -1);
  if (!pelmo::wallet::valid_wallet_bucket(bucket)) {
    bucket = pelmo::wallet::draw_wallet_bucket();
    m_store.put_int("wallet_bucket", bucket);
  }
  int percent = m_store.get_int("/wallet/sample_percent", -1);
  if (!pelmo::wallet::valid_sample_percent(percent)) {
    // A missing or invalid percent becomes 0, which selects no bucket.
    percent = 0;
    m_store.put_int("/wallet/sample_percent", 0);
  }
  m_log->debug("Bucket {} percent {}", bucket, percent);
  m_state = wallet_launch_state::preparing;
  // A leftover thread must be joined first: assigning over a joinable std::thread would call
  // std::terminate.
  if (m_thread && !join_previous("Prevented after clear when preparing")) return;
  try {
    m_thread = std::make_unique<std::thread>([this, bucket, percent] { run(bucket, percent); });
    m_state = wallet_launch_state::thread_started;
    m_log->debug("Started wallet launch thread");
  } catch (const std::system_error& e) {
    m_state = wallet_launch_state::idle;
    m_log->critical("Can't start wallet launcher ({}) - {}", e.code().value(), e.what());
  }
}

void wallet_launcher::run(int bucket, int percent) {
  bool prevented = false;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_log->debug("Thread running");
    m_state = wallet_launch_state::thread_running;
    // m_prevented is read only once, so a prevent() after this point does not stop the start or
    // stop below.
    prevented = m_prevented;
  }
  if (!prevented) {
    // Without the setting, 1 is used, which means enabled.
    if (pelmo::wallet::wallet_selected(bucket, percent, m_settings.get_int("wallet.enable", 1))) {
      m_log->debug("Wallet enabled");
      report("wallet_launched");
      if (!m_wallet.empty()) {
        m_log->debug("Starting wallet");
        m_wallet.start();
      } else {
        m_log->debug("Creating wallet plugin");
        create_plugin();
      }
    } else {
      m_log->debug("Wallet disabled");
      report("wallet_stopped");
      m_log->debug("Stopping wallet");
      m_wallet.stop();
    }
  }
  std::lock_guard<std::mutex> lock(m_mutex);
  m_log->debug("Exiting wallet check thread");
  // thread_exiting makes the next launch join this thread before it goes on.
  m_state = wallet_launch_state::thread_exiting;
}

void wallet_launcher::create_plugin() {
  // When m_executable is set, it is used with the other member left empty, in place of the hook's
  // program.
  wallet_program program =
      m_executable.empty() ? m_hooks.program() : wallet_program{m_executable, {}};
  pelmo::wallet::wallet_bridge_options options;
  options.log = m_log;
  options.prepare = std::move(program.prepare);
  // The callback is in place before the first launch runs, so no alert is lost.
  auto plugin = std::make_shared<pelmo::wallet::wallet_plugin>(
      m_network, program.executable,
      pelmo::wallet::wallet_arguments(m_log_level, m_store.get("/store/uuid", "")), ".",
      [sink = m_sink](const alert& a) { sink->deliver(a); }, options);
  m_wallet.reset(plugin);
  // The swarm percent defaults to 100 when it is not stored.
  plugin->set_swarm_percent(m_store.get_int("/wallet/swarm_percent", 100));
  m_session.add_extension(plugin);
}

void wallet_launcher::report(const std::string& name) const {
  // Nothing is reported when no reporter is installed; "wallet_launched" becomes action
  // "<prefix>.web_session.wallet_launched".
  if (const auto reporter = pelmo::telemetry::current_analytics_reporter())
    reporter->report_event(
        name, {{"action", pelmo::telemetry::analytics_action_prefix() + ".web_session." + name}},
        pelmo::telemetry::nubel_id);
}

void wallet_launcher::on_alert(const alert& a) {
  try {
    if (const auto* t = dynamic_cast<const pelmo::wallet::alert_wallet_terminated*>(&a)) {
      const bool for_update = m_hooks.helper_update_waiting();
      // by_light outranks for_update: exit_stop_wallet with an update waiting reports
      // "wallet_terminated_by_light" and stops the wallet instead of launching.
      const bool by_light = t->exit_code == pelmo::wallet::exit_stop_wallet;
      if (!m_closed)
        report(std::string("wallet_terminated") + (by_light     ? "_by_light"
                                                   : for_update ? "_for_update"
                                                                : ""));
      // The web UI port is cleared whenever the wallet ends or its link is lost, and is set again
      // by the running alert.
      m_hooks.set_webui_port(0);
      if (by_light)
        m_wallet.stop();
      else if (for_update)
        launch();
    } else if (dynamic_cast<const pelmo::wallet::alert_wallet_connection_lost*>(&a)) {
      if (!m_closed) report("wallet_connection_lost");
      m_hooks.set_webui_port(0);
    } else if (const auto* r = dynamic_cast<const pelmo::wallet::alert_wallet_running*>(&a)) {
      m_hooks.set_webui_port(r->webui_port);
    } else if (const auto* s =
                   dynamic_cast<const pelmo::wallet::alert_wallet_status_changed*>(&a)) {
      m_hooks.set_status(s->status);
    }
  } catch (const std::exception& e) {
    // Never into the network thread's loop.
    m_log->error("Wallet alert handling failed: {}", e.what());
  }
}

void wallet_launcher::set_update_url(const std::string& url) {
  // m_mutex is the same lock launch() and run() hold.
  std::lock_guard<std::mutex> lock(m_mutex);
  m_update_url = url;
}

std::string wallet_launcher::update_url() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_update_url;
}

}  // namespace pelmo::wallet
