// A user's action on the stored torrents and a value put into the key/value store
// are on the disk when the call returns: each commit syncs its log. SQLite's files
// are opened through a VFS that counts the syncs each thread makes.
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <spdlog/logger.h>
#include <libtorrent/read_resume_data.hpp>
#include <libtorrent/session.hpp>
#include <libtorrent/torrent_flags.hpp>

#include "engine/alert_dispatcher.hpp"
#include "session/file_helpers.hpp"
#include "storage/general_store.hpp"
#include "storage/resume_database.hpp"
#include "storage/save_resume.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/loopback_swarm.hpp"
#include "tests/support/planted_entries.hpp"
#include "tests/support/test_log_sink.hpp"

namespace pelmo::storage {

namespace {

using namespace std::chrono_literals;
using loopback::planted_entries;
using loopback::planted_entry;

// The default VFS with every file's syncs counted, by file name suffix and thread;
// the default while it lives. Syncs of files of one suffix may be held until let go.
class sync_counting_vfs {
 public:
  sync_counting_vfs() {
    m_real = sqlite3_vfs_find(nullptr);
    m_vfs = *m_real;
    m_vfs.zName = "pelmo-sync-counting";
    m_vfs.szOsFile = static_cast<int>(sizeof(counted_file)) + m_real->szOsFile;
    m_vfs.xOpen = &open_file;
    s_current = this;
    sqlite3_vfs_register(&m_vfs, 1);
  }
  ~sync_counting_vfs() {
    let_syncs_go();
    sqlite3_vfs_unregister(&m_vfs);
    sqlite3_vfs_register(m_real, 1);
    s_current = nullptr;
  }
  sync_counting_vfs(const sync_counting_vfs&) = delete;
  sync_counting_vfs& operator=(const sync_counting_vfs&) = delete;

  // From now on a sync of a file whose name ends with `suffix` waits until
  // let_syncs_go(); held() tells how many wait.
  void hold_syncs_of(const std::string& suffix) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_held_suffix = suffix;
  }
  void let_syncs_go() {
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      m_held_suffix.clear();
    }
    m_let_go.notify_all();
  }
  int held() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_held;
  }

  // Syncs of files whose name ends with `suffix` made on this thread so far.
  int syncs_here(const std::string& suffix) {
    std::lock_guard<std::mutex> lock(m_mutex);
    int count = 0;
    for (const auto& [key, n] : m_syncs)
      if (key.second == std::this_thread::get_id() && key.first.size() >= suffix.size() &&
          key.first.compare(key.first.size() - suffix.size(), suffix.size(), suffix) == 0)
        count += n;
    return count;
  }

 private:
  struct counted_file {
    sqlite3_file base;
    std::string* name;
    sqlite3_file* real() { return reinterpret_cast<sqlite3_file*>(this + 1); }
  };
  static counted_file* cast(sqlite3_file* f) { return reinterpret_cast<counted_file*>(f); }

  static int open_file(sqlite3_vfs*, const char* name, sqlite3_file* file, int flags,
                       int* out_flags) {
    sync_counting_vfs& self = *s_current;
    counted_file* f = cast(file);
    f->base.pMethods = nullptr;
    const int rc = self.m_real->xOpen(self.m_real, name, f->real(), flags, out_flags);
    if (f->real()->pMethods == nullptr) return rc;
    f->name = new std::string(name != nullptr ? name : "");
    // Every file of the default VFS has the same methods: filled once.
    std::call_once(self.m_methods_filled, [&] { self.fill_methods(*f->real()->pMethods); });
    f->base.pMethods = &self.m_methods;
    return rc;
  }
  void fill_methods(const sqlite3_io_methods& real) {
    m_methods = real;
    m_methods.xClose = [](sqlite3_file* file) {
      counted_file* f = cast(file);
      delete f->name;
      return f->real()->pMethods->xClose(f->real());
    };
    m_methods.xSync = [](sqlite3_file* file, int flags) {
      counted_file* f = cast(file);
      {
        std::unique_lock<std::mutex> lock(s_current->m_mutex);
        ++s_current->m_syncs[{*f->name, std::this_thread::get_id()}];
        const auto held_here = [&] {
          const std::string& suffix = s_current->m_held_suffix;
          return !suffix.empty() && f->name->size() >= suffix.size() &&
                 f->name->compare(f->name->size() - suffix.size(), suffix.size(), suffix) == 0;
        };
        if (held_here()) {
          ++s_current->m_held;
          s_current->m_let_go.wait(lock, [&] { return !held_here(); });
          --s_current->m_held;
        }
      }
      return f->real()->pMethods->xSync(f->real(), flags);
    };
    forward_rest(m_methods);
  }
  // Every other method goes to the real file.
  static void forward_rest(sqlite3_io_methods& m) {
    m.xRead = [](sqlite3_file* f, void* b, int n, sqlite3_int64 o) {
      return cast(f)->real()->pMethods->xRead(cast(f)->real(), b, n, o);
    };
    m.xWrite = [](sqlite3_file* f, const void* b, int n, sqlite3_int64 o) {
      return cast(f)->real()->pMethods->xWrite(cast(f)->real(), b, n, o);
    };
    m.xTruncate = [](sqlite3_file* f, sqlite3_int64 size) {
      return cast(f)->real()->pMethods->xTruncate(cast(f)->real(), size);
    };
    m.xFileSize = [](sqlite3_file* f, sqlite3_int64* size) {
      return cast(f)->real()->pMethods->xFileSize(cast(f)->real(), size);
    };
    m.xLock = [](sqlite3_file* f, int l) {
      return cast(f)->real()->pMethods->xLock(cast(f)->real(), l);
    };
    m.xUnlock = [](sqlite3_file* f, int l) {
      return cast(f)->real()->pMethods->xUnlock(cast(f)->real(), l);
    };
    m.xCheckReservedLock = [](sqlite3_file* f, int* out) {
      return cast(f)->real()->pMethods->xCheckReservedLock(cast(f)->real(), out);
    };
    m.xFileControl = [](sqlite3_file* f, int op, void* arg) {
      return cast(f)->real()->pMethods->xFileControl(cast(f)->real(), op, arg);
    };
    m.xSectorSize = [](sqlite3_file* f) {
      return cast(f)->real()->pMethods->xSectorSize(cast(f)->real());
    };
    m.xDeviceCharacteristics = [](sqlite3_file* f) {
      return cast(f)->real()->pMethods->xDeviceCharacteristics(cast(f)->real());
    };
    m.xShmMap = [](sqlite3_file* f, int page, int size, int extend, void volatile** out) {
      return cast(f)->real()->pMethods->xShmMap(cast(f)->real(), page, size, extend, out);
    };
    m.xShmLock = [](sqlite3_file* f, int offset, int n, int flags) {
      return cast(f)->real()->pMethods->xShmLock(cast(f)->real(), offset, n, flags);
    };
    m.xShmBarrier = [](sqlite3_file* f) {
      cast(f)->real()->pMethods->xShmBarrier(cast(f)->real());
    };
    m.xShmUnmap = [](sqlite3_file* f, int del) {
      return cast(f)->real()->pMethods->xShmUnmap(cast(f)->real(), del);
    };
    m.xFetch = [](sqlite3_file* f, sqlite3_int64 o, int n, void** out) {
      return cast(f)->real()->pMethods->xFetch(cast(f)->real(), o, n, out);
    };
    m.xUnfetch = [](sqlite3_file* f, sqlite3_int64 o, void* p) {
      return cast(f)->real()->pMethods->xUnfetch(cast(f)->real(), o, p);
    };
  }

  static inline sync_counting_vfs* s_current = nullptr;
  sqlite3_vfs* m_real;
  sqlite3_vfs m_vfs;
  std::once_flag m_methods_filled;
  sqlite3_io_methods m_methods{};
  std::mutex m_mutex;
  std::map<std::pair<std::string, std::thread::id>, int> m_syncs;
  std::string m_held_suffix;  // empty: none held
  int m_held = 0;
  std::condition_variable m_let_go;
};

