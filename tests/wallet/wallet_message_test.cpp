/*
 * Checks the wire format between host and wallet. Messages are bencoded dictionaries, whose keys
 * come out sorted as bencode requires. Each goes in a frame with a two-byte little-endian length,
 * so a body holds at most 65535 bytes. Wallet requests are decoded into wallet_request, with
 * defaults for missing or mistyped fields.
 */
#include "wallet/wallet_message.hpp"

#include <gtest/gtest.h>

#include <libtorrent/bencode.hpp>

namespace pelmo::wallet {

namespace {

// Bencodes into a string, so expected bodies can be compared byte for byte.
std::string bytes_of(const lt::entry& e) {
  std::string out;
  lt::bencode(std::back_inserter(out), e);
  return out;
}

// For example, 258 is 0x0102, which gives the bytes 02 01 00 00, and -1 gives four 0xff bytes. Any
// length other than four decodes to nothing.
TEST(WalletMessage, PeerNumbersAreFourLittleEndianBytes) {
  struct {
    std::int32_t number;
    std::string bytes;
  } const cases[] = {
      {0, std::string("\0\0\0\0", 4)},
      {258, std::string("\x02\x01\0\0", 4)},
      {-1, std::string("\xff\xff\xff\xff", 4)},
      {0x7fffffff, std::string("\xff\xff\xff\x7f", 4)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(pelmo::wallet::peer_number_bytes(c.number), c.bytes);
    EXPECT_EQ(pelmo::wallet::peer_number_from(c.bytes), c.number);
  }
  EXPECT_FALSE(pelmo::wallet::peer_number_from("abc"));
  EXPECT_FALSE(pelmo::wallet::peer_number_from("abcde"));
}

// Keys are sorted in every body: "length" comes before "method", and "msg" before "msg_id". A
// remaining of 5000000000 shows that integers are not cut to 32 bits. Tracing the sent_request
// body shows its arguments are peer, piece 1, offset 2, length 3 and remaining 4. on_piece_pass
// puts its second argument as remaining inside each peer's entry, and sends an empty dictionary
// when there are no peers.
TEST(WalletMessage, HostMessagesEncodeAsTheWalletExpects) {
  const std::string p258("\x02\x01\0\0", 4);
  struct {
    lt::entry message;
    std::string body;
  } const cases[] = {
      {pelmo::wallet::unchoke_slots_message(8), "d6:method13:unchoke_slots5:slotsi8ee"},
      {pelmo::wallet::peer_message("sent_unchoke", 258),
       "d6:method12:sent_unchoke7:peer_id4:" + p258 + "e"},
      {pelmo::wallet::peer_message("on_extension_handshake", 258),
       "d6:method22:on_extension_handshake7:peer_id4:" + p258 + "e"},
      {pelmo::wallet::on_extended_message(258, "mw_x", "hi"),
       "d6:method11:on_extended3:msg2:hi6:msg_id4:mw_x7:peer_id4:" + p258 + "e"},
      {pelmo::wallet::sent_interested_message(258, 5000000000),
       "d6:method15:sent_interested7:peer_id4:" + p258 + "9:remainingi5000000000ee"},
      {pelmo::wallet::sent_piece_message(258, 16384, 1024),
       "d6:lengthi1024e6:method10:sent_piece7:peer_id4:" + p258 + "12:piece_lengthi16384ee"},
      {pelmo::wallet::sent_request_message(258, 1, 2, 3, 4),
       "d6:lengthi3e6:method12:sent_request6:offseti2e7:peer_id4:" + p258 +
           "5:piecei1e9:remainingi4ee"},
      {pelmo::wallet::on_piece_pass_message(32768, 7, {}),
       "d6:lengthi32768e6:method13:on_piece_pass5:peersdee"},
      {pelmo::wallet::on_piece_pass_message(32768, 7, {{258, 100}}),
       "d6:lengthi32768e6:method13:on_piece_pass5:peersd4:" + p258 +
           "d10:downloadedi100e9:remainingi7eeee"},
  };
  for (const auto& c : cases) EXPECT_EQ(bytes_of(c.message), c.body);

  const lt::entry hooks = pelmo::wallet::supported_hooks_message();
  // The hooks list keeps the order given, while the dictionary keys "hooks" and "method" are
  // sorted.
  EXPECT_EQ(bytes_of(hooks),
            "d5:hooksl13:unchoke_slots22:on_extension_handshake11:on_extended12:sent_unchoke"
            "10:sent_piece15:supported_hooks15:sent_interested12:sent_request13:on_piece_pass"
            "20:on_peer_disconnected19:peer_not_interestede6:method15:supported_hookse");
}

TEST(WalletMessage, FramesCarryTheBodyLengthAndRefuseOversizedBodies) {
  lt::entry e(lt::entry::dictionary_t);
  e["method"] = "choke_all";
  const auto frame = pelmo::wallet::frame_message(e);
  ASSERT_TRUE(frame);
  // The body "d6:method9:choke_alle" is 21 bytes long, so the header is 0x15 0x00.
  EXPECT_EQ(std::string(frame->begin(), frame->end()),
            std::string("\x15\0", 2) + "d6:method9:choke_alle");

  const auto large = pelmo::wallet::frame_message(
      pelmo::wallet::on_extended_message(1, "mw_x", std::string(70000, 'x')));
  EXPECT_FALSE(large);
  // The largest body that fits still goes out, with its exact length: the empty
  // payload's body, with four more length digits, plus the payload.
  const std::size_t empty_body =
      pelmo::wallet::frame_message(pelmo::wallet::on_extended_message(1, "mw_x", ""))->size() - 2;
  const std::size_t payload = 65535 - (empty_body + 4);
  const auto edge = pelmo::wallet::frame_message(
      pelmo::wallet::on_extended_message(1, "mw_x", std::string(payload, 'x')));
  ASSERT_TRUE(edge);
  // Two header bytes plus a body of 65535 bytes, written as 0xFF 0xFF.
  EXPECT_EQ(edge->size(), 65537u);
  EXPECT_EQ(static_cast<unsigned char>((*edge)[0]), 0xFF);
  EXPECT_EQ(static_cast<unsigned char>((*edge)[1]), 0xFF);
}

// A dictionary with a string method decodes successfully, even when the method is unknown; the
// match is case sensitive. A non-string or missing method, a list or a plain string fails without
// setting ec. Malformed bencode, including nesting 101 lists deep, fails with ec set.
TEST(WalletMessage, WalletRequestsDecodeOrEndTheLink) {
  const std::string p258("\x02\x01\0\0", 4);
  const std::string deep =
      "d6:method9:choke_all1:x" + std::string(101, 'l') + std::string(101, 'e') + "e";
  struct {
    std::string body;
    bool ok;
    bool decode_error;
    wallet_request::kind_t kind;
  } const cases[] = {
      {"d6:method9:choke_alle", true, false, wallet_request::choke_all},
      {"d6:method9:Choke_alle", true, false, wallet_request::unknown},
      {"d6:method5:hello3:zzzi1ee", true, false, wallet_request::unknown},
      {"d6:method8:ban_peer7:peer_id4:" + p258 + "e", true, false, wallet_request::ban_peer},
      {"d6:methodi5ee", false, false, wallet_request::unknown},
      {"d3:zzz1:ae", false, false, wallet_request::unknown},
      {"li1ee", false, false, wallet_request::unknown},
      {"4:spam", false, false, wallet_request::unknown},
      {"", false, true, wallet_request::unknown},
      {"d6:method", false, true, wallet_request::unknown},
      {"d6:method9:choke_all", false, true, wallet_request::unknown},
      {deep, false, true, wallet_request::unknown},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    wallet_request r;
    lt::error_code ec;
    EXPECT_EQ(pelmo::wallet::decode_request(c.body.data(), static_cast<int>(c.body.size()), r, ec),
              c.ok);
    EXPECT_EQ(static_cast<bool>(ec), c.decode_error);
    if (c.ok) {
      EXPECT_EQ(r.kind, c.kind);
    }
  }
}

// A missing or non-integer priority comes out as the largest int64. A three-byte peer_id gives no
// peer. Integer fields are cut to 16 bits: webui_port 70000 comes out as 4464, and 2c_atom 65537
// as 1. A msgs that is not a list leaves has_msgs false, and a missing version or port gives ""
// and 0.
TEST(WalletMessage, RequestFieldsAndTheirDefaults) {
  const std::string p258("\x02\x01\0\0", 4);
  const auto decode = [](const std::string& body) {
    wallet_request r;
    lt::error_code ec;
    EXPECT_TRUE(pelmo::wallet::decode_request(body.data(), static_cast<int>(body.size()), r, ec));
    return r;
  };
  auto r = decode("d6:method20:set_unchoke_priority7:peer_id4:" + p258 + "e");
  EXPECT_EQ(r.peer, 258);
  EXPECT_EQ(r.priority, 9223372036854775807);
  r = decode("d6:method20:set_unchoke_priority7:peer_id4:" + p258 + "8:priorityi5ee");
  EXPECT_EQ(r.priority, 5);
  r = decode("d6:method20:set_unchoke_priority7:peer_id3:abc8:priority1:xe");
  EXPECT_FALSE(r.peer);
  EXPECT_EQ(r.priority, 9223372036854775807);

  r = decode("d6:method13:send_extended3:msg5:hello6:msg_id4:mw_x7:peer_id4:" + p258 + "e");
  EXPECT_EQ(r.kind, wallet_request::send_extended);
  EXPECT_EQ(r.msg_id, "mw_x");
  EXPECT_EQ(r.msg, "hello");

  r = decode(
      "d7:2c_atomi65537e6:method19:register_extensions4:msgsl3:b_x3:a_ye7:version3:1.2"
      "10:webui_porti70000ee");
  EXPECT_EQ(r.kind, wallet_request::register_extensions);
  EXPECT_TRUE(r.has_msgs);
  EXPECT_EQ(r.msgs, (std::vector<std::string>{"b_x", "a_y"}));
  EXPECT_EQ(r.version, "1.2");
  EXPECT_EQ(r.webui_port, 70000 & 0xFFFF);
  EXPECT_EQ(r.atom, 1);

  r = decode("d6:method19:register_extensions4:msgs3:abce");
  EXPECT_FALSE(r.has_msgs);
  EXPECT_EQ(r.version, "");
  EXPECT_EQ(r.webui_port, 0);
}

}  // namespace

}  // namespace pelmo::wallet
