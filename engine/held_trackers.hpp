#pragma once
// The tracker lists of torrents as their users gave them, for the torrents whose
// list in the engine lacks trackers held back from announcing (server_url_guard
// holds back those that reach the program's own web server). The engine announces
// to every tracker of its list and offers no way to skip one, so a held-back
// tracker is out of the engine's list; what the user sees and what the resume data
// stores is the user's list, never the engine's shortened one, so a held-back
// tracker comes back as soon as it no longer reaches the server.
//
// Threads: any; one mutex guards the lists. Torrents are keyed by their handles,
// which stay comparable after the torrent is gone.
#include <map>
#include <mutex>
#include <vector>

#include <libtorrent/add_torrent_params.hpp>
#include <libtorrent/announce_entry.hpp>
#include <libtorrent/torrent_handle.hpp>

namespace pelmo::engine {

class held_trackers {
 public:
  // `h`'s trackers as its user gave them: `live` (the engine's list) with the
  // held-back ones in their places; trackers the engine gained since follow.
  std::vector<lt::announce_entry> user_list(const lt::torrent_handle& h,
                                            std::vector<lt::announce_entry> live) const;
  // The same with the engine's list read from `h`; throws as h.trackers() does.
  std::vector<lt::announce_entry> user_list(const lt::torrent_handle& h) const;
  // Puts the user's list of `h` into resume data the engine made of it.
  void restore(const lt::torrent_handle& h, lt::add_torrent_params& params) const;

  // Records `list` as `h`'s user list while some of it is held back.
  void hold(const lt::torrent_handle& h, std::vector<lt::announce_entry> list);
  // Nothing of `h`'s list is held back (any more), or the torrent is gone.
  void forget(const lt::torrent_handle& h);

 private:
  mutable std::mutex m_mutex;
  std::map<lt::torrent_handle, std::vector<lt::announce_entry>> m_lists;  // by m_mutex
};

}  // namespace pelmo::engine
