// The host's reactions to torrent events: notifications through the platform
// services' recording back-end, the record of the last add, the download
// milestones and the torrents the host removes itself.
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <libtorrent/alert_types.hpp>
#include <libtorrent/torrent_status.hpp>

#include "engine/torrent_id.hpp"
#include "platform/system_notifier.hpp"
#include "storage/torrent_tags.hpp"
#include "tests/support/host_fixture.hpp"
#include "tests/support/host_parts.hpp"
#include "tests/support/loopback_swarm.hpp"
#include "tests/support/small_volume.hpp"

namespace pelmo::host {

namespace notification_kinds = pelmo::platform::notification_kinds;

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Counts the alerts of the host's types. Subscribed after the host, it sees each
// alert once the host has handled it.
struct alert_counter : pelmo::engine::alert_observer {
  // Counts delivered alerts per alert type. operator[] starts an unseen type at zero, so seen()
  // reads 0 for a type that never arrived.
  std::map<int, int> seen;
  int reached_finished = 0;  // state changes into finished
  void handle_alert(const lt::alert* a) override {
    ++seen[a->type()];
    // alert_cast yields null for every other alert type, so those only bump seen and never touch
    // reached_finished.
    if (const auto* s = lt::alert_cast<lt::state_changed_alert>(a))
      reached_finished += s->state == lt::torrent_status::finished ? 1 : 0;
  }
};

// One recorded notification, together with the torrent hash the platform stored under that
// notification's identifier. The tests compare these fields directly.
struct shown {
  int level;
  std::string title;
  std::string text;
  int kind;
  // Empty when the notification names no torrent. The tests expect it empty for removals,
  // deletions and failed adds.
  std::string torrent_hash;
};

// A host whose notifications go to a recorder.
class alert_host {
 public:
  // The recorder is attached before build(), so the host is built with it already in place and no
  // notification of the build escapes it.
  alert_host() : notifier(std::make_shared<pelmo::platform::recording_notifier>(nullptr)) {
    f.platform().attach_system_notifier(notifier, nullptr);
    f.build();
    // The list fixes which alert types the counter receives. A type left out stays at zero in
    // seen, so a wait on it would run to its timeout.
    parts(host()).dispatcher().subscribe(&counter, {4, 10, 33, 34, 35, 36, 41, 64, 67});
  }
  // counter is declared after f, so it is destroyed before the host. Unsubscribing here removes
  // its pointer from the dispatcher before that happens.
  ~alert_host() { parts(host()).dispatcher().unsubscribe(&counter); }

  web_session& host() { return f.host(); }

  // Rebuilt from the recorder on each call, so a vector taken earlier does not show later
  // notifications. Each hash is looked up through the platform by the notification's identifier.
  std::vector<shown> notifications() {
    std::vector<shown> out;
    for (const auto& n : notifier->notifications())
      out.push_back(
          {n.level, n.title, n.text, n.kind, f.platform().notification(n.identifier).torrent_hash});
    return out;
  }
  // Keeps the recorder's order. Tests take [0] or back() as the first or latest notification of a
  // kind.
  std::vector<shown> of_kind(int kind) {
    std::vector<shown> out;
    for (auto& n : notifications())
      if (n.kind == kind) out.push_back(n);
    return out;
  }
  // Used for "Torrent Files Kept", whose kind is unspecified and so cannot be picked out by
  // of_kind.
  std::vector<shown> titled(const std::string& title) {
    std::vector<shown> out;
    for (auto& n : notifications())
      if (n.title == title) out.push_back(n);
    return out;
  }

  // A new torrent over a new file of `size` bytes in "<name>/".
  loopback::test_torrent make(const std::string& name, int size = 64 * 1024) {
    // Pieces are 16 KiB. The default 64 KiB file gives 4 pieces, 256 KiB gives 16 and 1 MiB gives
    // 64.
    loopback::write_random_file(f.root().path() / name / (name + ".bin"), size);
    return loopback::make_torrent(f.root().path() / name / (name + ".bin"),
                                  f.root().path() / (name + ".torrent"), 16 * 1024);
  }

