/*
 * Builds the bencoded dictionaries the host sends over the wallet link, frames each one behind a
 * 2-byte little-endian body length, and decodes a body the wallet sent into a wallet_request. Peer
 * numbers travel as 4 raw bytes under "peer_id", so peer_number_bytes and peer_number_from must
 * stay exact inverses of each other. Every builder starts from a dictionary with a "method" key,
 * either fresh or from peer_message. decode_request maps that key back to a kind through the
 * methods table.
 */
#include "wallet/wallet_message.hpp"

#include <iterator>

#include <libtorrent/bdecode.hpp>
#include <libtorrent/bencode.hpp>

namespace pelmo::wallet {

// The cast to uint32_t makes a negative number encode by its two's-complement bits: -1 gives four
// 0xFF bytes, and 258 gives 02 01 00 00.
std::string peer_number_bytes(std::int32_t number) {
  const auto n = static_cast<std::uint32_t>(number);
  std::string out(4, '\0');
  for (int i = 0; i < 4; ++i) out[i] = static_cast<char>((n >> (8 * i)) & 0xFF);
  return out;
}

std::optional<std::int32_t> peer_number_from(const std::string& bytes) {
  if (bytes.size() != 4) return std::nullopt;
  std::uint32_t n = 0;
  // Casting to unsigned char first keeps a byte such as 0xFF from sign-extending into the higher
  // bits before the shift.
  for (int i = 0; i < 4; ++i) n |= std::uint32_t(static_cast<unsigned char>(bytes[i])) << (8 * i);
  return static_cast<std::int32_t>(n);
}

std::optional<std::vector<char>> frame_message(const lt::entry& dict) {
  // The two zero bytes reserve room for the length prefix, so the body can be bencoded straight
  // after them and the prefix filled in once the size is known.
  std::vector<char> frame(2, '\0');
  lt::bencode(std::back_inserter(frame), dict);
  const std::size_t body = frame.size() - 2;
  // Two bytes hold at most 65,535, so the check comes before the prefix is written. Example: a
  // 300-byte body gets the prefix bytes 0x2C, 0x01.
  if (body > max_body_size) return std::nullopt;
  frame[0] = static_cast<char>(body & 0xFF);
  frame[1] = static_cast<char>((body >> 8) & 0xFF);
  return frame;
}

const std::vector<std::string>& supported_hook_names() {
  static const std::vector<std::string> names = {
      "unchoke_slots", "on_extension_handshake", "on_extended",        "sent_unchoke",
      "sent_piece",    "supported_hooks",        "sent_interested",    "sent_request",
      "on_piece_pass", "on_peer_disconnected",   "peer_not_interested"};
  return names;
}

lt::entry supported_hooks_message() {
  lt::entry e(lt::entry::dictionary_t);
  e["method"] = "supported_hooks";
  lt::entry::list_type hooks;
  // The list keeps the order of supported_hook_names.
  for (const auto& name : supported_hook_names()) hooks.emplace_back(name);
  e["hooks"] = std::move(hooks);
  return e;
}

lt::entry unchoke_slots_message(int slots) {
  lt::entry e(lt::entry::dictionary_t);
  e["method"] = "unchoke_slots";
  e["slots"] = slots;
  return e;
}

lt::entry peer_message(const char* method, std::int32_t number) {
  lt::entry e(lt::entry::dictionary_t);
  e["method"] = method;
  e["peer_id"] = peer_number_bytes(number);
  return e;
}

lt::entry on_extended_message(std::int32_t number, const std::string& name,
                              const std::string& payload) {
  lt::entry e = peer_message("on_extended", number);
  e["msg_id"] = name;
  e["msg"] = payload;
  return e;
}

lt::entry sent_interested_message(std::int32_t number, std::int64_t remaining) {
  lt::entry e = peer_message("sent_interested", number);
  e["remaining"] = remaining;
  return e;
}

lt::entry sent_piece_message(std::int32_t number, int piece_length, int length) {
  lt::entry e = peer_message("sent_piece", number);
  e["piece_length"] = piece_length;
  e["length"] = length;
  return e;
}

lt::entry sent_request_message(std::int32_t number, int piece, int offset, int length,
                               std::int64_t remaining) {
  lt::entry e = peer_message("sent_request", number);
  e["piece"] = piece;
  e["offset"] = offset;
  e["length"] = length;
  e["remaining"] = remaining;
  return e;
}

// "peers" is a dictionary keyed by each peer's 4-byte number. Each entry holds the bytes that peer
// supplied for this piece and the torrent's remaining bytes, which are the same for every entry.
lt::entry on_piece_pass_message(int length, std::int64_t remaining,
                                const std::vector<std::pair<std::int32_t, std::int32_t>>& peers) {
  lt::entry e(lt::entry::dictionary_t);
  e["method"] = "on_piece_pass";
  e["length"] = length;
  lt::entry list(lt::entry::dictionary_t);
  for (const auto& [number, bytes] : peers) {
    lt::entry one(lt::entry::dictionary_t);
    one["downloaded"] = bytes;
    one["remaining"] = remaining;
    // When two pairs carry the same number, the later pair replaces the earlier one.
    list[peer_number_bytes(number)] = std::move(one);
  }
  e["peers"] = std::move(list);
  return e;
}

namespace {

std::string string_of(const lt::bdecode_node& dict, const char* key) {
  const lt::bdecode_node v = dict.dict_find_string(key);
  return v ? std::string(v.string_value()) : std::string();
}

struct method_name {
  const char* name;
  wallet_request::kind_t kind;
};
const method_name methods[] = {
    {"send_extended", wallet_request::send_extended},
    {"set_unchoke_priority", wallet_request::set_unchoke_priority},
    {"choke_all", wallet_request::choke_all},
    {"ban_peer", wallet_request::ban_peer},
    {"register_extensions", wallet_request::register_extensions},
};

}  // namespace

bool decode_request(const char* body, int size, wallet_request& out, lt::error_code& ec) {
  ec.clear();
  int error_pos = 0;
  // The depth and token limits cap how nested and how large a body the decoder accepts. A body
  // beyond either limit sets ec.
  const lt::bdecode_node root =
      lt::bdecode({body, size}, ec, &error_pos, max_decode_depth, max_decode_tokens);
  if (ec) return false;
  if (root.type() != lt::bdecode_node::dict_t) return false;
  const lt::bdecode_node method = root.dict_find_string("method");
  if (!method) return false;

  // Resetting out first keeps fields from an earlier request out of this one when the caller
  // reuses the object.
  out = wallet_request();
  out.method = std::string(method.string_value());
  // An unrecognised method leaves kind as unknown, and the request still decodes and returns true.
  for (const auto& m : methods)
    if (out.method == m.name) out.kind = m.kind;
  // A "peer_id" that is not exactly 4 bytes long leaves peer empty.
  if (const lt::bdecode_node id = root.dict_find_string("peer_id"))
    out.peer = peer_number_from(std::string(id.string_value()));
  out.msg_id = string_of(root, "msg_id");
  out.msg = string_of(root, "msg");
  // Without an integer "priority", the field stays unset_priority.
  if (const lt::bdecode_node p = root.dict_find_int("priority")) out.priority = p.int_value();
  if (const lt::bdecode_node msgs = root.dict_find_list("msgs")) {
    out.has_msgs = true;
    for (int i = 0; i < msgs.list_size(); ++i)
      out.msgs.emplace_back(msgs.list_at(i).type() == lt::bdecode_node::string_t
                                ? std::string(msgs.list_at(i).string_value())
                                : std::string());
  }
  // A missing or non-integer key yields 0. A value outside 0..65535 keeps only its low 16 bits, so
  // 65537 becomes 1.
  out.atom = static_cast<std::uint16_t>(root.dict_find_int_value("2c_atom", 0));
  out.version = string_of(root, "version");
  out.webui_port = static_cast<std::uint16_t>(root.dict_find_int_value("webui_port", 0));
  return true;
}

}  // namespace pelmo::wallet
