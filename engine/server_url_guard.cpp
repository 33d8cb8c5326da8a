#include "engine/server_url_guard.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <utility>

#include <libtorrent/announce_entry.hpp>
#include <libtorrent/error_code.hpp>
#include <libtorrent/peer_connection_handle.hpp>
#include <libtorrent/torrent_status.hpp>
#include <libtorrent/web_connection_base.hpp>

#include "session/socket_address.hpp"
#include "session/thread_checker.hpp"

namespace pelmo::engine {

namespace {

// The URL of a web seed connection: the engine's web seed connections are its
// web connections, which know it. The library keeps the class's type
// information to itself, so the sanitizer's check of the cast cannot run.
__attribute__((no_sanitize("vptr"))) std::string web_seed_url(
    const lt::peer_connection_handle& connection) {
  const std::shared_ptr<lt::peer_connection> native = connection.native_handle();
  if (!native) return {};
  return static_cast<const lt::web_connection_base&>(*native).url();
}

bool has_port(const server_sockets& server, int port) {
  return std::find(server.ports.begin(), server.ports.end(), port) != server.ports.end();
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

// The address a host written as an address names, read as the name resolver
// reads it.
std::optional<lt::address> literal_address(const std::string& host) {
  in_addr v4{};
  if (::inet_aton(host.c_str(), &v4) != 0) return lt::address_v4(ntohl(v4.s_addr));
  in6_addr v6{};
  if (::inet_pton(AF_INET6, host.substr(0, host.find('%')).c_str(), &v6) != 1) return std::nullopt;
  lt::address_v6::bytes_type bytes;
  std::memcpy(bytes.data(), v6.s6_addr, bytes.size());
  return unmapped(lt::address_v6(bytes));
}

// The addresses `host` names on this machine; none for another machine's name.
std::vector<lt::address> host_addresses(std::string host, const local_machine& machine) {
  host = lowercase(host);
  while (!host.empty() && host.back() == '.') host.pop_back();
  if (host.empty()) return {};
  if (const std::optional<lt::address> a = literal_address(host)) return {*a};
  const auto below = [&](const std::string& name) {
    return host.size() > name.size() &&
           host.compare(host.size() - name.size(), name.size(), name) == 0;
  };
  if (host == "localhost" || below(".localhost"))
    return {lt::make_address("127.0.0.1"), lt::make_address("::1")};
  std::vector<lt::address> out;
  if (!machine.name.empty()) {
    const std::string name = lowercase(machine.name);
    if (host == name || host == name.substr(0, name.find('.'))) out = machine.name_addresses;
  }
  for (const hosts_name& h : machine.hosts)
    if (h.name == host) out.push_back(h.address);
  return out;
}

}  // namespace

bool server_takes(const server_sockets& server, const lt::address& to,
                  const std::vector<interface_address>& interfaces) {
  lt::error_code ec;
  const lt::address listen = lt::make_address(server.address, ec);
  if (ec) return false;
  const lt::address target = unmapped(to);
  if (target.is_v4() != listen.is_v4()) return false;
  if (listen.is_unspecified()) {
    // Every address of the machine: loopback's whole network, and the
    // unspecified address, which the system sends to loopback, included.
    return target.is_unspecified() || session::is_loopback_address(target.to_string()) ||
           std::any_of(interfaces.begin(), interfaces.end(),
                       [&](const interface_address& i) { return unmapped(i.address) == target; });
  }
  if (target == listen) return true;
  // A connection to the unspecified address goes to loopback's first address.
  const lt::address first_loopback = lt::make_address(listen.is_v4() ? "127.0.0.1" : "::1");
  return target.is_unspecified() && listen == first_loopback;
}

class server_url_guard::guarded_torrent final : public lt::torrent_plugin {
 public:
  guarded_torrent(std::shared_ptr<server_url_guard> guard, lt::torrent_handle handle)
      : m_guard(std::move(guard)), m_handle(std::move(handle)) {}
  guarded_torrent(const guarded_torrent&) = delete;
  guarded_torrent& operator=(const guarded_torrent&) = delete;
  ~guarded_torrent() override { m_guard->held()->forget(m_handle); }

  // Before the torrent starts, and after each change of the server's sockets, at
  // the session's next tick, or the torrent's resume, check or change of state if
  // one comes first (each before it announces).
  void check_trackers() {
    const unsigned version = m_guard->server_version();
    if (version == m_checked_version) return;
    m_checked_version = version;
    m_guard->hold_server_trackers(m_handle);
  }
  bool on_resume() override {
    PELMO_ASSERT_ON(on_network_thread(m_guard->session()));
    check_trackers();
    return false;
  }
  void on_files_checked() override {
    PELMO_ASSERT_ON(on_network_thread(m_guard->session()));
    check_trackers();
  }
  void on_state(lt::torrent_status::state_t) override {
    PELMO_ASSERT_ON(on_network_thread(m_guard->session()));
    check_trackers();
  }

