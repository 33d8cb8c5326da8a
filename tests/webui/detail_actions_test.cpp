// The web API's detail actions on real torrents, over real HTTP, and the two
// texts they build.
#include "webui/detail_actions.hpp"

#include <string>
#include <vector>

#include <libtorrent/announce_entry.hpp>
#include <libtorrent/download_priority.hpp>
#include <libtorrent/magnet_uri.hpp>
#include <libtorrent/torrent_flags.hpp>

#include "tests/webui/webui_api_fixture.hpp"

namespace pelmo::webui {

namespace webui_test {
namespace {

using lt::peer_info;

// Each case sets only `flags` and `source` on a fresh `peer_info` and compares the text. Letters
// for interest and choking come before the single blank. After it come the source letters, `I` for
// a connection the peer opened, `P` for uTP, and the encryption letter, `E` when both encryption
// flags are set and `e` for plaintext alone.
TEST(PeerFlagsText, LettersInOrder) {
  const struct {
    lt::peer_flags_t flags;
    lt::peer_source_flags_t source;
    const char* text;
  } cases[] = {
      // Interested, unchoked, choking us while we want it, incoming from the DHT over uTP.
      {peer_info::remote_interested | peer_info::interesting | peer_info::remote_choked |
           peer_info::utp_socket,
       peer_info::dht, "Ud IHP"},
      {peer_info::remote_interested | peer_info::choked | peer_info::interesting |
           peer_info::local_connection,
       {},
       "uD "},
      // Neither side interested, nobody choking.
      {peer_info::local_connection, {}, "?K "},
      // Neither side interested, both choking: no letters before the blank.
      {peer_info::choked | peer_info::remote_choked | peer_info::local_connection, {}, " "},
      {peer_info::choked | peer_info::remote_choked | peer_info::optimistic_unchoke |
           peer_info::snubbed | peer_info::local_connection | peer_info::rc4_encrypted |
           peer_info::plaintext_encrypted | peer_info::on_parole,
       peer_info::pex | peer_info::lsd | peer_info::dht, "OS HXLEF"},
      {peer_info::choked | peer_info::remote_choked | peer_info::plaintext_encrypted, {}, " Ie"},
  };
  // A new `peer_info` each time, so no flag is carried over from the case before.
  for (const auto& c : cases) {
    peer_info peer;
    peer.flags = c.flags;
    peer.source = c.source;
    EXPECT_EQ(pelmo::webui::peer_flags_text(peer), c.text);
  }
}

// Adds a user "blind" with every permission but the list query, for checks on what that permission
// guards.
class DetailActions : public WebApi {
 protected:
  void SetUp() override {
    WebApi::SetUp();
    access.add_user("blind", "pw", no_list);
  }

