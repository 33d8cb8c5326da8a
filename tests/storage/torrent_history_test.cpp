/*
 * Tests torrent_history against a real loopback session, with the history reading alerts that the
 * test itself feeds through an alert_dispatcher. The fixture builds the session, dispatcher, adder
 * and history in that order and takes them down in reverse. Each test adds or changes torrents,
 * then calls pump_until to pull alerts and count them by type until a condition holds. It then
 * queries the history by frame: frame 0 asks for everything, and a frame taken from current_frame
 * or changes_since asks only for what changed after it. The tests check updated_since (split into
 * main and dialog lists), removed_since, visit_changes, status_of and take_add_errors.
 */
#include "storage/torrent_history.hpp"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <spdlog/logger.h>
#include <libtorrent/alert_types.hpp>
#include <libtorrent/magnet_uri.hpp>
#include <libtorrent/torrent_flags.hpp>
#include <libtorrent/torrent_info.hpp>

#include "engine/alert_dispatcher.hpp"
#include "engine/torrent_id.hpp"
#include "storage/save_resume.hpp"
#include "storage/torrent_tags.hpp"
#include "tests/support/direct_adder.hpp"
#include "tests/support/loopback_swarm.hpp"
#include "tests/support/test_log_sink.hpp"

namespace pelmo::storage {

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Reduces a status list to the set of its torrent ids, so tests compare membership without
// depending on order.
template <typename Status>
std::set<lt::sha1_hash> ids_of(const std::vector<Status>& list) {
  std::set<lt::sha1_hash> ids;
  for (const auto& st : list) ids.insert(pelmo::engine::torrent_id(st.info_hashes));
  return ids;
}

class TorrentHistory : public ::testing::Test {
 protected:
  // The history holds references to the session, dispatcher and adder, so it is built last.
  void SetUp() override {
    ses = loopback::make_session();
    dispatcher = std::make_unique<pelmo::engine::alert_dispatcher>(*ses);
    adder = std::make_unique<loopback::direct_adder>(*ses);
    history = std::make_unique<torrent_history>(*ses, *dispatcher, *adder);
  }
  // The history is stopped first and every member is then reset in reverse build order, so nothing
  // outlives what it refers to; the session goes last.
  void TearDown() override {
    if (history) history->stop();
    history.reset();
    adder.reset();
    dispatcher.reset();
    ses.reset();
  }

  // A small torrent whose complete content lies in dir/"data".
  loopback::test_torrent content(const std::string& name) {
    // 16 KiB of random bytes, with the .torrent written beside the data folder rather than inside
    // it.
    loopback::write_random_file(dir.path() / "data" / name, 16 * 1024);
    return loopback::make_torrent(dir.path() / "data" / name, dir.path() / (name + ".torrent"));
  }

  // The tag travels in the add's userdata, and the default {} adds the torrent untagged. The add
  // is asynchronous, so the history sees it only after alerts are pumped.
  void add(const loopback::test_torrent& t, torrent_tag tag = {}) {
    lt::add_torrent_params p = loopback::add_params(t, dir.path() / "data");
    p.userdata = client_data_for_tag(tag);
    ses->async_add_torrent(std::move(p));
  }

  // Every alert is counted in `delivered` before the dispatcher gets it, so tests can wait on
  // counts. Returns false if `done` is still false after the timeout (10 s by default).
  bool pump_until(const std::function<bool()>& done, std::chrono::milliseconds timeout = 10s) {
    return loopback::wait_until(*ses, timeout, done, [&](const std::vector<lt::alert*>& alerts) {
      for (const lt::alert* a : alerts) ++delivered[a->type()];
      dispatcher->deliver(alerts);
    });
  }

  // Waits until `type` has been delivered `count` times in all.
  bool pump_until_delivered(int type, int count) {
    // The counts add up from SetUp, so a test waiting for its third add passes 3, not 1.
    return pump_until([&] { return delivered[type] >= count; });
  }

  // updated_since fills both lists; this helper keeps only the main one, and pending keeps only
  // the dialog one.
  std::set<lt::sha1_hash> updated(std::int32_t frame) {
    std::vector<lt::torrent_status> main, dialog;
    history->updated_since(frame, main, dialog);
    return ids_of(main);
  }
  std::set<lt::sha1_hash> pending(std::int32_t frame) {
    std::vector<lt::torrent_status> main, dialog;
    history->updated_since(frame, main, dialog);
    return ids_of(dialog);
  }
  std::vector<lt::sha1_hash> removed(std::int32_t frame) {
    std::vector<lt::sha1_hash> out;
    history->removed_since(frame, out);
    return out;
  }

