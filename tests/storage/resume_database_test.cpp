// The resume database on its own: a resume answer written at once is stored under
// what the torrent's row says at that moment (stopped or started by the user since
// the answer was made, rechecked, removed), not as it was made; an add on a full
// disk.
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include <gtest/gtest.h>
#include <spdlog/logger.h>
#include <libtorrent/read_resume_data.hpp>
#include <libtorrent/session.hpp>
#include <libtorrent/torrent_flags.hpp>

#include "storage/resume_database.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/loopback_swarm.hpp"
#include "tests/support/small_volume.hpp"
#include "tests/support/test_log_sink.hpp"

namespace pelmo::storage {

namespace {

TEST(ResumeDatabase, AnAnswerIsStoredUnderWhatItsRowSaysWhenItArrives) {
  loopback::temp_folder dir;
  const auto logger =
      std::make_shared<spdlog::logger>("save-resume", std::make_shared<test_log_sink>());
  const auto ses = loopback::make_session();
  const auto file = dir.path() / "seed" / "data.bin";
  loopback::write_random_file(file, 64 * 1024);
  const loopback::test_torrent t = loopback::make_torrent(file, file.string() + ".torrent");
  // The torrent as the user left it: stopped.
  lt::add_torrent_params added = loopback::add_params(t, dir.path() / "seed");
  added.flags |= lt::torrent_flags::paused;
  added.flags &= ~lt::torrent_flags::auto_managed;
  const lt::torrent_handle h = ses->add_torrent(added);
  // The answer the engine made before the user's action: running, every piece.
  lt::add_torrent_params answer = added;
  answer.flags = lt::torrent_flags::auto_managed;
  answer.have_pieces.resize(t.info->num_pieces(), true);

  const lt::torrent_flags_t state = lt::torrent_flags::paused | lt::torrent_flags::auto_managed;
  struct {
    const char* name;
    std::function<void(resume_database&)> before;  // what the user did since
    bool row;                                      // a row stays
    lt::torrent_flags_t flags;                     // its flags of `state`
    int pieces;
  } cases[] = {
      {"nothing", [](resume_database&) {}, true, lt::torrent_flags::auto_managed,
       t.info->num_pieces()},
      {"stopped",
       [&](resume_database& db) { db.keep_flags(t.id, lt::torrent_flags::paused, state); }, true,
       lt::torrent_flags::paused, t.info->num_pieces()},
      {"rechecked", [&](resume_database& db) { db.keep_recheck(t.id); }, true,
       lt::torrent_flags::auto_managed, 0},
      {"removed", [&](resume_database& db) { db.drop_stored(t.id, false); }, false, {}, 0},
  };
  int round = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<std::int32_t> outstanding{1};
    resume_database db(
        *ses, logger, dir.file("resume" + std::to_string(++round) + ".dat"),
        [] { return std::chrono::steady_clock::now(); }, nullptr, outstanding);
    lt::error_code ec;
    ASSERT_TRUE(db.journal_add(added, t.id, false, ec)) << ec.message();
    db.settle_add(t.id, false, [](const lt::torrent_handle&) { return true; });
    c.before(db);
    EXPECT_TRUE(db.store_answer(t.id, h, answer, false));
    EXPECT_EQ(outstanding, 0);
    std::vector<char> row;
    std::error_code missing;
    db.load_resume(t.id, row, missing);
    ASSERT_EQ(!missing, c.row);
    if (!c.row) continue;
    const lt::add_torrent_params stored = lt::read_resume_data(row, ec);
    ASSERT_FALSE(ec) << ec.message();
    EXPECT_EQ(stored.flags & state, c.flags);
    EXPECT_EQ(stored.have_pieces.count(), c.pieces);
  }
}

// The log's room, made at the start, takes the adds' commits on a full disk; where
// the disk had no room for it, the adds are refused as the disk being full once the
// little the log holds is used, and what was made of the room is given back.
TEST(ResumeDatabase, OnAFullDiskAddsAreStoredInTheLogsRoomOrRefusedAsNoSpace) {
  PELMO_REQUIRE_MOUNTING();
  loopback::temp_folder dir;
  std::vector<loopback::test_torrent> torrents;
  for (int i = 0; i < 20; ++i) {
    const auto file = dir.path() / "seed" / ("t" + std::to_string(i) + ".bin");
    loopback::write_random_file(file, 16 * 1024);
    torrents.push_back(loopback::make_torrent(file, file.string() + ".torrent"));
  }
  const auto ses = loopback::make_session();
  struct {
    const char* name;
    std::size_t volume;
    bool all_stored;
  } cases[] = {{"room for the log", 16 << 20, true}, {"no room for the log", 1 << 20, false}};
  int round = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    small_volume disk(dir.file("disk" + std::to_string(++round)), c.volume);
    const auto sink = std::make_shared<test_log_sink>();
    std::atomic<std::int32_t> outstanding{0};
    const std::string path = disk.folder() + "/resume.dat";
    resume_database db(
        *ses, std::make_shared<spdlog::logger>("save-resume", sink), path,
        [] { return std::chrono::steady_clock::now(); }, nullptr, outstanding);
    // The writer made the room, or gave up for lack of space.
    ASSERT_TRUE(loopback::eventually([&] {
      std::error_code ec;
      return std::filesystem::file_size(path + "-wal", ec) > (1u << 20) ||
             sink->contains("could not lengthen the resume log");
    }));
    disk.fill();
    int stored = 0;
    for (const loopback::test_torrent& t : torrents) {
      lt::error_code ec;
      const bool added =
          db.journal_add(loopback::add_params(t, dir.path() / "seed"), t.id, false, ec);
      std::vector<char> row;
      std::error_code missing;
      db.load_resume(t.id, row, missing);
      EXPECT_EQ(!missing, added);
      if (!added) {
        EXPECT_EQ(ec, lt::error_code(ENOSPC, lt::generic_category()));
        break;
      }
      ++stored;
    }
    EXPECT_EQ(stored == static_cast<int>(torrents.size()), c.all_stored) << stored;
    disk.make_room();
  }
}

}  // namespace

}  // namespace pelmo::storage