  // Grants everything except `denied_query::list`.
  full_except_permissions no_list{denied_query::list};
};

// A paused torrent does not announce, so its trackers keep their order. (The
// engine also moves a UDP tracker before an HTTP one of the same host, so the
// tests give them different hosts.)
void stop_announces(const lt::torrent_handle& h) {
  // Clearing auto_managed first keeps the session's queue from resuming the torrent after the
  // pause.
  h.unset_flags(lt::torrent_flags::auto_managed);
  h.pause();
}

// Tier is cast to one byte; the tests use only 0 and 1.
lt::announce_entry tracker(const std::string& url, int tier) {
  lt::announce_entry e(url);
  e.tier = static_cast<std::uint8_t>(tier);
  return e;
}

TEST_F(DetailActions, PropsAndTrackersText) {
  const loopback::test_torrent t = content("p.bin");
  const lt::torrent_handle h = add(t);
  ASSERT_TRUE(history_has(t.id));
  stop_announces(h);
  // Two trackers in tier 0 and one in tier 1, so the text shows how tiers are separated.
  h.replace_trackers({tracker("http://127.0.0.1:1/a", 0), tracker("http://127.0.0.1:1/b", 0),
                      tracker("udp://127.0.0.2:1/c", 1)});
  h.set_download_limit(5000);
  h.set_upload_limit(7000);
  // A magnet link whose metadata never comes.
  lt::add_torrent_params magnet =
      lt::parse_magnet_uri("magnet:?xt=urn:btih:0123456789abcdef0123456789abcdef01234567&dn=later");
  magnet.save_path = root.file("empty");
  magnet.userdata = pelmo::storage::client_data_for_tag(pelmo::storage::torrent_tags::webui);
  const lt::torrent_handle m = ses->add_torrent(std::move(magnet));
  const lt::sha1_hash magnet_id = pelmo::engine::torrent_id(m);
  ASSERT_TRUE(history_has(magnet_id));

  const nlohmann::json r = json_of(api("action=getprops" + hash_args({t.id, magnet_id})));
  // The JSON value holds a backslash-r-backslash-n as text, not a real line break; each URL ends
  // with it, and one more between tiers gives the empty line.
  const std::string sep = "\\r\\n";
  ASSERT_EQ(r["props"].size(), 2u);
  const nlohmann::json& p = r["props"][0];
  EXPECT_EQ(p["hash"], pelmo::engine::info_hash_hex(t.id));
  EXPECT_EQ(p["trackers"], "http://127.0.0.1:1/a" + sep + "http://127.0.0.1:1/b" + sep + sep +
                               "udp://127.0.0.2:1/c" + sep);
  EXPECT_EQ(p["ulrate"], 5000);  // the download limit, as the web UI expects
  EXPECT_EQ(p["dlrate"], 7000);
  // The next fields report fixed values that none of the calls above set.
  EXPECT_EQ(p["superseed"], false);
  EXPECT_EQ(p["dht"], 0);  // the loopback session runs no DHT
  EXPECT_EQ(p["pex"], 1);
  // These settings are always reported as 0 here.
  for (const char* zero : {"seed_override", "seed_ratio", "ulslots", "seed_num"})
    EXPECT_EQ(p[zero], 0) << zero;
  // A torrent without metadata still gets a props entry, with an empty hash.
  EXPECT_EQ(r["props"][1]["hash"], "");
  EXPECT_EQ(r["props"][1]["pex"], 1);

  // Without metadata a torrent is left out of the file and peer lists.
  const nlohmann::json f = json_of(api("action=getfiles" + hash_args({magnet_id})));
  EXPECT_EQ(f["files"], nlohmann::json::array());
  const nlohmann::json q = json_of(api("action=getpeers" + hash_args({magnet_id})));
  EXPECT_EQ(q["peers"], nlohmann::json::array());

  // A handle that went away gives an empty tracker text.
  ses->remove_torrent(h);
  // Removal is asynchronous, so the text is checked until the handle stops answering.
  EXPECT_TRUE(eventually([&] { return pelmo::webui::trackers_text(h).empty(); }));
}

TEST_F(DetailActions, FilesWithPrioritiesAndPieces) {
  const fs::path folder = root.path() / "content" / "set";
  loopback::write_random_file(folder / "a.bin", 40000);
  loopback::write_random_file(folder / "b.bin", 30000);
  loopback::write_random_file(folder / "c.bin", 10);
  const loopback::test_torrent t =
      loopback::make_torrent(folder, root.path() / "torrents" / "set.torrent", 16384);
  const lt::torrent_handle h = add(t);
  ASSERT_TRUE(history_has(t.id, [](const lt::torrent_status& st) { return st.is_seeding; }));
  const lt::file_storage& fs = t.info->files();
  ASSERT_EQ(fs.num_files(), 3);
  // Engine priorities 1 and 7 for the first two files, 0 for the last.
  std::vector<lt::download_priority_t> prio(3);
  std::vector<int> engine_levels{1, 7, 0};
  std::vector<int> webui_levels{1, 3, 0};
  for (int i = 0; i < 3; ++i) {
    const lt::file_index_t fi{i};
    const std::string name(fs.file_name(fi));
    prio[static_cast<std::size_t>(i)] =
        lt::download_priority_t{static_cast<std::uint8_t>(engine_levels[name == "a.bin"   ? 0
                                                                        : name == "b.bin" ? 1
                                                                                          : 2])};
  }
  h.prioritize_files(prio);
  // `prioritize_files` is applied asynchronously, so the test waits until the engine reports the
  // new list.
  ASSERT_TRUE(eventually([&] { return h.get_file_priorities() == prio; }));

  const nlohmann::json r = json_of(api("action=getfiles" + hash_args({t.id})));
  // The answer is the hash followed by the list of files.
  ASSERT_EQ(r["files"].size(), 2u);
  EXPECT_EQ(r["files"][0], pelmo::engine::info_hash_hex(t.id));
  const nlohmann::json& files = r["files"][1];
  ASSERT_EQ(files.size(), 3u);
  for (int i = 0; i < 3; ++i) {
    const lt::file_index_t fi{i};
    const nlohmann::json& e = files[static_cast<std::size_t>(i)];
    const std::string name(fs.file_name(fi));
    const std::int64_t offset = fs.file_offset(fi);
    const std::int64_t size = fs.file_size(fi);
    // Fields: name, size, bytes done, priority, path under the torrent's folder, first piece, and
    // the difference between the pieces holding the end and the start; a file at offset 40000 of
    // 30000 bytes gives 70000/16384 - 40000/16384 = 4 - 2 = 2.
    ASSERT_EQ(e.size(), 7u);
    EXPECT_EQ(e[0], name);
    EXPECT_EQ(e[1], size);
    EXPECT_EQ(e[2], size);  // complete
    EXPECT_EQ(e[3], webui_levels[name == "a.bin" ? 0 : name == "b.bin" ? 1 : 2]) << name;
    EXPECT_EQ(e[4], "set/" + name);
    EXPECT_EQ(e[5], offset / 16384);
    EXPECT_EQ(e[6], (offset + size) / 16384 - offset / 16384);
  }

  // A file of 10 bytes at offset 0 lies in piece 0 and counts no whole piece.
  const loopback::test_torrent tiny = [&] {
    loopback::write_random_file(root.path() / "content" / "tiny.bin", 10);
    return loopback::make_torrent(root.path() / "content" / "tiny.bin",
                                  root.path() / "torrents" / "tiny.torrent", 16384);
  }();
  add(tiny);
  ASSERT_TRUE(history_has(tiny.id, [](const lt::torrent_status& st) { return st.is_seeding; }));
  const nlohmann::json s = json_of(api("action=getfiles" + hash_args({tiny.id})));
  ASSERT_EQ(s["files"].size(), 2u);
  // Left at the engine's default priority, the file shows level 2, and 10/16384 - 0 gives 0
  // pieces.
  EXPECT_EQ(s["files"][1][0], nlohmann::json::parse(R"(["tiny.bin",10,10,2,"tiny.bin",0,0])"));
}

TEST_F(DetailActions, PeersOfADownload) {
  loopback::write_random_file(root.path() / "content" / "movie.bin", 384 * 1024);
  const loopback::test_torrent t = loopback::make_torrent(
      root.path() / "content" / "movie.bin", root.path() / "torrents" / "movie.torrent", 16384);
  // Too slow to finish while the test looks: two seeds drop their connection.
  std::unique_ptr<lt::session> seeder = loopback::make_session();
  // At 1024 bytes/s the 384 KiB torrent cannot finish during the test, so the peer stays
  // connected.
  loopback::limit_local_upload(*seeder, 1024);
  seeder->add_torrent(loopback::add_params(t, root.path() / "content"));
  // Added empty, so this session must download from the seeder.
  const lt::torrent_handle h = add(t, /*empty=*/true);
  ASSERT_TRUE(history_has(t.id));
  loopback::connect(h, *seeder);
  // Waits until the only peer is one we want pieces from and that holds every piece, so its flags
  // and progress are settled.
  ASSERT_TRUE(eventually([&] {
    std::vector<lt::peer_info> peers;
    h.get_peer_info(peers);
    return peers.size() == 1 && (peers[0].flags & lt::peer_info::interesting) &&
           peers[0].num_pieces == t.info->num_pieces();
  }));

  const nlohmann::json r = json_of(api("action=getpeers" + hash_args({t.id})));
  ASSERT_EQ(r["peers"].size(), 2u);
  EXPECT_EQ(r["peers"][0], pelmo::engine::info_hash_hex(t.id));
  ASSERT_EQ(r["peers"][1].size(), 1u);
  const nlohmann::json& e = r["peers"][1][0];
  // Each peer is a fixed row of 22 fields; those not checked exactly are only required to be
  // non-negative integers or zero.
  ASSERT_EQ(e.size(), 22u);
  EXPECT_EQ(e[0], "--");
  EXPECT_EQ(e[1], "127.0.0.1");
  EXPECT_EQ(e[2], "");
  EXPECT_EQ(e[3], 0);  // TCP only
  EXPECT_EQ(e[4], loopback::endpoint_of(*seeder).port());
  EXPECT_TRUE(e[5].is_string());
  EXPECT_FALSE(e[5].get<std::string>().empty());
  // We want the seeder's pieces and opened the connection ourselves.
  const std::string flags = e[6];
  // `D` or `d` shows we are interested, and the absence of `I` and `P` shows an outgoing TCP
  // connection.
  EXPECT_NE(flags.find_first_of("Dd"), std::string::npos) << flags;
  EXPECT_NE(flags.find(' '), std::string::npos) << flags;
  EXPECT_EQ(flags.find_first_of("IP"), std::string::npos) << flags;
  // Progress is given in thousandths, so a seed shows 1000.
  EXPECT_EQ(e[7], 1000);  // a seed
  for (int i : {8, 9, 10, 11, 12, 13, 14, 15, 19, 20}) {
    EXPECT_TRUE(e[static_cast<std::size_t>(i)].is_number_integer()) << i;
    EXPECT_GE(e[static_cast<std::size_t>(i)].get<std::int64_t>(), 0) << i;
  }
  for (int i : {16, 17, 18, 21}) EXPECT_EQ(e[static_cast<std::size_t>(i)], 0) << i;

  ses->remove_torrent(h);
  seeder.reset();
}

TEST_F(DetailActions, MagnetLinks) {
  loopback::write_random_file(root.path() / "content" / "my file.bin", 1000);
  const loopback::test_torrent t = loopback::make_torrent(
      root.path() / "content" / "my file.bin", root.path() / "torrents" / "m.torrent", 16384);
  const lt::torrent_handle h = add(t);
  ASSERT_TRUE(history_has(t.id));
  stop_announces(h);
  // The query characters in the first URL show how tracker URLs are encoded into the link.
  h.replace_trackers({tracker("http://127.0.0.1:1/ann?a=1&b", 0), tracker("udp://127.0.0.2:1", 1)});
  h.add_url_seed("http://127.0.0.1:1/z/");
  h.add_url_seed("http://127.0.0.1:1/a/");
  // URL seeds are added asynchronously, so the test waits until both are listed.
  ASSERT_TRUE(eventually([&] { return h.url_seeds().size() == 2; }));
  const std::string hex = pelmo::engine::info_hash_hex(t.id);
  std::string upper = hex;
  // Only the hex digits change case; the `btih` prefix of the expected link stays as it is.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));

  const struct {
    std::string args;
    const char* key;
    std::string value;
  } cases[] = {
      {"hash=" + hex, "link",
       "magnet:?xt=urn:btih:" + hex +
           "&dn=my%20file.bin&ws=http%3a%2f%2f127.0.0.1%3a1%2fa%2f"
           "&tr=http%3a%2f%2f127.0.0.1%3a1%2fann%3fa%3d1%26b&tr=udp%3a%2f%2f127.0.0.2%3a1"},
      // Exact comparison: upper-case digits match no torrent.
      {"hash=" + upper, "link", "magnet:?xt=urn:btih:" + upper},
      {"hash=" + std::string(40, '0'), "link", "magnet:?xt=urn:btih:" + std::string(40, '0')},
      // The caller's text cannot add parts to the link.
      {"hash=ab%26tr%3Dhttp%3A%2F%2Fx", "link", "magnet:?xt=urn:btih:ab%26tr%3dhttp%3a%2f%2fx"},
      {"x=1", "message", "no hash parameter"},
  };
  for (const auto& c : cases) {
    // No permission is asked: the list-less user gets the same answers.
    for (const char* user : {"admin", "blind"}) {
      const nlohmann::json r = json_of(api("action=magnet-link&" + c.args, user));
      EXPECT_EQ(r[c.key], c.value) << c.args;
      EXPECT_EQ(r.size(), 2u) << c.args;  // "build" and the one key
    }
  }
}

// Without the list permission each detail action answers 200 with only the build field, while
// admin gets the build and one more key.
TEST_F(DetailActions, RefusedWithoutListPermission) {
  const loopback::test_torrent t = content("r.bin");
  add(t);
  ASSERT_TRUE(history_has(t.id));
  for (const char* action : {"getprops", "getfiles", "getpeers"}) {
    const http_response r = api(std::string("action=") + action + hash_args({t.id}), "blind");
    EXPECT_EQ(r.status, 200) << action;
    EXPECT_EQ(r.body, R"({"build":10202})") << action;
    const nlohmann::json allowed =
        json_of(api(std::string("action=") + action + hash_args({t.id})));
    // Two keys: the build and the action's own result.
    EXPECT_EQ(allowed.size(), 2u) << action;
  }
}

}  // namespace
}  // namespace webui_test

}  // namespace pelmo::webui