  loopback::temp_folder dir;
  std::unique_ptr<lt::session> ses;
  std::unique_ptr<pelmo::engine::alert_dispatcher> dispatcher;
  std::unique_ptr<loopback::direct_adder> adder;
  std::unique_ptr<torrent_history> history;
  // Alert type to the number of alerts of that type delivered since SetUp.
  std::map<int, int> delivered;
};

const int added_type = lt::add_torrent_alert::alert_type;
const int removed_type = lt::torrent_removed_alert::alert_type;

// The three adds are untagged, visible and webui, and all three land in the main list.
TEST_F(TorrentHistory, FrameZeroAnswersEverythingAndTheReturnedFrameNothing) {
  std::vector<loopback::test_torrent> torrents = {content("a.bin"), content("b.bin"),
                                                  content("c.bin")};
  add(torrents[0]);
  add(torrents[1], torrent_tags::visible);
  add(torrents[2], torrent_tags::webui);
  ASSERT_TRUE(pump_until_delivered(added_type, 3));

  const std::set<lt::sha1_hash> all = {torrents[0].id, torrents[1].id, torrents[2].id};
  EXPECT_EQ(updated(0), all);
  EXPECT_TRUE(pending(0).empty());
  EXPECT_TRUE(removed(0).empty());

  // After three adds the frame has moved past 1.
  const std::int32_t frame = history->current_frame();
  EXPECT_GT(frame, 1);
  EXPECT_TRUE(updated(frame).empty());
  EXPECT_TRUE(pending(frame).empty());
  EXPECT_TRUE(removed(frame).empty());
  // Queries only read the frame; they never advance it.
  EXPECT_EQ(history->current_frame(), frame);

  EXPECT_EQ(history->status_of(torrents[1].id).name, "b.bin");
  // An id under which no torrent was added; status_of answers it with a default status rather than
  // failing.
  lt::sha1_hash unknown;
  unknown[0] = 1;
  EXPECT_FALSE(history->status_of(unknown).handle.is_valid());
  EXPECT_TRUE(history->status_of(unknown).name.empty());
}

TEST_F(TorrentHistory, AddedTorrentIsListedAtOnceWithWhatItsAddKnew) {
  auto t = content("movie.bin");
  add(t);
  ASSERT_TRUE(pump_until_delivered(added_type, 1));
  const lt::torrent_status st = history->status_of(t.id);
  EXPECT_EQ(st.handle, ses->find_torrent(t.id));
  EXPECT_EQ(pelmo::engine::torrent_id(st.info_hashes), t.id);
  EXPECT_EQ(st.name, "movie.bin");
  EXPECT_EQ(st.save_path, (dir.path() / "data").string());
  EXPECT_TRUE(st.has_metadata);
  const auto ti = st.torrent_file.lock();
  ASSERT_TRUE(ti);
  EXPECT_EQ(ti->total_size(), 16 * 1024);
  // The history holds the engine's own torrent_info object, not a copy.
  EXPECT_EQ(ti.get(), ses->find_torrent(t.id).torrent_file().get());
}

// Until the engine's first report the sizes come from the add: nothing wanted and
// nothing done would read as complete.
TEST_F(TorrentHistory, AddedTorrentDoesNotReadCompleteBeforeTheEnginesReport) {
  loopback::write_random_file(dir.path() / "pair" / "a.bin", 20000);
  loopback::write_random_file(dir.path() / "pair" / "b.bin", 30000);
  const auto t = loopback::make_torrent(dir.path() / "pair", dir.path() / "pair.torrent");
  // The save path "empty" holds no files, and the torrent is paused and not auto-managed, so the
  // engine neither starts it nor sends a report of its own. Wanted is 20000 + 30000 = 50000, and
  // done stays 0.
  lt::add_torrent_params p = loopback::add_params(t, dir.path() / "empty");
  p.flags |= lt::torrent_flags::paused;
  p.flags &= ~lt::torrent_flags::auto_managed;
  ses->async_add_torrent(std::move(p));
  ASSERT_TRUE(pump_until_delivered(added_type, 1));
  const lt::torrent_status st = history->status_of(t.id);
  EXPECT_EQ(st.total_wanted, 50000);
  EXPECT_EQ(st.total_wanted_done, 0);
}

TEST_F(TorrentHistory, RemovedTorrentIsListedAfterTheCallersFrame) {
  auto kept = content("kept.bin");
  auto gone = content("gone.bin");
  add(kept);
  add(gone);
  ASSERT_TRUE(pump_until_delivered(added_type, 2));
  const std::int32_t frame = history->current_frame();

  // A removal is reported only to callers that hold a frame from before it.
  ses->remove_torrent(ses->find_torrent(gone.id));
  ASSERT_TRUE(pump_until_delivered(removed_type, 1));
  EXPECT_EQ(removed(frame), std::vector<lt::sha1_hash>{gone.id});
  EXPECT_EQ(updated(frame).count(gone.id), 0u);
  EXPECT_EQ(updated(0), std::set<lt::sha1_hash>{kept.id});
  EXPECT_FALSE(history->status_of(gone.id).handle.is_valid());
  // A caller starting from scratch never saw it.
  EXPECT_TRUE(removed(0).empty());

  // A removal advances the frame, and a query from the new frame sees no removals.
  const std::int32_t next = history->current_frame();
  EXPECT_GT(next, frame);
  EXPECT_TRUE(removed(next).empty());
}

TEST_F(TorrentHistory, ChangesSinceHandsOutTheFrameTheVisitStopsAt) {
  auto kept = content("kept.bin");
  auto gone = content("gone.bin");
  add(kept);
  add(gone, torrent_tags::webui_dialog);
  ASSERT_TRUE(pump_until_delivered(added_type, 2));
  // Collects the ids that visit_changes passes to its callback between two frames, for either the
  // main list or the dialog list.
  const auto visited = [&](std::int32_t since, std::int32_t until, bool dialog) {
    std::set<lt::sha1_hash> ids;
    history->visit_changes(since, until, dialog, [&](const lt::torrent_status& st) {
      ids.insert(pelmo::engine::torrent_id(st.info_hashes));
    });
    return ids;
  };

  // With frame 0, kept counts as one update and the dialog torrent gone counts as pending, and the
  // returned frame equals current_frame.
  const torrent_history::changes all = history->changes_since(0);
  EXPECT_EQ(all.updated, 1u);
  EXPECT_EQ(all.pending_dialog, 1u);
  EXPECT_TRUE(all.removed.empty());
  EXPECT_GT(all.frame, 1);
  EXPECT_EQ(history->current_frame(), all.frame);

  // One touched after the frame was handed out is still visited from scratch, and
  // again by the next poll.
  const lt::torrent_handle touched = ses->find_torrent(kept.id);
  // Unsetting auto-managed first stops the engine's queue from resuming the torrent before the
  // pause is reported.
  touched.unset_flags(lt::torrent_flags::auto_managed);
  touched.pause();
  ASSERT_TRUE(pump_until([&] { return updated(all.frame).count(kept.id) == 1; }));
  // One added after the frame was handed out waits for the next poll.
  auto late = content("late.bin");
  add(late);
  ASSERT_TRUE(pump_until_delivered(added_type, 3));
  // With until = all.frame, late is left out even though it was added before this call.
  EXPECT_EQ(visited(0, all.frame, false), std::set<lt::sha1_hash>{kept.id});
  EXPECT_EQ(visited(0, all.frame, true), std::set<lt::sha1_hash>{gone.id});

  ses->remove_torrent(ses->find_torrent(gone.id));
  ASSERT_TRUE(pump_until_delivered(removed_type, 1));
  const torrent_history::changes next = history->changes_since(all.frame);
  // gone leaves the pending count once removed, and the removal shows up only for callers whose
  // frame came before it.
  EXPECT_EQ(next.removed, std::vector<lt::sha1_hash>{gone.id});
  EXPECT_EQ(next.pending_dialog, 0u);
  EXPECT_GE(next.updated, 1u);
  // The touched torrent kept and the late add both fall between the two frames.
  EXPECT_EQ(visited(all.frame, next.frame, false), (std::set<lt::sha1_hash>{kept.id, late.id}));
  EXPECT_GT(next.frame, all.frame);
  EXPECT_TRUE(history->changes_since(next.frame).removed.empty());
}

// The frame is taken before the add, so both the add and the removal come after it.
TEST_F(TorrentHistory, TorrentAddedAndRemovedBetweenTwoPollsIsNotReported) {
  auto brief = content("brief.bin");
  const std::int32_t frame = history->current_frame();
  add(brief);
  ASSERT_TRUE(pump_until_delivered(added_type, 1));
  ASSERT_EQ(updated(frame).count(brief.id), 1u);
  ses->remove_torrent(ses->find_torrent(brief.id));
  ASSERT_TRUE(pump_until_delivered(removed_type, 1));

  // A caller whose frame is from before the add never saw the torrent, so there is nothing to
  // report as removed, and it is no longer listed as updated.
  EXPECT_TRUE(removed(frame).empty());
  EXPECT_TRUE(updated(frame).empty());
}

TEST_F(TorrentHistory, TagsAndFilterDecideWhatIsRecordedAndListed) {
  struct {
    std::string name;
    torrent_tag tag;
    bool filtered;
    bool listed;             // with the filter
    bool listed_unfiltered;  // after the filter is removed
    bool pending_dialog;
  } cases[] = {
      {"plain.bin", {}, false, true, true, false},
      {"hidden-update.bin", torrent_tags::hidden_update, false, false, false, false},
      {"filtered.bin", {}, true, false, false, false},  // never recorded
      {"webui-filtered.bin", torrent_tags::webui, true, false, true, false},
      {"visible-filtered.bin", torrent_tags::visible, true, false, true, false},
      {"dialog.bin", torrent_tags::webui_dialog, false, true, true, true},
  };
  // Ids of the cases marked filtered; the predicate below returns true for these.
  std::set<lt::sha1_hash> hide;
  std::vector<loopback::test_torrent> torrents;
  for (const auto& c : cases) {
    torrents.push_back(content(c.name));
    if (c.filtered) hide.insert(torrents.back().id);
  }
  // The filter is set before any add, so it applies when each torrent is first recorded.
  history->set_filter([hide](const lt::sha1_hash& id) { return hide.count(id) != 0; });
  for (std::size_t i = 0; i < torrents.size(); ++i) add(torrents[i], cases[i].tag);
  ASSERT_TRUE(pump_until_delivered(added_type, static_cast<int>(torrents.size())));

  for (bool filter_on : {true, false}) {
    // A null filter lifts the filter. The second pass checks that an untagged filtered torrent
    // stays unrecorded, while webui and visible ones show up.
    if (!filter_on) history->set_filter(nullptr);
    const auto main = updated(0);
    const auto dialog = pending(0);
    for (std::size_t i = 0; i < torrents.size(); ++i) {
      const auto& c = cases[i];
      const bool listed = filter_on ? c.listed : c.listed_unfiltered;
      const lt::sha1_hash& id = torrents[i].id;
      // Summing both lists checks that a listed torrent appears in exactly one of them.
      EXPECT_EQ(main.count(id) + dialog.count(id), listed ? 1u : 0u)
          << c.name << (filter_on ? " filtered" : " unfiltered");
      if (listed) {
        EXPECT_EQ(dialog.count(id), c.pending_dialog ? 1u : 0u) << c.name;
      }
      // status_of finds a torrent exactly when it is listed.
      EXPECT_EQ(history->status_of(id).handle.is_valid(), listed) << c.name;
    }
  }
}

TEST_F(TorrentHistory, DialogTorrentJoinsTheMainListOnceItsStorageMoved) {
  auto t = content("dialog.bin");
  add(t, torrent_tags::webui_dialog);
  ASSERT_TRUE(pump_until_delivered(added_type, 1));
  EXPECT_EQ(pending(0), std::set<lt::sha1_hash>{t.id});
  // The frame is taken while the torrent is still pending, so its move must count as an update
  // after it.
  const std::int32_t frame = history->current_frame();

  ses->find_torrent(t.id).move_storage((dir.path() / "final").string());
  // Once storage_moved arrives, the torrent is in the main list and no longer pending.
  ASSERT_TRUE(pump_until_delivered(lt::storage_moved_alert::alert_type, 1));
  EXPECT_EQ(updated(frame), std::set<lt::sha1_hash>{t.id});
  EXPECT_TRUE(pending(0).empty());
}

TEST_F(TorrentHistory, DialogTorrentIsRemovedWithItsFilesWhenTheMoveFails) {
  auto t = content("dialog.bin");
  auto plain = content("plain.bin");
  add(t, torrent_tags::webui_dialog);
  add(plain);
  ASSERT_TRUE(pump_until_delivered(added_type, 2));
  ASSERT_TRUE(pump_until([&] {
    return ses->find_torrent(t.id).status().is_seeding &&
           ses->find_torrent(plain.id).status().is_seeding;
  }));

  // A regular file stands where the new folder would have to be made.
  const fs::path blocker = dir.path() / "blocker";
  // A one-byte file named blocker makes blocker/sub impossible to create, so both moves fail.
  loopback::write_random_file(blocker, 1);
  ses->find_torrent(t.id).move_storage((blocker / "sub").string());
  ses->find_torrent(plain.id).move_storage((blocker / "sub").string());
  // Both failures arrive but only one removal follows, because only the dialog torrent is dropped.
  ASSERT_TRUE(pump_until_delivered(lt::storage_moved_failed_alert::alert_type, 2));
  ASSERT_TRUE(pump_until_delivered(removed_type, 1));

  EXPECT_FALSE(ses->find_torrent(t.id).is_valid());
  EXPECT_TRUE(ses->find_torrent(plain.id).is_valid());
  // File deletion follows the removal asynchronously, so the test polls for it.
  ASSERT_TRUE(pump_until([&] { return !fs::exists(dir.path() / "data" / "dialog.bin"); }));
  EXPECT_TRUE(fs::exists(dir.path() / "data" / "plain.bin"));
}

// The stored torrent goes before its files: a crash while they are deleted must
// not bring it back with half of them. When it cannot go, the files stay.
TEST_F(TorrentHistory, DialogTorrentWhoseMoveFailedIsForgottenBeforeItsFilesGo) {
  auto t = content("dialog.bin");
  const fs::path blocker = dir.path() / "blocker";
  loopback::write_random_file(blocker, 1);
  auto logger = std::make_shared<spdlog::logger>("save-resume", std::make_shared<test_log_sink>());
  // The first pass uses a store file the save_resume can write. The second points it under a
  // "none" folder the test never creates, so nothing can be stored.
  for (const bool usable : {true, false}) {
    SCOPED_TRACE(usable ? "stored" : "store unusable");
    const fs::path db = usable ? dir.path() / "resume.dat" : dir.path() / "none" / "resume.dat";
    // The history is rebuilt with the save_resume as its adder.
    history->stop();
    history.reset();
    save_resume store(*ses, logger, db.string(), *dispatcher);
    history = std::make_unique<torrent_history>(*ses, *dispatcher, store);
    lt::add_torrent_params p = loopback::add_params(t, dir.path() / "data");
    p.userdata = client_data_for_tag(torrent_tags::webui_dialog);
    lt::error_code ec;
    if (usable) {
      // In the usable pass the add goes through the store, so a resume record exists. Otherwise it
      // goes straight to the session.
      ASSERT_TRUE(store.add_torrent(p, ec)) << ec.message();
    } else {
      ses->async_add_torrent(p);
    }
    ASSERT_TRUE(pump_until([&] {
      const lt::torrent_handle h = ses->find_torrent(t.id);
      return h.is_valid() && h.status().is_seeding && pending(0).count(t.id) == 1;
    }));
    std::vector<char> stored;
    std::error_code load_ec;
    store.load_resume(t.id, stored, load_ec);
    // A record loads only in the usable pass.
    EXPECT_EQ(!load_ec, usable);

    // A regular file stands where the new folder would have to be made.
    ses->find_torrent(t.id).move_storage((blocker / "sub").string());
    ASSERT_TRUE(pump_until([&] { return !ses->find_torrent(t.id).is_valid(); }));
    stored.clear();
    store.load_resume(t.id, stored, load_ec);
    // Once the torrent is gone, no record is left in either pass.
    EXPECT_TRUE(stored.empty());
    if (usable) {
      EXPECT_TRUE(pump_until([&] { return !fs::exists(dir.path() / "data" / "dialog.bin"); }));
    } else {
      // Files would be deleted by now had they been asked to go.
      EXPECT_FALSE(
          pump_until([&] { return !fs::exists(dir.path() / "data" / "dialog.bin"); }, 500ms));
    }
    if (!usable) break;
    // The first pass deleted the data, so it is written anew before the next pass.
    t = content("dialog.bin");
  }
}

TEST_F(TorrentHistory, StateUpdateMovesAChangedTorrentIntoTheNextAnswer) {
  auto t = content("changed.bin");
  add(t);
  ASSERT_TRUE(pump_until([&] {
    auto h = ses->find_torrent(t.id);
    return h.is_valid() && h.status().is_seeding;
  }));
  const std::int32_t frame = history->current_frame();

  // The engine's queue may start an auto-managed torrent again before the next
  // update reports it paused.
  const lt::torrent_handle h = ses->find_torrent(t.id);
  h.unset_flags(lt::torrent_flags::auto_managed);
  // The first pump condition checks that the status the history holds carries the paused flag, not
  // just that the id is listed.
  h.pause();
  // Listed again, and with the status the engine reported after the pause.
  ASSERT_TRUE(pump_until([&] {
    return updated(frame).count(t.id) == 1 &&
           (history->status_of(t.id).flags & lt::torrent_flags::paused);
  }));
  // Taking in the engine's state update moved the frame past the one taken before the pause.
  EXPECT_GT(history->current_frame(), frame);
}

TEST_F(TorrentHistory, FailedAddsAreCollectedOnceExceptForTheHiddenUpdate) {
  auto t = content("dup.bin");
  add(t);
  ASSERT_TRUE(pump_until_delivered(added_type, 1));

  for (torrent_tag tag : {torrent_tag{}, torrent_tags::hidden_update}) {
    lt::add_torrent_params p = loopback::add_params(t, dir.path() / "data");
    // duplicate_is_error makes each second add of the same torrent fail with duplicate_torrent.
    p.flags |= lt::torrent_flags::duplicate_is_error;
    p.userdata = client_data_for_tag(tag);
    ses->async_add_torrent(std::move(p));
  }
  // The failed adds still arrive as add_torrent_alerts, which makes three in all.
  ASSERT_TRUE(pump_until_delivered(added_type, 3));

  std::vector<torrent_history::add_error> errors;
  history->take_add_errors(errors);
  // Only the untagged failure is collected; the one tagged hidden_update is not.
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].error, lt::errors::duplicate_torrent);
  // The error's URL carries a magnet link built from the torrent's hex info hash.
  EXPECT_NE(errors[0].url.find("magnet:?xt=urn:btih:" + pelmo::engine::info_hash_hex(t.id)),
            std::string::npos)
      << errors[0].url;
  // Taking empties the collection, so a second take yields nothing, and the out vector is emptied
  // too.
  history->take_add_errors(errors);
  EXPECT_TRUE(errors.empty());
}

