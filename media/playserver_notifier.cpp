#include "media/playserver_notifier.hpp"

#include <algorithm>
#include <utility>

#include <boost/asio/ip/address_v4.hpp>
#include <libtorrent/alert_types.hpp>
#include <libtorrent/error_code.hpp>
#include <libtorrent/torrent_handle.hpp>
#include <libtorrent/torrent_info.hpp>
#include <libtorrent/torrent_status.hpp>

#include "engine/torrent_id.hpp"
#include "platform/registry_key.hpp"

namespace pelmo::media {

namespace {

constexpr const char* play_server_target = "/api/v2";
constexpr char path_separator = '/';

}  // namespace

std::optional<std::string> read_psap_from_registry(const std::shared_ptr<spdlog::logger>& log) {
  pelmo::platform::registry_key key(pelmo::platform::registry::root::current_user,
                                    "HKEY_CURRENT_USER", "Software\\Vantrell", log);
  if (key.open(pelmo::platform::registry_reading) != pelmo::platform::registry_result::done)
    return std::nullopt;
  std::uint32_t type = pelmo::platform::reg_none;
  std::string text;
  if (key.get_value("psap", type, text) != pelmo::platform::registry_result::done ||
      type != pelmo::platform::reg_sz)
    return std::nullopt;
  return text;
}

std::uint16_t parse_play_server_port(const std::string& text) {
  const auto colon = text.rfind(':');
  if (colon == std::string::npos) return 0;
  std::uint16_t port = 0;
  for (auto i = colon + 1; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i)
    port = static_cast<std::uint16_t>(port * 10 + (text[i] - '0'));  // keeps the low 16 bits
  return port;
}

notifier::notifier(boost::asio::io_context& ioc, pelmo::engine::alert_dispatcher& dispatcher,
                   std::shared_ptr<spdlog::logger> logger, psap_reader read_psap,
                   jsonrpc_timeouts timeouts)
    : m_context(ioc),
      m_dispatcher(dispatcher),
      m_logger(std::move(logger)),
      m_read_psap(std::move(read_psap)),
      m_timeouts(timeouts),
      m_port(std::make_shared<std::atomic<std::uint16_t>>(0)) {
  m_dispatcher.subscribe(
      this, {lt::torrent_finished_alert::alert_type, lt::torrent_removed_alert::alert_type, 0});
}

notifier::~notifier() {
  m_dispatcher.unsubscribe(this);
  for (const auto& pending : m_calls)
    if (const auto call = pending.lock()) call->cancel();
}

void notifier::set_location_source(location_source source) {
  PELMO_ASSERT_SERIAL(m_dispatching);
  m_locations = std::move(source);
}

std::size_t notifier::pending_requests() const {
  PELMO_ASSERT_SERIAL(m_dispatching);
  return static_cast<std::size_t>(
      std::count_if(m_calls.begin(), m_calls.end(),
                    [](const std::weak_ptr<jsonrpc_call>& c) { return !c.expired(); }));
}

void notifier::handle_alert(const lt::alert* a) {
  PELMO_ASSERT_SERIAL(m_dispatching);
  if (const auto* finished = lt::alert_cast<lt::torrent_finished_alert>(a)) {
    try {
      on_finished(finished->handle);
    } catch (const lt::system_error& e) {
      // The torrent went away while we asked about it.
      if (e.code() != lt::error_code(lt::errors::invalid_torrent_handle)) throw;
    }
  } else if (const auto* removed = lt::alert_cast<lt::torrent_removed_alert>(a)) {
    on_removed(pelmo::engine::torrent_id(removed->info_hashes));
  }
}

void notifier::on_finished(const lt::torrent_handle& handle) {
  std::optional<torrent_location> where = m_locations ? m_locations(handle) : std::nullopt;
  if (!where) {
    const lt::torrent_status status =
        handle.status(lt::torrent_handle::query_save_path | lt::torrent_handle::query_torrent_file);
    where = torrent_location{status.torrent_file.lock(), status.save_path};
  }
  if (!where->info) return;
  const std::string save_path = where->save_path + path_separator;
  const lt::file_storage& files = where->info->files();
  const lt::sha1_hash id = pelmo::engine::torrent_id(where->info->info_hashes());
  m_watched.try_emplace(id, watched_torrent{where->info, save_path});

  // Without a play server nothing goes out whatever the files hold, so their
  // progress (a wait on the engine) is read only when there is one to tell.
  // The port is read once for the whole torrent: an earlier request failing on
  // the network thread meanwhile must not cut this torrent's announces short.
  const std::uint16_t port = current_port();
  if (port == 0) return;
  // Counted by whole pieces that passed the hash check: the engine's byte count
  // adds a just-passed piece still in its download queue a second time, so a
  // complete file may show more than its size at the finish.
  const std::vector<std::int64_t> progress =
      handle.file_progress(lt::torrent_handle::piece_granularity);
  for (const auto i : files.file_range()) {
    const int index = static_cast<int>(i);
    // Padding is the engine's, not the user's: there is nothing to watch.
    if (files.pad_file_at(i) || index >= static_cast<int>(progress.size())) continue;
    if (progress[index] != files.file_size(i)) continue;
    add_watch_item(port, save_path + files.file_path(i), id, index);
  }
}

void notifier::on_removed(const lt::sha1_hash& id) {
  const auto it = m_watched.find(id);
  if (it == m_watched.end()) return;
  const lt::file_storage& files = it->second.info->files();
  const std::uint16_t port = current_port();
  for (const auto i : files.file_range()) {
    if (port == 0) break;
    if (files.pad_file_at(i)) continue;
    delete_watch_item(port, it->second.save_path + files.file_path(i));
  }
  m_watched.erase(it);
}

std::uint16_t notifier::current_port() {
  const std::uint16_t port = m_port->load();
  return port != 0 ? port : read_play_server_port();
}

std::uint16_t notifier::read_play_server_port() {
  const std::optional<std::string> text = m_read_psap ? m_read_psap(m_logger) : std::nullopt;
  const std::uint16_t port = text ? parse_play_server_port(*text) : 0;
  m_port->store(port);
  return port;
}

void notifier::add_watch_item(std::uint16_t port, const std::string& path, const lt::sha1_hash& id,
                              int file_index) {
  send(port, "addNewWatchContentItem",
       {{"contentItem", path},
        {"external_metadata",
         {{"file_index", file_index}, {"ih", pelmo::engine::info_hash_hex(id)}}}});
}

void notifier::delete_watch_item(std::uint16_t port, const std::string& path) {
  send(port, "deleteWatchContentItemByPath", {{"path", path}});
}

void notifier::send(std::uint16_t port, const std::string& method, nlohmann::json params) {
  const boost::asio::ip::tcp::endpoint endpoint(boost::asio::ip::address_v4::loopback(), port);
  m_calls.erase(std::remove_if(m_calls.begin(), m_calls.end(),
                               [](const std::weak_ptr<jsonrpc_call>& c) { return c.expired(); }),
                m_calls.end());
  m_calls.push_back(jsonrpc_call::call(
      m_context, endpoint, play_server_target, method, std::move(params),
      [cache = m_port](const jsonrpc_result& result) {
        // Answers are not ours to judge; a server that cannot be reached may have
        // moved, so the next request reads the registry again.
        if (std::holds_alternative<boost::system::error_code>(result)) cache->store(0);
      },
      m_timeouts));
}

}  // namespace pelmo::media