  // Adds and pumps until the host has handled the add.
  lt::torrent_handle add(lt::add_torrent_params params, pelmo::storage::torrent_tag tag) {
    // The tag travels as the torrent's userdata. The host's reaction to the add depends on it, as
    // AddsNotifyByTheirTag shows.
    params.userdata = pelmo::storage::client_data_for_tag(tag);
    // Counting from the current total lets add be called again and again. The wait ends on the
    // next add alert whether the add succeeded or failed.
    const int before = seen(lt::add_torrent_alert::alert_type);
    parts(host()).session().async_add_torrent(std::move(params));
    EXPECT_TRUE(
        f.pump_until(20s, [&] { return seen(lt::add_torrent_alert::alert_type) > before; }));
    // Looked up by last_id, which this overload never sets. Callers that pass raw params set
    // h.last_id first; otherwise the previous torrent's handle comes back.
    return parts(host()).session().find_torrent(last_id);
  }
  lt::torrent_handle add(const loopback::test_torrent& t, const fs::path& save_path,
                         pelmo::storage::torrent_tag tag) {
    // Set before the add, so the lookup in the other overload finds this torrent.
    last_id = t.id;
    return add(loopback::add_params(t, save_path), tag);
  }

  // A seeder that stays connected to the host after the download completed, as the
  // host stays to it: the milestones read the connected seeds when the host handles
  // a piece's alert, which may come after the last piece arrived.
  std::unique_ptr<lt::session> make_seeder() {
    lt::settings_pack keep;
    keep.set_bool(lt::settings_pack::close_redundant_connections, false);
    // Applied to the host's session as well as the seeder's, so neither side drops the link once
    // both hold every piece.
    parts(host()).session().apply_settings(keep);
    return loopback::make_session(keep);
  }

  int seen(int type) { return counter.seen[type]; }
  // Compares the running total, not the count since the call. Callers pass totals such as checked
  // + 1 or ++removals.
  bool wait_for(int type, int count = 1) {
    return f.pump_until(20s, [&] { return seen(type) >= count; });
  }

  // Declared first, so it is built before the notifier and destroyed last, after the destructor
  // has unsubscribed counter.
  host_fixture f;
  std::shared_ptr<pelmo::platform::recording_notifier> notifier;
  alert_counter counter;
  lt::sha1_hash last_id;
};

}  // namespace

// Each case adds one torrent and checks three things: the notification, the last-add record and
// the web UI opener. For a visible tag, new_tab decides between opening the web UI with the hash
// and showing the hash in the notification.
TEST(WebSessionAlerts, AddsNotifyByTheirTag) {
  struct add_case {
    const char* name;
    pelmo::storage::torrent_tag tag;
    bool new_tab;
    bool notified;
    bool hash_shown;
    bool opens_webui;
  };
  // The restored case uses an empty tag. Only it and webui_dialog stay silent.
  const add_case cases[] = {
      {"user", pelmo::storage::torrent_tags::webui, true, true, true, false},
      {"dialog", pelmo::storage::torrent_tags::webui_dialog, true, false, false, false},
      {"restored", {}, true, false, false, false},
      {"newtab", pelmo::storage::torrent_tags::visible, true, true, false, true},
      {"notab", pelmo::storage::torrent_tags::visible, false, true, true, false},
  };
  alert_host h;
  std::vector<std::string> opened;
  // Only the media argument is recorded, and the two flags are ignored. Here it receives the hex
  // info hash.
  h.host().set_webui_opener([&](bool, bool, const std::string& media) { opened.push_back(media); });
  for (const add_case& c : cases) {
    SCOPED_TRACE(c.name);
    h.host().settings().set_int("add_torrent_new_tab", c.new_tab ? 1 : 0);
    // Cleared every round, so a non-empty record afterwards can only come from this case's add.
    h.host().store().put_string("last_time_torrent_added", "");
    // The recorder keeps every earlier case's notifications, so counts are taken relative to this
    // value.
    const std::size_t before = h.notifications().size();
    opened.clear();
    auto t = h.make(c.name);
    h.add(t, h.f.root().path() / c.name, c.tag);

    auto all = h.notifications();
    ASSERT_EQ(all.size(), before + (c.notified ? 1 : 0));
    EXPECT_EQ(!h.host().store().get_string("last_time_torrent_added", "").empty(), c.notified);
    EXPECT_EQ(opened, c.opens_webui ? std::vector<std::string>{pelmo::engine::info_hash_hex(t.id)}
                                    : std::vector<std::string>{});
    if (!c.notified) continue;
    const shown& n = all.back();
    EXPECT_EQ(n.level, 2);
    EXPECT_EQ(n.title, "Torrent Added");
    EXPECT_EQ(n.text, t.name);
    EXPECT_EQ(n.kind, notification_kinds::torrent_added);
    EXPECT_EQ(n.torrent_hash, c.hash_shown ? pelmo::engine::info_hash_hex(t.id) : "");
  }
}

