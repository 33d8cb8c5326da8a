#include "engine/self_connection_guard.hpp"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string_view>
#include <utility>

#include <boost/asio/post.hpp>
#include <libtorrent/announce_entry.hpp>
#include <libtorrent/error_code.hpp>
#include <libtorrent/operations.hpp>
#include <libtorrent/peer_connection_handle.hpp>
#include <libtorrent/peer_connection_interface.hpp>
#include <libtorrent/settings_pack.hpp>
#include <libtorrent/torrent_status.hpp>

#include "session/thread_checker.hpp"

namespace pelmo::engine {

namespace {

class guarded_torrent final : public lt::torrent_plugin {
 public:
  guarded_torrent(std::shared_ptr<self_connection_guard> guard, lt::torrent_handle handle)
      : m_guard(std::move(guard)), m_handle(std::move(handle)) {}

  // Before the torrent starts, and after each change of the server's ports, at
  // the torrent's next tick (the engine ticks its extensions before it connects
  // its web seeds), resume, check or change of state (each before it announces).
  void check_server_urls() {
    const unsigned version = m_guard->server_ports_version();
    if (version == m_checked_version) return;
    m_checked_version = version;
    m_guard->drop_server_urls(m_handle);
  }
  void tick() override {
    PELMO_ASSERT_ON(m_guard->on_network_thread());
    check_server_urls();
  }
  bool on_resume() override {
    PELMO_ASSERT_ON(m_guard->on_network_thread());
    check_server_urls();
    return false;
  }
  void on_files_checked() override {
    PELMO_ASSERT_ON(m_guard->on_network_thread());
    check_server_urls();
  }
  void on_state(lt::torrent_status::state_t) override {
    PELMO_ASSERT_ON(m_guard->on_network_thread());
    check_server_urls();
  }

  std::shared_ptr<lt::peer_plugin> new_connection(
      const lt::peer_connection_handle& connection) override {
    PELMO_ASSERT_ON(m_guard->on_network_thread());
    if (connection.is_outgoing() && m_guard->is_own_listen_socket(connection.remote()))
      m_guard->refuse_later(connection);
    return nullptr;
  }

