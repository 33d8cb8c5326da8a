// The torrent list of the web API: its rows, status bits and texts, and the change
// frames over real HTTP.
#include "webui/torrent_list.hpp"

#include <algorithm>
#include <atomic>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include <libtorrent/torrent_flags.hpp>

#include "tests/webui/webui_api_fixture.hpp"

namespace pelmo::webui {

namespace webui_test {
namespace {

// Only state, flags and metadata are set; every other field keeps its default. The state is taken
// as an int so that the cases can also pass raw values such as 0 and 6.
lt::torrent_status status_with(int state, lt::torrent_flags_t flags, bool metadata = true) {
  lt::torrent_status st;
  st.state = static_cast<lt::torrent_status::state_t>(state);
  st.flags = flags;
  st.has_metadata = metadata;
  return st;
}

// Going by the rows: 64 follows auto_managed, 128 follows has_metadata and 16 comes only with an
// error. Paused and managed reads as Queued (Queued Seed when seeding), paused alone as Stopped
// (Finished when seeding), and running without management gets the [F] prefix. Checking shows
// progress_ppm as a percentage to four places, so 125000 ppm is 12.5000% and 1050 ppm is 0.1050%.
// Upload mode replaces the Seeding text while keeping the bits.
TEST(TorrentListRows, StatusBitsAndTexts) {
  const auto managed = lt::torrent_flags::auto_managed;
  const auto paused = lt::torrent_flags::paused;
  const lt::torrent_flags_t none{};
  using S = lt::torrent_status;
  struct {
    int state;
    lt::torrent_flags_t flags;
    bool metadata;
    int progress_ppm;
    bool error;
    int bits;
    const char* text;
  } cases[] = {
      {S::seeding, managed, true, 0, false, 1 | 8 | 64 | 128, "Seeding"},
      {S::seeding, managed | paused, true, 0, false, 8 | 64 | 128, "Queued Seed"},
      {S::seeding, paused, true, 0, false, 8 | 128, "Finished"},
      {S::finished, none, true, 0, false, 1 | 8 | 128, "[F] Seeding"},
      {S::downloading, managed, true, 0, false, 1 | 8 | 64 | 128, "Downloading"},
      {S::downloading, managed | paused, true, 0, false, 8 | 64 | 128, "Queued"},
      {S::downloading, paused, true, 0, false, 8 | 128, "Stopped"},
      {S::downloading, none, true, 0, false, 1 | 8 | 128, "[F] Downloading"},
      {S::checking_files, none, true, 125000, false, 2 | 128, "Checking (12.5000%)"},
      {S::checking_files, paused, true, 1050, false, 8 | 128, "Checking (0.1050%)"},
      {S::checking_resume_data, none, true, 0, false, 8 | 128, "Checking"},
      {0, none, false, 0, false, 2, "Checking"},
      {6, none, false, 0, false, 8, "Allocating"},
      {S::downloading_metadata, managed, false, 0, false, 1 | 8 | 64, "Downloading metadata"},
      {S::downloading_metadata, paused, false, 0, false, 8, "Stopped"},
      {S::downloading_metadata, managed | paused, false, 0, false, 8 | 64, "Queued"},
      {S::downloading_metadata, none, false, 0, false, 1 | 8, "Downloading metadata"},
      {S::downloading, managed, true, 0, true, 1 | 8 | 16 | 64 | 128,
       "Error: No such file or directory"},
      {S::seeding, managed | lt::torrent_flags::upload_mode, true, 0, false, 1 | 8 | 64 | 128,
       "Upload Mode"},
  };
  for (const auto& c : cases) {
    lt::torrent_status st = status_with(c.state, c.flags, c.metadata);
    st.progress_ppm = c.progress_ppm;
    // ENOENT adds bit 16, and the text becomes "Error: " followed by the code's message.
    if (c.error) st.errc = lt::error_code(ENOENT, lt::generic_category());
    EXPECT_EQ(torrent_status_bits(st), c.bits) << c.text;
    EXPECT_EQ(torrent_status_text(st), c.text) << c.text;
  }
}

// Worked numbers in the expected row: progress 456789 ppm becomes 456 per mille; the ratio is 500
// uploaded per 1000 downloaded, times 1000, which is 500.0; 1000 bytes left at 300 B/s gives 3
// seconds; peers minus seeds is 3-1=2, and listed peers minus listed seeds is 10-4=6; availability
// is 2 full copies plus 500/1000, scaled by 65536, which is 163840. The size column stays 0 even
// though total_wanted is 5000.
TEST(TorrentListRows, FullRowLayout) {
  lt::torrent_status st =
      status_with(lt::torrent_status::downloading, lt::torrent_flags::auto_managed);
  st.info_hashes.v1 = lt::sha1_hash("0123456789abcdefghij");
  st.name = "movie";
  st.save_path = "/data/films";
  st.progress_ppm = 456789;
  st.all_time_download = 1000;
  st.all_time_upload = 500;
  st.upload_payload_rate = 11;
  st.download_payload_rate = 300;
  st.total_wanted = 5000;
  st.total_wanted_done = 4000;
  st.num_peers = 3;
  st.num_seeds = 1;
  st.list_peers = 10;
  st.list_seeds = 4;
  st.distributed_full_copies = 2;
  st.distributed_fraction = 500;
  st.queue_position = lt::queue_position_t{5};
  st.added_time = 1700000000;
  st.completed_time = 0;

  const std::string hex = pelmo::engine::info_hash_hex(st.info_hashes.v1);
  const webui_reply row = torrent_row(st);
  // Thirty columns, the last being a nested array of ten that repeats the status text, hash, times
  // and save path.
  ASSERT_EQ(row.size(), 30u);
  const webui_reply expected = webui_reply::array(
      {hex,
       1 | 8 | 64 | 128,
       "movie",
       0,
       456,
       1000,
       500,
       500.0,
       11,
       300,
       3,
       "",
       2,
       6,
       1,
       4,
       2 * 65536 + 500 * 65536 / 1000,
       5,
       1000,
       "",
       "",
       "",
       hex,
       1700000000,
       0,
       "",
       "/data/films",
       0,
       "",
       webui_reply::array({"", "", "Downloading", hex, 1700000000, 0, "", "/data/films", 0, ""})});
  EXPECT_EQ(row, expected);

  // The dialog row keeps only the hash, the name and the four peer and seed counts.
  EXPECT_EQ(dialog_row(st), webui_reply::array({hex, "movie", 2, 6, 1, 4}));
}

// The ratio is uploaded times 1000 over downloaded; nothing downloaded gives 0 instead of a
// division by zero. The 3/1 case expects the float result widened to double, so the exact
// comparison holds only if the row computes in float.
TEST(TorrentListRows, RatioTimeLeftAndAvailabilityEdges) {
  struct {
    std::int64_t down, up;
    double ratio;
  } ratios[] = {{0, 500, 0.0}, {1000, 500, 500.0}, {3, 1, double(1.0f * 1000.0f / 3.0f)}};
  for (const auto& c : ratios) {
    lt::torrent_status st;
    st.all_time_download = c.down;
    st.all_time_upload = c.up;
    EXPECT_EQ(torrent_row(st)[7].get<double>(), c.ratio) << c.down << "/" << c.up;
  }
  // With no download rate the time left is 0, a negative copy count gives availability 0, and the
  // remaining bytes are total_wanted minus total_wanted_done: 100 - 0 = 100.
  lt::torrent_status idle;
  idle.total_wanted = 100;
  idle.download_payload_rate = 0;
  idle.distributed_full_copies = -1;
  idle.distributed_fraction = 900;
  EXPECT_EQ(torrent_row(idle)[10], 0);
  EXPECT_EQ(torrent_row(idle)[16], 0);
  EXPECT_EQ(torrent_row(idle)[18], 100);
}

TEST(TorrentListRows, WrittenRowsAreTheJsonLibrarysOwnText) {
  // The list writes its rows as text; they must be the bytes the JSON library
  // writes for the same values (escapes, replaced bytes, numbers, nesting).
  struct {
    const char* what;
    std::string text;
    std::int64_t down, up;
    int queue;
  } cases[] = {
      {"plain", "movie", 1000, 500, 5},
      {"quotes and backslashes", "a \"b\" \\c/", 3, 1, 0},
      {"control characters", std::string("tab\there\nnew\x01\x1f\r\b\f") + '\0', 7, 100, -1},
      {"non-ASCII", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x8E\xAC", 1, std::int64_t{1} << 40, 2},
      {"not UTF-8", "bad\xff name\xc3", 0, 5, 1},
      {"DEL", "x\x7fy", 9, 3, 7},
  };
  for (const auto& c : cases) {
    lt::torrent_status st =
        status_with(lt::torrent_status::downloading, lt::torrent_flags::auto_managed);
    st.info_hashes.v1 = lt::sha1_hash("0123456789abcdefghij");
    st.name = c.text;
    st.save_path = "/data/" + c.text;
    st.all_time_download = c.down;
    st.all_time_upload = c.up;
    st.queue_position = lt::queue_position_t{c.queue};
    st.num_seeds = 4;  // more seeds than peers: a negative count
    // Only the case with a negative queue position also gets an error, so one case covers an error
    // row.
    st.errc = c.queue < 0 ? lt::error_code(ENOENT, lt::generic_category()) : lt::error_code();
    // The same status goes through both the full row writer and the dialog row writer.
    for (auto write : {write_torrent_row, write_dialog_row}) {
      webui_text text;
      json_writer out(text);
      write(out, st);
      // Parsing the written text and dumping it again with replacement yields the library's own
      // bytes; equality means the writer escaped, replaced and formatted each value exactly as the
      // library does.
      EXPECT_EQ(
          std::string_view(text),
          webui_reply::parse(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace))
          << c.what;
    }
  }
}

// Values that cross the writer's own buffer, and texts longer than it, come out
// whole and in order, as the library writes them; nesting has a limit.
TEST(JsonWriter, LongListsAsTheLibraryWritesThem) {
  webui_text text;
  webui_reply expected = webui_reply::array();
  json_writer out(text);
  out.begin_array();
  for (int i = 0; i < 3000; ++i) {
    // Lengths run 0..96 with the letters cycling, so the texts fall at every offset against the
    // writer's buffer.
    const std::string name(static_cast<std::size_t>(i % 97), static_cast<char>('a' + i % 26));
    out.begin_array();
    // Values near the lowest int64 check that wide negative integers are written whole.
    out.value(std::int64_t{-9'223'372'036'854'775'807} + i);
    out.value(i / 7.0);
    out.value(name);
    // 0xE9 alone is not valid UTF-8, so each copy exercises the writer's replacement.
    out.value("caf\xe9 \"q\"");
    out.end_array();
    expected.push_back(
        {std::int64_t{-9'223'372'036'854'775'807} + i, i / 7.0, name, "caf\xe9 \"q\""});
  }
  // Twenty thousand bytes in one text, longer than the writer's buffer.
  const std::string long_text(20000, 'x');
  out.value(long_text);
  expected.push_back(long_text);
  out.end_array();
  EXPECT_EQ(std::string_view(text),
            expected.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));

  webui_text deep;
  json_writer nested(deep);
  // Sixty-four open arrays are allowed, and the sixty-fifth must throw.
  for (int depth = 0; depth < 64; ++depth) nested.begin_array();
  EXPECT_THROW(nested.begin_array(), std::length_error);
}

// Texts are checked eight bytes at a time: a byte that needs an escape or a
// UTF-8 check is found in every position of a word and of the shorter last one.
TEST(JsonWriter, TextsWithASpecialByteAnywhere) {
  // NUL and 0x1f need escapes, the quote and backslash need backslashes, 0x80 and 0xff are invalid
  // lead bytes, and 0xC3 starts a two-byte sequence that a space or the end cuts short.
  const char special[] = {'\0', '\x1f', '"', '\\', '\x80', '\xff', '\xC3'};
  // Sizes 1 to 17 cover a lone short tail, one and two full eight-byte words, and words followed
  // by tails, with the special byte in every position.
  for (std::size_t size = 1; size <= 17; ++size) {
    for (std::size_t at = 0; at < size; ++at) {
      for (const char byte : special) {
        std::string value(size, ' ');
        value[at] = byte;
        webui_text text;
        json_writer(text).value(value);
        EXPECT_EQ(
            std::string_view(text),
            nlohmann::json(value).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace))
            << size << " " << at << " " << static_cast<int>(byte);
      }
    }
  }
}

// Without metadata the name column falls back to the hex hash, the size is 0 and bit 128 stays
// clear; the dialog row uses the hash as its name too.
TEST(TorrentListRows, MagnetWithoutMetadataShowsItsHash) {
  lt::torrent_status st =
      status_with(lt::torrent_status::downloading_metadata, lt::torrent_flags::auto_managed, false);
  st.info_hashes.v1 = lt::sha1_hash("abcdefghij0123456789");
  const std::string hex = pelmo::engine::info_hash_hex(st.info_hashes.v1);
  const webui_reply row = torrent_row(st);
  EXPECT_EQ(row[2], hex);
  EXPECT_EQ(row[3], 0);
  EXPECT_EQ(row[1].get<int>() & 128, 0);
  EXPECT_EQ(dialog_row(st)[1], hex);
}

// The two texts are repaired differently: each invalid byte in the name becomes U+FFFD (EF BF BD),
// while the save path is read as Latin-1, so 0xE9 becomes C3 A9. The serialised body must still
// parse back to the repaired name.
TEST(TorrentListRows, TextsThatAreNotUtf8StillSerialise) {
  lt::torrent_status st;
  st.name = "bad\xff name";
  st.save_path = "/data/caf\xe9";
  const webui_reply row = torrent_row(st);
  EXPECT_EQ(row[2], "bad\xEF\xBF\xBD name");
  EXPECT_EQ(row[26], "/data/caf\xC3\xA9");
  EXPECT_EQ(row[29][7], "/data/caf\xC3\xA9");
  webui_reply reply = make_webui_reply();
  reply["torrents"] = webui_reply::array({row});
  const std::string body = serialize_webui_reply(reply, "list", "1");
  EXPECT_EQ(nlohmann::json::parse(body)["torrents"][0][2], "bad\xEF\xBF\xBD name");
}

// Bytes below 0x80 pass through, and each higher byte becomes two: 0xE9 becomes C3 A9, 0x80
// becomes C2 80 and 0xFF becomes C3 BF.
TEST(TorrentListRows, Latin1ToUtf8) {
  struct {
    std::string in, out;
  } latin[] = {{"plain", "plain"}, {"caf\xe9", "caf\xc3\xa9"}, {"\x80\xff", "\xc2\x80\xc3\xbf"}};
  for (const auto& c : latin) EXPECT_EQ(latin1_to_utf8(c.in), c.out) << c.in;
}

using WebApiList = WebApi;

TEST_F(WebApiList, FullListWithoutCid) {
  const loopback::test_torrent a = content("a.bin");
  const loopback::test_torrent b = content("b-folder", 3);
  const loopback::test_torrent hidden = content("hidden.bin");
  // The filter returns true for the hidden torrent, and the listed set below must leave it out, so
  // a true result keeps a torrent off the list.
  history->set_filter([&](const lt::sha1_hash& id) { return id == hidden.id; });
  add(a);
  add(b);
  add(hidden);
  // Waits for seeding so that every row can be checked for the Seeding text and its bits.
  const auto seeding = [](const lt::torrent_status& st) {
    return st.state == lt::torrent_status::seeding;
  };
  ASSERT_TRUE(history_has(a.id, seeding));
  ASSERT_TRUE(history_has(b.id, seeding));

  const http_response r = api("list=1", "viewer");
  ASSERT_EQ(r.status, 200);
  const nlohmann::json list = json_of(r);
  EXPECT_EQ(list["build"], 10202);
  // A full list carries label, messages, stats and an empty dialog array, and leaves out the
  // removal and change keys, which belong only to change frames.
  EXPECT_EQ(list["label"], nlohmann::json::array());
  EXPECT_TRUE(list["messages"].is_null());
  EXPECT_EQ(list["stats"], nlohmann::json::object());
  EXPECT_TRUE(list["torrentc"].is_number_integer());
  EXPECT_EQ(list["torrentpd"], nlohmann::json::array());
  EXPECT_FALSE(list.contains("torrentm"));
  EXPECT_FALSE(list.contains("torrentp"));
  // Keys come out sorted.
  EXPECT_EQ(r.body.rfind(R"({"build":10202,"label":[],"messages":null,"stats":{},"torrentc":)", 0),
            0u);

  std::set<std::string> listed;
  for (const auto& row : list["torrents"]) {
    ASSERT_EQ(row.size(), 30u);
    ASSERT_EQ(row[29].size(), 10u);
    listed.insert(row[0].get<std::string>());
    EXPECT_EQ(row[22], row[0]);
    // 1000 per mille: both torrents have all their data.
    EXPECT_EQ(row[4], 1000);
    EXPECT_EQ(row[26], root.file("content"));
    EXPECT_EQ(row[29][2], "Seeding");
    EXPECT_EQ(row[1], 1 | 8 | 64 | 128);
    if (row[0] == pelmo::engine::info_hash_hex(a.id)) {
      EXPECT_EQ(row[2], "a.bin");
      // Per these sizes, a.bin holds 32 KiB and b-folder's three files hold 32 KiB each.
      EXPECT_EQ(row[3], 32 * 1024);
    } else {
      EXPECT_EQ(row[2], "b-folder");
      EXPECT_EQ(row[3], 3 * 32 * 1024);
    }
  }
  EXPECT_EQ(listed, (std::set<std::string>{pelmo::engine::info_hash_hex(a.id),
                                           pelmo::engine::info_hash_hex(b.id)}));
}

TEST_F(WebApiList, ChangesSinceAFrameAndRemovedTorrents) {
  const loopback::test_torrent a = content("a.bin");
  const loopback::test_torrent b = content("b.bin");
  add(a);
  add(b);
  ASSERT_TRUE(history_has(a.id));
  ASSERT_TRUE(history_has(b.id));
  // The frame that later requests pass as cid; the changes are asked for relative to it.
  const int first = json_of(api("list=1"))["torrentc"];

  // Removed directly through the session, not the API, so the list must learn of it from the
  // history.
  ses->remove_torrent(ses->find_torrent(a.id));
  const loopback::test_torrent c = content("c.bin");
  add(c);
  ASSERT_TRUE(history_lacks(a.id));
  ASSERT_TRUE(history_has(c.id));

  // A change frame has no torrents key: the removed torrent goes under torrentm, and only torrents
  // that are still present come as rows under torrentp.
  const nlohmann::json changes = json_of(api("list=1&cid=" + std::to_string(first)));
  EXPECT_FALSE(changes.contains("torrents"));
  EXPECT_EQ(changes["torrentm"], nlohmann::json::array({pelmo::engine::info_hash_hex(a.id)}));
  std::set<std::string> touched;
  for (const auto& row : changes["torrentp"]) touched.insert(row[0].get<std::string>());
  EXPECT_EQ(touched.count(pelmo::engine::info_hash_hex(c.id)), 1u);
  EXPECT_EQ(touched.count(pelmo::engine::info_hash_hex(a.id)), 0u);
  const int second = changes["torrentc"];
  EXPECT_GT(second, first);

  // Asking with the new frame does not repeat the removal; cid 0 lists everything.
  EXPECT_EQ(json_of(api("list=1&cid=" + std::to_string(second)))["torrentm"],
            nlohmann::json::array());
  std::set<std::string> all;
  // cid 0 asks for a full list, which holds only the torrents still present.
  const nlohmann::json everything = json_of(api("list=1&cid=0"));
  for (const auto& row : everything["torrents"]) all.insert(row[0].get<std::string>());
  EXPECT_EQ(all, (std::set<std::string>{pelmo::engine::info_hash_hex(b.id),
                                        pelmo::engine::info_hash_hex(c.id)}));
}

// A removal or an add that lands between the history's queries of one poll (each
// position of a poll's queries in turn) still reaches a poller that chains the
// frames: the removal exactly once and no row after it, the add in the next answer.
TEST_F(WebApiList, ChangesLandingDuringAPollAreNotLost) {
  enum class event { remove, add };
  struct {
    event kind;
    int after_query;  // the hook's call on which the event lands
  } cases[] = {{event::remove, 1}, {event::remove, 2}, {event::remove, 3},
               {event::add, 1},    {event::add, 2},    {event::add, 3}};
  // Gives each case its own file name, so no case meets a torrent left by another.
  int index = 0;
  for (const auto& c : cases) {
    const std::string tag = std::to_string(index++);
    SCOPED_TRACE((c.kind == event::remove ? "remove after query " : "add after query ") +
                 std::to_string(c.after_query));
    const loopback::test_torrent changed = content("changed" + tag + ".bin");
    // A removal needs the torrent present before the baseline frame; an add happens inside the
    // hook instead.
    if (c.kind == event::remove) {
      add(changed);
      ASSERT_TRUE(history_has(changed.id));
    }
    // Taken before the hook is installed, so this poll never triggers the event.
    int cid = json_of(api("list=1"))["torrentc"];

    std::atomic<int> queries{0};
    std::atomic<int> poll{0};
    std::atomic<int> landed_in_poll{-1};
    // The counter runs across all four polls, so the event lands on exactly one query, in
    // whichever poll reaches that count, and the hook records that poll.
    history->set_query_hook([&] {
      if (++queries != c.after_query) return;
      if (c.kind == event::remove) {
        ses->remove_torrent(ses->find_torrent(changed.id));
        EXPECT_TRUE(history_lacks(changed.id));
      } else {
        add(changed);
        EXPECT_TRUE(history_has(changed.id));
      }
      landed_in_poll = poll.load();
    });

    const std::string hex = pelmo::engine::info_hash_hex(changed.id);
    int removals = 0;
    int reported_in = -1;  // the poll whose answer carried the event
    // Each poll passes the previous answer's frame, which is how a client chains them.
    for (int i = 0; i < 4; ++i) {
      poll = i;
      // Read before this answer is processed, so a row in the same answer as the removal is
      // allowed, and only rows in later answers fail.
      const bool already_removed = removals > 0;
      const nlohmann::json answer = json_of(api("list=1&cid=" + std::to_string(cid)));
      for (const auto& id : answer["torrentm"]) {
        if (id != hex) continue;
        ++removals;
        reported_in = i;
      }
      for (const auto& row : answer["torrentp"]) {
        if (row[0] != hex) continue;
        if (c.kind == event::add && reported_in < 0) reported_in = i;
        // A torrent reported removed never comes back as a row.
        EXPECT_FALSE(already_removed) << "a row after the removal, in poll " << i;
      }
      cid = answer["torrentc"];
    }
    history->set_query_hook(nullptr);

    // The hook must have fired within the four polls, or the checks below would prove nothing.
    ASSERT_GE(landed_in_poll.load(), 0);
    if (c.kind == event::remove) {
      EXPECT_EQ(removals, 1);
    }
    // At the latest in the answer of the poll after the one it landed in.
    EXPECT_GE(reported_in, 0);
    EXPECT_LE(reported_in, landed_in_poll.load() + 1);
  }
}

// Torrents that change after a full list took its frame and before its rows are
// written (a status update, a dialog torrent committed), before the dialog rows or
// between them and the others: the list still holds every torrent, and the next
// poll has the changed ones again.
TEST_F(WebApiList, FullListHoldsTorrentsThatChangeWhileItIsWritten) {
  // The changes land either after the first query or after the second, which per the test's
  // opening comment falls before the dialog rows or between them and the others.
  for (const int after_query : {1, 2}) {
    SCOPED_TRACE("changes after query " + std::to_string(after_query));
    const std::string tag = std::to_string(after_query);
    const loopback::test_torrent still = content("still" + tag + ".bin");
    const loopback::test_torrent paused = content("paused" + tag + ".bin");
    const loopback::test_torrent committed = content("committed" + tag + ".bin");
    add(still);
    const lt::torrent_handle to_pause = add(paused);
    // Added with the dialog tag, so it starts among the dialog rows; per the wait in the hook,
    // after move_storage it shows among the main statuses.
    const lt::torrent_handle to_commit =
        add(committed, false, pelmo::storage::torrent_tags::webui_dialog);
    for (const auto* t : {&still, &paused, &committed}) ASSERT_TRUE(history_has(t->id));
    // Running, so that the pause below is a change the next state update brings.
    ASSERT_TRUE(history_has(paused.id, [](const lt::torrent_status& st) {
      return st.state == lt::torrent_status::seeding && !(st.flags & lt::torrent_flags::paused);
    }));

    std::atomic<int> queries{0};
    history->set_query_hook([&] {
      if (++queries != after_query) return;
      // Management is dropped first so that the torrent stays paused after pause.
      to_pause.unset_flags(lt::torrent_flags::auto_managed);
      to_pause.pause();
      to_commit.move_storage(root.file("committed" + tag));
      EXPECT_TRUE(history_has(paused.id, [](const lt::torrent_status& st) {
        return static_cast<bool>(st.flags & lt::torrent_flags::paused);
      }));
      EXPECT_TRUE(eventually([&] {
        std::vector<lt::torrent_status> main, dialog;
        history->updated_since(0, main, dialog);
        return std::any_of(main.begin(), main.end(), [&](const lt::torrent_status& st) {
          return pelmo::engine::torrent_id(st.info_hashes) == committed.id;
        });
      }));
    });
    const nlohmann::json full = json_of(api("list=1&cid=0"));
    history->set_query_hook(nullptr);
    // The hook must have reached its query, or the changes never landed inside the full list.
    ASSERT_GE(queries.load(), after_query);

    std::set<std::string> listed;
    // The committed torrent may show in either array depending on when the change landed, so both
    // are searched.
    for (const char* key : {"torrents", "torrentpd"}) {
      for (const auto& row : full[key]) listed.insert(row[0].get<std::string>());
    }
    for (const auto* t : {&still, &paused, &committed})
      EXPECT_EQ(listed.count(pelmo::engine::info_hash_hex(t->id)), 1u)
          << pelmo::engine::info_hash_hex(t->id);
    // The next poll from the full list's frame must carry both changed torrents again, so a change
    // that came after the frame was taken is not lost.
    std::set<std::string> again;
    const nlohmann::json next =
        json_of(api("list=1&cid=" + std::to_string(full["torrentc"].get<int>())));
    for (const auto& row : next["torrentp"]) again.insert(row[0].get<std::string>());
    EXPECT_EQ(again.count(pelmo::engine::info_hash_hex(paused.id)), 1u);
    EXPECT_EQ(again.count(pelmo::engine::info_hash_hex(committed.id)), 1u);
  }
}

TEST_F(WebApiList, FailedAddsComeOnceAsMessagesAndStatsAreExported) {
  const loopback::test_torrent a = content("a.bin");
  add(a);
  ASSERT_TRUE(history_has(a.id));
  lt::add_torrent_params again = loopback::add_params(a, root.path() / "content");
  // Adding the same torrent again with this flag makes the second add fail, and two add alerts in
  // all mark that it happened.
  again.flags |= lt::torrent_flags::duplicate_is_error;
  ses->async_add_torrent(std::move(again));
  ASSERT_TRUE(eventually([&] { return alert_count(lt::add_torrent_alert::alert_type) >= 2; }));
  tasks.write_stats = true;

  // The history has the error once the alert has been handed on.
  nlohmann::json list;
  // The error reaches the history only after the alert is handed on, so the list is polled until
  // messages turns into an array.
  ASSERT_TRUE(eventually([&] {
    list = json_of(api("list=1"));
    return list["messages"].is_array();
  }));
  ASSERT_EQ(list["messages"].size(), 1u);
  EXPECT_EQ(list["messages"][0]["code"], 1);
  EXPECT_EQ(list["messages"][0]["url"].get<std::string>().rfind("magnet:?", 0), 0u);
  EXPECT_EQ(list["stats"], nlohmann::json({{"total_seeded", 7}}));
  // The failure is reported once: the next list has messages back at null.
  EXPECT_TRUE(json_of(api("list=1"))["messages"].is_null());
}

TEST_F(WebApiList, NothingWithoutTheListPermission) {
  // Denies only the list query; with it, list must leave the reply as made, write no rows and not
  // mark a recent poll.
  full_except_permissions no_list(denied_query::list);
  webui_reply reply = make_webui_reply();
  webui_raw_members rows;
  webui->list(reply, rows, "list=1", &no_list);
  EXPECT_EQ(reply, make_webui_reply());
  EXPECT_TRUE(rows.empty());
  EXPECT_FALSE(webui->polled_recently());
}

}  // namespace
}  // namespace webui_test

}  // namespace pelmo::webui