// The second add of the same torrent fails. It gives one failure notification at level 0 that
// names no hash.
TEST(WebSessionAlerts, AFailedAddNotifies) {
  alert_host h;
  auto t = h.make("twice");
  h.add(t, h.f.root().path() / "twice", pelmo::storage::torrent_tags::webui);
  auto again = loopback::add_params(t, h.f.root().path() / "twice");
  // Without this flag, libtorrent answers a duplicate add with the existing handle instead of an
  // error.
  again.flags |= lt::torrent_flags::duplicate_is_error;
  h.add(again, pelmo::storage::torrent_tags::webui);
  auto failed = h.of_kind(notification_kinds::failure_adding_torrent);
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].level, 0);
  EXPECT_EQ(failed[0].title, "Torrent Add Failed");
  EXPECT_EQ(failed[0].torrent_hash, "");
}

// Downloading to finished shows "Torrent Ready to Play" once; the milestones of
// the download are kept until the torrent is removed.
TEST(WebSessionAlerts, AFinishedDownloadNotifiesAndKeepsItsMilestones) {
  alert_host h;
  // 1 MiB in 16 KiB pieces is 64 pieces, so the 20 percent mark is passed part way through the
  // download.
  auto t = h.make("movie", 1 << 20);
  auto seeder = h.make_seeder();
  seeder->add_torrent(loopback::add_params(t, h.f.root().path() / "movie"));
  // The download goes into the fixture's downloads folder, while the seeder reads from root/movie.
  auto handle = h.add(t, h.f.downloads(), pelmo::storage::torrent_tags::webui);
  loopback::connect(handle, *seeder);
  ASSERT_TRUE(h.f.pump_until(
      60s, [&] { return !h.of_kind(notification_kinds::torrent_completed).empty(); }));
  auto done = h.of_kind(notification_kinds::torrent_completed);
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0].level, 2);
  EXPECT_EQ(done[0].title, "Torrent Ready to Play");
  EXPECT_EQ(done[0].text, t.name);
  EXPECT_EQ(done[0].torrent_hash, pelmo::engine::info_hash_hex(t.id));

  auto& milestones = parts(h.host()).download_milestones();
  ASSERT_EQ(milestones.count(handle), 1u);
  const milestone_record& m = milestones.at(handle);
  // At 20 percent, the only connected peer is the seeder, kept connected by make_seeder.
  EXPECT_EQ(m.seeds_at_20pct, 1);
  EXPECT_EQ(m.peers_at_20pct, 0);
  EXPECT_LE(m.time_to_first_byte, m.time_to_20pct);

  // The milestone record is keyed by handle and goes with the torrent's removal.
  parts(h.host()).session().remove_torrent(handle);
  ASSERT_TRUE(h.wait_for(lt::torrent_removed_alert::alert_type));
  EXPECT_EQ(parts(h.host()).download_milestones().count(handle), 0u);
}

// Milestones time a download: a magnet link's pieces count once its metadata came,
// while a torrent whose pieces were all there when it was added records none.
TEST(WebSessionAlerts, MilestonesCountDownloadedPiecesOnly) {
  alert_host h;
  auto t = h.make("magnet", 1 << 20);
  auto seeder = h.make_seeder();
  seeder->add_torrent(loopback::add_params(t, h.f.root().path() / "magnet"));
  // Only the info hash is given, so the torrent starts without metadata and gets it from the
  // seeder.
  lt::add_torrent_params link;
  link.info_hashes = lt::info_hash_t(t.id);
  link.save_path = h.f.downloads();
  // Set by hand, because the raw-params overload of add does not set last_id.
  h.last_id = t.id;
  auto downloaded = h.add(link, pelmo::storage::torrent_tags::webui);
  loopback::connect(downloaded, *seeder);
  ASSERT_TRUE(h.f.pump_until(
      60s, [&] { return !h.of_kind(notification_kinds::torrent_completed).empty(); }));
  ASSERT_EQ(parts(h.host()).download_milestones().count(downloaded), 1u);
  EXPECT_EQ(parts(h.host()).download_milestones().at(downloaded).seeds_at_20pct, 1);

  auto r = h.make("restored", 256 * 1024);
  auto params = loopback::add_params(r, h.f.root().path() / "restored");
  // Every piece is marked as already had, and paused and auto_managed are cleared, so the torrent
  // checks and seeds at once without downloading.
  params.have_pieces.resize(r.info->num_pieces(), true);
  params.flags &= ~(lt::torrent_flags::paused | lt::torrent_flags::auto_managed);
  // A baseline, so the wait below is for this torrent's check and not an earlier one.
  const int checked = h.seen(lt::torrent_checked_alert::alert_type);
  h.last_id = r.id;
  auto restored = h.add(params, pelmo::storage::torrent_tags::visible);
  ASSERT_TRUE(h.wait_for(lt::torrent_checked_alert::alert_type, checked + 1));
  ASSERT_TRUE(h.f.pump_until(20s, [&] { return restored.status().is_seeding; }));
  // The predicate is never true, so this only pumps for 200 ms. That gives late alerts time to be
  // handled before the absence of a record is checked.
  h.f.pump_until(200ms, [] { return false; });
  EXPECT_EQ(parts(h.host()).download_milestones().count(restored), 0u);
}

