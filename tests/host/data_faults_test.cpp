// What the host does when its data folder fails it: a full disk, and damaged
// or planted files found at start. Nothing the user stored may be lost or overwritten, and
// no request may be answered as done when nothing was written.
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <nlohmann/json.hpp>

#include "engine/torrent_id.hpp"
#include "host/web_session.hpp"
#include "platform/system_notifier.hpp"
#include "session/data_paths.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/host_fixture.hpp"
#include "tests/support/host_parts.hpp"
#include "tests/support/http_client.hpp"
#include "tests/support/loopback_swarm.hpp"
#include "tests/support/planted_entries.hpp"
#include "tests/support/small_volume.hpp"

namespace pelmo::host {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

std::string read_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_bytes(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

using loopback::eventually;

struct seen_observer : pelmo::engine::alert_observer {
  std::atomic<bool> seen{false};
  void handle_alert(const lt::alert*) override { seen = true; }
};

}  // namespace

TEST(DataFaults, FullDiskAnswersErrorsKeepsTheLastGoodStateAndSavesOnceThereIsRoom) {
  PELMO_REQUIRE_MOUNTING();
  small_volume* disk = nullptr;
  host_fixture f([&disk](const std::string& data_dir) {
    auto volume = std::make_shared<small_volume>(data_dir, 8 << 20);
    disk = volume.get();
    return std::shared_ptr<void>(volume);
  });
  web_session& host = f.start_with_admin();
  const int port = host.webui_port();
  const std::string token = parts(host).users().api_token();
  auto api = [&](const std::string& query) {
    return http_request(port, "GET", "/gui/?token=" + token + "&action=" + query,
                        admin_authorization);
  };
  auto setsetting = [&](const std::string& value) {
    return api("setsetting&s=webui.cookie&v=" + value);
  };
  auto store = [&](const std::string& method, const std::string& body = {}) {
    return http_request(port, method, "/store/color?token=" + token, admin_authorization, body);
  };
  const std::string settings = pelmo::session::settings_file_path();

  // A good state on disk first.
  ASSERT_EQ(store("PUT", "blue").status, 200);
  ASSERT_EQ(api("setsetting&s=gui.show_add_torrent_dialog&v=0").status, 200);
  loopback::temp_folder content;
  loopback::write_random_file(content.path() / "full.bin", 64 * 1024);
  const loopback::test_torrent t =
      loopback::make_torrent(content.path() / "full.bin", content.path() / "full.torrent");
  const http_response saved = setsetting("cookie-first");
  ASSERT_EQ(saved.status, 200);
  EXPECT_FALSE(nlohmann::json::parse(saved.body).contains("message")) << saved.body;
  const std::string good = read_bytes(settings);
  const std::string good_backup = read_bytes(settings + ".bak");
  ASSERT_TRUE(contains(good, "cookie-first"));
  ASSERT_FALSE(good_backup.empty());

  disk->fill();
  const http_response refused = setsetting("cookie-second");
  EXPECT_EQ(refused.status, 200);
  EXPECT_EQ(nlohmann::json::parse(refused.body).value("message", ""),
            "settings could not be saved: No space left on device");
  const http_response put = store("PUT", "red");
  EXPECT_EQ(put.status, 500);
  EXPECT_EQ(put.header("Content-Type"), "application/json");
  EXPECT_EQ(put.body, R"({"error":"cannot store the value: database or disk is full"})");
  EXPECT_EQ(store("GET").body, "blue");
  // Adds are still stored: the resume log keeps room for its commits from the start
  // on, overwritten in place.
  const http_response upload =
      http_request(port, "POST", "/gui/?token=" + token + "&action=add-file",
                   {admin_authorization.front(),
                    {"Content-Type", "multipart/form-data; boundary=pelmoFullDisk"}},
                   "--pelmoFullDisk\r\nContent-Disposition: form-data; name=\"torrent_file\"; "
                   "filename=\"full.torrent\"\r\nContent-Type: application/x-bittorrent\r\n\r\n" +
                       std::string(t.bytes.begin(), t.bytes.end()) + "\r\n--pelmoFullDisk--\r\n");
  EXPECT_EQ(upload.status, 200) << upload.body;
  const std::string magnet = "magnet:?xt=urn:btih:" + std::string(40, 'c');
  api("add-url&s=magnet%3A%3Fxt%3Durn%3Abtih%3A" + std::string(40, 'c'));
  // The list shows the answered adds: it waits until their alerts are pumped.
  lt::sha1_hash magnet_id;
  ASSERT_TRUE(pelmo::engine::parse_info_hash_hex(std::string(40, 'c'), magnet_id));
  ASSERT_TRUE(f.pump_until(30s, [&] {
    return parts(host).history().status_of(t.id).handle.is_valid() &&
           parts(host).history().status_of(magnet_id).handle.is_valid();
  }));
  const std::string list =
      http_request(port, "GET", "/gui/?token=" + token + "&list=1", admin_authorization).body;
  EXPECT_FALSE(contains(list, R"({"code":1,"url":")" + magnet + "\"}")) << list;
  EXPECT_TRUE(eventually([&] { return parts(host).session().get_torrents().size() == 2; }));
  // The store keeps retrying while the disk is full; none of that touches the files.
  EXPECT_EQ(read_bytes(settings), good);
  EXPECT_EQ(read_bytes(settings + ".bak"), good_backup);

