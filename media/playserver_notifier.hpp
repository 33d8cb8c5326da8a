#pragma once
// Tells the local play server which downloaded files are ready to watch and
// which are gone: each complete file of a finished torrent goes out as
// "addNewWatchContentItem", each file of a removed torrent that had finished as
// "deleteWatchContentItemByPath", over JSON-RPC to 127.0.0.1 on the port of the
// current user's registry value "psap". Nothing is sent while that is missing.
//
// Threads: built and destroyed on the host's main thread (the constructor
// subscribes at the alert dispatcher, the destructor unsubscribes and cancels the
// pending requests); handle_alert runs on the dispatching thread and alone
// touches the map of finished torrents and the list of requests.
// The requests and their result handlers run on the network context, which must
// outlive the notifier's pending requests; they share with the notifier only the
// cached port (held by a shared_ptr, atomic), never the notifier itself.
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <spdlog/logger.h>
#include <boost/asio/io_context.hpp>
#include <libtorrent/sha1_hash.hpp>
#include <libtorrent/torrent_handle.hpp>

#include "engine/alert_dispatcher.hpp"
#include "media/jsonrpc_call.hpp"
#include "session/thread_checker.hpp"

namespace pelmo::media {

// The text of the registry value "psap"; none when the key or value cannot be read.
using psap_reader =
    std::function<std::optional<std::string>(const std::shared_ptr<spdlog::logger>& log)>;

// Reads HKEY_CURRENT_USER "Software\Vantrell" "psap" through the registry key
// wrapper, which logs on `log`.
std::optional<std::string> read_psap_from_registry(const std::shared_ptr<spdlog::logger>& log);

// The port in a "psap" text: the decimal digits after its last ":" (up to the
// next "/"), low 16 bits; 0 when there is no ":" or no digit.
std::uint16_t parse_play_server_port(const std::string& text);

// What the notifier needs of a finished torrent.
struct torrent_location {
  std::shared_ptr<const lt::torrent_info> info;
  std::string save_path;
};
// The location of a torrent from a record the caller keeps anyway, without a wait
// on the engine; none when it has no such record, and the engine is asked.
using location_source =
    std::function<std::optional<torrent_location>(const lt::torrent_handle& handle)>;

class notifier : public pelmo::engine::alert_observer {
 public:
  notifier(boost::asio::io_context& ioc, pelmo::engine::alert_dispatcher& dispatcher,
           std::shared_ptr<spdlog::logger> logger, psap_reader read_psap = read_psap_from_registry,
           jsonrpc_timeouts timeouts = {});
  ~notifier() override;
  notifier(const notifier&) = delete;
  notifier& operator=(const notifier&) = delete;

  void handle_alert(const lt::alert* a) override;

  // Dispatching thread, before the first alert: where finished torrents are looked
  // up first. A host that starts thousands of torrents would otherwise wait on the
  // engine for each of them.
  void set_location_source(location_source source);

  // Reads the registry and caches the port; 0 when there is none.
  std::uint16_t read_play_server_port();
  // The cached port (0: read the registry at the next request).
  std::uint16_t cached_port() const { return m_port->load(); }
  // Dispatching thread: requests whose result handler has not run yet.
  std::size_t pending_requests() const;

 private:
  struct watched_torrent {
    // Shared with the engine while the torrent lives and kept after its removal,
    // so the file names stay valid.
    std::shared_ptr<const lt::torrent_info> info;
    std::string save_path;  // with a separator appended
  };

  void on_finished(const lt::torrent_handle& handle);
  void on_removed(const lt::sha1_hash& id);
  // The cached port, else the registry's (0: no play server).
  std::uint16_t current_port();
  void add_watch_item(std::uint16_t port, const std::string& path, const lt::sha1_hash& id,
                      int file_index);
  void delete_watch_item(std::uint16_t port, const std::string& path);
  void send(std::uint16_t port, const std::string& method, nlohmann::json params);

  boost::asio::io_context& m_context;
  pelmo::engine::alert_dispatcher& m_dispatcher;
  std::shared_ptr<spdlog::logger> m_logger;
  psap_reader m_read_psap;
  location_source m_locations;
  jsonrpc_timeouts m_timeouts;
  std::shared_ptr<std::atomic<std::uint16_t>> m_port;
  std::map<lt::sha1_hash, watched_torrent> m_watched;
  // Requests that may still be pending, cancelled on destruction so that a play
  // server that never answers does not hold the network context's shutdown.
  std::vector<std::weak_ptr<jsonrpc_call>> m_calls;
  mutable pelmo::session::serial_checker m_dispatching;  // the dispatching thread's members
};

}  // namespace pelmo::media
