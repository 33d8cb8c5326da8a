// A torrent whose removal was asked for is out of reach of every later action
// until the engine reports it removed, and add/remove/control requests racing on
// the same torrents from several clients leave the process standing.
#include <atomic>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <libtorrent/torrent_flags.hpp>

#include "tests/webui/webui_api_fixture.hpp"

namespace pelmo::webui {

namespace webui_test {
namespace {

using WebApiRemoval = WebApi;

// Every action that takes a torrent, with the arguments it needs besides the
// hash. `commit_folder` is a temp folder path (no characters to escape).
std::vector<std::string> torrent_actions(const std::string& commit_folder) {
  return {"action=start",
          "action=forcestart",
          "action=stop",
          "action=pause",
          "action=unpause",
          "action=queueup",
          "action=queuedown",
          "action=queuetop",
          "action=queuebottom",
          "action=getfiles",
          "action=getpeers",
          "action=getprops",
          "action=recheck",
          "action=setprio&p=0&f=0",
          "action=opentorrent-folder",
          "action=commit-torrent&start=1&save_path=" + commit_folder,
          "action=remove",
          "action=removetorrent",
          "action=discard-torrent",
          "action=removedata",
          "action=removedatatorrent"};
}

TEST_F(WebApiRemoval, ATorrentBeingRemovedIsOutOfReachOfEveryAction) {
  const loopback::test_torrent t = content("going.bin");
  const lt::torrent_handle h = add(t);
  ASSERT_TRUE(history_has(t.id, [](const lt::torrent_status& st) { return st.has_metadata; }));
  ASSERT_TRUE(eventually([&] { return !(h.status().flags & lt::torrent_flags::paused); }));
  const std::string hex = pelmo::engine::info_hash_hex(t.id);
  const fs::path file = root.path() / "content" / "going.bin";
  const auto priorities = h.get_file_priorities();
  fs::create_directories(root.path() / "committed");

  // The removal is asked for but the engine has not reported it yet: the mark
  // stays while the torrent is still in the session.
  const lt::torrent_status listed = history->status_of(t.id);
  ASSERT_TRUE(history->request_removal(listed, [] {}));
  EXPECT_TRUE(history->removal_requested(t.id));
  EXPECT_FALSE(history->status_of(t.id).handle.is_valid());
  EXPECT_FALSE(history->request_removal(listed, [] { ADD_FAILURE() << "removed twice"; }));
  EXPECT_FALSE(history->act_on(listed, [] { ADD_FAILURE() << "acted on"; }));

  sink->clear();
  for (const std::string& action : torrent_actions(root.file("committed"))) {
    const http_response r = api(action + "&hash=" + hex);
    EXPECT_EQ(r.status, 200) << action;
    EXPECT_FALSE(r.has_header("Vesk-Notice")) << action;
    const nlohmann::json body = json_of(r);
    for (const char* key : {"props", "files", "peers"}) {
      if (body.contains(key)) {
        EXPECT_TRUE(body[key].empty()) << action;
      }
    }
  }
  const nlohmann::json magnet = json_of(api("action=magnet-link&hash=" + hex));
  EXPECT_EQ(magnet["link"], "magnet:?xt=urn:btih:" + hex);

  EXPECT_TRUE(ses->find_torrent(t.id).is_valid());
  EXPECT_FALSE(h.status().flags & lt::torrent_flags::paused);
  EXPECT_EQ(h.status().save_path, root.file("content"));
  EXPECT_EQ(h.get_file_priorities(), priorities);
  EXPECT_TRUE(fs::exists(file));
  EXPECT_TRUE(tasks.removals().empty());
  EXPECT_TRUE(opened_folders().empty());
  EXPECT_FALSE(sink->contains(hex)) << ::testing::PrintToString(sink->lines());

  // Its removed alert lifts the mark; the same torrent added again is reachable.
  ses->remove_torrent(h);
  ASSERT_TRUE(eventually([&] { return !history->removal_requested(t.id); }));
  add(t);
  ASSERT_TRUE(history_has(t.id));
  EXPECT_EQ(api("action=stop&hash=" + hex).status, 200);
  EXPECT_TRUE(sink->contains("[webui] [info] Paused torrent " + hex));
}

// A removal the engine never carries out (the torrent was gone already) leaves
// no mark behind once that torrent comes back.
TEST_F(WebApiRemoval, AFailedRemovalCallLeavesNoMark) {
  const loopback::test_torrent t = content("failed.bin");
  add(t);
  ASSERT_TRUE(history_has(t.id));
  const lt::torrent_status listed = history->status_of(t.id);
  EXPECT_THROW(history->request_removal(listed, [] { throw std::runtime_error("engine said no"); }),
               std::runtime_error);
  EXPECT_FALSE(history->removal_requested(t.id));
  EXPECT_TRUE(history->status_of(t.id).handle.is_valid());
}

// Clients add torrents, remove them and at once start, recheck or otherwise act
// on them, while others fire every action at the same torrents. The engine must
// never get a call for a torrent whose storage is gone.
TEST_F(WebApiRemoval, ActionsRacingRemovalsFromSeveralClients) {
  constexpr int torrents = 4;
  std::vector<loopback::test_torrent> list;
  for (int i = 0; i < torrents; ++i) list.push_back(content("race" + std::to_string(i), 2));
  fs::create_directories(root.path() / "committed");
  const std::vector<std::string> actions = torrent_actions(root.file("committed"));
  const std::vector<std::string> follow_ups = {"action=start", "action=unpause", "action=recheck",
                                               "action=forcestart", "action=setprio&p=3&f=1"};
  const std::vector<std::string> removals = {"action=remove", "action=discard-torrent",
                                             "action=removetorrent"};
  const auto deadline = std::chrono::steady_clock::now() + 3s;
  std::atomic<int> cycles{0};
  std::atomic<int> failures{0};

  // One owner per torrent: add it, remove it and follow up at once.
  std::vector<std::thread> clients;
  for (int i = 0; i < torrents; ++i) {
    clients.emplace_back([&, i] {
      const loopback::test_torrent& t = list[static_cast<std::size_t>(i)];
      const std::string hashes = "&hash=" + pelmo::engine::info_hash_hex(t.id);
      std::size_t round = 0;
      // At least one round each, however late a loaded machine starts the thread.
      do {
        // Into an empty folder: nothing to check, nothing a removal could delete.
        add(t, true);
        // Listed, unless another client removed it first.
        if (!eventually(
                [&] {
                  return history->status_of(t.id).handle.is_valid() ||
                         !ses->find_torrent(t.id).is_valid();
                },
                10s)) {
          ++failures;
          return;
        }
        if (round % 2 == 1) api("action=recheck" + hashes);
        api(removals[round % removals.size()] + hashes);
        for (const std::string& follow : follow_ups) api(follow + hashes);
        if (!eventually([&] { return !ses->find_torrent(t.id).is_valid(); }, 10s)) {
          ++failures;
          return;
        }
        ++round;
        ++cycles;
      } while (std::chrono::steady_clock::now() < deadline);
    });
  }
  // Two more clients fire random actions at random torrents.
  for (int k = 0; k < 2; ++k) {
    clients.emplace_back([&, k] {
      std::mt19937 random(static_cast<unsigned>(k + 1));
      while (std::chrono::steady_clock::now() < deadline) {
        const auto& t = list[random() % list.size()];
        const std::string& action = actions[random() % actions.size()];
        // Removing data would only find an empty folder; still asked for.
        const http_response r = api(action + "&hash=" + pelmo::engine::info_hash_hex(t.id));
        if (r.status != 200) ++failures;
      }
    });
  }
  for (auto& c : clients) c.join();

  EXPECT_EQ(failures.load(), 0);
  EXPECT_GT(cycles.load(), 0);
  EXPECT_EQ(json_of(api("action=ping"))["reply"], "pong");
  // Every mark went with its torrent.
  for (const auto& t : list) {
    if (ses->find_torrent(t.id).is_valid()) continue;
    EXPECT_TRUE(eventually([&] { return !history->removal_requested(t.id); })) << t.id;
  }
}

}  // namespace
}  // namespace webui_test

}  // namespace pelmo::webui