TEST_F(TorrentHistory, StopEndsTheUpdaterAtOnceAndMayBeRepeated) {
  // One state_update alert shows that the updater is running before it is stopped.
  ASSERT_TRUE(pump_until_delivered(lt::state_update_alert::alert_type, 1));
  history->stop();
  history->stop();
  // The count at the moment of stopping; no further state_update may arrive within 2 s.
  const int updates = delivered[int{lt::state_update_alert::alert_type}];
  // Stopped: nobody asks the engine for updates any more.
  EXPECT_FALSE(
      pump_until([&] { return delivered[int{lt::state_update_alert::alert_type}] > updates; }, 2s));

  // Destroyed without stop: the destructor ends the updater itself.
  auto other = std::make_unique<torrent_history>(*ses, *dispatcher, *adder);
  // Destroying the history without calling stop must still end its updater.
  other.reset();
}

}  // namespace

TEST_F(TorrentHistory, ErrorSourceFillsTheErrorTheEngineDoesNotHold) {
  auto damaged = content("damaged.bin");
  auto fine = content("fine.bin");
  auto seeding_only = content("seeding-only.bin");
  add(damaged);
  add(fine);
  lt::add_torrent_params p = loopback::add_params(seeding_only, dir.path() / "data");
  p.flags |= lt::torrent_flags::upload_mode;
  ses->async_add_torrent(std::move(p));
  ASSERT_TRUE(pump_until_delivered(added_type, 3));
  // A torrent that only seeds (as on a full disk) gets the error of its upload
  // mode; the others not.
  history->set_error_source(
      [&](const lt::sha1_hash& id, const lt::error_code& engine, bool upload_mode) {
        // Upload mode takes priority, mapping to ENOSPC, which compares equal to
        // std::errc::no_space_on_device.
        if (upload_mode) return lt::error_code(ENOSPC, lt::generic_category());
        // damaged gets a forced error; every other torrent keeps the engine's error, which for
        // fine is none.
        return id == damaged.id ? lt::error_code(lt::errors::mismatching_file_size) : engine;
      });
  EXPECT_EQ(history->status_of(damaged.id).errc, lt::errors::mismatching_file_size);
  EXPECT_FALSE(history->status_of(fine.id).errc);
  EXPECT_EQ(history->status_of(seeding_only.id).errc, std::errc::no_space_on_device);
  std::vector<lt::torrent_status> listed, dialog;
  history->updated_since(0, listed, dialog);
  ASSERT_EQ(listed.size(), 3u);
  for (const auto& st : listed)
    EXPECT_EQ(static_cast<bool>(st.errc), pelmo::engine::torrent_id(st.info_hashes) != fine.id);
}

}  // namespace pelmo::storage