// The files of a run killed after `commits` commits since its last checkpoint,
// one log frame each, as they lay then: the database file marked in use; with
// `with_index`, the log's index too (a power cut may leave none of it). With
// `again`, a checkpoint follows them and then `again` commits, which start the log
// again from its beginning over the frames before them.
void killed_after_commits(const std::string& live, const std::string& db, int commits,
                          bool with_index = false, int again = 0) {
  namespace fs = std::filesystem;
  sqlite3* run = nullptr;
  ASSERT_EQ(sqlite3_open(live.c_str(), &run), SQLITE_OK);
  const auto exec = [&](const std::string& sql) {
    ASSERT_EQ(sqlite3_exec(run, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sql;
  };
  exec("PRAGMA journal_mode=WAL;");
  exec("PRAGMA wal_autocheckpoint=0;");
  // No index: one page, one frame per commit.
  exec("CREATE TABLE TORRENTS(INFOHASH STRING NOT NULL,RESUME BLOB NOT NULL);");
  exec("PRAGMA user_version=1;");
  ASSERT_EQ(sqlite3_wal_checkpoint_v2(run, nullptr, SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr),
            SQLITE_OK);
  for (int i = 0; i < commits; ++i)
    exec("INSERT INTO TORRENTS VALUES('" + std::to_string(i) + "',x'00');");
  if (again > 0) {
    ASSERT_EQ(sqlite3_wal_checkpoint_v2(run, nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr),
              SQLITE_OK);
    for (int i = 0; i < again; ++i)
      exec("INSERT INTO TORRENTS VALUES('again" + std::to_string(i) + "',x'00');");
  }
  fs::copy_file(live, db);
  fs::copy_file(live + "-wal", db + "-wal");
  if (with_index) fs::copy_file(live + "-shm", db + "-shm");
  sqlite3_close(run);
}

// The size of one frame of the log at `log`: its header and its page.
std::uintmax_t frame_size_of(const std::string& log) {
  std::ifstream f(log, std::ios::binary);
  unsigned char header[32];
  f.read(reinterpret_cast<char*>(header), sizeof header);
  return 24 + (std::uintmax_t{header[8]} << 24 | std::uintmax_t{header[9]} << 16 |
               std::uintmax_t{header[10]} << 8 | std::uintmax_t{header[11]});
}

// Overwrites part of the page that frame `frame` (1-based) of the log at `log` holds.
void overwrite_frame(const std::string& log, int frame) {
  std::fstream f(log, std::ios::in | std::ios::out | std::ios::binary);
  unsigned char header[32];
  f.read(reinterpret_cast<char*>(header), sizeof header);
  const std::uint32_t page = std::uint32_t{header[8]} << 24 | std::uint32_t{header[9]} << 16 |
                             std::uint32_t{header[10]} << 8 | std::uint32_t{header[11]};
  f.seekp(32 + (frame - 1) * (24 + page) + 24 + 100);
  f.write("overwritten", 11);
}

// Appends a copy of the log's last frame with its page changed: one of this log's
// frames, failing its checksum, as the transaction being written when a run ended
// leaves it.
void append_torn_frame(const std::string& log) {
  namespace fs = std::filesystem;
  const std::uintmax_t frame = frame_size_of(log);
  std::string bytes(frame, '\0');
  {
    std::ifstream in(log, std::ios::binary);
    in.seekg(static_cast<std::streamoff>(fs::file_size(log) - frame));
    in.read(bytes.data(), static_cast<std::streamsize>(frame));
  }
  bytes[100] = static_cast<char>(~bytes[100]);
  std::ofstream(log, std::ios::binary | std::ios::app) << bytes;
}

// Writes random bytes over the log at `log` from `offset` to its end.
std::function<void(const std::string& log)> random_from(std::uintmax_t offset) {
  return [offset](const std::string& log) {
    std::fstream f(log, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(static_cast<std::streamoff>(offset));
    std::mt19937 noise(7);
    for (std::uintmax_t i = offset; i < std::filesystem::file_size(log); ++i)
      f.put(static_cast<char>(noise()));
  };
}

// Cuts the log at `log`, which holds 5 frames, half-way.
void cut_half_way(const std::string& log) {
  std::filesystem::resize_file(log, 32 + frame_size_of(log) * 5 / 2);
}

// The rows of TORRENTS in the database at `path`, log and all; -1 when it cannot be read.
int stored_rows(const std::string& path) {
  sqlite3* db = nullptr;
  sqlite3_stmt* st = nullptr;
  int rows = -1;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK &&
      sqlite3_prepare_v2(db, "SELECT count(*) FROM TORRENTS;", -1, &st, nullptr) == SQLITE_OK &&
      sqlite3_step(st) == SQLITE_ROW)
    rows = sqlite3_column_int(st, 0);
  sqlite3_finalize(st);
  sqlite3_close(db);
  return rows;
}

// Whether the stored row of `id` holds resume data claiming every piece.
bool row_claims_every_piece(save_resume& store, const lt::sha1_hash& id) {
  std::vector<char> row;
  std::error_code missing;
  store.load_resume(id, row, missing);
  lt::error_code ec;
  const lt::add_torrent_params p = lt::read_resume_data(row, ec);
  return !missing && !ec && p.have_pieces.size() > 0 && p.have_pieces.all_set();
}

// A session with its dispatcher, and a resume store's logger.
class DurableCommits : public ::testing::Test {
 protected:
  void SetUp() override {
    sink = std::make_shared<test_log_sink>();
    logger = std::make_shared<spdlog::logger>("save-resume", sink);
    ses = loopback::make_session();
    dispatcher = std::make_unique<pelmo::engine::alert_dispatcher>(*ses);
  }
  void TearDown() override {
    dispatcher.reset();
    ses.reset();
  }
  // A complete torrent of `bytes` random bytes in dir/seed.
  loopback::test_torrent seeded(const std::string& name, std::int64_t bytes) {
    const auto file = dir.path() / "seed" / name;
    loopback::write_random_file(file, bytes);
    return loopback::make_torrent(file, file.string() + ".torrent");
  }
  loopback::pumped_session pumped() {
    return {ses.get(), [this](const std::vector<lt::alert*>& a) { dispatcher->deliver(a); }};
  }

  // Starts a store on the files of a killed run at `db`: it logs `logged` about its
  // log at `level` (null: says nothing of it) and hands the host `found` with `reason`.
  void expect_start_finds(const std::string& db, const char* logged,
                          spdlog::level::level_enum level, save_resume::lost_log::state found,
                          const char* reason) {
    sink->clear();
    {
      save_resume store(*ses, logger, db, *dispatcher);
      const save_resume::lost_log lost = store.take_lost_log();
      EXPECT_EQ(lost.found, found);
      EXPECT_EQ(lost.reason, reason);
    }
    if (logged == nullptr) {
      EXPECT_FALSE(sink->contains("write-ahead log of resume file"))
          << ::testing::PrintToString(sink->lines());
    } else {
      EXPECT_TRUE(sink->contains(std::string("[") + spdlog::level::to_string_view(level).data() +
                                 "] the write-ahead log of resume file [" + db + "] is " + logged))
          << ::testing::PrintToString(sink->lines());
    }
  }

  // A change made to the log of a killed run, what the next start finds of it, and
  // the rows it reads then.
  struct killed_log_case {
    const char* name;
    std::function<void(const std::string& log)> change;
    const char* logged;  // null: nothing is said
    spdlog::level::level_enum level;
    save_resume::lost_log::state found;
    const char* reason;
    int rows;
  };
  // Each case on the files of a run killed after 5 commits, one frame each, with
  // their log's index unless told, named after `prefix`.
  void check_killed_logs(const std::string& prefix, const std::vector<killed_log_case>& cases,
                         bool with_index = true) {
    int round = 0;
    for (const killed_log_case& c : cases) {
      SCOPED_TRACE(c.name);
      const std::string name = prefix + std::to_string(++round);
      const std::string db = dir.file(name + ".dat");
      killed_after_commits(dir.file(name + "-live.dat"), db, 5, with_index);
      c.change(db + "-wal");
      expect_start_finds(db, c.logged, c.level, c.found, c.reason);
      EXPECT_EQ(stored_rows(db), c.rows);
    }
  }

  loopback::temp_folder dir;
  std::shared_ptr<test_log_sink> sink;
  std::shared_ptr<spdlog::logger> logger;
  std::unique_ptr<lt::session> ses;
  std::unique_ptr<pelmo::engine::alert_dispatcher> dispatcher;
};

TEST_F(DurableCommits, AUsersActionOnAStoredTorrentIsSyncedBeforeItReturns) {
  sync_counting_vfs vfs;
  const auto t = seeded("data.bin", 256 * 1024);
  save_resume store(*ses, logger, dir.file("resume.dat"), *dispatcher);
  store.load_all(lt::add_torrent_params());
  lt::error_code ec;
  ASSERT_TRUE(store.add_torrent(loopback::add_params(t, dir.path() / "seed"), ec));
  // Its row claims its pieces: a recheck has something to drop.
  const auto row_claims_all = [&] { return row_claims_every_piece(store, t.id); };
  lt::torrent_handle h;
  ASSERT_TRUE(loopback::wait_until({pumped()}, 10s, [&] {
    h = ses->find_torrent(t.id);
    return h.is_valid() && store.outstanding() == 0 && row_claims_all();
  }));
  // Stopped in the engine, whose own save of it (which does not sync) reaches the
  // row first: the stop below finds its flags there already, as when the web API's
  // stop waits for the database meanwhile.
  h.unset_flags(lt::torrent_flags::auto_managed);
  h.pause();
  ASSERT_TRUE(loopback::wait_until({pumped()}, 10s, [&] {
    std::vector<char> row;
    std::error_code missing;
    store.load_resume(t.id, row, missing);
    lt::error_code ec;
    const lt::add_torrent_params p = lt::read_resume_data(row, ec);
    return !missing && !ec && (p.flags & lt::torrent_flags::paused) && store.outstanding() == 0;
  }));

  struct {
    const char* name;
    std::function<void()> act;
  } actions[] = {
      {"stop",
       [&] {
         store.keep_flags(t.id, lt::torrent_flags::paused,
                          lt::torrent_flags::paused | lt::torrent_flags::auto_managed);
       }},
      {"recheck", [&] { store.keep_recheck(t.id, h); }},
      {"move", [&] { store.note_move(t.id, (dir.path() / "elsewhere").string()); }},
      {"remove with files", [&] { EXPECT_TRUE(store.drop_stored(t.id)); }},
  };
  for (const auto& action : actions) {
    SCOPED_TRACE(action.name);
    // Again once the row holds what it asks: there is nothing to write, and the
    // log is synced all the same.
    for (int round = 1; round <= 2; ++round) {
      const int before = vfs.syncs_here("resume.dat-wal");
      action.act();
      EXPECT_GT(vfs.syncs_here("resume.dat-wal"), before) << "round " << round;
    }
  }
}

TEST_F(DurableCommits, AValuePutIntoTheKeyValueStoreIsSyncedBeforeItReturns) {
  sync_counting_vfs vfs;
  general_store store(std::make_shared<spdlog::logger>("store"), dir.file("store.dat"));
  const auto synced_by = [&](const std::function<void()>& put) {
    const int before = vfs.syncs_here("store.dat-wal");
    put();
    return vfs.syncs_here("store.dat-wal") > before;
  };
  EXPECT_TRUE(synced_by([&] { store.put_resource("/store/a", "value", "text/plain"); }));
  EXPECT_TRUE(synced_by([&] { store.put_int("/store/b", 7); }));
  EXPECT_TRUE(synced_by([&] { store.delete_resource("/store/a"); }));
}

// While one add's commit waits for its sync, another add's look at the running
// deletes and the settling of an add that went in wait for none of it; the commit
// returns once its sync is done.
TEST_F(DurableCommits, AnAddsChecksAndTheSettlingOfAnotherWaitForNoCommitsSync) {
  sync_counting_vfs vfs;
  const loopback::test_torrent first = seeded("first.bin", 16 * 1024);
  const loopback::test_torrent second = seeded("second.bin", 16 * 1024);
  std::atomic<std::int32_t> outstanding{0};
  resume_database db(
      *ses, logger, dir.file("resume.dat"), [] { return std::chrono::steady_clock::now(); },
      nullptr, outstanding);
  lt::error_code ec;
  ASSERT_TRUE(db.journal_add(loopback::add_params(first, dir.path() / "seed"), first.id, false, ec))
      << ec.message();

  vfs.hold_syncs_of("resume.dat-wal");
  auto held_add = std::async(std::launch::async, [&] {
    lt::error_code held_ec;
    return db.journal_add(loopback::add_params(second, dir.path() / "seed"), second.id, false,
                          held_ec);
  });
  ASSERT_TRUE(loopback::eventually([&] { return vfs.held() > 0; }));
  std::atomic<int> answered{0};
  auto checks = std::async(std::launch::async, [&] {
    const bool deleting = db.deletes_running(second.id);
    ++answered;
    const bool written = db.row_written_by_add(first.id);
    ++answered;
    db.settle_add(first.id, false, [](const lt::torrent_handle&) { return true; });
    ++answered;
    return !deleting && written;
  });
  const bool all_answered = loopback::eventually([&] { return answered == 3; });
  const bool commit_waited =
      held_add.wait_for(std::chrono::seconds(0)) != std::future_status::ready;
  vfs.let_syncs_go();
  EXPECT_TRUE(all_answered) << answered << " of 3 answered while the commit waited";
  EXPECT_TRUE(commit_waited);
  EXPECT_TRUE(checks.get());
  EXPECT_TRUE(held_add.get());
  EXPECT_TRUE(db.row_written_by_add(second.id));
  EXPECT_FALSE(db.row_written_by_add(first.id));  // settled: no add of it waits
}

TEST_F(DurableCommits, ALostOrDamagedLogIsReportedAtTheNextStartAndHandedToTheHostOnce) {
  namespace fs = std::filesystem;
  const auto t = seeded("data.bin", 64 * 1024);
  const std::string killed = dir.file("killed.dat");
  const std::string stopped = dir.file("stopped.dat");
  {
    // The files of a run killed right after an add, as they lay then.
    save_resume store(*ses, logger, dir.file("live.dat"), *dispatcher);
    lt::error_code ec;
    ASSERT_TRUE(store.add_torrent(loopback::add_params(t, dir.path() / "seed"), ec));
    fs::copy_file(dir.file("live.dat"), killed);
    fs::copy_file(dir.file("live.dat-wal"), killed + "-wal");
  }
  { save_resume clean_stop(*ses, logger, stopped, *dispatcher); }
  ASSERT_FALSE(fs::exists(stopped + "-wal"));
  // A log that ends where its last frame does (a running log is longer, its tail
  // zeros).
  const std::string framed = dir.file("framed.dat");
  killed_after_commits(dir.file("framed-live.dat"), framed, 3);
  const auto cut_by = [](int bytes) {
    return [bytes](const std::string& log) { fs::resize_file(log, fs::file_size(log) - bytes); };
  };
  using lost = save_resume::lost_log::state;
  struct {
    const char* name;
    std::string db;
    std::function<void(const std::string& log)> damage;
    const char* logged;  // null: nothing is said
    lost found;          // what the host is handed to tell the user
    const char* reason;
  } cases[] = {
      {"kept whole", killed, [](const std::string&) {}, nullptr, lost::none, ""},
      {"deleted", killed, [](const std::string& log) { fs::remove(log); },
       "is missing after an unclean stop", lost::missing, ""},
      {"emptied", killed, [](const std::string& log) { fs::resize_file(log, 0); },
       "damaged (it is empty)", lost::damaged, "it is empty"},
      // Only the change being written when the run ended, never confirmed to anyone:
      // its frame's header is written, its page is not.
      {"cut after a frame's header", framed, cut_by(4096), "damaged (it ends inside a page)",
       lost::none, ""},
      // No write ends there: the log was cut, and frames committed after it with it.
      {"cut inside a page", framed, cut_by(100), "damaged (it is cut off inside a frame)",
       lost::damaged, "it is cut off inside a frame"},
      {"header overwritten", killed,
       [](const std::string& log) {
         std::fstream f(log, std::ios::in | std::ios::out | std::ios::binary);
         f.write("not a log header", 16);
       },
       "damaged (its header is damaged)", lost::damaged, "its header is damaged"},
      {"garbage", killed,
       [](const std::string& log) {
         std::ofstream(log, std::ios::binary | std::ios::trunc) << std::string(5000, '#');
       },
       "damaged (its header is damaged)", lost::damaged, "its header is damaged"},
      {"gone after a clean stop", stopped, [](const std::string& log) { fs::remove(log); }, nullptr,
       lost::none, ""},
  };
  int round = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string db = dir.file("case" + std::to_string(++round) + ".dat");
    fs::copy_file(c.db, db);
    if (fs::exists(c.db + "-wal")) fs::copy_file(c.db + "-wal", db + "-wal");
    c.damage(db + "-wal");
    sink->clear();
    {
      save_resume store(*ses, logger, db, *dispatcher);
      const save_resume::lost_log found = store.take_lost_log();
      EXPECT_EQ(found.found, c.found);
      EXPECT_EQ(found.reason, c.reason);
      // Handed out once.
      EXPECT_EQ(store.take_lost_log().found, lost::none);
    }
    if (c.logged == nullptr) {
      EXPECT_FALSE(sink->contains("write-ahead log of resume file"));
    } else {
      EXPECT_TRUE(sink->contains("] the write-ahead log of resume file [" + db + "] "));
      EXPECT_TRUE(sink->contains(c.logged));
    }
  }
}

TEST_F(DurableCommits, ALogWhoseFramesFailTheirChecksumsIsDamagedWhenCommitsFollowThem) {
  using lost = save_resume::lost_log::state;
  struct {
    const char* name;
    int overwritten;     // the frame overwritten; 0: none
    const char* logged;  // null: nothing is said
    spdlog::level::level_enum level;
    lost found;
    const char* reason;
  } cases[] = {
      {"whole", 0, nullptr, spdlog::level::off, lost::none, ""},
      {"the first frame", 1,
       "damaged (frame 1 of 5 fails its checksum and committed frames follow it)",
       spdlog::level::err, lost::damaged,
       "frame 1 of 5 fails its checksum and committed frames "
       "follow it"},
      {"a middle frame", 3,
       "damaged (frame 3 of 5 fails its checksum and committed frames follow it)",
       spdlog::level::err, lost::damaged,
       "frame 3 of 5 fails its checksum and committed frames "
       "follow it"},
      // Only the change being written when the run ended, never confirmed to anyone.
      {"the last frame", 5, "damaged (its last transaction is incomplete)", spdlog::level::warn,
       lost::none, ""},
  };
  int round = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string name = "frames" + std::to_string(++round);
    const std::string db = dir.file(name + ".dat");
    killed_after_commits(dir.file(name + "-live.dat"), db, 5);
    if (c.overwritten != 0) overwrite_frame(db + "-wal", c.overwritten);
    expect_start_finds(db, c.logged, c.level, c.found, c.reason);
  }
}

