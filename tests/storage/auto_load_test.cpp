/*
 * Tests a folder watcher that adds torrent files from a watched folder to a live loopback session
 * through a direct adder. It reads its folder, interval, removal switch and save path from a
 * recording settings double. Each test presets settings, drops torrents made from fresh random
 * content, builds a watcher, then waits on its scan count and on the session finding the
 * info-hash. Adds land on the session's thread, so before checking that something was not added,
 * tests make a synchronous session call, and they count add alerts to prove a file was added only
 * once. The tests also check that setters write settings only on a change, and they measure the
 * worker's CPU time to show that an idle watcher blocks.
 */
#include "storage/auto_load.hpp"

#include <pthread.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <libtorrent/alert_types.hpp>
#include <libtorrent/session.hpp>
#include <libtorrent/torrent_info.hpp>

#include "engine/torrent_id.hpp"
#include "tests/support/direct_adder.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/loopback_swarm.hpp"

namespace pelmo::storage {

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Settings store double: values preset by the test, every write recorded.
class recording_settings : public save_settings_interface {
 public:
  // Seeds a value that get_int returns without logging a write, so stored settings stay apart from
  // writes the watcher makes.
  void preset_int(const std::string& key, std::int64_t value) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_ints[key] = value;
  }
  void preset_str(const std::string& key, const std::string& value) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_strs[key] = value;
  }
  // Returns a copy taken under the lock, since the watcher's worker may write while the test
  // reads.
  std::vector<std::string> writes() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_writes;
  }

  // Always succeeds and persists nothing: values live only in the maps.
  void save(lt::error_code& ec) override { ec.clear(); }
  // Every call both updates the value and appends "key=value" to the log, so the same value set
  // twice would show as two entries; for example set_int("autoload_interval", 7) logs
  // "autoload_interval=7".
  void set_int(const char* key, std::int64_t value) override {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_ints[key] = value;
    m_writes.push_back(std::string(key) + "=" + std::to_string(value));
  }
  // The log entry is built before value is moved into the map, because the move leaves value
  // unspecified.
  void set_str(const char* key, std::string value) override {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_writes.push_back(std::string(key) + "=" + value);
    m_strs[key] = std::move(value);
  }
  // Keys neither preset nor written yield def, which is how the watcher's own defaults become
  // visible.
  std::int64_t get_int(const char* key, std::int64_t def) const override {
    std::lock_guard<std::mutex> lock(m_mutex);
    const auto it = m_ints.find(key);
    return it != m_ints.end() ? it->second : def;
  }
  std::string get_str(const char* key, const char* def) const override {
    std::lock_guard<std::mutex> lock(m_mutex);
    const auto it = m_strs.find(key);
    return it != m_strs.end() ? it->second : std::string(def);
  }

 private:
  // Mutable so the const getters can lock it too.
  mutable std::mutex m_mutex;
  std::map<std::string, std::int64_t> m_ints;
  std::map<std::string, std::string> m_strs;
  std::vector<std::string> m_writes;
};

using loopback::eventually;

// The process's working folder for the scope: the watcher's default folder is
// relative to it.
struct working_folder {
  // The old folder is captured in the initializer, before the change, so the destructor restores
  // it even when a failed ASSERT ends the test early.
  explicit working_folder(const fs::path& to) : previous(fs::current_path()) {
    fs::current_path(to);
  }
  ~working_folder() { fs::current_path(previous); }
  fs::path previous;
};

