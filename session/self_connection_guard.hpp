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
// Added to the session parameters, so that it serves every torrent from the
// start. Threads: the engine calls it on its network thread only.
#include <memory>

#include <libtorrent/address.hpp>
#include <libtorrent/extensions.hpp>
#include <libtorrent/peer_connection_handle.hpp>
#include <libtorrent/session_handle.hpp>

namespace pelmo::session {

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

 private:
  lt::session_handle m_session;
};

// Whether `a` is an address of this machine (loopback or an interface's).
bool is_own_address(const lt::address& a);

}  // namespace pelmo::session
