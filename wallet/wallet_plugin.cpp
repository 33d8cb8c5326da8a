/*
 * Hooks the wallet into the torrent engine. wallet_plugin gives a wallet_torrent to each torrent
 * that the swarm percentage selects, and each wallet_torrent gives every connection a wallet_peer.
 * A wallet_peer offers the bridge's extension names in its handshake. Once the remote side
 * announces valid ids for all of them, the peer registers with the bridge and forwards its traffic
 * events there. A connection that lacks any name is handed to a non_wallet_peer, which only counts
 * downloaded bytes. wallet_torrent holds per-piece byte counts for on_piece_pass, the byte totals
 * that stats_for reports, and the banned addresses.
 */
#include "wallet/wallet_plugin.hpp"

#include <cmath>
#include <deque>
#include <set>
#include <unordered_map>

#include <libtorrent/alert_types.hpp>
#include <libtorrent/bdecode.hpp>
#include <libtorrent/entry.hpp>
#include <libtorrent/operations.hpp>
#include <libtorrent/peer_connection_handle.hpp>
#include <libtorrent/peer_id.hpp>
#include <libtorrent/peer_request.hpp>
#include <libtorrent/session_stats.hpp>
#include <libtorrent/settings_pack.hpp>
#include <libtorrent/torrent_info.hpp>
#include <libtorrent/torrent_status.hpp>

#include "session/thread_checker.hpp"

