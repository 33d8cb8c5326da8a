/*
 * Forwards the host's calls to whichever wallet plugin is stored. Each method copies the shared
 * pointer under the mutex and then works on that copy, so the plugin stays alive even if reset()
 * swaps it meanwhile. Bridge calls are dispatched onto the plugin's network context with the
 * pointer captured. get_stats blocks for at most stats_timeout.
 */
#include "wallet/wallet_plugin_handle.hpp"

#include <future>

#include <boost/asio/dispatch.hpp>

#include "wallet/wallet_plugin.hpp"

namespace pelmo::wallet {

void wallet_plugin_handle::reset(std::shared_ptr<pelmo::wallet::wallet_plugin> plugin) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_plugin = std::move(plugin);
}

std::shared_ptr<pelmo::wallet::wallet_plugin> wallet_plugin_handle::plugin() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_plugin;
}

void wallet_plugin_handle::start() {
  if (auto p = plugin()) boost::asio::dispatch(p->context(), [p] { p->bridge().start(); });
}

void wallet_plugin_handle::stop() {
  if (auto p = plugin()) boost::asio::dispatch(p->context(), [p] { p->bridge().stop(); });
}

void wallet_plugin_handle::set_swarm_percent(int percent) {
  if (auto p = plugin()) p->set_swarm_percent(percent);
}

void wallet_plugin_handle::set_alert_callback(pelmo::wallet::wallet_alert_callback callback) {
  if (auto p = plugin())
    boost::asio::dispatch(p->context(), [p, cb = std::move(callback)]() mutable {
      p->bridge().set_alert_callback(std::move(cb));
    });
}

wallet_stats wallet_plugin_handle::get_stats(const lt::torrent_handle& h) {
  auto p = plugin();
  if (!p) return {};
  // On the network thread the statistics are read directly, skipping the promise and the wait.
  if (p->context().get_executor().running_in_this_thread()) return p->stats_for(h);
  // Shared with the task so it can still set its value after a caller that timed out has returned
  // and dropped its future.
  auto promise = std::make_shared<std::promise<wallet_stats>>();
  auto future = promise->get_future();
  boost::asio::dispatch(p->context(), [p, promise, h] { promise->set_value(p->stats_for(h)); });
  if (future.wait_for(stats_timeout) != std::future_status::ready) return {};
  return future.get();
}

}  // namespace pelmo::wallet