TEST(WebSessionAlerts, ATorrentWithNothingWantedFinishesQuietly) {
  alert_host h;
  auto t = h.make("skipped");
  auto params = loopback::add_params(t, h.f.downloads());
  params.flags &= ~(lt::torrent_flags::paused | lt::torrent_flags::auto_managed);
  h.last_id = t.id;
  auto handle = h.add(params, pelmo::storage::torrent_tags::webui);
  // Waits for the downloading state first, so the move to finished that follows is a state change
  // the counter sees.
  ASSERT_TRUE(h.f.pump_until(
      20s, [&] { return handle.status().state == lt::torrent_status::downloading; }));
  // The torrent's only file is not wanted, so it finishes with nothing downloaded and must not
  // announce completion.
  handle.prioritize_files(std::vector<lt::download_priority_t>{lt::dont_download});
  ASSERT_TRUE(h.f.pump_until(20s, [&] { return h.counter.reached_finished == 1; }));
  EXPECT_TRUE(h.of_kind(notification_kinds::torrent_completed).empty());
}

TEST(WebSessionAlerts, RemovalsAndDeletionsNotify) {
  struct removal_case {
    const char* name;
    bool delete_files;
    bool blocked;  // a non-empty folder where the file should be
    std::vector<int> kinds;
  };
  const removal_case cases[] = {
      {"kept", false, false, {notification_kinds::torrent_removed}},
      {"deleted",
       true,
       false,
       {notification_kinds::torrent_removed, notification_kinds::torrent_files_deleted}},
      {"stuck",
       true,
       true,
       {notification_kinds::torrent_removed, notification_kinds::failure_deleting_torrent_files}},
  };
  alert_host h;
  int removals = 0;
  for (const removal_case& c : cases) {
    SCOPED_TRACE(c.name);
    auto t = h.make(c.name);
    fs::path save = h.f.root().path() / c.name;
    if (c.blocked) {
      save = h.f.root().path() / (std::string(c.name) + "-blocked");
      // A non-empty folder takes the place of the torrent's file, so deleting the files fails.
      loopback::write_random_file(save / (std::string(c.name) + ".bin") / "inside", 10);
    }
    // An empty tag: removal notifications do not depend on a tag here.
    auto handle = h.add(t, save, {});
    const std::size_t before = h.notifications().size();
    parts(h.host()).session().remove_torrent(
        handle, c.delete_files ? lt::session::delete_files : lt::remove_flags_t{});
    // wait_for counts totals, so the count grows by one per case.
    ASSERT_TRUE(h.wait_for(lt::torrent_removed_alert::alert_type, ++removals));
    if (c.delete_files) {
      // A deleting removal adds a second notification, deleted or failed. It can arrive after the
      // removed one, so this waits for both.
      ASSERT_TRUE(h.f.pump_until(20s, [&] { return h.notifications().size() == before + 2; }));
    }
    auto all = h.notifications();
    std::vector<int> kinds;
    for (std::size_t i = before; i < all.size(); ++i) {
      kinds.push_back(all[i].kind);
      EXPECT_EQ(all[i].text, t.name);
      EXPECT_EQ(all[i].torrent_hash, "");
      // Only the failed deletion uses level 0. Removed and deleted use level 2.
      EXPECT_EQ(all[i].level,
                all[i].kind == notification_kinds::failure_deleting_torrent_files ? 0 : 2);
    }
    EXPECT_EQ(kinds, c.kinds);
  }
  // Titles are checked once after the loop, from the first notification of each kind.
  EXPECT_EQ(h.of_kind(notification_kinds::torrent_removed)[0].title, "Torrent Removed");
  EXPECT_EQ(h.of_kind(notification_kinds::torrent_files_deleted)[0].title, "Torrent Files Deleted");
  EXPECT_EQ(h.of_kind(notification_kinds::failure_deleting_torrent_files)[0].title,
            "Torrent Files Delete Failed");
}

