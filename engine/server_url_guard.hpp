#pragma once
// Keeps the engine from fetching the program's own web server. A web seed or
// tracker URL that reaches one of the server's listening sockets would make the
// engine send requests, sign-ins with whatever user and password the URL names
// included, to the server: from this process, or through a proxy from another,
// where each would count against the owner's sign-ins.
//
// Only what reaches the server's own sockets counts: the server listens at one
// address (127.0.0.1 unless told otherwise), and another program may listen on
// the same port at another address (127.0.0.2, ::1, an interface's). A URL
// reaches the server when its host is an address the server's socket takes a
// connection to (its own; 0.0.0.0, which the system sends to 127.0.0.1; any of
// this machine's when it listens on every address), or a name of this machine
// that resolves to one ("localhost", this machine's name), and its port is one
// of the server's.
//
// A web seed keeps its place in the torrent: each connection the engine opens
// to it is ended before it connects, directly or through a proxy (the URL is
// judged, not the address the engine dials), as is any web seed connection the
// engine opens to one of the server's sockets. The engine offers no such hook
// for a tracker's announce: a tracker that reaches the server is held back, out of
// the engine's list of the torrent's trackers, before the engine announces, as the
// torrent is added and again once the server's sockets change (when it comes back
// if it no longer reaches them). The torrent's list as the user gave it is kept
// in `held()`: what the user sees and what is stored is that list.
//
// This machine's names and addresses are read as the server's sockets are set
// and kept (reading them may wait for a name server): the network thread only
// looks at the kept answer.
//
// Added to the session parameters, so that it serves every torrent from the
// start. Threads: added() comes on the thread that builds the session, before
// the engine runs anything of it; set_server() on any thread but the network
// thread; the engine calls everything else on its network thread only.
#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <libtorrent/address.hpp>
#include <libtorrent/extensions.hpp>
#include <libtorrent/session_handle.hpp>
#include <libtorrent/torrent_handle.hpp>

#include "engine/held_trackers.hpp"
#include "engine/local_machine.hpp"
#include "engine/self_connection_guard.hpp"

namespace pelmo::engine {

// Where the program's web server listens.
struct server_sockets {
  std::string address;     // IPv4 text; "0.0.0.0" for every address of the machine
  std::vector<int> ports;  // none while it does not listen
  bool operator==(const server_sockets& o) const {
    return address == o.address && ports == o.ports;
  }
};

// Whether the server listening at `server` takes a connection to `to`.
bool server_takes(const server_sockets& server, const lt::address& to,
                  const std::vector<interface_address>& interfaces);

// Whether `url` (http or https) reaches the server: its host is an address the
// server takes a connection to (in any form the name resolver reads: "127.1",
// "0x7f000001", "[::ffff:127.0.0.1]"), or "localhost" or a name below it, or
// this machine's name (or its first label) or a name of the hosts file resolving
// to one; its port is the URL's, else the scheme's, and one of the server's.
bool aimed_at_server(const std::string& url, const server_sockets& server,
                     const local_machine& machine);

class server_url_guard final : public lt::plugin,
                               public std::enable_shared_from_this<server_url_guard> {
 public:
  explicit server_url_guard(std::shared_ptr<held_trackers> held = std::make_shared<held_trackers>())
      : m_held(std::move(held)) {}

  void added(const lt::session_handle& ses) override { m_session = ses; }
  std::shared_ptr<lt::torrent_plugin> new_torrent(const lt::torrent_handle& h,
                                                  lt::client_data_t) override;
  feature_flags_t implemented_features() override { return tick_feature; }
  // A change of the server's sockets reaches every torrent at the next tick: a
  // torrent that transfers nothing gets no tick of its own, and still announces.
  void on_tick() override;

  // The sockets the server listens on now; reads this machine again.
  void set_server(server_sockets server);
  server_sockets server() const;
  // Counts the changes of the server's sockets.
  unsigned server_version() const { return m_server_version.load(std::memory_order_acquire); }

  const lt::session_handle& session() const { return m_session; }
  // Whether the engine's web seed connection to `url`, dialled at `remote`,
  // would reach the server.
  bool web_seed_reaches_server(const std::string& url, const lt::tcp::endpoint& remote) const;
  // Holds back the torrent's trackers that reach the server (out of the engine's
  // list, kept in held()) and puts back those that no longer do.
  void hold_server_trackers(const lt::torrent_handle& h) const;
  // The user's tracker lists of the torrents with held-back trackers.
  const std::shared_ptr<held_trackers>& held() const { return m_held; }

 private:
  class guarded_torrent;

  // This machine as last read.
  std::shared_ptr<const local_machine> machine() const;

  const std::shared_ptr<held_trackers> m_held;
  // The torrents' guards, and the server's sockets they were last sent to: on the
  // network thread only.
  std::vector<std::weak_ptr<guarded_torrent>> m_torrents;
  unsigned m_ticked_version = 0;
  lt::session_handle m_session;
  mutable std::mutex m_server_mutex;
  server_sockets m_server;  // guarded by m_server_mutex
  std::shared_ptr<const local_machine> m_machine =
      std::make_shared<local_machine>();  // guarded by m_server_mutex
  std::atomic<unsigned> m_server_version{0};
};

}  // namespace pelmo::engine