  disk->make_room();
  EXPECT_TRUE(eventually([&] { return contains(read_bytes(settings), "cookie-second"); }))
      << "the pending change was not written once there was room";
  EXPECT_EQ(read_bytes(settings + ".bak"), good);
  EXPECT_EQ(store("PUT", "red").status, 200);
  EXPECT_EQ(store("GET").body, "red");
}

// Files found damaged at start: the host runs, keeps the damaged file aside and
// says so (in "pelmo.log", or on standard error when that is the damaged file).
TEST(DataFaults, DamagedFilesAtStartAreKeptAsideAndLogged) {
  struct damaged_case {
    const char* name;
    std::function<void(const std::string& data_dir)> damage;
    std::vector<std::pair<std::string, std::string>> kept;  // file name, bytes
    std::string log_line;                                   // in pelmo.log
    std::string said;                                       // on standard error
  };
  const std::string garbage(3000, '#');
  const damaged_case cases[] = {
      {"store.dat not a database",
       [&](const std::string& dir) { write_bytes(dir + "/store.dat", garbage); },
       {{"store.dat.damaged", garbage}},
       "[general-store] [error] Storage db ",
       ""},
      {"settings.dat and its backup unreadable",
       [&](const std::string& dir) {
         write_bytes(dir + "/settings.dat", "garbage");
         write_bytes(dir + "/settings.dat.bak", "d4:from");
       },
       {{"settings.dat.damaged", "garbage"}, {"settings.dat.bak.damaged", "d4:from"}},
       "[settings] [error] Can't read ",
       ""},
      {"users.conf cut short",
       [&](const std::string& dir) { write_bytes(dir + "/users.conf", "admin\t89" + garbage); },
       {{"users.conf.damaged", "admin\t89" + garbage}},
       "[web_session] [error] accounts file [",
       ""},
      {"pelmo.log is a folder",
       [](const std::string& dir) { fs::create_directories(dir + "/pelmo.log"); },
       {},
       "",
       "running without a log file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    host_fixture f;
    c.damage(f.data_dir());
    testing::internal::CaptureStderr();
    {
      web_session& host = f.build();
      host.store().put_string("/after", "works");
      EXPECT_EQ(host.store().get_string("/after", ""), "works");
      host.settings().set_str("after", "works");
      f.reset();
    }
    const std::string said = testing::internal::GetCapturedStderr();
    for (const auto& [name, bytes] : c.kept)
      EXPECT_EQ(read_bytes(f.data_dir() + "/" + name), bytes);
    if (!c.log_line.empty()) {
      EXPECT_TRUE(contains(read_bytes(pelmo::session::log_file_path()), c.log_line));
    }
    if (!c.said.empty()) {
      EXPECT_TRUE(contains(said, c.said)) << said;
    }
    // What was set while running is on disk for the next start.
    EXPECT_TRUE(contains(read_bytes(pelmo::session::settings_file_path()), "5:works"));
  }
}

// A data file found at start as something other than a regular file of ours (a
// named pipe, a link to a file elsewhere, another user's file), or an SQLite
// journal beside one found so, is set aside and logged, never read: the start
// goes on (a pipe does not hold it), nothing planted is used, and the file
// elsewhere stays as it was.
TEST(DataFaults, PlantedDataFilesAreSetAsideAndNeverUsed) {
  // "secret" under the salt 00..09.
  const std::string intruder =
      "intruder\t899e349f5947f58db7331eeeaa3fa47f238e897f\t"
      "00010203040506070809\t0\t0\n";
  const std::string planted_id(40, 'a');
  const auto database = [](const std::vector<std::string>& statements) {
    return [statements](const std::string& at) {
      sqlite3* db = nullptr;
      ASSERT_EQ(sqlite3_open(at.c_str(), &db), SQLITE_OK);
      for (const std::string& sql : statements)
        EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sql;
      sqlite3_close(db);
    };
  };
  struct data_file {
    const char* name;
    const char* log_line;  // up to the path
    std::function<void(const std::string& at)> write_elsewhere;
    std::function<void(host_fixture& f)> check_unused;
  };
  const data_file files[] = {
      {"users.conf", "[web_session] [error] accounts file [",
       [&](const std::string& at) { write_bytes(at, intruder); },
       [](host_fixture& f) {
         EXPECT_EQ(parts(f.host()).users().find_user("intruder", "secret"), nullptr);
       }},
      {"store.dat", "[general-store] [error] Storage db [",
       database({"CREATE TABLE string_store(path TEXT PRIMARY KEY,data TEXT NOT NULL);",
                 "INSERT INTO string_store VALUES('/planted','from elsewhere');"}),
       [](host_fixture& f) { EXPECT_EQ(f.host().store().get_string("/planted", "none"), "none"); }},
      {"resume.dat", "[save-resume] [error] resume file [",
       database({"CREATE TABLE TORRENTS(INFOHASH STRING PRIMARY KEY NOT NULL,RESUME BLOB NOT "
                 "NULL);",
                 "INSERT INTO TORRENTS VALUES('" + planted_id + "','planted');"}),
       [&](host_fixture& f) {
         const auto loaded = [&] {
           auto state = pelmo::storage::save_resume::load_state::not_loaded;
           std::int32_t pending = 0;
           parts(f.host()).resume().load_status(state, pending);
           return state == pelmo::storage::save_resume::load_state::loaded;
         };
         ASSERT_TRUE(f.pump_until(60s, loaded));
         lt::sha1_hash id;
         ASSERT_TRUE(pelmo::engine::parse_info_hash_hex(planted_id, id));
         EXPECT_FALSE(parts(f.host()).session().find_torrent(id).is_valid());
       }},
      // Journals: SQLite would play them into the database; a pipe would hold the
      // look at the log an unclean stop leaves.
      {"resume.dat-wal", "[save-resume] [error] resume file [",
       [](const std::string& at) { write_bytes(at, std::string(5000, '#')); },
       [](host_fixture&) {}},
      {"store.dat-wal", "[general-store] [error] Storage db [",
       [](const std::string& at) { write_bytes(at, std::string(5000, '#')); },
       [](host_fixture&) {}},
  };
  for (const data_file& file : files) {
    loopback::temp_folder elsewhere_folder;
    const std::string elsewhere = elsewhere_folder.file(file.name);
    file.write_elsewhere(elsewhere);
    const std::string planted_bytes = read_bytes(elsewhere);
    for (const loopback::planted_entry& entry : loopback::planted_entries(elsewhere)) {
      SCOPED_TRACE(std::string(file.name) + ", " + entry.name);
      host_fixture f;
      const std::string at = f.data_dir() + "/" + file.name;
      entry.plant(at);
      f.build();
      file.check_unused(f);
      f.reset();
      EXPECT_TRUE(contains(read_bytes(pelmo::session::log_file_path()),
                           file.log_line + at + "] is " + entry.said +
                               ", not a file of ours; moved it to [" + at + ".damaged]"));
      EXPECT_EQ(read_bytes(elsewhere), planted_bytes);
      // Kept aside as it was found; whatever stands at the name now is ours.
      struct stat kept {};
      EXPECT_EQ(::lstat((at + ".damaged").c_str(), &kept), 0);
      struct stat now {};
      if (::lstat(at.c_str(), &now) == 0) {
        EXPECT_TRUE(S_ISREG(now.st_mode));
        EXPECT_EQ(now.st_uid, ::geteuid());
      }
    }
  }
}

// The resume log that an unclean stop left missing or damaged is told to the user
// once, at the first start that gets to tell it; a clean stop tells nothing.
TEST(DataFaults, ALostResumeLogAfterAnUncleanStopIsToldToTheUserOnce) {
  struct lost_log_case {
    const char* name;
    bool unclean;
    std::function<void(const std::string& log)> damage;
    const char* said;  // in the notification's text; null: no notification
  };
  const lost_log_case cases[] = {
      {"log removed", true, [](const std::string& log) { fs::remove(log); }, "is missing"},
      {"log replaced by garbage", true,
       [](const std::string& log) { write_bytes(log, std::string(5000, '#')); },
       "is damaged (its header is damaged)"},
      {"clean stop", false, [](const std::string&) {}, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    host_fixture f;
    const auto notifier = std::make_shared<pelmo::platform::recording_notifier>(nullptr);
    f.platform().attach_system_notifier(notifier, nullptr);
    const std::string resume = f.data_dir() + "/resume.dat";
    std::string killed;
    {
      f.build();
      // The database file as a run killed now leaves it: marked as in use.
      killed = read_bytes(resume);
      f.reset();
    }
    if (c.unclean) write_bytes(resume, killed);
    c.damage(resume + "-wal");
    const auto told = [&] {
      std::vector<pelmo::platform::recording_notifier::notification> found;
      for (const auto& n : notifier->notifications())
        if (n.title == "Torrents May Be Lost") found.push_back(n);
      return found;
    };
    // A start that ends before its notice is out leaves the telling to the next.
    f.build();
    f.reset();
    EXPECT_TRUE(told().empty());
    for (int start = 1; start <= 2; ++start) {
      SCOPED_TRACE(start);
      // The next start follows a clean stop and finds nothing to tell.
      web_session& host = f.build();
      ASSERT_TRUE(host.start());
      f.reset();
      if (c.said == nullptr) {
        EXPECT_TRUE(told().empty());
        continue;
      }
      const auto found = told();
      ASSERT_EQ(found.size(), 1u);
      const auto& n = found.front();
      EXPECT_EQ(n.level, 0);
      EXPECT_EQ(n.kind, pelmo::platform::notification_kinds::unspecified);
      EXPECT_TRUE(contains(n.text, "(resume.dat-wal) " + std::string(c.said))) << n.text;
      EXPECT_TRUE(contains(n.text, "torrents added or changed shortly before the stop may be lost"))
          << n.text;
    }
  }
}

// A removal with the files answered, then a crash before the engine deleted them,
// and the download disk remounted read-only before the next start: that start
// tells the user it could not delete them and why, and keeps the removal; a start
// once the disk is writable deletes them and tells that.
TEST(DataFaults, AStartThatCannotDeleteARemovedTorrentsFilesSaysWhyAndTriesAgain) {
  PELMO_REQUIRE_MOUNTING();
  host_fixture f;
  small_volume disk(f.downloads(), 1 << 20);
  const auto notifier = std::make_shared<pelmo::platform::recording_notifier>(nullptr);
  f.platform().attach_system_notifier(notifier, nullptr);
  const fs::path file = fs::path(f.downloads()) / "kept.bin";
  loopback::write_random_file(file, 64 * 1024);
  const loopback::test_torrent t = loopback::make_torrent(file, f.root().path() / "kept.torrent");
  {
    web_session& host = f.build();
    parts(host).session().async_add_torrent(loopback::add_params(t, f.downloads()));
    ASSERT_TRUE(f.pump_until(20s, [&] {
      const lt::torrent_handle h = parts(host).session().find_torrent(t.id);
      return h.is_valid() && h.status().is_seeding;
    }));
    f.reset();
  }
  // The row as the removal's answer left it.
  {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open((f.data_dir() + "/resume.dat").c_str(), &db), SQLITE_OK);
    const std::string mark = "UPDATE TORRENTS SET DELETE_FILES = 1 WHERE INFOHASH = '" +
                             pelmo::engine::info_hash_hex(t.id) + "';";
    EXPECT_EQ(sqlite3_exec(db, mark.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
    EXPECT_EQ(sqlite3_changes(db), 1);
    sqlite3_close(db);
  }
  using notification = pelmo::platform::recording_notifier::notification;
  // The notifications of one start (and stop) of the host.
  const auto start_and_stop = [&](std::vector<notification>& told) {
    const std::size_t before = notifier->notifications().size();
    ASSERT_TRUE(f.build().start());
    f.reset();
    const std::vector<notification> all = notifier->notifications();
    told.assign(all.begin() + static_cast<std::ptrdiff_t>(before), all.end());
  };
  std::vector<notification> told;
  disk.set_read_only(true);
  for (int start = 1; start <= 2; ++start) {
    SCOPED_TRACE(start);
    ASSERT_NO_FATAL_FAILURE(start_and_stop(told));
    ASSERT_EQ(told.size(), 1u);
    EXPECT_EQ(told[0].title, "Torrent Files Delete Failed");
    EXPECT_EQ(told[0].level, 0);
    EXPECT_EQ(told[0].kind, pelmo::platform::notification_kinds::failure_deleting_torrent_files);
    EXPECT_EQ(told[0].text, "kept.bin: 1 file(s) the last run left in " + f.downloads() +
                                " could not be deleted ([" + file.string() +
                                "]: Read-only file system); the next start tries again");
    EXPECT_TRUE(fs::exists(file));
  }
  disk.set_read_only(false);
  ASSERT_NO_FATAL_FAILURE(start_and_stop(told));
  ASSERT_EQ(told.size(), 1u);
  EXPECT_EQ(told[0].title, "Torrent Files Deleted");
  EXPECT_EQ(told[0].text,
            "kept.bin: 1 file(s) the last run left in " + f.downloads() + " were deleted");
  EXPECT_FALSE(fs::exists(file));
  // Finished: a later start tells nothing.
  ASSERT_NO_FATAL_FAILURE(start_and_stop(told));
  EXPECT_TRUE(told.empty());
}

// A download folder the engine cannot write (a read-only disk, as a full one): it
// keeps only seeding, with no error of its own, and the list says why at once.
TEST(DataFaults, ADownloadThatStopsWritingSaysWhyInTheList) {
  PELMO_REQUIRE_MOUNTING();
  host_fixture f;
  small_volume disk(f.downloads(), 1 << 20, true);
  loopback::temp_folder seed;
  // One piece: no piece is whole before the writes fail, so none is read back
  // (which would fail on its own and stop the torrent with the engine's error).
  loopback::write_random_file(seed.path() / "big.bin", 1 << 20);
  const loopback::test_torrent t =
      loopback::make_torrent(seed.path() / "big.bin", seed.path() / "big.torrent", 1 << 20);
  auto seeder = loopback::make_session();
  seeder->async_add_torrent(loopback::add_params(t, seed.path()));
  ASSERT_TRUE(loopback::wait_until(*seeder, 20s, [&] {
    const lt::torrent_handle h = seeder->find_torrent(t.id);
    return h.is_valid() && h.status().is_seeding;
  }));

  web_session& host = f.build();
  ASSERT_TRUE(host.start());
  parts(host).session().async_add_torrent(loopback::add_params(t, f.downloads()));
  ASSERT_TRUE(
      f.pump_until(20s, [&] { return parts(host).session().find_torrent(t.id).is_valid(); }));
  const lt::torrent_handle h = parts(host).session().find_torrent(t.id);
  loopback::connect(h, *seeder);
  ASSERT_TRUE(f.pump_until(
      60s, [&] { return static_cast<bool>(h.status().flags & lt::torrent_flags::upload_mode); }));
  lt::error_code listed;
  EXPECT_TRUE(f.pump_until(60s, [&] {
    listed = parts(host).history().status_of(t.id).errc;
    return listed == std::errc::read_only_file_system;
  })) << listed.message();
  EXPECT_FALSE(h.status().errc) << h.status().errc.message();
}

// A download folder that fills up: the list names the cause the disk gave, not
// the failed write into a mapping that followed it.
TEST(DataFaults, FullDownloadFolderSaysNoSpaceInTheList) {
#if defined(__SANITIZE_THREAD__)
  // The engine meets the full disk in its SIGBUS handler, which allocates an
  // exception there; ThreadSanitizer reports that as a signal-unsafe call.
  GTEST_SKIP() << "the engine's SIGBUS handler allocates";
#endif
  PELMO_REQUIRE_MOUNTING();
  host_fixture f;
  small_volume disk(f.downloads(), 1 << 20);
  loopback::temp_folder seed;
  loopback::write_random_file(seed.path() / "big.bin", 4 << 20);
  const loopback::test_torrent t =
      loopback::make_torrent(seed.path() / "big.bin", seed.path() / "big.torrent");
  auto seeder = loopback::make_session();
  seeder->async_add_torrent(loopback::add_params(t, seed.path()));
  ASSERT_TRUE(loopback::wait_until(*seeder, 20s, [&] {
    const lt::torrent_handle h = seeder->find_torrent(t.id);
    return h.is_valid() && h.status().is_seeding;
  }));

  web_session& host = f.build();
  ASSERT_TRUE(host.start());
  parts(host).session().async_add_torrent(loopback::add_params(t, f.downloads()));
  ASSERT_TRUE(
      f.pump_until(20s, [&] { return parts(host).session().find_torrent(t.id).is_valid(); }));
  loopback::connect(parts(host).session().find_torrent(t.id), *seeder);
  // A failed write puts the torrent in upload mode; whether a later access into
  // the mapping also fails, and so sets an error, is up to the engine's timing.
  const lt::torrent_handle h = parts(host).session().find_torrent(t.id);
  ASSERT_TRUE(f.pump_until(60s, [&] {
    const lt::torrent_status st = h.status();
    return st.errc || (st.flags & lt::torrent_flags::upload_mode);
  }));
  // The engine only seeds now and says nothing more of it; the list says why at
  // once.
  lt::error_code listed;
  EXPECT_TRUE(f.pump_until(60s, [&] {
    listed = parts(host).history().status_of(t.id).errc;
    return listed == std::errc::no_space_on_device;
  })) << listed.message();
  seen_observer flushed;
  parts(host).dispatcher().subscribe(&flushed, {lt::cache_flushed_alert::alert_type});
  h.flush_cache();
  ASSERT_TRUE(f.pump_until(60s, [&] { return flushed.seen.load(); }));
  parts(host).dispatcher().unsubscribe(&flushed);
  // A recheck clears the error and reads every piece through the mapping of the
  // full disk; the queue's resume starts a new run whose errors are only failed
  // accesses into the mapping. The list still names the full disk.
  seen_observer resumed;
  parts(host).dispatcher().subscribe(&resumed, {lt::torrent_resumed_alert::alert_type});
  h.force_recheck();
  ASSERT_TRUE(f.pump_until(60s, [&] { return resumed.seen.load(); }));
  parts(host).dispatcher().unsubscribe(&resumed);
  lt::error_code shown;
  EXPECT_TRUE(f.pump_until(60s, [&] {
    shown = parts(host).history().status_of(t.id).errc;
    return h.status().errc && shown == std::errc::no_space_on_device;
  }));
  EXPECT_EQ(shown, std::errc::no_space_on_device) << shown.message();
}

}  // namespace pelmo::host
