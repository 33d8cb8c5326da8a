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
// Added to the session parameters, so that it serves every torrent from the
// start. Threads: added() comes on the thread that builds the session, before
// the engine runs anything of it; the engine calls everything else on its
// network thread only.
#include <memory>
#include <string>
#include <vector>

#include <libtorrent/address.hpp>
#include <libtorrent/extensions.hpp>
#include <libtorrent/peer_connection_handle.hpp>
#include <libtorrent/session_handle.hpp>
#include <libtorrent/torrent_handle.hpp>

#include "engine/local_machine.hpp"

namespace pelmo::engine {

class self_connection_guard final : public lt::plugin,
                                    public std::enable_shared_from_this<self_connection_guard> {
 public:
  void added(const lt::session_handle& ses) override { m_session = ses; }
  std::shared_ptr<lt::torrent_plugin> new_torrent(const lt::torrent_handle& h,
                                                  lt::client_data_t) override;

  const lt::session_handle& session() const { return m_session; }
  // Whether `peer` is one of the engine's own listen sockets.
  bool is_own_listen_socket(const lt::tcp::endpoint& peer) const;

 private:
  lt::session_handle m_session;
};

// Whether the caller runs on the network thread of the engine `ses`.
bool on_network_thread(const lt::session_handle& ses);

// Ends the outgoing `connection` of the engine `ses` once the engine has started
// it, before it connects: as a failed connect, which bans nothing. Network thread.
void refuse_before_connect(const lt::session_handle& ses,
                           const lt::peer_connection_handle& connection);

// Whether an engine whose listen_interfaces setting is `listen_interfaces` (entries
// "address:port" or "device:port", IPv6 addresses in brackets, separated by commas,
// flag letters after the port) listens at `a`. A wildcard entry (0.0.0.0, [::])
// stands for each address of its family in `machine`, and a device name for that
// device's addresses: the engine opens a socket on each of them. Entries it cannot
// read count for nothing.
bool listens_at(const std::string& listen_interfaces, const lt::address& a,
                const std::vector<interface_address>& machine);

}  // namespace pelmo::engine