 private:
  std::shared_ptr<self_connection_guard> m_guard;
  const lt::torrent_handle m_handle;  // the torrent owns this extension
  unsigned m_checked_version = 0;     // no ports known before the first change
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

// Where a web seed or tracker URL sends its request, read as the engine reads
// it: the authority ends at the first "/", the port is read as atoi() does, and
// the host follows the user's part, which ends at an "@" (the first, or for
// another reader the last: both are looked at).
struct url_target {
  std::string host;
  int port = 0;
};

std::string lowercase(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// The host and port of an authority without its user's part.
std::optional<url_target> host_and_port(const std::string& authority, int default_port) {
  url_target out;
  out.port = default_port;
  std::size_t port_colon;
  if (!authority.empty() && authority.front() == '[') {
    const std::size_t close = authority.find(']');
    if (close == std::string::npos) return std::nullopt;
    out.host = authority.substr(1, close - 1);
    port_colon = authority.find(':', close);
  } else {
    port_colon = authority.find(':');
    out.host = authority.substr(0, port_colon);
  }
  if (port_colon != std::string::npos)
    out.port = static_cast<int>(std::strtol(authority.substr(port_colon + 1).c_str(), nullptr, 10));
  return out;
}

std::vector<url_target> http_targets(const std::string& url) {
  std::vector<url_target> out;
  const std::size_t scheme_end = url.find("://");
  if (scheme_end == std::string::npos) return out;
  const std::string scheme = lowercase(url.substr(0, scheme_end));
  int default_port = 0;
  if (scheme == "http")
    default_port = 80;
  else if (scheme == "https")
    default_port = 443;
  else
    return out;  // a UDP tracker does not reach a TCP server
  std::string authority = url.substr(scheme_end + 3);
  authority = authority.substr(0, authority.find('/'));
  for (const std::size_t at : {authority.find('@'), authority.rfind('@')}) {
    const std::optional<url_target> t =
        host_and_port(at == std::string::npos ? authority : authority.substr(at + 1), default_port);
    if (t) out.push_back(*t);
  }
  return out;
}

// Whether `host` names this machine: see aimed_at_ports().
bool local_host(std::string host, const std::vector<interface_address>& machine,
                const std::string& host_name) {
  host = lowercase(host);
  while (!host.empty() && host.back() == '.') host.pop_back();
  if (host.empty()) return false;
  const auto below = [&](const std::string& name) {
    return host.size() > name.size() &&
           host.compare(host.size() - name.size(), name.size(), name) == 0;
  };
  if (host == "localhost" || below(".localhost")) return true;
  if (!host_name.empty()) {
    const std::string name = lowercase(host_name);
    if (host == name || host == name.substr(0, name.find('.'))) return true;
  }
  lt::address a;
  in_addr v4{};
  in6_addr v6{};
  if (::inet_aton(host.c_str(), &v4) != 0) {
    a = lt::address_v4(ntohl(v4.s_addr));
  } else if (::inet_pton(AF_INET6, host.substr(0, host.find('%')).c_str(), &v6) == 1) {
    lt::address_v6::bytes_type bytes;
    std::memcpy(bytes.data(), v6.s6_addr, bytes.size());
    const lt::address_v6 a6(bytes);
    a = a6.is_v4_mapped()
            ? lt::address(boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, a6))
            : lt::address(a6);
  } else {
    return false;
  }
  if (a.is_loopback() || a.is_unspecified()) return true;
  return std::any_of(machine.begin(), machine.end(),
                     [&](const interface_address& i) { return i.address == a; });
}

}  // namespace

std::shared_ptr<lt::torrent_plugin> self_connection_guard::new_torrent(const lt::torrent_handle& h,
                                                                       lt::client_data_t) {
  PELMO_ASSERT_ON(on_network_thread());
  auto torrent = std::make_shared<guarded_torrent>(shared_from_this(), h);
  torrent->check_server_urls();
  return torrent;
}

void self_connection_guard::set_server_ports(std::vector<int> ports) {
  std::lock_guard<std::mutex> lock(m_server_ports_mutex);
  if (ports == m_server_ports) return;
  m_server_ports = std::move(ports);
  m_server_ports_version.fetch_add(1, std::memory_order_acq_rel);
}

void self_connection_guard::drop_server_urls(const lt::torrent_handle& h) const {
  PELMO_ASSERT_ON(on_network_thread());
  std::vector<int> ports;
  {
    std::lock_guard<std::mutex> lock(m_server_ports_mutex);
    ports = m_server_ports;
  }
  if (ports.empty()) return;
  // The machine's addresses and name are read once per torrent, and only for a
  // URL aimed at one of the ports.
  std::optional<std::vector<interface_address>> machine;
  std::string name;
  const auto aimed = [&](const std::string& url) {
    for (const url_target& target : http_targets(url)) {
      if (std::find(ports.begin(), ports.end(), target.port) == ports.end()) continue;
      if (!machine) {
        machine = machine_addresses();
        name = machine_name();
      }
      if (local_host(target.host, *machine, name)) return true;
    }
    return false;
  };
  try {
    // On the network thread the handle's calls run in place, before the engine
    // goes on with the torrent.
    for (const std::string& url : h.url_seeds())
      if (aimed(url)) h.remove_url_seed(url);
    for (const std::string& url : h.http_seeds())
      if (aimed(url)) h.remove_http_seed(url);
    std::vector<lt::announce_entry> trackers = h.trackers();
    const auto kept = std::remove_if(trackers.begin(), trackers.end(),
                                     [&](const lt::announce_entry& e) { return aimed(e.url); });
    if (kept != trackers.end()) {
      trackers.erase(kept, trackers.end());
      h.replace_trackers(trackers);
    }
  } catch (const lt::system_error&) {
    // The torrent is gone.
  }
}

bool self_connection_guard::on_network_thread() const {
  lt::session_handle ses = m_session;
  return ses.get_context().get_executor().running_in_this_thread();
}

bool self_connection_guard::is_own_listen_socket(const lt::tcp::endpoint& peer) const {
  PELMO_ASSERT_ON(on_network_thread());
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

void self_connection_guard::refuse_later(const lt::peer_connection_handle& connection) {
  PELMO_ASSERT_ON(on_network_thread());
  // The engine has not finished setting the connection up while it asks its
  // extensions; ending it then would leave it half registered. Posted now, the
  // end comes before the connect can complete.
  lt::session_handle ses = m_session;
  boost::asio::post(ses.get_context(), [guard = shared_from_this(), weak = connection] {
    PELMO_ASSERT_ON(guard->on_network_thread());
    lt::peer_connection_handle connection = weak;
    if (!connection.native_handle() || connection.is_disconnecting()) return;
    // As a failed connect: the engine's own error for a connection to itself
    // bans the address, and with it every peer that shares it.
    connection.disconnect(lt::error_code(ECONNREFUSED, lt::generic_category()),
                          lt::operation_t::connect, lt::peer_connection_interface::failure);
  });
}

std::vector<interface_address> machine_addresses() {
  std::vector<interface_address> out;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return out;
  for (const ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
    if (i->ifa_addr == nullptr) continue;
    const int family = i->ifa_addr->sa_family;
    if (family != AF_INET && family != AF_INET6) continue;
    out.push_back({i->ifa_name ? i->ifa_name : "", address_of(i->ifa_addr)});
  }
  ::freeifaddrs(list);
  return out;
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

namespace pelmo::engine {

bool aimed_at_ports(const std::string& url, const std::vector<int>& ports,
                    const std::vector<interface_address>& machine, const std::string& host_name) {
  for (const url_target& target : http_targets(url)) {
    if (std::find(ports.begin(), ports.end(), target.port) != ports.end() &&
        local_host(target.host, machine, host_name))
      return true;
  }
  return false;
}

std::string machine_name() {
  char name[256] = {};
  if (::gethostname(name, sizeof name - 1) != 0) return {};
  return name;
}

}  // namespace pelmo::engine