// A move onto a folder that already holds the torrent's files keeps its old copy:
// the user is told where it stays, once. A move that leaves nothing behind tells
// nothing.
TEST(WebSessionAlerts, AMoveOntoTheTorrentsFilesTellsWhereTheOldCopyStays) {
  alert_host h;
  auto onto = h.make("onto");
  auto plain = h.make("plain");
  const fs::path dest = h.f.root().path() / "dest";
  fs::create_directories(dest);
  // Only onto gets a copy at dest in advance. Its move then keeps both copies, while plain's file
  // leaves its folder.
  fs::copy_file(h.f.root().path() / "onto" / "onto.bin", dest / "onto.bin");
  int moves = 0;
  // plain moves first, so the single "Torrent Files Kept" notification counted at the end can only
  // come from onto.
  for (const loopback::test_torrent* t : {&plain, &onto}) {
    const std::string name = t == &onto ? "onto" : "plain";
    SCOPED_TRACE(name);
    const lt::torrent_handle handle =
        h.add(*t, h.f.root().path() / name, pelmo::storage::torrent_tags::webui);
    ASSERT_TRUE(h.f.pump_until(20s, [&] { return handle.status().is_seeding; }));
    // With dont_replace, a file already at the destination is used as is and the source copy is
    // not removed.
    handle.move_storage(dest.string(), lt::move_flags_t::dont_replace);
    ++moves;
    // Waits for the storage_moved alert as well as the new path, so the host has handled the move
    // before anything is checked.
    ASSERT_TRUE(h.f.pump_until(20s, [&] {
      return handle.status(lt::torrent_handle::query_save_path).save_path == dest.string() &&
             h.seen(lt::storage_moved_alert::alert_type) >= moves;
    }));
  }
  EXPECT_TRUE(fs::exists(h.f.root().path() / "onto" / "onto.bin"));
  EXPECT_FALSE(fs::exists(h.f.root().path() / "plain" / "plain.bin"));
  const std::vector<shown> told = h.titled("Torrent Files Kept");
  ASSERT_EQ(told.size(), 1u);
  EXPECT_EQ(told[0].level, 2);
  EXPECT_EQ(told[0].kind, notification_kinds::unspecified);
  // The text names the file, the count and the folder where the old copy stays, and also mentions
  // dest.
  EXPECT_NE(told[0].text.find("onto.bin: 1 file(s) of it stay in " +
                              (h.f.root().path() / "onto").string()),
            std::string::npos)
      << told[0].text;
  EXPECT_NE(told[0].text.find(dest.string()), std::string::npos) << told[0].text;
}

// A move to a disk without room for the torrent fails: the torrent stays where it
// was, whole, and the user is told where the copies the move made stay.
TEST(WebSessionAlerts, AFailedMoveTellsWhereItsCopiesStay) {
  PELMO_REQUIRE_MOUNTING();
  alert_host h;
  auto t = h.make("big", 256 * 1024);
  // The volume holds 128 KiB, half of the 256 KiB file, so the move cannot complete.
  small_volume disk((h.f.root().path() / "disk").string(), 128 * 1024);
  const fs::path dest = h.f.root().path() / "disk" / "dest";
  const lt::torrent_handle handle =
      h.add(t, h.f.root().path() / "big", pelmo::storage::torrent_tags::webui);
  ASSERT_TRUE(h.f.pump_until(20s, [&] { return handle.status().is_seeding; }));
  // The destination is noted before the move. The notification then names dest as where the copies
  // stay.
  parts(h.host()).resume().note_move(t.id, dest.string());
  handle.move_storage(dest.string(), lt::move_flags_t::dont_replace);
  ASSERT_TRUE(
      h.f.pump_until(20s, [&] { return h.seen(lt::storage_moved_failed_alert::alert_type) > 0; }));
  // After the failure, the save path and the full 256 KiB file are still at the old place.
  EXPECT_EQ(handle.status(lt::torrent_handle::query_save_path).save_path,
            (h.f.root().path() / "big").string());
  EXPECT_EQ(fs::file_size(h.f.root().path() / "big" / "big.bin"), 256u * 1024);
  const std::vector<shown> told = h.titled("Torrent Files Kept");
  ASSERT_EQ(told.size(), 1u);
  EXPECT_NE(told[0].text.find("big.bin: 1 file(s) of it stay in " + dest.string()),
            std::string::npos)
      << told[0].text;
  EXPECT_NE(told[0].text.find("failed"), std::string::npos) << told[0].text;
}