// A run killed after its commits leaves the log's index beside it, which tells how
// many frames it committed: a log cut short, or overwritten past its header, lost
// committed torrents though every frame it still holds is whole. A frame after
// the last commit that fails its checksum belongs to the transaction being
// written when the run ended, which no one was told was done.
TEST_F(DurableCommits, ALogHoldingFewerFramesThanItsIndexCommittedIsDamaged) {
  using lost = save_resume::lost_log::state;
  const auto random_after_header = random_from(32);
  check_killed_logs(
      "indexed",
      {
          {"whole", [](const std::string&) {}, nullptr, spdlog::level::off, lost::none, "", 5},
          {"random bytes after its header", random_after_header,
           "damaged (only 0 of its 5 committed frames are whole)", spdlog::level::err,
           lost::damaged, "only 0 of its 5 committed frames are whole", 0},
          {"cut half-way", cut_half_way, "damaged (only 2 of its 5 committed frames are whole)",
           spdlog::level::err, lost::damaged, "only 2 of its 5 committed frames are whole", 2},
          {"a torn frame after the last commit", append_torn_frame,
           "damaged (its last transaction is incomplete)", spdlog::level::warn, lost::none, "", 5},
      });
}

// A power cut may leave the log's index stale or none of it: the log alone then
// tells what may be lost. Bytes no write of it left where its own frames may have
// gone on (random bytes over it), or a frame cut off where no write of it ends
// (the log cut half-way), may have taken committed frames with them; a frame cut
// where a write ends, or one failing its checksum after the last commit, is only
// the change being written when the run ended.
TEST_F(DurableCommits, WithoutItsIndexTheLogAloneTellsWhatMayBeLost) {
  namespace fs = std::filesystem;
  using lost = save_resume::lost_log::state;
  const auto cut_at =
      [](std::function<std::uintmax_t(std::uintmax_t size, std::uintmax_t frame)> where) {
        return [where](const std::string& log) {
          fs::resize_file(log, where(fs::file_size(log), frame_size_of(log)));
        };
      };
  check_killed_logs(
      "alone",
      {
          {"whole", [](const std::string&) {}, nullptr, spdlog::level::off, lost::none, "", 5},
          {"random bytes after its header", random_from(32),
           "damaged (frame 1 of 5 holds bytes that are no frame of it)", spdlog::level::err,
           lost::damaged, "frame 1 of 5 holds bytes that are no frame of it", 0},
          {"random bytes from inside the third frame's page",
           [](const std::string& log) { random_from(32 + 2 * frame_size_of(log) + 24 + 200)(log); },
           "damaged (frame 4 of 5 holds bytes that are no frame of it)", spdlog::level::err,
           lost::damaged, "frame 4 of 5 holds bytes that are no frame of it", 2},
          {"cut half-way and random bytes over its last part",
           [](const std::string& log) {
             cut_half_way(log);
             random_from(32 + 2 * frame_size_of(log))(log);
           },
           "damaged (its last part holds bytes that are no frame of it)", spdlog::level::err,
           lost::damaged, "its last part holds bytes that are no frame of it", 2},
          {"cut half-way", cut_half_way, "damaged (it is cut off inside a frame)",
           spdlog::level::err, lost::damaged, "it is cut off inside a frame", 2},
          {"cut after the last frame's header",
           cut_at([](std::uintmax_t size, std::uintmax_t frame) { return size - frame + 24; }),
           "damaged (it ends inside a page)", spdlog::level::warn, lost::none, "", 4},
          {"cut where a page of the file cache ends",
           cut_at([](std::uintmax_t size, std::uintmax_t) {
             const auto page = static_cast<std::uintmax_t>(::sysconf(_SC_PAGESIZE));
             return (size - 1) / page * page;
           }),
           "damaged (it ends inside a page)", spdlog::level::warn, lost::none, "", 4},
          {"a torn frame after the last commit", append_torn_frame,
           "damaged (its last transaction is incomplete)", spdlog::level::warn, lost::none, "", 5},
      },
      /*with_index=*/false);
}