namespace pelmo::wallet {

// The 6 header bytes that send_extended adds (4-byte length, type byte, id byte) bring the largest
// frame to 65,535 bytes.
constexpr std::size_t max_extended_payload = 65529;

namespace {
// The engine calls the plugin on the thread that runs its network context.
bool on_network_thread(wallet_plugin& plugin) {
  return plugin.context().get_executor().running_in_this_thread();
}
}  // namespace

bool selected_by_swarm_percent(const lt::sha1_hash& info_hash, int percent) {
  if (percent <= 0) return false;
  if (percent >= 100) return true;
  // The first 4 hash bytes are read little-endian and scaled to 0..100, so the same torrent always
  // gets the same answer. Example: n = 2147483648 gives about 50.0, which rounds to 50 and is
  // selected when percent is 50 or more.
  const auto* b = reinterpret_cast<const unsigned char*>(info_hash.data());
  const std::uint32_t n = std::uint32_t(b[0]) | std::uint32_t(b[1]) << 8 |
                          std::uint32_t(b[2]) << 16 | std::uint32_t(b[3]) << 24;
  const double x = n / 4294967295.0 * 100.0;
  return std::round(x) <= percent;
}

class wallet_torrent final : public lt::torrent_plugin,
                             public std::enable_shared_from_this<wallet_torrent> {
 public:
  wallet_torrent(wallet_plugin* plugin, lt::torrent_handle h) : plugin(plugin), torrent(h) {}
  // See forget_torrent: the map entry is removed only while it still refers to this object or to
  // none.
  ~wallet_torrent() override { plugin->forget_torrent(torrent, this); }

  std::shared_ptr<lt::peer_plugin> new_connection(const lt::peer_connection_handle& pc) override;
  void on_piece_pass(lt::piece_index_t piece) override;
  // Dropping the failed piece's counts means a re-download is counted from zero.
  void on_piece_failed(lt::piece_index_t piece) override { pieces.erase(int(piece)); }
  void on_state(lt::torrent_status::state_t s) override {
    // Once the torrent is seeding, no piece passes again, so leftover counts would never be
    // reported.
    if (s == lt::torrent_status::seeding && !pieces.empty()) pieces.clear();
  }

  std::int64_t remaining() const {
    const lt::torrent_status st = torrent.status(lt::status_flags_t{});
    return st.total_wanted - st.total_wanted_done;
  }
  int piece_length() const {
    const auto info = torrent.torrent_file();
    // The piece length is 0 while the torrent has no metadata.
    return info ? info->piece_length() : 0;
  }

  // Maps piece index to peer number to the bytes received from that peer for that piece;
  // on_piece_pass consumes these counts.
  std::unordered_map<int, std::unordered_map<std::int32_t, std::int32_t>> pieces;
  wallet_plugin* plugin;
  lt::torrent_handle torrent;
  std::int64_t uploaded_to_wallet_peers = 0;
  std::int64_t from_wallet_peers = 0;
  std::int64_t from_other_peers = 0;
  // Addresses of peers the wallet banned: their connections are turned away, under
  // whatever peer id they come back. The oldest ban goes when the set is full.
  void ban(const lt::address& a) {
    // An address that is already banned returns early, so it is never queued twice in
    // banned_order.
    if (!banned.insert(a).second) return;
    banned_order.push_back(a);
    // Example: the 1,025th distinct ban evicts the oldest address.
    if (banned_order.size() <= max_banned) return;
    banned.erase(banned_order.front());
    banned_order.pop_front();
  }
  bool is_banned(const lt::address& a) const { return banned.count(a) != 0; }
  static constexpr std::size_t max_banned = 1024;
  std::set<lt::address> banned;
  std::deque<lt::address> banned_order;
};

namespace {

class non_wallet_peer final : public lt::peer_plugin {
 public:
  explicit non_wallet_peer(wallet_torrent* t) : torrent(t) {}
  lt::string_view type() const override { return "mw_non_wallet"; }
  bool on_piece(const lt::peer_request& r, lt::span<char const>) override {
    torrent->from_other_peers += r.length;
    // Returning false leaves the piece to the engine's normal handling.
    return false;
  }
  wallet_torrent* torrent;
};

class wallet_peer final : public lt::peer_plugin,
                          public qz_peer,
                          public std::enable_shared_from_this<wallet_peer> {
 public:
  struct no_wallet_support {};

  wallet_peer(wallet_torrent* t, const lt::peer_connection_handle& pc)
      : torrent(t), connection(pc) {}

  lt::string_view type() const override { return "mw_wallet"; }

  void add_handshake(lt::entry& h) override {
    lt::entry& m = h["m"];
    if (m.type() != lt::entry::dictionary_t) m = lt::entry(lt::entry::dictionary_t);
    // Our names get ids above the highest integer already in "m": with 1 and 3 present, they get
    // 4, 5 and so on. local_ids maps these ids back to names for on_extended.
    std::int64_t highest = 0;
    for (const auto& [name, value] : m.dict())
      if (value.type() == lt::entry::int_t && value.integer() > highest) highest = value.integer();
    for (const auto& name : bridge().extension_names()) {
      const std::int64_t id = highest + 1;
      // Message ids are one byte: names beyond it are not offered.
      if (id > 255) break;
      highest = id;
      local_ids.emplace(static_cast<std::int32_t>(id), name);
      if (m.dict().find(name) == m.dict().end()) m[name] = id;
    }
  }

  void on_connected() override { turn_away_if_banned(); }
  bool on_handshake(lt::span<char const>) override {
    turn_away_if_banned();
    return true;
  }

  void on_disconnect(const lt::error_code&) override {
    if (registered) bridge().on_peer_disconnected(bridge_id);
  }

  bool on_extension_handshake(const lt::bdecode_node& h) override {
    if (turn_away_if_banned()) return true;
    try {
      const lt::bdecode_node m = h.dict_find_dict("m");
      const auto& names = bridge().extension_names();
      // Every bridge name needs an id from 1 to 255. A missing or out-of-range id means the peer
      // is not a wallet peer.
      if (!m || names.empty()) throw no_wallet_support();
      std::unordered_map<std::string, std::int64_t> ids;
      for (const auto& name : names) {
        // A message id is one byte; 0 turns the message off.
        const std::int64_t v = m.dict_find_int_value(name, -1);
        if (v < 1 || v > 255) throw no_wallet_support();
        ids.emplace(name, v);
      }
      remote_ids = std::move(ids);
      // A repeated handshake updates the ids; the peer keeps its number.
      if (registered) return true;
      bridge_id = bridge().register_peer(shared_from_this());
      registered = true;
      // An interested message sent before registration is reported now, with the remaining bytes
      // at this moment.
      if (interested_pending) {
        interested_pending = false;
        bridge().sent_interested(bridge_id, torrent->remaining());
      }
      return true;
    } catch (const no_wallet_support&) {
      // A registered peer keeps the ids it announced first.
      if (registered) return true;
      connection.add_extension(std::make_shared<non_wallet_peer>(torrent));
      // Returning false detaches this plugin from the connection. The non_wallet_peer added just
      // before it keeps counting received bytes.
      return false;
    }
  }

  bool on_not_interested() override {
    if (registered) bridge().peer_not_interested(bridge_id);
    return false;
  }

  bool on_piece(const lt::peer_request& r, lt::span<char const>) override {
    if (!registered) return false;
    // Bytes are counted per piece and per peer number so that on_piece_pass can credit each
    // contributor.
    torrent->pieces[int(r.piece)][bridge_id] += r.length;
    torrent->from_wallet_peers += r.length;
    return false;
  }

  void sent_unchoke() override {
    if (!registered) return;
    // Requests fresh stats, which on_alert turns into m_unchoked_peers, and passes on the current
    // slot limit before the unchoke itself.
    torrent->plugin->session().post_session_stats();
    bridge().set_unchoke_slots(
        torrent->plugin->session().get_settings().get_int(lt::settings_pack::unchoke_slots_limit));
    bridge().sent_unchoke(bridge_id);
  }

  void sent_interested() override {
    if (registered)
      bridge().sent_interested(bridge_id, torrent->remaining());
    else
      interested_pending = true;
  }

  void sent_piece(const lt::peer_request& r) override {
    if (!registered) return;
    bridge().sent_piece(bridge_id, torrent->piece_length(), r.length);
    if (unchoke_priority != -1) torrent->uploaded_to_wallet_peers += r.length;
  }

  bool on_extended(int length, int msg, lt::span<char const> body) override {
    auto it = local_ids.find(msg);
    if (it == local_ids.end()) return false;
    // The engine can call with a partial body. The message is claimed but forwarded only once body
    // holds all length bytes.
    if (body.size() < length) return true;
    if (registered)
      bridge().on_extended(bridge_id, it->second, std::string(body.data(), body.size()));
    return true;
  }

  // qz_peer
  void send_extended(const std::string& name, const std::string& payload) override {
    auto it = remote_ids.find(name);
    if (it == remote_ids.end() || payload.size() > max_extended_payload) return;
    // The frame is a 4-byte big-endian length covering the type byte, the id byte and the payload,
    // then type 20, then the id the remote side announced for the name. Example: a 10-byte payload
    // gives length 12 and a 16-byte buffer.
    const std::uint32_t length = static_cast<std::uint32_t>(payload.size() + 2);
    std::vector<char> buffer;
    buffer.reserve(payload.size() + 6);
    for (int shift = 24; shift >= 0; shift -= 8)
      buffer.push_back(static_cast<char>((length >> shift) & 0xFF));
    buffer.push_back(20);
    buffer.push_back(static_cast<char>(it->second));
    buffer.insert(buffer.end(), payload.begin(), payload.end());
    connection.send_buffer(buffer.data(), static_cast<int>(buffer.size()));
  }

  void choke() override { connection.choke_this_peer(); }

  // The engine keeps its ban inside; we turn the peer's address away instead.
  void ban() override {
    if (!torrent->torrent.is_valid() || connection.is_disconnecting()) return;
    // Banning the address instead of the peer id turns the peer away even when it reconnects under
    // a new id.
    torrent->ban(connection.remote().address());
    connection.disconnect(lt::errors::peer_banned, lt::operation_t::bittorrent);
  }

  void disconnect(const boost::system::error_code& ec) override {
    connection.disconnect(ec, lt::operation_t::bittorrent);
  }

 private:
  wallet_bridge& bridge() { return torrent->plugin->bridge(); }

  bool turn_away_if_banned() {
    if (!torrent->is_banned(connection.remote().address())) return false;
    if (!connection.is_disconnecting())
      connection.disconnect(lt::errors::peer_banned, lt::operation_t::bittorrent);
    return true;
  }

  wallet_torrent* torrent;
  lt::peer_connection_handle connection;
  bool registered = false;
  std::int32_t bridge_id = 0;
  std::unordered_map<std::int32_t, std::string> local_ids;
  std::unordered_map<std::string, std::int64_t> remote_ids;
  bool interested_pending = false;
};

}  // namespace

std::shared_ptr<lt::peer_plugin> wallet_torrent::new_connection(
    const lt::peer_connection_handle& pc) {
  return std::make_shared<wallet_peer>(this, pc);
}

void wallet_torrent::on_piece_pass(lt::piece_index_t piece) {
  std::vector<std::pair<std::int32_t, std::int32_t>> contributions;
  auto it = pieces.find(int(piece));
  if (it != pieces.end()) {
    // The contributions are moved out and erased, so each pass is reported once.
    contributions.assign(it->second.begin(), it->second.end());
    pieces.erase(it);
  }
  const auto info = torrent.torrent_file();
  // The piece size is 0 when the torrent has no metadata.
  const int length = info ? info->piece_size(piece) : 0;
  plugin->bridge().on_piece_pass(length, remaining(), contributions);
}

wallet_plugin::wallet_plugin(boost::asio::io_context& ctx, const std::string& executable,
                             std::vector<std::string> args, const std::string& start_folder,
                             wallet_alert_callback callback, wallet_bridge_options options)
    : m_bridge(ctx, executable, std::move(args), start_folder, std::move(callback),
               std::move(options)),
      m_unchoked_counter(lt::find_metric_idx("peer.num_peers_up_unchoked")) {}

wallet_plugin::~wallet_plugin() = default;

lt::feature_flags_t wallet_plugin::implemented_features() {
  PELMO_ASSERT_ON(on_network_thread(*this));
  return optimistic_unchoke_feature | alert_feature;
}

std::shared_ptr<lt::torrent_plugin> wallet_plugin::new_torrent(const lt::torrent_handle& h,
                                                               lt::client_data_t) {
  PELMO_ASSERT_ON(on_network_thread(*this));
  const int percent = m_swarm_percent.load();
  // At 100 or more, every torrent gets the plugin without the hash test. An unselected torrent
  // gets no plugin, so none of its peers reach the wallet.
  if (percent < 100 && !selected_by_swarm_percent(h.info_hashes().get_best(), percent))
    return nullptr;
  auto t = std::make_shared<wallet_torrent>(this, h);
  // m_torrents holds each wallet_torrent weakly under its handle, for stats_for and
  // forget_torrent.
  m_torrents.emplace(h, t);
  return t;
}

void wallet_plugin::added(const lt::session_handle& ses) {
  PELMO_ASSERT_ON(on_network_thread(*this));
  m_session = ses;
  m_session.post_session_stats();
  m_bridge.set_unchoke_slots(
      m_session.get_settings().get_int(lt::settings_pack::unchoke_slots_limit));
  // Torrents already in the session when the plugin is added get their extension here. The weak
  // pointer keeps these callbacks from holding the plugin alive.
  std::weak_ptr<wallet_plugin> self = shared_from_this();
  for (lt::torrent_handle h : m_session.get_torrents())
    h.add_extension([self](const lt::torrent_handle& th, lt::client_data_t) {
      auto p = self.lock();
      return p ? p->new_torrent(th, {}) : std::shared_ptr<lt::torrent_plugin>();
    });
}

void wallet_plugin::abort() {
  PELMO_ASSERT_ON(on_network_thread(*this));
  m_bridge.cancel();
}

void wallet_plugin::on_alert(const lt::alert* a) {
  PELMO_ASSERT_ON(on_network_thread(*this));
  // A negative counter index means the metric was not found, so the count is left unchanged.
  if (const auto* s = lt::alert_cast<lt::session_stats_alert>(a); s && m_unchoked_counter >= 0)
    m_unchoked_peers = static_cast<int>(s->counters()[m_unchoked_counter]);
}

std::uint64_t wallet_plugin::get_unchoke_priority(const lt::peer_connection_handle& peer) {
  PELMO_ASSERT_ON(on_network_thread(*this));
  const auto* p = dynamic_cast<const wallet_peer*>(peer.find_plugin("mw_wallet"));
  // A non-wallet connection gets the largest value. A wallet peer whose unchoke_priority is -1
  // casts to that same maximum.
  if (!p) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(p->unchoke_priority);
}

wallet_stats wallet_plugin::stats_for(const lt::torrent_handle& h) {
  PELMO_ASSERT_ON(on_network_thread(*this));
  wallet_stats out;
  auto it = m_torrents.find(h);
  // An untracked or already destroyed torrent yields default stats with has_wallet_torrent left
  // false.
  if (it == m_torrents.end()) return out;
  auto t = it->second.lock();
  if (!t) return out;
  out.wallet_version = m_bridge.wallet_version();
  out.bytes_uploaded_to_wallet_peers = t->uploaded_to_wallet_peers;
  out.bytes_from_wallet_peers = t->from_wallet_peers;
  out.bytes_from_other_peers = t->from_other_peers;
  out.has_wallet_torrent = true;
  out.wallet_status = m_bridge.status();
  return out;
}

void wallet_plugin::forget_torrent(const lt::torrent_handle& h, const wallet_torrent* t) {
  PELMO_ASSERT_ON(on_network_thread(*this));
  auto it = m_torrents.find(h);
  if (it == m_torrents.end()) return;
  auto current = it->second.lock();
  // The entry is kept when it refers to a newer wallet_torrent for the same handle, so destroying
  // an older one never removes its successor's entry.
  if (!current || current.get() == t) m_torrents.erase(it);
}

}  // namespace pelmo::wallet
