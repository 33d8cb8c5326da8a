// The web API's detail actions: properties, files and peers of listed torrents,
// and a magnet link for one torrent. They only read; nothing in the engine
// changes.
#include "webui/detail_actions.hpp"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <libtorrent/add_torrent_params.hpp>
#include <libtorrent/announce_entry.hpp>
#include <libtorrent/download_priority.hpp>
#include <libtorrent/error.hpp>
#include <libtorrent/magnet_uri.hpp>
#include <libtorrent/torrent_flags.hpp>
#include <libtorrent/torrent_info.hpp>

#include "engine/torrent_handle_helpers.hpp"
#include "engine/torrent_id.hpp"
#include "session/web_text.hpp"
#include "webui/marrowin_webui.hpp"

namespace pelmo::webui {

namespace {

// Written as the four characters backslash, r, backslash, n, not as control characters.
const char tracker_separator[] = "\\r\\n";

// The metadata of the torrent when it is known and valid, else null.
std::shared_ptr<const lt::torrent_info> valid_metadata(const lt::torrent_status& st) {
  // A torrent whose metadata is missing, expired or invalid yields null, and the file and peer
  // lists then skip it.
  std::shared_ptr<const lt::torrent_info> ti = st.torrent_file.lock();
  if (!st.has_metadata || !ti || !ti->is_valid()) return nullptr;
  return ti;
}

// The engine's URL escaping, reached through its magnet link writer, which
// escapes the name it is given after "&dn=" (it writes nothing without a hash).
std::string engine_escape(const std::string& text) {
  static const std::string marker = "&dn=";
  if (text.empty()) return std::string();
  lt::add_torrent_params atp;
  // A fixed hash only makes the writer produce a link; everything up to and including the marker
  // is cut away.
  atp.info_hashes.v1 = lt::sha1_hash(
      "\x01\x01\x01\x01\x01\x01\x01\x01\x01\x01"
      "\x01\x01\x01\x01\x01\x01\x01\x01\x01\x01");
  atp.name = text;
  const std::string uri = lt::make_magnet_uri(atp);
  const std::size_t at = uri.find(marker);
  // When no marker is found, the result is an empty text rather than the whole link.
  return at == std::string::npos ? std::string() : uri.substr(at + marker.size());
}

std::int64_t whole_seconds(lt::time_duration d) {
  return std::chrono::duration_cast<std::chrono::seconds>(d).count();
}

// The engine's 0 to 7 as the web UI's 0 to 3; 1 ("low") still counts as wanted.
int webui_priority(lt::download_priority_t priority) {
  // Halving after mapping 1 to 2: 0 gives 0, 1 to 3 give 1, 4 and 5 give 2, and 6 and 7 give 3.
  int level = static_cast<int>(static_cast<std::uint8_t>(priority));
  if (level == 1) level = 2;
  return level / 2;
}

// The torrent's trackers as its user sees them; throws as the handle does.
std::vector<lt::announce_entry> user_trackers(const lt::torrent_handle& handle,
                                              const pelmo::engine::held_trackers* held) {
  // With held trackers the user's list comes from them; otherwise it comes straight from the
  // handle.
  return held ? held->user_list(handle) : handle.trackers();
}

}  // namespace

std::string trackers_text(const lt::torrent_handle& handle,
                          const pelmo::engine::held_trackers* held) {
  std::vector<lt::announce_entry> trackers;
  try {
    // A handle that throws, such as one removed meanwhile, yields an empty text.
    trackers = user_trackers(handle, held);
  } catch (const lt::system_error&) {
    return std::string();
  }
  std::string text;
  int tier = 0;
  for (const lt::announce_entry& tracker : trackers) {
    // Each tier change adds one more separator, so tiers are parted by an empty entry. For A in
    // tier 0 and B in tier 1 the text is A, separator, separator, B, separator. A first tracker in
    // a tier above 0 also gets a leading separator.
    if (tracker.tier != tier) text += tracker_separator;
    tier = tracker.tier;
    text += tracker.url;
    text += tracker_separator;
  }
  return valid_utf8_or_replaced(text);
}

// The first letter is u or U when the peer is interested (lower case when we choke it), or '?'
// when it is neither interested nor choked. The second is d or D when we are interested (lower
// case when it chokes us), or K when we are not interested yet are unchoked.
std::string peer_flags_text(const lt::peer_info& peer) {
  const lt::peer_flags_t f = peer.flags;
  std::string text;
  if (f & lt::peer_info::remote_interested)
    text += (f & lt::peer_info::choked) ? 'u' : 'U';
  else if (!(f & lt::peer_info::choked))
    text += '?';
  if (f & lt::peer_info::interesting)
    text += (f & lt::peer_info::remote_choked) ? 'd' : 'D';
  else if (!(f & lt::peer_info::remote_choked))
    text += 'K';
  if (f & lt::peer_info::optimistic_unchoke) text += 'O';
  if (f & lt::peer_info::snubbed) text += 'S';
  // A space parts the choking letters from those for the connection's origin, peer source,
  // encryption and transport.
  text += ' ';
  if (!(f & lt::peer_info::local_connection)) text += 'I';
  if (peer.source & lt::peer_info::dht) text += 'H';
  if (peer.source & lt::peer_info::pex) text += 'X';
  if (peer.source & lt::peer_info::lsd) text += 'L';
  if (f & lt::peer_info::rc4_encrypted)
    text += 'E';
  else if (f & lt::peer_info::plaintext_encrypted)
    text += 'e';
  if (f & lt::peer_info::on_parole) text += 'F';
  if (f & lt::peer_info::utp_socket) text += 'P';
  return text;
}

void marrowin_webui::get_properties(webui_reply& reply, const char* query,
                                    const pelmo::serving::permissions_interface* p) {
  if (!p->allow_list()) return;
  // The key is set to an empty array first, so an answer with no listed torrents still holds it.
  reply["props"] = webui_reply::array();
  webui_reply& props = reply["props"];
  const bool dht_running = m_ses.is_dht_running();
  for_each_listed(query, nullptr, [&](const lt::torrent_status& st) {
    const std::shared_ptr<const lt::torrent_info> ti = st.torrent_file.lock();
    // While metadata is unknown the hash is empty and the torrent counts as not private, but
    // trackers and limits are still read from the handle.
    const bool known = st.has_metadata && ti;
    const bool is_private = known && ti->priv();
    webui_reply entry = webui_reply::object();
    entry["hash"] = known
                        ? pelmo::engine::info_hash_hex(pelmo::engine::torrent_id(ti->info_hashes()))
                        : std::string();
    entry["trackers"] = trackers_text(st.handle, m_held_trackers.get());
    // The web UI reads these two keys crosswise.
    entry["ulrate"] = st.handle.download_limit();
    entry["dlrate"] = st.handle.upload_limit();
    entry["superseed"] = static_cast<bool>(st.handle.flags() & lt::torrent_flags::super_seeding);
    // Private torrents report both DHT and peer exchange as off; DHT is also off while the
    // session's DHT is not running.
    entry["dht"] = (!is_private && dht_running) ? 1 : 0;
    entry["pex"] = is_private ? 0 : 1;
    // Fixed zeros: these keys are always present, but none of their values is read from the
    // engine.
    entry["seed_override"] = 0;
    entry["seed_ratio"] = 0;
    entry["ulslots"] = 0;
    entry["seed_num"] = 0;
    props.push_back(std::move(entry));
  });
}

void marrowin_webui::get_files(webui_reply& reply, const char* query,
                               const pelmo::serving::permissions_interface* p) {
  if (!p->allow_list()) return;
  reply["files"] = webui_reply::array();
  webui_reply& files = reply["files"];
  for_each_listed(query, nullptr, [&](const lt::torrent_status& st) {
    const std::shared_ptr<const lt::torrent_info> ti = valid_metadata(st);
    if (!ti) return;
    // Byte-accurate progress can count a just-passed piece twice at the finish;
    // a file never holds more than its size.
    const std::vector<std::int64_t> progress = st.handle.file_progress();
    const std::vector<lt::download_priority_t> priorities = st.handle.get_file_priorities();
    // Indices are the engine's own, pad files included, so that they match the
    // indices "setprio" takes.
    const lt::file_storage& fs = ti->files();
    const auto count = static_cast<std::size_t>(fs.num_files());
    // The three lists are indexed together and must agree in length; on a mismatch this torrent is
    // left out of the answer with a warning.
    if (priorities.size() != count || progress.size() != count) {
      m_logger->warn("Invalid file priorities or progress. prio = {} progress = {}",
                     priorities.size(), progress.size());
      return;
    }
    const std::int64_t piece_length = fs.piece_length();
    webui_reply entries = webui_reply::array();
    for (const lt::file_index_t i : fs.file_range()) {
      const auto at = static_cast<std::size_t>(static_cast<int>(i));
      const std::int64_t offset = fs.file_offset(i);
      const std::int64_t size = fs.file_size(i);
      // Column example: piece length 16384, offset 10000 and size 20000 give first piece 0, and
      // the last column is 30000 / 16384 - 0 = 1.
      const std::int64_t first_piece = offset / piece_length;
      entries.push_back(webui_reply::array({
          valid_utf8_or_replaced(std::string(fs.file_name(i))),
          size,
          std::min(progress[at], size),
          webui_priority(priorities[at]),
          valid_utf8_or_replaced(fs.file_path(i)),
          first_piece,
          (offset + size) / piece_length - first_piece,
      }));
    }
    // Each torrent adds two array elements, its hash then its file rows; a skipped torrent adds
    // neither.
    files.push_back(pelmo::engine::info_hash_hex(pelmo::engine::torrent_id(ti->info_hashes())));
    files.push_back(std::move(entries));
  });
}

void marrowin_webui::get_peers(webui_reply& reply, const char* query,
                               const pelmo::serving::permissions_interface* p) {
  if (!p->allow_list()) return;
  reply["peers"] = webui_reply::array();
  webui_reply& peers = reply["peers"];
  for_each_listed(query, nullptr, [&](const lt::torrent_status& st) {
    const std::shared_ptr<const lt::torrent_info> ti = valid_metadata(st);
    if (!ti) return;
    std::vector<lt::peer_info> infos;
    st.handle.get_peer_info(infos);
    const std::int64_t pieces = ti->num_pieces();
    webui_reply entries = webui_reply::array();
    for (const lt::peer_info& peer : infos) {
      const bool utp = static_cast<bool>(peer.flags & lt::peer_info::utp_socket);
      // The eighth column is parts per thousand of the torrent's pieces that the peer has. 50 of
      // 200 pieces gives 250, and a torrent of zero pieces gives 0.
      entries.push_back(webui_reply::array({
          "--",
          peer.ip.address().to_string(),
          "",
          utp ? 1 : 0,
          peer.ip.port(),
          valid_utf8_or_replaced(peer.client),
          peer_flags_text(peer),
          pieces > 0 ? peer.num_pieces * std::int64_t{1000} / pieces : 0,
          peer.down_speed,
          peer.up_speed,
          peer.download_queue_length,
          peer.upload_queue_length,
          whole_seconds(peer.last_request),
          peer.total_upload,
          peer.total_download,
          peer.num_hashfails,
          0,
          0,
          0,
          peer.send_buffer_size,
          whole_seconds(peer.last_active),
          0,
      }));
    }
    peers.push_back(pelmo::engine::info_hash_hex(pelmo::engine::torrent_id(ti->info_hashes())));
    peers.push_back(std::move(entries));
  });
}

void marrowin_webui::get_magnet_link(webui_reply& reply, const char* query,
                                     const pelmo::serving::permissions_interface*) {
  const std::map<std::string, std::string> args =
      pelmo::session::parse_query_args(query ? query : "");
  const auto requested = args.find("hash");
  if (requested == args.end()) {
    reply["message"] = "no hash parameter";
    return;
  }
  const std::string& hash = requested->second;
  // The requested text goes into the link escaped: it is the caller's input.
  std::string link = "magnet:?xt=urn:btih:" + engine_escape(hash);

  // Only the exact text a listed torrent's hash is written as names it; one whose
  // removal was asked for is no longer listed.
  lt::sha1_hash id;
  lt::torrent_status st;
  // The hash must parse and format back to the same text. Any other spelling leaves the handle
  // invalid, and the link then carries only the escaped request.
  if (pelmo::engine::parse_info_hash_hex(hash, id) && pelmo::engine::info_hash_hex(id) == hash)
    st = m_history.status_of(id);
  if (st.handle.is_valid()) {
    std::string extra;
    try {
      if (!st.name.empty()) extra += "&dn=" + engine_escape(st.name);
      const std::set<std::string> url_seeds = st.handle.url_seeds();
      if (!url_seeds.empty()) {
        // Only one web seed goes in: the first URL seed in set order or, lacking any, the first
        // HTTP seed.
        extra += "&ws=" + engine_escape(*url_seeds.begin());
      } else {
        const std::set<std::string> http_seeds = st.handle.http_seeds();
        if (!http_seeds.empty()) extra += "&ws=" + engine_escape(*http_seeds.begin());
      }
      for (const lt::announce_entry& tracker : user_trackers(st.handle, m_held_trackers.get()))
        extra += "&tr=" + engine_escape(tracker.url);
    } catch (const lt::system_error& e) {
      // Removed meanwhile: answer as for an unknown torrent.
      if (!pelmo::engine::is_invalid_handle(e)) throw;
      // Partly built extras are dropped, so the link never carries half the torrent's details.
      extra.clear();
    }
    link += extra;
  }
  reply["link"] = link;
}

}  // namespace pelmo::webui
