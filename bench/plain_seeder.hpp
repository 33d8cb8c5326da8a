#pragma once
// A seeder that is not the engine: it speaks the plain BitTorrent peer protocol
// (handshake, bitfield, unchoke, pieces for requests; no extensions, no
// encryption), as a simple client in the wild would. It connects out to the
// downloaders on 127.0.0.1, so their own connection attempts (uTP first, then an
// encrypted handshake) play no part.
//
// Threads: one per connection, started by connect_to(); the destructor closes
// every connection and joins them. connect_to() may be called from any thread.
#include <filesystem>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <libtorrent/torrent_info.hpp>

class plain_seeder {
 public:
  // Serves `ti`, whose complete files lie in `save_path`.
  plain_seeder(std::shared_ptr<const lt::torrent_info> ti, std::filesystem::path save_path);
  ~plain_seeder();
  plain_seeder(const plain_seeder&) = delete;
  plain_seeder& operator=(const plain_seeder&) = delete;

  // Connects to a downloader listening on 127.0.0.1:port and seeds to it until it
  // or this seeder closes the connection. Throws when the connection fails.
  void connect_to(int port);

 private:
  void serve(int fd);

  std::shared_ptr<const lt::torrent_info> m_ti;
  std::filesystem::path m_save_path;
  std::mutex m_mutex;  // guards the two lists
  std::vector<int> m_sockets;
  std::vector<std::thread> m_threads;
};
