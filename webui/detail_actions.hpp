#pragma once
// Texts the web API's detail panes show for a torrent's trackers and for one
// peer. Free functions without state, safe from any thread.
#include <string>

#include <libtorrent/peer_info.hpp>
#include <libtorrent/torrent_handle.hpp>

#include "engine/held_trackers.hpp"

namespace pelmo::webui {

// The tracker list as one text: each URL followed by the four characters "\r\n"
// written out, with one more of them before each change of tier. Empty when the
// engine cannot give the list (for example because the handle went invalid).
// With `held`, the list is the user's, held-back trackers in their places.
std::string trackers_text(const lt::torrent_handle& handle,
                          const pelmo::engine::held_trackers* held = nullptr);

// The peer's state letters: choke and interest in both directions, optimistic
// unchoke, snubbed, a blank, then incoming, sources, encryption, parole and uTP.
std::string peer_flags_text(const lt::peer_info& peer);

}  // namespace pelmo::webui
