#pragma once
// Keeps the engine from connecting to itself. A tracker answers a lone peer with
// its own address, and other peer sources may too. The engine keeps one peer
// entry per address: while its connection to its own listen socket is under way
// (a uTP attempt takes until its time-out), it takes any peer that connects from
// that address for itself coming back, and once the attempt meets itself it bans
// the address. From then on every peer from that address is turned away: on
// loopback, or behind an address several clients share, that is every peer of the
// torrent until it is complete. This extension ends an outgoing connection to one
// of the engine's own listen sockets as soon as the engine has started it, before
// it connects, with an error that bans nothing; the engine then counts the
// address as failed and stops trying it.
//
// Only the addresses the engine listens at are its own: another client on this
// machine may listen on the same port at another address (127.0.0.7:6881 beside
// our 127.0.0.1:6881), and it must be reached.
//
// It also keeps the engine from fetching the program's own web server: a web
// seed or tracker whose host is an address of this machine (loopback, 0.0.0.0,
// an interface's) or its name, and whose port is one of the server's, is
// removed from its torrent before the engine fetches it, directly or through a
// proxy (through a proxy the request would come from the proxy, not from this
// process, and count against the owner's sign-ins). Each torrent is looked at as
// it is added and again once the server's ports change.
//
// Added to the session parameters, so that it serves every torrent from the
// start. Threads: added() comes on the thread that builds the session, before
// the engine runs anything of it; set_server_ports() on any thread; the engine
// calls everything else on its network thread only.
#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <libtorrent/address.hpp>
#include <libtorrent/extensions.hpp>
#include <libtorrent/peer_connection_handle.hpp>
#include <libtorrent/session_handle.hpp>
#include <libtorrent/torrent_handle.hpp>

namespace pelmo::engine {

class self_connection_guard final : public lt::plugin,
                                    public std::enable_shared_from_this<self_connection_guard> {
 public:
  void added(const lt::session_handle& ses) override { m_session = ses; }
  std::shared_ptr<lt::torrent_plugin> new_torrent(const lt::torrent_handle& h,
                                                  lt::client_data_t) override;

  // Whether `peer` is one of the engine's own listen sockets.
  bool is_own_listen_socket(const lt::tcp::endpoint& peer) const;
  // Ends `connection` once the engine has started it.
  void refuse_later(const lt::peer_connection_handle& connection);
  // Whether the caller runs on the engine's network thread.
  bool on_network_thread() const;

  // The ports the program's web server listens on now (none while it does not).
  void set_server_ports(std::vector<int> ports);
  // Counts the changes of the server's ports.
  unsigned server_ports_version() const {
    return m_server_ports_version.load(std::memory_order_acquire);
  }
  // Removes the torrent's web seeds and trackers aimed at the server's ports on
  // this machine.
  void drop_server_urls(const lt::torrent_handle& h) const;

 private:
  lt::session_handle m_session;
  mutable std::mutex m_server_ports_mutex;
  std::vector<int> m_server_ports;  // guarded by m_server_ports_mutex
  std::atomic<unsigned> m_server_ports_version{0};
};

// An address of one of this machine's network interfaces.
struct interface_address {
  std::string device;  // "lo", "eth0"
  lt::address address;
};

// The addresses of this machine's interfaces; empty when they cannot be read.
std::vector<interface_address> machine_addresses();

// Whether an engine whose listen_interfaces setting is `listen_interfaces` (entries
// "address:port" or "device:port", IPv6 addresses in brackets, separated by commas,
// flag letters after the port) listens at `a`. A wildcard entry (0.0.0.0, [::])
// stands for each address of its family in `machine`, and a device name for that
// device's addresses: the engine opens a socket on each of them. Entries it cannot
// read count for nothing.
bool listens_at(const std::string& listen_interfaces, const lt::address& a,
                const std::vector<interface_address>& machine);

// Whether `url` (http or https) names a host of this machine and one of `ports`:
// its host is an address of `machine`, a loopback or unspecified address (in any
// form the name resolver reads: "127.1", "0x7f000001", "[::ffff:127.0.0.1]"),
// "localhost" or a name below it, or `host_name` (this machine's name, or its
// first label); its port is the URL's, else the scheme's.
bool aimed_at_ports(const std::string& url, const std::vector<int>& ports,
                    const std::vector<interface_address>& machine, const std::string& host_name);

// This machine's name; empty when it cannot be read.
std::string machine_name();

}  // namespace pelmo::engine