// Frames of the log before a checkpoint started it again lie behind the new
// log's own: they are nothing lost, and neither are random bytes over them.
TEST_F(DurableCommits, FramesOfTheLogBeforeItStartedAgainAreNothingLost) {
  using lost = save_resume::lost_log::state;
  struct {
    const char* name;
    std::function<void(const std::string& log)> change;
  } cases[] = {
      {"kept", [](const std::string&) {}},
      {"random bytes over them",
       [](const std::string& log) { random_from(32 + 3 * frame_size_of(log))(log); }},
  };
  int round = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string name = "again" + std::to_string(++round);
    const std::string db = dir.file(name + ".dat");
    killed_after_commits(dir.file(name + "-live.dat"), db, 5, /*with_index=*/false, 2);
    c.change(db + "-wal");
    expect_start_finds(db, nullptr, spdlog::level::off, lost::none, "");
    EXPECT_EQ(stored_rows(db), 7);
  }
}

TEST_F(DurableCommits, ALostLogIsHandedOutAtEveryStartUntilTheUserWasTold) {
  namespace fs = std::filesystem;
  const std::string db = dir.file("resume.dat");
  const std::string mark = db + "-lost";
  killed_after_commits(dir.file("live.dat"), db, 3);
  fs::remove(db + "-wal");
  using lost = save_resume::lost_log::state;
  {
    // A start that ends before its notice is out: its own log is whole by now.
    save_resume cut_short(*ses, logger, db, *dispatcher);
    EXPECT_EQ(cut_short.take_lost_log().found, lost::missing);
    ASSERT_TRUE(fs::exists(mark));
    EXPECT_EQ(fs::status(mark).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
  }
  sink->clear();
  {
    save_resume told(*ses, logger, db, *dispatcher);
    EXPECT_FALSE(sink->contains("write-ahead log of resume file")) << "nothing new was found";
    EXPECT_EQ(told.take_lost_log().found, lost::missing);
    told.lost_log_told();
    EXPECT_FALSE(fs::exists(mark));
  }
  // The same for a damaged log, with its reason.
  const std::string damaged = dir.file("damaged.dat");
  killed_after_commits(dir.file("live2.dat"), damaged, 3);
  overwrite_frame(damaged + "-wal", 1);
  { save_resume cut_short(*ses, logger, damaged, *dispatcher); }
  {
    save_resume told(*ses, logger, damaged, *dispatcher);
    const save_resume::lost_log found = told.take_lost_log();
    EXPECT_EQ(found.found, lost::damaged);
    EXPECT_EQ(found.reason, "frame 1 of 3 fails its checksum and committed frames follow it");
    told.lost_log_told();
  }
  for (const std::string& file : {db, damaged}) {
    save_resume later(*ses, logger, file, *dispatcher);
    EXPECT_EQ(later.take_lost_log().found, lost::none) << file;
  }
}

// Something other than a file of ours at the mark's name: a named pipe (which would
// hold the start for ever) or a link to a mark is set aside and logged; the start
// goes on and hands out no loss. A loss found later still gets a mark of its own.
TEST_F(DurableCommits, OnlyARegularFileOfOursIsReadAsTheLostLogMark) {
  namespace fs = std::filesystem;
  const std::string planted_mark = dir.file("planted-mark");
  {
    std::ofstream out(planted_mark, std::ios::binary);
    out << "missing\n";
  }
  int run = 0;
  for (const planted_entry& c : planted_entries(planted_mark)) {
    SCOPED_TRACE(c.name);
    const std::string db = dir.file("resume" + std::to_string(run++) + ".dat");
    const std::string mark = db + "-lost";
    c.plant(mark);
    sink->clear();
    {
      save_resume store(*ses, logger, db, *dispatcher);
      EXPECT_EQ(store.take_lost_log().found, save_resume::lost_log::state::none);
    }
    EXPECT_TRUE(sink->contains("[save-resume] [warning] set aside the lost resume log's mark [" +
                               mark + "]: " + c.said + ", not a file of ours"))
        << ::testing::PrintToString(sink->lines());
  }
  // A loss found while a pipe stands there replaces it with a mark of ours.
  const std::string db = dir.file("resume.dat");
  killed_after_commits(dir.file("live.dat"), db, 3);
  fs::remove(db + "-wal");
  ASSERT_EQ(::mkfifo((db + "-lost").c_str(), 0600), 0);
  { save_resume found(*ses, logger, db, *dispatcher); }
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(db + "-lost")));
  save_resume next(*ses, logger, db, *dispatcher);
  EXPECT_EQ(next.take_lost_log().found, save_resume::lost_log::state::missing);
}

