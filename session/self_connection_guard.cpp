#include "session/self_connection_guard.hpp"

#include <ifaddrs.h>
#include <netinet/in.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include <boost/asio/post.hpp>
#include <libtorrent/error_code.hpp>
#include <libtorrent/operations.hpp>
#include <libtorrent/peer_connection_handle.hpp>
#include <libtorrent/peer_connection_interface.hpp>

namespace pelmo::session {

namespace {

class guarded_torrent final : public lt::torrent_plugin {
 public:
  explicit guarded_torrent(std::shared_ptr<self_connection_guard> guard)
      : m_guard(std::move(guard)) {}

  std::shared_ptr<lt::peer_plugin> new_connection(
      const lt::peer_connection_handle& connection) override {
    if (connection.is_outgoing() && m_guard->is_own_listen_socket(connection.remote()))
      m_guard->refuse_later(connection);
    return nullptr;
  }

 private:
  std::shared_ptr<self_connection_guard> m_guard;
};

lt::address address_of(const sockaddr* a) {
  if (a->sa_family == AF_INET) {
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(a);
    return lt::address_v4(ntohl(v4->sin_addr.s_addr));
  }
  lt::address_v6::bytes_type bytes;
  std::memcpy(bytes.data(), reinterpret_cast<const sockaddr_in6*>(a)->sin6_addr.s6_addr,
              bytes.size());
  return lt::address_v6(bytes);
}

}  // namespace

std::shared_ptr<lt::torrent_plugin> self_connection_guard::new_torrent(const lt::torrent_handle&,
                                                                       lt::client_data_t) {
  return std::make_shared<guarded_torrent>(shared_from_this());
}

bool self_connection_guard::is_own_listen_socket(const lt::tcp::endpoint& peer) const {
  // The port first: it rules out nearly every peer without a system call. On the
  // network thread these calls run in place.
  const unsigned short port = peer.port();
  if (port == 0 || (port != m_session.listen_port() && port != m_session.ssl_listen_port()))
    return false;
  return is_own_address(peer.address());
}

void self_connection_guard::refuse_later(const lt::peer_connection_handle& connection) {
  // The engine has not finished setting the connection up while it asks its
  // extensions; ending it then would leave it half registered. Posted now, the
  // end comes before the connect can complete.
  lt::session_handle ses = m_session;
  boost::asio::post(ses.get_context(), [weak = connection] {
    lt::peer_connection_handle connection = weak;
    if (!connection.native_handle() || connection.is_disconnecting()) return;
    // As a failed connect: the engine's own error for a connection to itself
    // bans the address, and with it every peer that shares it.
    connection.disconnect(lt::error_code(ECONNREFUSED, lt::generic_category()),
                          lt::operation_t::connect, lt::peer_connection_interface::failure);
  });
}

bool is_own_address(const lt::address& a) {
  if (a.is_loopback()) return true;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return false;
  bool own = false;
  for (const ifaddrs* i = list; i != nullptr && !own; i = i->ifa_next) {
    if (i->ifa_addr == nullptr) continue;
    const int family = i->ifa_addr->sa_family;
    if (family != AF_INET && family != AF_INET6) continue;
    own = address_of(i->ifa_addr) == a;
  }
  ::freeifaddrs(list);
  return own;
}

}  // namespace pelmo::session
