#pragma once
// What one update check and its downloads work with: the session's network
// context and resolver, the host, the platform services, the settings store, and
// the outside things tests replace (addresses, TLS trust, clock, the install
// question). Copied into every updater object; the referenced objects must
// outlive the check and its downloads (the host's network context runs them and
// is stopped before the host goes).
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>

#include "net/resolver_interface.hpp"
#include "session/clock.hpp"
#include "storage/save_settings_interface.hpp"
#include "update/update_interface.hpp"

namespace pelmo::platform {
class platform_api;
}  // namespace pelmo::platform

namespace spdlog {
class logger;
}

namespace pelmo::update {

// The install question's answer (the numbers of the system's message box).
enum class install_answer { none = 0, yes = 6, no = 7 };
// The install question: calls `answer` later, on another thread. Must not block
// the caller.
using install_prompt = std::function<void(const std::string& text, const std::string& caption,
                                          std::function<void(install_answer answer)> answer)>;

struct update_environment {
  std::string work_dir = ".";  // where "update.exe" and the module files live
  std::string manifest_url;    // empty: from the outside-endpoints table
  std::string client_installer_url;
  std::string cau_offers_url;
  std::string helper_package_url;
  std::string webui_config_url;   // the configuration service's base URL
  std::string webui_package_url;  // the package storage's base URL
  // Null: the connection's own (system store plus the endpoints' CA bundle).
  std::shared_ptr<boost::asio::ssl::context> tls;
  pelmo::session::utc_seconds_fn now;  // empty: the system clock
  install_prompt prompt;               // empty: the program's prompt service
  // The default browser's ProgId (the web UI package condition); empty: the emulated registry.
  std::function<std::string()> browser_progid;
  std::string webui_served_dir;  // where the served "webui.zip" is kept; empty: work_dir
};

}  // namespace pelmo::update

namespace pelmo::net {
class http_connection;
}  // namespace pelmo::net

namespace pelmo::update {

// The updater's connections and timers of one host, so that the host can end
// them all before it goes. close() may be called from any thread but the
// network thread; it marks the updater closed (every handler then returns at
// once), ends every tracked connection and timer on the network thread and waits
// for that, so that no handler is still busy with the host afterwards.
//
// Work too slow for the network thread (hashing and checking a whole installer)
// runs apart on a thread of its own; close() also waits for those threads, and
// the destructor does when close() never ran.
class update_lifetime : public std::enable_shared_from_this<update_lifetime> {
 public:
  update_lifetime() = default;
  update_lifetime(const update_lifetime&) = delete;
  update_lifetime& operator=(const update_lifetime&) = delete;
  ~update_lifetime();
  bool closed() const { return m_closed.load(); }
  // Network thread.
  void track(const std::shared_ptr<pelmo::net::http_connection>& connection);
  void track(const std::shared_ptr<boost::asio::steady_timer>& timer);
  // Runs `work` on a thread of its own, then `done` on the network thread unless
  // the updater was closed by then; once closed, neither runs. An exception
  // escaping `work` is swallowed. Any thread.
  void run_apart(boost::asio::io_context& ios, std::function<void()> work,
                 std::function<void()> done);
  void close(boost::asio::io_context& ios);

 private:
  struct worker {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> finished;
  };
  void close_tracked();
  void join_workers(bool finished_only);
  std::atomic<bool> m_closed{false};
  std::mutex m_mutex;
  std::vector<std::weak_ptr<pelmo::net::http_connection>> m_connections;
  std::vector<std::weak_ptr<boost::asio::steady_timer>> m_timers;
  std::mutex m_workers_mutex;
  std::vector<worker> m_workers;
};

struct update_services {
  boost::asio::io_context* ios = nullptr;
  pelmo::net::resolver_interface* resolver = nullptr;
  std::shared_ptr<spdlog::logger> log;
  update_interface* host = nullptr;
  update_platform_api* update_platform = nullptr;
  pelmo::platform::platform_api* platform = nullptr;
  pelmo::storage::save_settings_interface* settings = nullptr;
  std::shared_ptr<const update_environment> env;
  // The remotely configured helper package URL, read after the features are applied.
  std::function<std::string()> wallet_update_url;
  // Empty: never closed (tests of parts on their own).
  std::shared_ptr<update_lifetime> lifetime;

  // Whether the host is going: handlers must not touch it.
  bool closed() const { return lifetime && lifetime->closed(); }
  template <typename T>
  void track(const std::shared_ptr<T>& job) const {
    if (lifetime) lifetime->track(job);
  }
  // `work` apart from the network thread, then `done` on it (see
  // update_lifetime::run_apart); without a lifetime both run here, one after the
  // other. Any thread.
  void run_apart(std::function<void()> work, std::function<void()> done) const;

  std::int64_t now() const;
  // `name` below the working folder.
  std::string file(const std::string& name) const;
};

// The environment with every address taken from the outside-endpoints table.
std::shared_ptr<const update_environment> default_update_environment(std::string work_dir = ".");

}  // namespace pelmo::update
