#pragma once
// The wallet link's wire format: frames of a 2-byte little-endian length and one
// bencoded dictionary, the messages the host sends, and the decoding of what the
// wallet sends. Pure functions; any thread.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <libtorrent/entry.hpp>
#include <libtorrent/error_code.hpp>

namespace pelmo::wallet {

constexpr std::size_t max_body_size = 65535;
constexpr int max_decode_depth = 100;
constexpr int max_decode_tokens = 2000000;
constexpr std::int64_t unset_priority = 9223372036854775807;

// The host's 32-bit peer number as 4 bytes, least significant first.
std::string peer_number_bytes(std::int32_t number);
// The number a 4-byte "peer_id" holds; nothing for any other length.
std::optional<std::int32_t> peer_number_from(const std::string& bytes);

// The frame for one dictionary; nothing when its body would exceed 65,535 bytes
// (dropped rather than sent with a wrapped length).
std::optional<std::vector<char>> frame_message(const lt::entry& dict);

// The hook names announced on every new connection, in the order the wallet expects.
const std::vector<std::string>& supported_hook_names();

// Messages from the host.
lt::entry supported_hooks_message();
lt::entry unchoke_slots_message(int slots);
// "on_extension_handshake", "peer_not_interested", "on_peer_disconnected", "sent_unchoke".
lt::entry peer_message(const char* method, std::int32_t number);
lt::entry on_extended_message(std::int32_t number, const std::string& name,
                              const std::string& payload);
lt::entry sent_interested_message(std::int32_t number, std::int64_t remaining);
lt::entry sent_piece_message(std::int32_t number, int piece_length, int length);
lt::entry sent_request_message(std::int32_t number, int piece, int offset, int length,
                               std::int64_t remaining);
lt::entry on_piece_pass_message(int length, std::int64_t remaining,
                                const std::vector<std::pair<std::int32_t, std::int32_t>>& peers);

// One message from the wallet, with the keys its method reads.
struct wallet_request {
  enum kind_t {
    unknown,
    send_extended,
    set_unchoke_priority,
    choke_all,
    ban_peer,
    register_extensions
  };
  kind_t kind = unknown;
  std::string method;
  std::optional<std::int32_t> peer;  // a 4-byte "peer_id"
  std::string msg_id;
  std::string msg;
  std::int64_t priority = unset_priority;
  bool has_msgs = false;  // "msgs" was a list
  std::vector<std::string> msgs;
  std::uint16_t atom = 0;
  std::string version;
  std::uint16_t webui_port = 0;
};

// Decodes one body. False when the link must end: `ec` holds the decoding error,
// or success for a body that is not a dictionary or has no byte-string "method".
bool decode_request(const char* body, int size, wallet_request& out, lt::error_code& ec);

}  // namespace pelmo::wallet
