// The web API's torrent control actions on real torrents, over real HTTP.
#include <algorithm>
#include <string>
#include <vector>

#include <libtorrent/magnet_uri.hpp>
#include <libtorrent/torrent_flags.hpp>

#include "tests/webui/webui_api_fixture.hpp"

namespace pelmo::webui {

namespace webui_test {
namespace {

using WebApiActions = WebApi;

// Reads the live status on every call, so each check sees the flags left by the action just sent;
// the masked flag set is cast to bool because it is a bit field, not a number.
bool is_managed(const lt::torrent_handle& h) {
  return static_cast<bool>(h.status().flags & lt::torrent_flags::auto_managed);
}

// The steps share one torrent and run in order, so each starts from the state the one before it
// left; the alias pairs stop/pause and start/unpause must give the same paused and managed states
// and the same log text, while forcestart leaves the torrent running but not auto-managed.
TEST_F(WebApiActions, StartStopAndTheirAliases) {
  const loopback::test_torrent t = content("a.bin");
  const lt::torrent_handle h = add(t);
  ASSERT_TRUE(history_has(t.id));
  // Upload mode is set before the loop so that the start step, which runs right after stop, can
  // show that starting clears it; no other step checks the flag.
  h.set_flags(lt::torrent_flags::upload_mode);
  const std::string hex = pelmo::engine::info_hash_hex(t.id);

  // One row per action: the paused and auto-managed states expected afterwards, and the log text
  // that the hex hash must follow.
  struct {
    const char* action;
    bool paused;
    bool managed;
    const char* log;
  } steps[] = {
      {"stop", true, false, "Paused torrent "},
      {"start", false, true, "Resumed torrent "},
      {"pause", true, false, "Paused torrent "},
      {"unpause", false, true, "Resumed torrent "},
      {"forcestart", false, false, "Force-started torrent "},
  };
  for (const auto& s : steps) {
    // Emptied before each request so that the log check below can only match the line this action
    // wrote.
    sink->clear();
    const http_response r = api(std::string("action=") + s.action + "&hash=" + hex);
    EXPECT_EQ(r.status, 200) << s.action;
    // A successful action answers with the bare build object and no notice header.
    EXPECT_EQ(r.body, R"({"build":10202})") << s.action;
    EXPECT_FALSE(r.has_header("Vesk-Notice")) << s.action;
    EXPECT_EQ(is_paused(h), s.paused) << s.action;
    EXPECT_EQ(is_managed(h), s.managed) << s.action;
    EXPECT_TRUE(sink->contains(std::string("[webui] [info] ") + s.log + hex)) << s.action;
    if (std::string(s.action) == "start") {
      EXPECT_FALSE(h.status().flags & lt::torrent_flags::upload_mode);
    }
  }
}

// The torrent's first check, run when it is added, already raises a checked alert, so that one is
// awaited and counted before the recheck; otherwise a late first check could pass for the recheck.
TEST_F(WebApiActions, RecheckChecksTheDataAgain) {
  const loopback::test_torrent t = content("a.bin");
  add(t);
  ASSERT_TRUE(history_has(t.id));
  const int type = lt::torrent_checked_alert::alert_type;
  ASSERT_TRUE(eventually([&] { return alert_count(type) >= 1; }));
  const int before = alert_count(type);
  EXPECT_EQ(api("action=recheck&hash=" + pelmo::engine::info_hash_hex(t.id)).status, 200);
  EXPECT_TRUE(
      sink->contains("[webui] [info] Force-recheck torrent " + pelmo::engine::info_hash_hex(t.id)));
  // The count must rise above the one taken before the request, which proves that a new check ran.
  EXPECT_TRUE(eventually([&] { return alert_count(type) > before; }));
}

// Queue positions follow the order of adding: x, y, z at 0, 1, 2. Each step starts from the
// positions the one before it left: queuetop moves z from 2 to 0 and shifts the others down,
// giving {1, 2, 0}; queuebottom puts it back; queueup swaps y with x, giving {1, 0, 2}; queuedown
// undoes that.
TEST_F(WebApiActions, QueueMoves) {
  std::vector<lt::torrent_handle> h;
  std::vector<lt::sha1_hash> ids;
  for (const char* name : {"x.bin", "y.bin", "z.bin"}) {
    const loopback::test_torrent t = content(name);
    h.push_back(add(t, true));
    ids.push_back(t.id);
    ASSERT_TRUE(history_has(t.id));
  }
  // Reads the handles in the order they were added, so entry i is the current queue position of
  // the i-th torrent.
  auto positions = [&] {
    std::vector<int> out;
    for (const auto& handle : h) out.push_back(static_cast<int>(handle.status().queue_position));
    return out;
  };
  ASSERT_EQ(positions(), (std::vector<int>{0, 1, 2}));

  struct {
    const char* action;
    int torrent;
    std::vector<int> after;
  } steps[] = {
      {"queuetop", 2, {1, 2, 0}},
      {"queuebottom", 2, {0, 1, 2}},
      {"queueup", 1, {1, 0, 2}},
      {"queuedown", 1, {0, 1, 2}},
  };
  for (const auto& s : steps) {
    EXPECT_EQ(api(std::string("action=") + s.action + hash_args({ids[s.torrent]})).status, 200);
    EXPECT_EQ(positions(), s.after) << s.action;
  }
}

// Each case adds its own torrent, whose file is named after the action, so a case never finds a
// file left by another.
TEST_F(WebApiActions, RemoveKeepsTheFilesAndRemoveDataDeletesThem) {
  struct {
    const char* action;
    bool deletes;
  } cases[] = {{"remove", false},
               {"removetorrent", false},
               {"discard-torrent", false},
               {"removedata", true},
               {"removedatatorrent", true}};
  for (const auto& c : cases) {
    const std::string name = std::string(c.action) + ".bin";
    const loopback::test_torrent t = content(name);
    add(t);
    ASSERT_TRUE(history_has(t.id));
    const fs::path file = root.path() / "content" / name;
    sink->clear();

    EXPECT_EQ(api(std::string("action=") + c.action + hash_args({t.id})).status, 200);
    // Removal completes later than the HTTP answer, so the handle is polled until it stops being
    // valid.
    EXPECT_TRUE(eventually([&] { return !ses->find_torrent(t.id).is_valid(); })) << c.action;
    // Removing the data shows only as the file vanishing, and it writes no "Removed torrent" line;
    // a plain removal must leave the file and write that line.
    if (c.deletes) {
      EXPECT_TRUE(eventually([&] { return !fs::exists(file); })) << c.action;
      EXPECT_FALSE(sink->contains("Removed torrent")) << c.action;
    } else {
      EXPECT_TRUE(fs::exists(file)) << c.action;
      EXPECT_TRUE(
          sink->contains("[webui] [info] Removed torrent " + pelmo::engine::info_hash_hex(t.id)))
          << c.action;
    }
    // Each case uses a new hash, so exactly one recorded removal per hash means the request
    // removed its torrent once.
    const auto removals = tasks.removals();
    EXPECT_EQ(std::count(removals.begin(), removals.end(), t.id), 1) << c.action;
  }
}

TEST_F(WebApiActions, TheSameTorrentTwiceIsRemovedOnce) {
  const loopback::test_torrent t = content("twice.bin");
  add(t);
  ASSERT_TRUE(history_has(t.id));
  // The same hash given twice in one request must still remove the torrent without failing.
  EXPECT_EQ(api("action=remove" + hash_args({t.id, t.id})).status, 200);
  EXPECT_TRUE(eventually([&] { return !ses->find_torrent(t.id).is_valid(); }));
  // A later request naming it acts on nothing.
  ASSERT_TRUE(history_lacks(t.id));
  // Once the history no longer has the torrent, a request naming it still answers 200.
  EXPECT_EQ(api("action=remove" + hash_args({t.id})).status, 200);
}

// The viewer lacks every one of these action permissions, and the keeper lacks only data removal;
// each refused request still answers 200 with the bare build body and no notice, so refusal shows
// only in the unchanged torrent.
TEST_F(WebApiActions, UsersWithoutThePermissionChangeNothing) {
  const loopback::test_torrent t = content("kept.bin");
  const lt::torrent_handle h = add(t);
  ASSERT_TRUE(history_has(t.id));
  // Waits until the torrent runs, so the final "not paused" check could fail if a stop or pause
  // had been applied.
  ASSERT_TRUE(eventually([&] { return !is_paused(h); }));
  const fs::path file = root.path() / "content" / "kept.bin";
  // Taken before any request, so that a setprio applied from the viewer would show as a difference
  // at the end.
  const std::vector<lt::download_priority_t> priorities = h.get_file_priorities();

  for (const char* action : {"stop", "pause", "forcestart", "recheck", "remove", "removedata",
                             "removetorrent", "discard-torrent", "queueup", "queuebottom"}) {
    const http_response r = api(std::string("action=") + action + hash_args({t.id}), "viewer");
    EXPECT_EQ(r.status, 200) << action;
    EXPECT_EQ(r.body, R"({"build":10202})") << action;
    EXPECT_FALSE(r.has_header("Vesk-Notice")) << action;
  }
  EXPECT_EQ(api("action=setprio&p=0&f=0" + hash_args({t.id}), "viewer").status, 200);
  // A user who may remove torrents but not their data.
  EXPECT_EQ(api("action=removedata" + hash_args({t.id}), "keeper").status, 200);
  EXPECT_EQ(api("action=removedatatorrent" + hash_args({t.id}), "keeper").status, 200);

  ASSERT_TRUE(h.is_valid());
  EXPECT_FALSE(is_paused(h));
  EXPECT_TRUE(is_managed(h));
  EXPECT_EQ(h.get_file_priorities(), priorities);
  EXPECT_TRUE(ses->find_torrent(t.id).is_valid());
  EXPECT_TRUE(fs::exists(file));
  EXPECT_TRUE(tasks.removals().empty());
  // No action log line of any kind may mention this torrent, because every request above was
  // refused.
  EXPECT_FALSE(sink->contains("torrent " + pelmo::engine::info_hash_hex(t.id)));
}

// Per the cases: a hash counts only when it follows an ampersand, is exactly forty hex digits in
// either case, and names a torrent that was added; the same hash given twice counts twice, and
// other arguments such as list=1 are ignored.
TEST_F(WebApiActions, HashArgumentsMustBeFortyHexDigitsAfterAnAmpersand) {
  const loopback::test_torrent t = content("h.bin");
  add(t);
  ASSERT_TRUE(history_has(t.id));
  const std::string hex = pelmo::engine::info_hash_hex(t.id);
  std::string upper = hex;
  std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
  // A well-formed hash that no added torrent has, so it must be dropped as unknown rather than as
  // malformed.
  lt::sha1_hash unknown;
  unknown[0] = 7;

  struct {
    std::string query;
    std::size_t found;
  } cases[] = {
      {"hash=" + hex, 0},
      {"action=x&hash=" + hex, 1},
      {"action=x&hash=" + upper, 1},
      {"action=x&hash=" + hex.substr(1), 0},
      {"action=x&hash=" + hex + "0", 0},
      {"action=x&hash=" + hex.substr(1) + "g", 0},
      {"action=x&hash=" + pelmo::engine::info_hash_hex(unknown), 0},
      {"action=x&hash=" + hex + "&hash=" + hex + "&list=1", 2},
  };
  for (const auto& c : cases)
    EXPECT_EQ(webui->parse_hash_list(c.query.c_str()).size(), c.found) << c.query;
}

// As the steps show, web levels map to libtorrent priorities 0→0, 2→4 and 3→6, and p and f may
// come in either order. A file index with trailing characters, an index past the three files, a
// negative index, a missing p and any level outside 0..3 each change nothing, and a file named
// twice is set once.
TEST_F(WebApiActions, FilePriorities) {
  const loopback::test_torrent t = content("multi", 3);
  const lt::torrent_handle h = add(t, true);
  ASSERT_TRUE(history_has(t.id));
  using P = std::vector<lt::download_priority_t>;
  const lt::download_priority_t d = lt::default_priority;
  // Builds a priority from a raw number, so the expected lists can name values such as 6 and 4
  // directly.
  auto prio = [](int v) { return lt::download_priority_t{static_cast<std::uint8_t>(v)}; };
  ASSERT_EQ(h.get_file_priorities(), (P{d, d, d}));

  struct {
    std::string args;
    P after;
  } steps[] = {
      {"p=3&f=0&f=2", {prio(6), d, prio(6)}},
      {"f=1&p=0", {prio(6), prio(0), prio(6)}},
      {"p=1&f=1x&f=9&f=-1", {prio(6), prio(0), prio(6)}},
      {"f=1", {prio(6), prio(0), prio(6)}},
      // Levels outside 0..3 are refused; the next step shows nothing was applied.
      {"p=4&f=0", {prio(6), prio(0), prio(6)}},
      {"p=-1&f=0", {prio(6), prio(0), prio(6)}},
      {"p=128&f=2", {prio(6), prio(0), prio(6)}},
      {"p=1x&f=2", {prio(6), prio(0), prio(6)}},
      {"p=2&f=1&f=1", {prio(6), prio(4), prio(6)}},
  };
  for (const auto& s : steps) {
    // Refused requests still answer 200, so only the priorities below show whether a step was
    // applied.
    EXPECT_EQ(api("action=setprio&" + s.args + hash_args({t.id})).status, 200) << s.args;
    // Dropping a file's priority to 0 finishes on the disk thread.
    EXPECT_TRUE(eventually([&] { return h.get_file_priorities() == s.after; })) << s.args;
  }
}

// Sent as the viewer, so opening folders needs no change permission. The magnet has no metadata
// yet and adds no folder; the single-file torrent gives its save path, and the multi-file torrent
// gives its save path joined with its name, in the order the hashes were given.
TEST_F(WebApiActions, OpenFolderHandsTheTorrentsFolderToTheDesktop) {
  const loopback::test_torrent single = content("single.bin");
  const loopback::test_torrent multi = content("several", 2);
  add(single);
  add(multi);
  lt::add_torrent_params magnet = lt::parse_magnet_uri(
      "magnet:?xt=urn:btih:0123456789abcdef0123456789abcdef01234567&dn=pending");
  magnet.save_path = root.file("content");
  // Tagged like the fixture's own web UI torrents, so the history lists the magnet among them.
  magnet.userdata = pelmo::storage::client_data_for_tag(pelmo::storage::torrent_tags::webui);
  ses->add_torrent(std::move(magnet));
  lt::sha1_hash magnet_id;
  ASSERT_TRUE(
      pelmo::engine::parse_info_hash_hex("0123456789abcdef0123456789abcdef01234567", magnet_id));
  // Metadata must be present first, since it tells a single-file torrent from a folder.
  ASSERT_TRUE(history_has(single.id, [](const auto& st) { return st.has_metadata; }));
  ASSERT_TRUE(history_has(multi.id, [](const auto& st) { return st.has_metadata; }));
  ASSERT_TRUE(history_has(magnet_id));

  EXPECT_EQ(api("action=opentorrent-folder" + hash_args({magnet_id, single.id, multi.id}), "viewer")
                .status,
            200);
  EXPECT_EQ(opened_folders(),
            (std::vector<std::string>{root.file("content"), root.file("content") + "/several"}));
}

}  // namespace
}  // namespace webui_test

}  // namespace pelmo::webui