TEST_F(DurableCommits, AddsReachTheDatabaseFileOnceTheirBurstEnds) {
  namespace fs = std::filesystem;
  save_resume store(*ses, logger, dir.file("resume.dat"), *dispatcher);
  for (int i = 0; i < 3; ++i) {
    lt::error_code ec;
    ASSERT_TRUE(
        store.add_torrent(loopback::add_params(seeded("t" + std::to_string(i) + ".bin", 16 * 1024),
                                               dir.path() / "seed"),
                          ec));
  }
  // The database file alone, as a log deleted while the program is stopped leaves it.
  const auto rows_in_file = [&] {
    fs::copy_file(dir.file("resume.dat"), dir.file("alone.dat"),
                  fs::copy_options::overwrite_existing);
    fs::remove(dir.file("alone.dat-wal"));
    return stored_rows(dir.file("alone.dat"));
  };
  ASSERT_TRUE(loopback::wait_until({pumped()}, 10s, [&] { return rows_in_file() == 3; }));
}

// The log a run keeps once lengthened: the frames SQLite's automatic checkpoint
// lets it reach (1000 by default) after its header.
std::uintmax_t lengthened_log_size(const std::string& log) {
  return 32 + 1000 * frame_size_of(log);
}

// Soon after the start the log is lengthened with zeros: an add's synced commit
// then overwrites it in place. The files as a kill leaves them open with every row
// and nothing said of the log.
TEST_F(DurableCommits, AddsOverwriteTheLengthenedLogInPlaceAndAKilledRunKeepsThem) {
  namespace fs = std::filesystem;
  const std::string live = dir.file("resume.dat");
  const std::string killed = dir.file("killed.dat");
  std::vector<loopback::test_torrent> added;
  {
    save_resume store(*ses, logger, live, *dispatcher);
    store.load_all(lt::add_torrent_params());
    const auto log_length = [&] {
      std::error_code ec;
      const std::uintmax_t size = fs::file_size(live + "-wal", ec);
      return ec ? 0 : size;
    };
    ASSERT_TRUE(loopback::wait_until({pumped()}, 10s, [&] {
      return log_length() > 32 && log_length() == lengthened_log_size(live + "-wal");
    }));
    const std::uintmax_t length = log_length();
    for (int i = 0; i < 3; ++i) {
      added.push_back(seeded("t" + std::to_string(i) + ".bin", 16 * 1024));
      lt::error_code ec;
      ASSERT_TRUE(store.add_torrent(loopback::add_params(added.back(), dir.path() / "seed"), ec));
      EXPECT_EQ(log_length(), length) << "add " << i;
    }
    // Their resume answers are in too, claiming every piece.
    const auto answered = [&](const loopback::test_torrent& t) {
      return row_claims_every_piece(store, t.id);
    };
    ASSERT_TRUE(loopback::wait_until({pumped()}, 10s, [&] {
      return store.outstanding() == 0 && std::all_of(added.begin(), added.end(), answered);
    }));
    EXPECT_EQ(log_length(), length);
    for (const char* file : {"", "-wal", "-shm"}) fs::copy_file(live + file, killed + file);
  }
  sink->clear();
  {
    save_resume restarted(*ses, logger, killed, *dispatcher);
    EXPECT_EQ(restarted.take_lost_log().found, save_resume::lost_log::state::none);
    for (const auto& t : added) {
      std::vector<char> row;
      std::error_code missing;
      restarted.load_resume(t.id, row, missing);
      EXPECT_FALSE(missing) << t.id;
    }
  }
  EXPECT_FALSE(sink->contains("write-ahead log of resume file"))
      << ::testing::PrintToString(sink->lines());
}

