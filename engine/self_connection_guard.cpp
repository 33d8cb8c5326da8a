#include "engine/self_connection_guard.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <string_view>
#include <utility>

#include <boost/asio/post.hpp>
#include <libtorrent/error_code.hpp>
#include <libtorrent/operations.hpp>
#include <libtorrent/peer_connection_interface.hpp>
#include <libtorrent/settings_pack.hpp>

#include "session/thread_checker.hpp"

namespace pelmo::engine {

namespace {

class guarded_torrent final : public lt::torrent_plugin {
 public:
  explicit guarded_torrent(std::shared_ptr<self_connection_guard> guard)
      : m_guard(std::move(guard)) {}

  std::shared_ptr<lt::peer_plugin> new_connection(
      const lt::peer_connection_handle& connection) override {
    PELMO_ASSERT_ON(on_network_thread(m_guard->session()));
    if (connection.is_outgoing() && m_guard->is_own_listen_socket(connection.remote()))
      refuse_before_connect(m_guard->session(), connection);
    return nullptr;
  }

 private:
  std::shared_ptr<self_connection_guard> m_guard;
};

std::string_view trimmed(std::string_view text) {
  const std::size_t first = text.find_first_not_of(' ');
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(' ') - first + 1);
}

// The address or device name of one listen_interfaces entry; nothing for an entry
// without a port.
std::optional<std::string_view> listen_host(std::string_view entry) {
  std::string_view host;
  std::string_view rest;
  if (!entry.empty() && entry.front() == '[') {
    const std::size_t close = entry.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = entry.substr(1, close - 1);
    rest = entry.substr(close + 1);
  } else {
    const std::size_t colon = entry.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    host = entry.substr(0, colon);
    rest = entry.substr(colon);
  }
  // The port (and the flags after it) follows the colon.
  if (host.empty() || rest.empty() || rest[0] != ':') return std::nullopt;
  return host;
}

bool entry_listens_at(std::string_view host, const lt::address& a,
                      const std::vector<interface_address>& machine) {
  lt::error_code ec;
  const lt::address listen = lt::make_address(std::string(host), ec);
  if (ec) {
    return std::any_of(machine.begin(), machine.end(), [&](const interface_address& i) {
      return i.device == host && i.address == a;
    });
  }
  if (!listen.is_unspecified()) return listen == a;
  return listen.is_v4() == a.is_v4() &&
         std::any_of(machine.begin(), machine.end(),
                     [&](const interface_address& i) { return i.address == a; });
}

}  // namespace

std::shared_ptr<lt::torrent_plugin> self_connection_guard::new_torrent(const lt::torrent_handle&,
                                                                       lt::client_data_t) {
  PELMO_ASSERT_ON(on_network_thread(m_session));
  return std::make_shared<guarded_torrent>(shared_from_this());
}

bool self_connection_guard::is_own_listen_socket(const lt::tcp::endpoint& peer) const {
  PELMO_ASSERT_ON(on_network_thread(m_session));
  // The port first: it rules out nearly every peer without a system call. On the
  // network thread these calls run in place.
  const unsigned short port = peer.port();
  if (port == 0 || (port != m_session.listen_port() && port != m_session.ssl_listen_port()))
    return false;
  // The ports are the ones the engine took (it moves on from a held one); the
  // addresses the ones it was told, as it opens a socket at each.
  return listens_at(m_session.get_settings().get_str(lt::settings_pack::listen_interfaces),
                    peer.address(), machine_addresses());
}

bool on_network_thread(const lt::session_handle& ses) {
  lt::session_handle copy = ses;
  return copy.get_context().get_executor().running_in_this_thread();
}

void refuse_before_connect(const lt::session_handle& ses,
                           const lt::peer_connection_handle& connection) {
  PELMO_ASSERT_ON(on_network_thread(ses));
  // The engine has not finished setting the connection up while it asks its
  // extensions; ending it then would leave it half registered. Posted now, the
  // end comes before the connect can complete.
  lt::session_handle copy = ses;
  boost::asio::post(copy.get_context(), [ses, weak = connection] {
    PELMO_ASSERT_ON(on_network_thread(ses));
    lt::peer_connection_handle connection = weak;
    if (!connection.native_handle() || connection.is_disconnecting()) return;
    // As a failed connect: the engine's own error for a connection to itself
    // bans the address, and with it every peer that shares it.
    connection.disconnect(lt::error_code(ECONNREFUSED, lt::generic_category()),
                          lt::operation_t::connect, lt::peer_connection_interface::failure);
  });
}

bool listens_at(const std::string& listen_interfaces, const lt::address& a,
                const std::vector<interface_address>& machine) {
  std::string_view rest = listen_interfaces;
  while (!rest.empty()) {
    const std::size_t comma = rest.find(',');
    const std::string_view entry = trimmed(rest.substr(0, comma));
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    const std::optional<std::string_view> host = listen_host(entry);
    if (host && entry_listens_at(*host, a, machine)) return true;
  }
  return false;
}

}  // namespace pelmo::engine