  // Every connection to a web seed comes here before it connects, whether the
  // engine dials the seed or a proxy.
  std::shared_ptr<lt::peer_plugin> new_connection(
      const lt::peer_connection_handle& connection) override {
    PELMO_ASSERT_ON(on_network_thread(m_guard->session()));
    const lt::connection_type type = connection.type();
    if (type != lt::connection_type::url_seed && type != lt::connection_type::http_seed)
      return nullptr;
    if (m_guard->web_seed_reaches_server(web_seed_url(connection), connection.remote()))
      refuse_before_connect(m_guard->session(), connection);
    return nullptr;
  }

 private:
  std::shared_ptr<server_url_guard> m_guard;
  const lt::torrent_handle m_handle;  // the torrent owns this extension
  unsigned m_checked_version = 0;     // no sockets known before the first change
};

bool aimed_at_server(const std::string& url, const server_sockets& server,
                     const local_machine& machine) {
  for (const url_target& target : http_targets(url)) {
    if (!has_port(server, target.port)) continue;
    for (const lt::address& a : host_addresses(target.host, machine))
      if (server_takes(server, a, machine.interfaces)) return true;
  }
  return false;
}

std::shared_ptr<lt::torrent_plugin> server_url_guard::new_torrent(const lt::torrent_handle& h,
                                                                  lt::client_data_t) {
  PELMO_ASSERT_ON(on_network_thread(m_session));
  auto torrent = std::make_shared<guarded_torrent>(shared_from_this(), h);
  torrent->check_trackers();
  m_torrents.push_back(torrent);
  return torrent;
}

void server_url_guard::on_tick() {
  PELMO_ASSERT_ON(on_network_thread(m_session));
  m_torrents.erase(
      std::remove_if(m_torrents.begin(), m_torrents.end(),
                     [](const std::weak_ptr<guarded_torrent>& t) { return t.expired(); }),
      m_torrents.end());
  const unsigned version = server_version();
  if (version == m_ticked_version) return;
  m_ticked_version = version;
  for (const std::weak_ptr<guarded_torrent>& torrent : m_torrents)
    if (const std::shared_ptr<guarded_torrent> alive = torrent.lock()) alive->check_trackers();
}

void server_url_guard::set_server(server_sockets server) {
  auto machine = std::make_shared<const local_machine>(this_machine());
  std::lock_guard<std::mutex> lock(m_server_mutex);
  m_machine = std::move(machine);
  if (server == m_server) return;
  m_server = std::move(server);
  m_server_version.fetch_add(1, std::memory_order_acq_rel);
}

server_sockets server_url_guard::server() const {
  std::lock_guard<std::mutex> lock(m_server_mutex);
  return m_server;
}

std::shared_ptr<const local_machine> server_url_guard::machine() const {
  std::lock_guard<std::mutex> lock(m_server_mutex);
  return m_machine;
}

bool server_url_guard::web_seed_reaches_server(const std::string& url,
                                               const lt::tcp::endpoint& remote) const {
  PELMO_ASSERT_ON(on_network_thread(m_session));
  const server_sockets server = this->server();
  if (server.ports.empty()) return false;
  const std::shared_ptr<const local_machine> machine = this->machine();
  if (aimed_at_server(url, server, *machine)) return true;
  // Dialled directly, a name of this machine's that no rule above knows (one a
  // name server gives) may still have led to the server.
  return has_port(server, remote.port()) &&
         server_takes(server, remote.address(), machine->interfaces);
}

void server_url_guard::hold_server_trackers(const lt::torrent_handle& h) const {
  PELMO_ASSERT_ON(on_network_thread(m_session));
  const server_sockets server = this->server();
  const std::shared_ptr<const local_machine> machine = this->machine();
  try {
    // On the network thread the handle's calls run in place, before the engine
    // goes on with the torrent.
    const std::vector<lt::announce_entry> live = h.trackers();
    std::vector<lt::announce_entry> user = m_held->user_list(h, live);
    std::vector<lt::announce_entry> announced;
    for (const lt::announce_entry& tracker : user)
      if (server.ports.empty() || !aimed_at_server(tracker.url, server, *machine))
        announced.push_back(tracker);
    const bool holds = announced.size() != user.size();
    const auto same_url = [](const lt::announce_entry& a, const lt::announce_entry& b) {
      return a.url == b.url;
    };
    const bool changes =
        !std::equal(live.begin(), live.end(), announced.begin(), announced.end(), same_url);
    // The user's list is kept before the engine's shrinks and dropped only after
    // it is whole again, so that a reader on another thread always finds it.
    if (holds) m_held->hold(h, std::move(user));
    if (changes) h.replace_trackers(announced);
    if (!holds) m_held->forget(h);
  } catch (const lt::system_error&) {
    // The torrent is gone.
  }
}

}  // namespace pelmo::engine