// A failing background task is removed by the host itself: that removal shows
// nothing, the next removal of the same torrent does.
TEST(WebSessionAlerts, TheHostsOwnRemovalIsSwallowedOnce) {
  alert_host h;
  auto t = h.make("task");
  // Setting the hash and calling mark_task makes this torrent the background task before it is
  // added.
  h.host().settings().set_str("bg_task_info_hash", pelmo::engine::info_hash_hex(t.id));
  parts(h.host()).bg_update().mark_task();
  ASSERT_TRUE(parts(h.host()).bg_update().is_bg_update_torrent(t.id));
  // A regular file where a folder is needed, so the save path below it cannot be created and the
  // task's torrent fails.
  std::ofstream(h.f.root().path() / "plain") << "a file, not a folder";
  auto params = loopback::add_params(t, h.f.root().path() / "plain" / "below");
  params.flags &= ~(lt::torrent_flags::paused | lt::torrent_flags::auto_managed);
  h.last_id = t.id;
  h.add(params, {});
  ASSERT_TRUE(h.wait_for(lt::torrent_removed_alert::alert_type));
  // Either outcome of deleting the files is enough. The test only needs the host to have finished
  // its own removal.
  ASSERT_TRUE(h.f.pump_until(20s, [&] {
    return h.seen(lt::torrent_deleted_alert::alert_type) +
               h.seen(lt::torrent_delete_failed_alert::alert_type) >=
           1;
  }));
  // The host's own removal of its task shows no notification at all.
  EXPECT_TRUE(h.notifications().empty());
  EXPECT_FALSE(parts(h.host()).bg_update().is_bg_update_torrent(t.id));
  // The failure is reported; the clear that follows empties the whole task record.
  EXPECT_EQ(h.host().settings().get_str("bg_task_state", "x"), "");
  EXPECT_EQ(h.host().settings().get_str("bg_task_info_hash", "x"), "");

  // Added again, it is no longer a task, so removing it this time notifies.
  auto again = h.add(t, h.f.root().path() / "task", {});
  parts(h.host()).session().remove_torrent(again);
  ASSERT_TRUE(h.wait_for(lt::torrent_removed_alert::alert_type, 2));
  // Exactly one removal notification in total: the one swallowed earlier is not counted here.
  EXPECT_EQ(h.of_kind(notification_kinds::torrent_removed).size(), 1u);
}

// The user adding the content of the hidden task ends the task; the torrent is
// the user's and stays, without a notification.
TEST(WebSessionAlerts, AUserAddOfTheHiddenTaskEndsTheTaskAndKeepsTheTorrent) {
  alert_host h;
  auto t = h.make("same");
  h.host().settings().set_str("bg_task_info_hash", pelmo::engine::info_hash_hex(t.id));
  parts(h.host()).bg_update().mark_task();
  // A user add, with the webui tag, of the torrent the task holds.
  auto handle = h.add(t, h.f.root().path() / "same", pelmo::storage::torrent_tags::webui);
  EXPECT_TRUE(handle.is_valid());
  // No notification and no last-add record, although the webui tag notifies in
  // AddsNotifyByTheirTag.
  EXPECT_TRUE(h.notifications().empty());
  EXPECT_TRUE(h.host().store().get_string("last_time_torrent_added", "").empty());
  EXPECT_FALSE(parts(h.host()).bg_update().is_bg_update_torrent(t.id));
  // The failure is reported; the clear that follows empties the whole task record.
  EXPECT_EQ(h.host().settings().get_str("bg_task_state", "x"), "");
  // The torrent stays in the session as the user's, even though the task ended.
  EXPECT_TRUE(parts(h.host()).session().find_torrent(t.id).is_valid());
}

}  // namespace pelmo::host