// Binary mode writes the bytes verbatim; an empty string leaves an empty file.
void write_bytes(const fs::path& file, const std::string& bytes) {
  std::ofstream out(file, std::ios::binary);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

class AutoLoad : public ::testing::Test {
 protected:
  // Members initialize in declaration order: m_tmp before the paths under it, and m_session before
  // m_ses and m_adder, which refer to it.
  AutoLoad()
      : m_tmp("pelmo-autoload"),
        m_watch(m_tmp.path() / "watch"),
        m_payload(m_tmp.path() / "payload"),
        m_save(m_tmp.path() / "save"),
        m_session(loopback::make_session()),
        m_ses(*m_session),
        m_adder(m_ses) {
    // Content goes to the payload folder, outside the watched one, so the watcher only ever sees
    // the torrent files.
    fs::create_directories(m_watch);
    fs::create_directories(m_payload);
    fs::create_directories(m_save);
  }

  // A real torrent of fresh random content (so each has its own info-hash),
  // written as `folder/name`.
  loopback::test_torrent make_torrent(const fs::path& folder, const std::string& name) {
    // The counter gives each content file a new name. 40000 random bytes give each torrent its own
    // info-hash, and with 16384-byte pieces that is 3 pieces (two full, one of 7232 bytes).
    const fs::path content = m_payload / ("content-" + std::to_string(m_next_content++));
    loopback::write_random_file(content, 40000);
    return loopback::make_torrent(content, folder / name, 16384);
  }
  // Only the info-hash is returned; the torrent file stays at folder/name for the watcher to find.
  lt::sha1_hash drop_torrent(const fs::path& folder, const std::string& name) {
    return make_torrent(folder, name).id;
  }

  // These are stored values, not writes: the watcher reads them when it is built, so this must run
  // before the watcher's constructor.
  void watch_folder_from_settings() {
    m_settings.preset_str("autoload_dir", m_watch.string());
    m_settings.preset_str("save_path", m_save.string());
  }

  // A torrent counts as added once the session has a valid handle for its hash.
  bool added(const lt::sha1_hash& hash) { return m_ses.find_torrent(hash).is_valid(); }
  bool wait_added(const lt::sha1_hash& hash) {
    return eventually([&] { return added(hash); });
  }
  // Compares with >= because a further scan may already have run by the time the predicate is
  // checked.
  static bool wait_scans(const auto_load& watcher, std::uint64_t count) {
    return eventually([&] { return watcher.scan_count() >= count; });
  }
  // A synchronous call runs on the session's thread after every add already
  // started, so their results (and alerts) are in place when it returns.
  void sync_session() { m_ses.get_torrents(); }

  // Add alerts seen so far for `hash`, successful or refused.
  int add_alerts(const lt::sha1_hash& hash) {
    // pop_alerts hands over only the alerts queued since the previous pop, so counts accumulate in
    // m_add_alerts across calls instead of being recounted.
    std::vector<lt::alert*> alerts;
    m_ses.pop_alerts(&alerts);
    for (const lt::alert* a : alerts) {
      if (const auto* added = lt::alert_cast<lt::add_torrent_alert>(a)) {
        const auto& p = added->params;
        // The hashes come from the torrent info when the params carry one, and from the params'
        // own info_hashes otherwise.
        ++m_add_alerts[pelmo::engine::torrent_id(p.ti ? p.ti->info_hashes() : p.info_hashes)];
      }
    }
    // operator[] yields 0 for a hash never seen.
    return m_add_alerts[hash];
  }

  loopback::temp_folder m_tmp;
  fs::path m_watch;
  fs::path m_payload;
  fs::path m_save;
  recording_settings m_settings;
  std::unique_ptr<lt::session> m_session;
  lt::session& m_ses;
  // m_session must outlive m_adder, which declaration order ensures.
  loopback::direct_adder m_adder;  // the watchers' adds go straight to m_ses
  std::map<lt::sha1_hash, int> m_add_alerts;
  int m_next_content = 0;
};

// With nothing stored for autoload_remove, the file is deleted after its add, and the torrent
// takes the preset save path.
TEST_F(AutoLoad, AddsTorrentAndDeletesItsFile) {
  watch_folder_from_settings();
  const auto hash = drop_torrent(m_watch, "a.torrent");

  auto_load watcher(m_adder, m_settings);
  ASSERT_TRUE(wait_added(hash));
  // The scan count rises only after the scan has dealt with the file, so the deletion check
  // follows it.
  ASSERT_TRUE(wait_scans(watcher, 1));
  EXPECT_FALSE(fs::exists(m_watch / "a.torrent"));

  const auto status = m_ses.find_torrent(hash).status(lt::torrent_handle::query_save_path);
  EXPECT_EQ(status.save_path, m_save.string());
}

TEST_F(AutoLoad, KeepsFileWithoutAddingItAgainWhileRemoveIsOff) {
  watch_folder_from_settings();
  m_settings.preset_int("autoload_remove", 0);
  const auto hash = drop_torrent(m_watch, "a.torrent");

  auto_load watcher(m_adder, m_settings);
  ASSERT_TRUE(wait_added(hash));
  ASSERT_TRUE(wait_scans(watcher, 1));
  EXPECT_TRUE(fs::exists(m_watch / "a.torrent"));

  // Setting the same folder again is used here only to force an immediate scan.
  watcher.set_dir(m_watch.string());  // scans again at once
  ASSERT_TRUE(wait_scans(watcher, 2));
  // Lets any add the second scan started reach the session and raise its alert before counting.
  sync_session();
  EXPECT_TRUE(fs::exists(m_watch / "a.torrent"));
  // Exactly one add alert shows that the remembered file was skipped, not added again.
  EXPECT_EQ(add_alerts(hash), 1);

  // Turning removal on deletes the remembered file without a second add.
  watcher.set_remove(true);
  watcher.set_dir(m_watch.string());
  ASSERT_TRUE(wait_scans(watcher, 3));
  sync_session();
  EXPECT_FALSE(fs::exists(m_watch / "a.torrent"));
  EXPECT_EQ(add_alerts(hash), 1);
}

// Matching is case-sensitive and on the exact suffix; ".torrent" alone counts, subfolders are not
// searched, and folders are never taken.
TEST_F(AutoLoad, TakesOnlyExactTorrentExtension) {
  watch_folder_from_settings();
  struct name_case {
    std::string name;
    bool taken;
  };
  const std::vector<name_case> cases = {
      {"a.torrent", true},      {".torrent", true},   {"two.dots.torrent", true},
      {"b.TORRENT", false},     {"c.Torrent", false}, {"d.torrent.part", false},
      {"e.torrent.bak", false}, {"f_torrent", false}, {"torrent", false},
  };
  std::vector<lt::sha1_hash> hashes;
  // Each name gets its own torrent, so each add can be traced back to its file by hash.
  for (const auto& c : cases) hashes.push_back(drop_torrent(m_watch, c.name));
  fs::create_directories(m_watch / "sub");
  const auto nested = drop_torrent(m_watch / "sub", "nested.torrent");
  fs::create_directories(m_watch / "folder.torrent");

  auto_load watcher(m_adder, m_settings);
  ASSERT_TRUE(wait_scans(watcher, 1));
  sync_session();
  for (std::size_t i = 0; i < cases.size(); ++i) {
    // A taken file is both added and deleted; the others are neither.
    EXPECT_EQ(added(hashes[i]), cases[i].taken) << cases[i].name;
    EXPECT_EQ(fs::exists(m_watch / cases[i].name), !cases[i].taken) << cases[i].name;
  }
  EXPECT_FALSE(added(nested));
  EXPECT_TRUE(fs::exists(m_watch / "sub" / "nested.torrent"));
  EXPECT_TRUE(fs::is_directory(m_watch / "folder.torrent"));
}

TEST_F(AutoLoad, MalformedTorrentsStayAndAreRetried) {
  watch_folder_from_settings();
  // The valid torrent lives in the unwatched payload folder and only supplies bytes for the
  // truncated case.
  const std::vector<char> valid_bytes = make_torrent(m_payload, "valid.torrent").bytes;
  const std::string valid(valid_bytes.begin(), valid_bytes.end());
  const std::vector<std::pair<std::string, std::string>> malformed = {
      {"empty.torrent", ""},
      {"garbage.torrent", "this is not bencoded at all"},
      {"truncated.torrent", valid.substr(0, valid.size() / 2)},
      {"no-info.torrent", "d8:announce17:http://127.0.0.1/e"},
      {"info-not-dict.torrent", "d4:infoi1ee"},
  };
  for (const auto& m : malformed) write_bytes(m_watch / m.first, m.second);
  const auto good = drop_torrent(m_watch, "good.torrent");

  auto_load watcher(m_adder, m_settings);
  ASSERT_TRUE(wait_scans(watcher, 1));
  sync_session();
  EXPECT_TRUE(added(good));
  EXPECT_FALSE(fs::exists(m_watch / "good.torrent"));
  // Malformed files are left in place so a later scan can try them again.
  for (const auto& m : malformed) EXPECT_TRUE(fs::exists(m_watch / m.first)) << m.first;

  watcher.set_dir(m_watch.string());
  ASSERT_TRUE(wait_scans(watcher, 2));
  sync_session();
  for (const auto& m : malformed) EXPECT_TRUE(fs::exists(m_watch / m.first)) << m.first;
  // After the retry the session still holds only the good torrent: retrying malformed files adds
  // nothing.
  EXPECT_EQ(m_ses.get_torrents().size(), 1u);
}

TEST_F(AutoLoad, ChangingTheFolderScansAtOnce) {
  watch_folder_from_settings();
  auto_load watcher(m_adder, m_settings);
  ASSERT_TRUE(wait_scans(watcher, 1));

  const fs::path other = m_tmp.path() / "other";
  fs::create_directories(other);
  const auto hash = drop_torrent(other, "b.torrent");
  // The new folder is also written to the settings, checked below as the last write.
  watcher.set_dir(other.string());
  // Well before the 20-second interval would bring the next scan.
  ASSERT_TRUE(wait_added(hash));
  EXPECT_EQ(watcher.dir(), other.string());
  const auto writes = m_settings.writes();
  ASSERT_FALSE(writes.empty());
  EXPECT_EQ(writes.back(), "autoload_dir=" + other.string());
}

TEST_F(AutoLoad, SameNameInAnotherFolderIsAnotherFile) {
  watch_folder_from_settings();
  m_settings.preset_int("autoload_remove", 0);
  const auto first = drop_torrent(m_watch, "x.torrent");
  auto_load watcher(m_adder, m_settings);
  ASSERT_TRUE(wait_added(first));

  // With removal on, the remembered name must not delete an unrelated file of
  // that name elsewhere before it was ever added.
  watcher.set_remove(true);
  const fs::path other = m_tmp.path() / "other";
  fs::create_directories(other);
  // Same file name as the one remembered from the first folder, but with its own content and hash.
  const auto second = drop_torrent(other, "x.torrent");
  watcher.set_dir(other.string());
  ASSERT_TRUE(wait_added(second));
  ASSERT_TRUE(wait_scans(watcher, 2));
  EXPECT_FALSE(fs::exists(other / "x.torrent"));
  // The first folder's file survives: with removal now on, it was neither rescanned nor deleted by
  // name.
  EXPECT_TRUE(fs::exists(m_watch / "x.torrent"));
}

// The folder does not exist at the first scan, which therefore adds nothing.
TEST_F(AutoLoad, MissingFolderIsScannedAgainAfterTheInterval) {
  const fs::path missing = m_tmp.path() / "missing";
  m_settings.preset_str("autoload_dir", missing.string());
  m_settings.preset_str("save_path", m_save.string());
  auto_load watcher(m_adder, m_settings);
  ASSERT_TRUE(wait_scans(watcher, 1));

  fs::create_directories(missing);
  const auto hash = drop_torrent(missing, "late.torrent");
  // A one-second interval brings the next scan within about a second of this call.
  watcher.set_interval(1);
  ASSERT_TRUE(wait_added(hash));
  // The file goes once its add is stored, which may be just after the add shows.
  EXPECT_TRUE(eventually([&] { return !fs::exists(missing / "late.torrent"); }));
}

// Building the watcher and setting the default interval write nothing; the second set_interval(7)
// writes nothing either.
TEST_F(AutoLoad, SettersWriteSettingsOnlyOnChange) {
  auto_load watcher(m_adder, m_settings);
  EXPECT_TRUE(m_settings.writes().empty());

  watcher.set_interval(auto_load::default_interval);
  EXPECT_TRUE(m_settings.writes().empty());

  watcher.set_interval(7);
  watcher.set_interval(7);
  EXPECT_EQ(watcher.interval(), 7);
  // Writes once, because removal is on by default.
  watcher.set_remove(false);
  EXPECT_FALSE(watcher.remove_files());
  watcher.set_interval(-4);  // taken as "off"
  EXPECT_EQ(watcher.interval(), 0);

  // The clamped -4 is stored as 0.
  const std::vector<std::string> expected = {"autoload_interval=7", "autoload_remove=0",
                                             "autoload_interval=0"};
  EXPECT_EQ(m_settings.writes(), expected);
}

// The inner watcher is destroyed at the end of the block, before the second is built from the
// preset values.
TEST_F(AutoLoad, ConstructorAppliesStoredSettings) {
  {
    recording_settings nothing_stored;
    auto_load watcher(m_adder, nothing_stored);
    EXPECT_EQ(watcher.dir(), "./autoload");
    EXPECT_EQ(watcher.interval(), 20);
    EXPECT_TRUE(watcher.remove_files());
    EXPECT_EQ(watcher.params().save_path, ".");
  }
  m_settings.preset_str("autoload_dir", m_watch.string());
  m_settings.preset_int("autoload_interval", 0);
  m_settings.preset_int("autoload_remove", 0);
  m_settings.preset_str("save_path", m_save.string());
  auto_load watcher(m_adder, m_settings);
  EXPECT_EQ(watcher.dir(), m_watch.string());
  EXPECT_EQ(watcher.interval(), 0);
  EXPECT_FALSE(watcher.remove_files());
  EXPECT_EQ(watcher.params().save_path, m_save.string());
}

// The host builds its watcher before it reads "settings.dat": the watcher scans
// nothing until it has the settings the file holds, the user's switch-off among them.
TEST_F(AutoLoad, WaitsForTheSettingsFileBeforeItsFirstScan) {
  // Makes the default relative "./autoload" resolve inside the temp folder; the previous folder is
  // restored at scope end.
  working_folder in_tmp(m_tmp.path());
  fs::create_directories("autoload");
  // Sits in the default folder, which the stored settings replace, so it must never be added.
  const auto in_default = drop_torrent("autoload", "a.torrent");
  const auto in_chosen = drop_torrent(m_watch, "b.torrent");

  // With after_settings the watcher does not scan until apply_settings runs.
  auto_load watcher(m_adder, m_settings, auto_load::first_scan::after_settings);
  // Longer than the second after which a watcher scans by itself.
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(watcher.scan_count(), 0u);

  // What the settings file held.
  m_settings.preset_str("autoload_dir", m_watch.string());
  m_settings.preset_int("autoload_interval", 0);
  m_settings.preset_int("autoload_remove", 0);
  m_settings.preset_str("save_path", m_save.string());
  // Reads the values preset just above, as the host does once it has loaded its settings file.
  watcher.apply_settings();
  EXPECT_EQ(watcher.dir(), m_watch.string());
  EXPECT_EQ(watcher.interval(), 0);
  EXPECT_FALSE(watcher.remove_files());
  EXPECT_EQ(watcher.params().save_path, m_save.string());
  ASSERT_TRUE(wait_scans(watcher, 1));  // skipped: scanning is off
  sync_session();
  EXPECT_FALSE(added(in_default));
  EXPECT_FALSE(added(in_chosen));
  EXPECT_TRUE(fs::exists(m_tmp.path() / "autoload" / "a.torrent"));

  // Turning scanning on takes only the chosen folder; with removal off, its file stays.
  watcher.set_interval(1);
  ASSERT_TRUE(wait_added(in_chosen));
  const auto status = m_ses.find_torrent(in_chosen).status(lt::torrent_handle::query_save_path);
  EXPECT_EQ(status.save_path, m_save.string());
  EXPECT_TRUE(fs::exists(m_watch / "b.torrent"));
  EXPECT_FALSE(added(in_default));
}

TEST_F(AutoLoad, ZeroIntervalStopsScanningWithoutSpinning) {
  watch_folder_from_settings();
  m_settings.preset_int("autoload_interval", 0);
  const auto hash = drop_torrent(m_watch, "a.torrent");

  auto_load watcher(m_adder, m_settings);
  // The folder change in the constructor wakes the worker once; with the interval
  // at 0 that scan is skipped.
  ASSERT_TRUE(wait_scans(watcher, 1));
  sync_session();
  EXPECT_FALSE(added(hash));
  EXPECT_TRUE(fs::exists(m_watch / "a.torrent"));

  // An idle watcher must not burn a core while it waits for work. Only its worker
  // counts: the engine's threads have their own work on a loaded machine.
  clockid_t worker_clock{};
  // This clock measures only the worker thread's CPU time.
  ASSERT_EQ(pthread_getcpuclockid(watcher.worker_handle(), &worker_clock), 0);
  auto cpu_time = [worker_clock] {
    timespec used{};
    EXPECT_EQ(clock_gettime(worker_clock, &used), 0);
    // Turns the timespec into a single duration so two readings can be subtracted.
    return std::chrono::seconds(used.tv_sec) + std::chrono::nanoseconds(used.tv_nsec);
  };
  const auto cpu_before = cpu_time();
  std::this_thread::sleep_for(300ms);
  const auto cpu_used =
      std::chrono::duration_cast<std::chrono::milliseconds>(cpu_time() - cpu_before);
  // Blocked, it uses next to nothing; spinning, it would use most of the 300 ms.
  EXPECT_LT(cpu_used.count(), 50) << "ms of the worker's CPU time used while idle";
  // No scan ran while the watcher sat idle.
  EXPECT_EQ(watcher.scan_count(), 1u);

  watcher.set_interval(1);
  ASSERT_TRUE(wait_added(hash));
}

TEST_F(AutoLoad, DestructorDoesNotWaitForThePendingScan) {
  watch_folder_from_settings();
  // An hour's interval keeps the worker waiting long after the first scan.
  m_settings.preset_int("autoload_interval", 3600);
  auto watcher = std::make_unique<auto_load>(m_adder, m_settings);
  ASSERT_TRUE(wait_scans(*watcher, 1));  // next scan is an hour away

  const auto start = std::chrono::steady_clock::now();
  watcher.reset();
  // The 30-second bound is far below the hour, so destruction must wake the worker instead of
  // waiting for its timer.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
}

TEST_F(AutoLoad, DefaultFolderIsRelativeToTheWorkingFolder) {
  working_folder in_tmp(m_tmp.path());

  fs::create_directories("autoload");
  // The path is relative and resolves under the temp folder set just above.
  const auto hash = drop_torrent("autoload", "a.torrent");
  recording_settings nothing_stored;
  auto_load watcher(m_adder, nothing_stored);
  ASSERT_TRUE(wait_added(hash));  // first scan, one second after start
  ASSERT_TRUE(wait_scans(watcher, 1));
  EXPECT_FALSE(fs::exists(m_tmp.path() / "autoload" / "a.torrent"));
}

}  // namespace

}  // namespace pelmo::storage