// SQLite reads the log up to its first frame that is not one of its own, and whole
// frames only: zeros after the frames (a lengthened log, also one a power cut left
// lengthened half-way) are nothing lost. What is lost before them still tells.
TEST_F(DurableCommits, ZerosAfterTheLogsFramesAreReadAsSQLiteReadsThem) {
  namespace fs = std::filesystem;
  using lost = save_resume::lost_log::state;
  const auto zeros_after = [](double frames) {
    return [frames](const std::string& log) {
      fs::resize_file(
          log, fs::file_size(log) + static_cast<std::uintmax_t>(frames * frame_size_of(log)));
    };
  };
  const auto zeroed_from_frame = [](int first) {
    return [first](const std::string& log) {
      const std::uintmax_t from = 32 + (first - 1) * frame_size_of(log);
      const std::uintmax_t size = fs::file_size(log);
      fs::resize_file(log, from);
      fs::resize_file(log, size + 3 * frame_size_of(log) / 2);
    };
  };
  check_killed_logs(
      "zeros",
      {
          {"whole frames of zeros", zeros_after(20), nullptr, spdlog::level::off, lost::none, "",
           5},
          {"zeros ending inside a frame", zeros_after(2.5), nullptr, spdlog::level::off, lost::none,
           "", 5},
          {"zeros after a torn last transaction",
           [&](const std::string& log) {
             append_torn_frame(log);
             zeros_after(2.5)(log);
           },
           "damaged (its last transaction is incomplete)", spdlog::level::warn, lost::none, "", 5},
          {"committed frames zeroed", zeroed_from_frame(4),
           "damaged (only 3 of its 5 committed frames are whole)", spdlog::level::err,
           lost::damaged, "only 3 of its 5 committed frames are whole", 3},
      });
}

}  // namespace

}  // namespace pelmo::storage
