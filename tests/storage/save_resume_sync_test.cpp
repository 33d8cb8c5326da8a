// The resume store against a real engine whose disk I/O lists what it wrote: a row
// claims a piece only once the piece's file was synced to the disk.
#include <sqlite3.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <spdlog/logger.h>
#include <libtorrent/hasher.hpp>
#include <libtorrent/read_resume_data.hpp>
#include <libtorrent/session.hpp>
#include <libtorrent/session_params.hpp>
#include <libtorrent/torrent_info.hpp>
#include <libtorrent/torrent_status.hpp>

#include "engine/alert_dispatcher.hpp"
#include "engine/plain_file_disk_io.hpp"
#include "engine/torrent_id.hpp"
#include "engine/unsynced_files.hpp"
#include "storage/save_resume.hpp"
#include "tests/support/held_writes_disk_io.hpp"
#include "tests/support/loopback_swarm.hpp"
#include "tests/support/test_log_sink.hpp"

namespace pelmo::storage {

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The pieces the stored row of `id` claims (none without a row or resume data).
std::set<int> pieces_claimed(const std::string& db_path, const lt::sha1_hash& id) {
  std::set<int> claimed;
  sqlite3* db = nullptr;
  sqlite3_stmt* st = nullptr;
  // The database is opened read-only, so this check never creates it. If the open or the prepare
  // fails, the set stays empty, and an unreadable store counts as claiming nothing.
  if (sqlite3_open_v2(db_path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK &&
      sqlite3_prepare_v2(db, "SELECT RESUME FROM TORRENTS WHERE INFOHASH = ?1;", -1, &st,
                         nullptr) == SQLITE_OK) {
    // INFOHASH holds the id as hex text, so the id is bound as text. SQLITE_TRANSIENT makes SQLite
    // copy the string before `hex` goes out of scope.
    const std::string hex = pelmo::engine::info_hash_hex(id);
    sqlite3_bind_text(st, 1, hex.c_str(), -1, SQLITE_TRANSIENT);
    // Only a BLOB value is parsed. A missing row, a NULL or a text value yields no pieces.
    if (sqlite3_step(st) == SQLITE_ROW && sqlite3_column_type(st, 0) == SQLITE_BLOB) {
      const auto* bytes = static_cast<const char*>(sqlite3_column_blob(st, 0));
      lt::error_code ec;
      const lt::add_torrent_params p =
          lt::read_resume_data(lt::span<const char>(bytes, sqlite3_column_bytes(st, 0)), ec);
      // A parse error leaves `ec` set, so the loop inserts nothing even though it still walks
      // whatever `have_pieces` holds.
      for (const lt::piece_index_t i : p.have_pieces.range())
        if (!ec && p.have_pieces[i]) claimed.insert(static_cast<int>(i));
    }
  }
  // Both calls accept null, so this cleanup also runs after a failed open or prepare. A failed
  // open can still hand back a handle, and that handle must be closed.
  sqlite3_finalize(st);
  sqlite3_close(db);
  return claimed;
}

// Stands in for the sync of the torrent's file. At its start and after the real
// sync, before it returns, the stored row may claim only pieces an earlier sync
// took to the disk; once it returns, the pieces whose bytes the file held at its
// start are on the disk too.
struct recorded_syncs {
  std::mutex mutex;
  std::string file;
  std::string db;
  lt::sha1_hash id;
  std::shared_ptr<const lt::torrent_info> info;
  int fail_with = 0;  // an errno given instead of syncing
  int syncs = 0;
  std::set<int> on_disk;
  std::vector<std::string> claimed_early;

  int sync(const std::string& path, bool folder) {
    // Folder syncs and other files go straight to the real sync. Only the torrent's own file is
    // checked and recorded.
    if (folder || path != file) return pelmo::engine::sync_to_disk(path, folder);
    // The lock is held for the whole sync, so the tests, which read `on_disk` and `claimed_early`
    // under the same mutex, never see them half updated.
    std::lock_guard<std::mutex> lock(mutex);
    check("before the sync of its file");
    // A set `fail_with` skips the real sync. `on_disk` and `syncs` then stay unchanged, but the
    // check before it has already run.
    if (fail_with != 0) return fail_with;
    // The held pieces are read before the real sync. Only bytes present at its start are sure to
    // be covered by it.
    const std::set<int> held = pieces_held();
    const int rc = pelmo::engine::sync_to_disk(path, false);
    // This check runs before `on_disk` grows, so a claim written during the sync for pieces this
    // sync is still taking to the disk is recorded as early.
    check("while its file was synced");
    ++syncs;
    on_disk.insert(held.begin(), held.end());
    return rc;
  }
  // The pieces whose bytes the file holds now.
  std::set<int> pieces_held() const {
    // If the file is missing, `bytes` is empty and no piece counts as held.
    std::ifstream in(file, std::ios::binary);
    const std::vector<char> bytes((std::istreambuf_iterator<char>(in)),
                                  std::istreambuf_iterator<char>());
    std::set<int> held;
    for (const lt::piece_index_t i : info->piece_range()) {
      // Piece i starts at piece_length * i. With the fixture's 64 KiB pieces, piece 3 starts at
      // 196608. The last piece may be shorter, hence piece_size(i).
      const std::size_t begin = static_cast<std::size_t>(info->piece_length()) *
                                static_cast<std::size_t>(static_cast<int>(i));
      const std::size_t size = static_cast<std::size_t>(info->piece_size(i));
      // A piece whose bytes are not all in the file yet is skipped, not hashed.
      if (bytes.size() < begin + size) continue;
      // A piece counts as held only when its hash matches the torrent's, so allocated but
      // unwritten space does not count.
      if (lt::hasher(bytes.data() + begin, static_cast<int>(size)).final() ==
          info->hash_for_piece(i))
        held.insert(static_cast<int>(i));
    }
    return held;
  }
  // Failures are appended, not asserted, so each test reports them after its wait ends.
  void check(const char* when) {
    for (const int piece : pieces_claimed(db, id))
      if (on_disk.count(piece) == 0)
        claimed_early.push_back("piece " + std::to_string(piece) + " claimed " + when);
  }
};

class SaveResumeSync : public ::testing::Test {
 protected:
  // `syncs` is filled before `unsynced` is made, because the callback sends every sync through
  // `syncs.sync` and needs `file`, `db`, `id` and `info` set.
  void SetUp() override {
    sink = std::make_shared<test_log_sink>();
    logger = std::make_shared<spdlog::logger>("save-resume", sink);
    db = dir.file("resume.dat");
    // 2 MiB in 64 KiB pieces gives the torrent 32 pieces.
    loopback::write_random_file(dir.path() / "src" / "data.bin", 2 << 20);
    t = loopback::make_torrent(dir.path() / "src" / "data.bin", dir.path() / "data.torrent",
                               64 * 1024);
    syncs.file = (dir.path() / "dl" / "data.bin").string();
    syncs.db = db;
    syncs.id = t.id;
    syncs.info = t.info;
    unsynced = std::make_shared<pelmo::engine::unsynced_files>(
        [this](const std::string& path, bool folder) { return syncs.sync(path, folder); });
    lt::session_params params(loopback::test_settings());
    // The engine's writes go through the plain-file disk I/O, which lists them in `unsynced` and
    // passes them on through the held-writes layer controlled by `hold`.
    params.disk_io_constructor = pelmo::engine::plain_file_disk_io_constructor(
        unsynced, loopback::held_writes_disk_io_constructor(hold));
    ses = std::make_unique<lt::session>(std::move(params));
    dispatcher = std::make_unique<pelmo::engine::alert_dispatcher>(*ses);
    // The store shares `unsynced` with the disk I/O, so it knows which written files still need a
    // sync.
    store = std::make_unique<save_resume>(*ses, logger, db, *dispatcher,
                                          pelmo::session::steady_clock_fn(), unsynced);
    store->load_all(lt::add_torrent_params());
  }
  // Members are torn down in the reverse of their construction: the store and the dispatcher hold
  // references to the session, so they go first.
  void TearDown() override {
    store.reset();
    dispatcher.reset();
    ses.reset();
  }

  // Each batch of alerts is handed to the dispatcher, so the store keeps seeing engine events
  // while the test waits.
  bool pump_until(std::chrono::seconds timeout, const std::function<bool()>& done) {
    return loopback::wait_until(
        {{ses.get(), [this](const std::vector<lt::alert*>& a) { dispatcher->deliver(a); }}},
        timeout, done);
  }

  // Adds the torrent through the store and hands the engine every piece.
  lt::torrent_handle download() {
    lt::error_code ec;
    EXPECT_TRUE(store->add_torrent(loopback::add_params(t, dir.path() / "dl"), ec));
    lt::torrent_handle h;
    // Pieces are handed over only once the torrent reports downloading, that is, after its initial
    // check.
    EXPECT_TRUE(pump_until(10s, [&] {
      h = ses->find_torrent(t.id);
      return h.is_valid() && h.status().state == lt::torrent_status::downloading;
    }));
    std::ifstream in(dir.path() / "src" / "data.bin", std::ios::binary);
    const std::vector<char> bytes((std::istreambuf_iterator<char>(in)),
                                  std::istreambuf_iterator<char>());
    for (const lt::piece_index_t i : t.info->piece_range()) {
      const auto at =
          bytes.begin() + static_cast<std::ptrdiff_t>(t.info->piece_length()) * static_cast<int>(i);
      // add_piece gives the engine each piece's bytes directly, so no peer is needed.
      h.add_piece(i, std::vector<char>(at, at + t.info->piece_size(i)));
    }
    return h;
  }

  std::set<int> all_pieces() const {
    std::set<int> all;
    for (int i = 0; i < t.info->num_pieces(); ++i) all.insert(i);
    return all;
  }

  loopback::temp_folder dir;
  std::shared_ptr<test_log_sink> sink;
  std::shared_ptr<spdlog::logger> logger;
  std::string db;
  loopback::test_torrent t;
  recorded_syncs syncs;
  std::shared_ptr<pelmo::engine::unsynced_files> unsynced;
  // `hold` is initialised in-class, so it already exists when SetUp builds the disk I/O
  // constructor from it.
  std::shared_ptr<loopback::write_hold> hold = std::make_shared<loopback::write_hold>();
  std::unique_ptr<lt::session> ses;
  std::unique_ptr<pelmo::engine::alert_dispatcher> dispatcher;
  std::unique_ptr<save_resume> store;
};

TEST_F(SaveResumeSync, ARowClaimsAPieceOnlyAfterItsFileIsSynced) {
  const lt::torrent_handle h = download();
  // The test waits until the torrent seeds, every resume request is answered and the row claims
  // all 32 pieces. Only then does it inspect the recorded syncs.
  ASSERT_TRUE(pump_until(20s, [&] {
    return h.status().is_seeding && store->outstanding() == 0 &&
           pieces_claimed(db, t.id) == all_pieces();
  }));
  std::lock_guard<std::mutex> lock(syncs.mutex);
  EXPECT_GE(syncs.syncs, 1);
  EXPECT_EQ(syncs.on_disk, all_pieces());
  // The message, and so front(), is evaluated only when the expectation fails, that is, when the
  // list is not empty.
  EXPECT_TRUE(syncs.claimed_early.empty()) << syncs.claimed_early.front();
}

// The engine hashes the pieces from the bytes still waiting to be written, takes
// them as had and saves that, all before the writes' completions have run.
TEST_F(SaveResumeSync, PiecesSavedBeforeTheirWritesAreDoneAreClaimedOnlyOnceSynced) {
  // From here on, write completions wait. The engine holds the pieces' bytes, but its writes are
  // not reported done.
  hold->hold();
  download();
  bool saved_all = false;
  // The wait ends at the first save whose resume data marks every piece as had.
  ASSERT_TRUE(loopback::wait_until(
      {{ses.get(),
        [&](const std::vector<lt::alert*>& alerts) {
          dispatcher->deliver(alerts);
          for (lt::alert* a : alerts)
            if (const auto* saved = lt::alert_cast<lt::save_resume_data_alert>(a))
              saved_all = saved_all || saved->params.have_pieces.all_set();
        }}},
      20s, [&] { return saved_all; }));
  // That save is in the row by now, yet the row claims nothing, since no sync has taken the pieces
  // to the disk.
  EXPECT_TRUE(pieces_claimed(db, t.id).empty());

  // Once released, the completions run, the file can be synced, and the row may then claim every
  // piece.
  hold->release();
  ASSERT_TRUE(pump_until(
      20s, [&] { return store->outstanding() == 0 && pieces_claimed(db, t.id) == all_pieces(); }));
  std::lock_guard<std::mutex> lock(syncs.mutex);
  EXPECT_EQ(syncs.on_disk, all_pieces());
  EXPECT_TRUE(syncs.claimed_early.empty()) << syncs.claimed_early.front();
}

TEST_F(SaveResumeSync, AFailedSyncKeepsTheNewPiecesOutOfTheRowUntilASyncSucceeds) {
  // Every sync of the torrent's file now returns EIO without syncing.
  syncs.fail_with = EIO;
  const lt::torrent_handle h = download();
  ASSERT_TRUE(pump_until(20s, [&] {
    return h.status().is_seeding && store->outstanding() == 0 &&
           sink->contains("Could not sync [" + syncs.file + "]");
  }));
  // After the failed sync the row still claims no piece.
  EXPECT_TRUE(pieces_claimed(db, t.id).empty());

  {
    // `sync` reads `fail_with` under this mutex, so the flag is cleared under it too.
    std::lock_guard<std::mutex> lock(syncs.mutex);
    syncs.fail_with = 0;
  }
  // The next save of the torrent syncs the files the failed one left listed.
  h.pause();
  // The row must then reach all pieces without any of them having been claimed before their sync.
  ASSERT_TRUE(pump_until(
      20s, [&] { return store->outstanding() == 0 && pieces_claimed(db, t.id) == all_pieces(); }));
  std::lock_guard<std::mutex> lock(syncs.mutex);
  EXPECT_TRUE(syncs.claimed_early.empty()) << syncs.claimed_early.front();
}

}  // namespace

}  // namespace pelmo::storage
