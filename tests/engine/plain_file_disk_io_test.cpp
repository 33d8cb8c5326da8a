// Files a torrent marks executable are written without the execute bit, a
// torrent whose files would lie in the data folder touches none of them, and
// another user's link standing in a torrent's place is not followed, by real
// engine sessions writing real pieces.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>
#include <ostream>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/post.hpp>
#include <libtorrent/alert_types.hpp>
#include <libtorrent/create_torrent.hpp>
#include <libtorrent/io_context.hpp>
#include <libtorrent/session.hpp>
#include <libtorrent/torrent_flags.hpp>
#include <libtorrent/torrent_info.hpp>

#include "engine/forwarding_disk_io.hpp"
#include "engine/kept_sources.hpp"
#include "engine/left_files.hpp"
#include "engine/plain_file_disk_io.hpp"
#include "engine/top_entries.hpp"
#include "engine/torrent_handle_helpers.hpp"
#include "engine/torrent_id.hpp"
#include "engine/unsynced_files.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/held_writes_disk_io.hpp"
#include "tests/support/loopback_swarm.hpp"
#include "tests/support/other_user.hpp"
#include "tests/support/scoped_env.hpp"
#include "tests/support/small_volume.hpp"
#include "tests/support/temp_folder.hpp"

namespace pelmo::engine {

namespace {

constexpr int piece_size = 16 * 1024;

// A one-piece torrent of the two files, each half a piece of 'x', the first with
// `first_flags`; with `empty`, a third file of that name and no bytes.
std::shared_ptr<lt::torrent_info> one_piece_torrent(const std::string& first,
                                                    const std::string& second,
                                                    std::vector<char>& piece,
                                                    lt::file_flags_t first_flags = {},
                                                    const std::string& empty = {}) {
  lt::file_storage files;
  files.add_file(first, piece_size / 2, first_flags);
  files.add_file(second, piece_size / 2);
  if (!empty.empty()) files.add_file(empty, 0);
  lt::create_torrent ct(files, piece_size, lt::create_torrent::v1_only);
  piece.assign(piece_size, 'x');
  ct.set_hash(lt::piece_index_t(0), lt::hasher(piece).final());
  std::vector<char> buffer;
  lt::bencode(std::back_inserter(buffer), ct.generate());
  return std::make_shared<lt::torrent_info>(buffer, lt::from_span);
}

// The modes of the two files after the engine wrote the one piece into `folder`.
std::pair<mode_t, mode_t> written_modes(lt::session_params params, const std::string& folder) {
  params.settings.set_int(lt::settings_pack::alert_mask,
                          lt::alert_category::status | lt::alert_category::storage);
  lt::session ses(std::move(params));
  std::vector<char> piece;
  lt::add_torrent_params p;
  p.ti = one_piece_torrent("t/run.sh", "t/data.bin", piece, lt::file_storage::flag_executable);
  p.save_path = folder;
  const lt::torrent_handle h = ses.add_torrent(std::move(p));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  bool finished = false;
  while (!finished && std::chrono::steady_clock::now() < deadline) {
    ses.wait_for_alert(std::chrono::milliseconds(200));
    std::vector<lt::alert*> alerts;
    ses.pop_alerts(&alerts);
    for (lt::alert* a : alerts) {
      // A piece handed in before the files are checked would be dropped.
      if (lt::alert_cast<lt::torrent_checked_alert>(a))
        h.add_piece(lt::piece_index_t(0), piece.data());
      // Hashed is not yet written: the files are there once the cache is flushed.
      if (lt::alert_cast<lt::torrent_finished_alert>(a)) h.flush_cache();
      if (lt::alert_cast<lt::cache_flushed_alert>(a)) finished = true;
    }
  }
  EXPECT_TRUE(finished);
  const auto mode_of = [&](const char* name) -> mode_t {
    struct stat st {};
    if (::stat((folder + "/t/" + name).c_str(), &st) != 0) return 07777;
    return st.st_mode & 0777;
  };
  return {mode_of("run.sh"), mode_of("data.bin")};
}

TEST(PlainFileDiskIo, DownloadedFilesNeverGetTheExecuteBit) {
  loopback::temp_folder dir;
  const mode_t mask = ::umask(022);
  lt::session_params plain(loopback::network_settings());
  plain.disk_io_constructor = plain_file_disk_io_constructor();
  EXPECT_EQ(written_modes(plain, dir.file("plain")), std::make_pair(0644u, 0644u));
  // The engine on its own would have made it runnable.
  EXPECT_EQ(
      written_modes(lt::session_params(loopback::network_settings()), dir.file("engine")).first,
      0755u);
  ::umask(mask);
}

// Pops alerts until `done` says so (true) or 30 s pass (false).
bool pump(lt::session& ses, const std::function<bool(lt::alert*)>& done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < deadline) {
    ses.wait_for_alert(std::chrono::milliseconds(200));
    std::vector<lt::alert*> alerts;
    ses.pop_alerts(&alerts);
    for (lt::alert* a : alerts)
      if (done(a)) return true;
  }
  return false;
}

std::string text_of(const std::string& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

TEST(PlainFileDiskIo, FilesInTheDataFolderAreNeverTouched) {
  loopback::temp_folder dir;
  const scoped_env appdata("APPDATA", dir.file("home/appdata").c_str());
  const std::string users = dir.file("home/appdata/Pelmora/users.conf");
  std::filesystem::create_directories(dir.file("home/appdata/Pelmora"));
  std::ofstream(users) << "admin";
  lt::session_params params(loopback::network_settings());
  params.disk_io_constructor = plain_file_disk_io_constructor();
  params.settings.set_int(lt::settings_pack::alert_mask, lt::alert_category::status |
                                                             lt::alert_category::storage |
                                                             lt::alert_category::error);
  lt::session ses(std::move(params));
  std::vector<char> piece;
  const auto refused = [](const lt::error_code& ec) { return ec.value() == EACCES; };

  // Saved in a folder that holds the data folder: its check fails, it is paused
  // in error, and removing it with its files deletes nothing there.
  lt::add_torrent_params p;
  p.ti = one_piece_torrent("appdata/Pelmora/users.conf", "appdata/x", piece);
  p.save_path = dir.file("home");
  const lt::torrent_handle inside = ses.add_torrent(std::move(p));
  EXPECT_TRUE(pump(ses, [&](lt::alert* a) {
    const auto* e = lt::alert_cast<lt::file_error_alert>(a);
    return e && refused(e->error);
  }));
  EXPECT_TRUE(inside.status().errc);
  ses.remove_torrent(inside, lt::session::delete_files);
  EXPECT_TRUE(pump(ses, [](lt::alert* a) {
    return lt::alert_cast<lt::torrent_deleted_alert>(a) ||
           lt::alert_cast<lt::torrent_delete_failed_alert>(a);
  }));

  // A torrent elsewhere can't be moved or renamed into it.
  p = lt::add_torrent_params();
  p.ti = one_piece_torrent("Pelmora/users.conf", "Pelmora/x", piece);
  p.save_path = dir.file("elsewhere");
  const lt::torrent_handle outside = ses.add_torrent(std::move(p));
  ASSERT_TRUE(pump(ses, [](lt::alert* a) { return lt::alert_cast<lt::torrent_checked_alert>(a); }));
  outside.move_storage(dir.file("home/appdata"));
  EXPECT_TRUE(pump(ses, [&](lt::alert* a) {
    const auto* e = lt::alert_cast<lt::storage_moved_failed_alert>(a);
    return e && refused(e->error);
  }));
  outside.rename_file(lt::file_index_t(1), users);
  EXPECT_TRUE(pump(ses, [&](lt::alert* a) {
    const auto* e = lt::alert_cast<lt::file_rename_failed_alert>(a);
    return e && refused(e->error);
  }));
  EXPECT_EQ(outside.status(lt::torrent_handle::query_save_path).save_path, dir.file("elsewhere"));
  outside.add_piece(lt::piece_index_t(0), piece.data());
  EXPECT_TRUE(
      pump(ses, [](lt::alert* a) { return lt::alert_cast<lt::torrent_finished_alert>(a); }));

  // A file renamed where it may be is followed: the move that would now take it
  // into the data folder is refused.
  p = lt::add_torrent_params();
  p.ti = one_piece_torrent("t/a", "t/b", piece, lt::file_storage::flag_executable);
  p.save_path = dir.file("elsewhere");
  const lt::torrent_handle renamed = ses.add_torrent(std::move(p));
  ASSERT_TRUE(pump(ses, [](lt::alert* a) { return lt::alert_cast<lt::torrent_checked_alert>(a); }));
  renamed.rename_file(lt::file_index_t(1), "Pelmora/z");
  ASSERT_TRUE(pump(ses, [](lt::alert* a) { return lt::alert_cast<lt::file_renamed_alert>(a); }));
  renamed.move_storage(dir.file("home/appdata"));
  EXPECT_TRUE(pump(ses, [&](lt::alert* a) {
    const auto* e = lt::alert_cast<lt::storage_moved_failed_alert>(a);
    return e && refused(e->error);
  }));
  EXPECT_EQ(renamed.status(lt::torrent_handle::query_save_path).save_path, dir.file("elsewhere"));

  EXPECT_EQ(text_of(users), "admin");
  EXPECT_FALSE(std::filesystem::exists(dir.file("home/appdata/x")));
}

// Torrents removed, or left to the session's end, while their checks, moves,
// renames, writes and deletions are still under way: nothing the disk I/O keeps
// of a torrent outlives it (AddressSanitizer watches).
TEST(PlainFileDiskIo, TorrentsGoWithJobsInFlight) {
  loopback::temp_folder dir;
  const scoped_env appdata("APPDATA", dir.file("appdata").c_str());
  lt::session_params params(loopback::network_settings());
  params.disk_io_constructor = plain_file_disk_io_constructor();
  params.settings.set_int(lt::settings_pack::alert_mask,
                          lt::alert_category::status | lt::alert_category::storage);
  auto ses = std::make_unique<lt::session>(std::move(params));
  constexpr int count = 24;
  std::vector<char> piece;
  std::vector<lt::torrent_handle> handles;
  for (int i = 0; i < count; ++i) {
    lt::add_torrent_params p;
    const std::string name = "t" + std::to_string(i);
    p.ti = one_piece_torrent(name + "/a", name + "/b", piece,
                             i % 2 == 0 ? lt::file_storage::flag_executable : lt::file_flags_t{});
    p.save_path = dir.file("from");
    handles.push_back(ses->add_torrent(std::move(p)));
    handles.back().add_piece(lt::piece_index_t(0), piece.data());
    handles.back().rename_file(lt::file_index_t(0), name + "/renamed");
    handles.back().move_storage(dir.file("to"));
  }
  // Two in three go at once, half of those with their files; the rest stay.
  int removed = 0;
  for (int i = 0; i < count; ++i) {
    if (i % 3 == 2) continue;
    ses->remove_torrent(handles[i], i % 2 == 0 ? lt::session::delete_files : lt::remove_flags_t{});
    ++removed;
  }
  int removed_seen = 0;
  EXPECT_TRUE(pump(*ses, [&](lt::alert* a) {
    if (lt::alert_cast<lt::torrent_removed_alert>(a)) ++removed_seen;
    return removed_seen == removed;
  }));
  for (int i = 2; i < count; i += 3) handles[i].force_recheck();
  ses.reset();
}

// Each written file is listed until it is synced, and a moved or renamed one is
// listed again at its new path, for the resume store to sync before it stores the
// torrent's pieces.
TEST(PlainFileDiskIo, WrittenFilesAreListedUntilSyncedAtTheirPresentPaths) {
  loopback::temp_folder dir;
  std::mutex mutex;
  std::set<std::string> synced;
  const auto unsynced =
      std::make_shared<engine::unsynced_files>([&](const std::string& path, bool folder) {
        std::lock_guard<std::mutex> lock(mutex);
        if (!folder) synced.insert(path);
        return engine::sync_to_disk(path, folder);
      });
  const auto hold = std::make_shared<loopback::write_hold>();
  lt::session_params params(loopback::network_settings());
  params.disk_io_constructor =
      plain_file_disk_io_constructor(unsynced, loopback::held_writes_disk_io_constructor(hold));
  params.settings.set_int(lt::settings_pack::alert_mask,
                          lt::alert_category::status | lt::alert_category::storage);
  lt::session ses(std::move(params));
  std::vector<char> piece;
  lt::add_torrent_params p;
  p.ti = one_piece_torrent("t/a.bin", "t/b.bin", piece);
  p.save_path = dir.file("one");
  const lt::torrent_handle h = ses.add_torrent(std::move(p));
  const lt::info_hash_t ids = h.info_hashes();
  const auto synced_now = [&] {
    std::string failed;
    int error = 0;
    EXPECT_TRUE(unsynced->sync(ids, failed, error)) << failed << ": " << error;
    EXPECT_FALSE(unsynced->pending(ids));
    std::lock_guard<std::mutex> lock(mutex);
    std::set<std::string> paths;
    paths.swap(synced);
    return paths;
  };
  EXPECT_FALSE(unsynced->pending(ids));
  // The engine takes the piece as had before the writes' completions run.
  hold->hold();
  ASSERT_TRUE(pump(ses, [&](lt::alert* a) {
    if (lt::alert_cast<lt::torrent_checked_alert>(a))
      h.add_piece(lt::piece_index_t(0), piece.data());
    return lt::alert_cast<lt::torrent_finished_alert>(a) != nullptr;
  }));
  // The piece lies half in each file: both are listed from the writes' start. The
  // sync waits for the writes.
  EXPECT_TRUE(unsynced->pending(ids));
  hold->release();
  EXPECT_EQ(synced_now(),
            (std::set<std::string>{dir.file("one/t/a.bin"), dir.file("one/t/b.bin")}));

  h.move_storage(dir.file("two"));
  ASSERT_TRUE(pump(ses, [](lt::alert* a) { return lt::alert_cast<lt::storage_moved_alert>(a); }));
  EXPECT_EQ(synced_now(),
            (std::set<std::string>{dir.file("two/t/a.bin"), dir.file("two/t/b.bin")}));

  h.rename_file(lt::file_index_t(0), "t/renamed.bin");
  ASSERT_TRUE(pump(ses, [](lt::alert* a) { return lt::alert_cast<lt::file_renamed_alert>(a); }));
  EXPECT_EQ(synced_now(), (std::set<std::string>{dir.file("two/t/renamed.bin")}));
}

}  // namespace

namespace {

// A one-piece torrent named `name` with the regular file `file` (a whole piece)
// and links: each a path in the torrent and the path it leads to, from within
// the torrent's folder (none: an empty file).
std::shared_ptr<lt::torrent_info> torrent_with_links(
    const std::string& file, const std::vector<std::pair<std::string, std::string>>& links,
    std::vector<char>& piece, char fill) {
  lt::file_storage files;
  for (const auto& link : links) {
    // An empty target: an empty file.
    const lt::file_flags_t flags =
        link.second.empty() ? lt::file_flags_t{} : lt::file_storage::flag_symlink;
    files.add_file(link.first, 0, flags, 0, link.second);
  }
  files.add_file(file, piece_size);
  lt::create_torrent ct(files, piece_size,
                        lt::create_torrent::v1_only | lt::create_torrent::symlinks);
  piece.assign(piece_size, fill);
  ct.set_hash(lt::piece_index_t(0), lt::hasher(piece).final());
  std::vector<char> buffer;
  lt::bencode(std::back_inserter(buffer), ct.generate());
  return std::make_shared<lt::torrent_info>(buffer, lt::from_span);
}

lt::session_params checked_session() {
  lt::session_params params(loopback::network_settings());
  params.disk_io_constructor = plain_file_disk_io_constructor();
  params.settings.set_int(lt::settings_pack::alert_mask, lt::alert_category::status |
                                                             lt::alert_category::storage |
                                                             lt::alert_category::error);
  return params;
}

// A checked_session() whose disk I/O goes over the engine's as `over` wraps it.
lt::session_params checked_session_over(std::function<std::unique_ptr<lt::disk_interface>(
                                            lt::io_context&, std::unique_ptr<lt::disk_interface>)>
                                            over) {
  lt::session_params params = checked_session();
  params.disk_io_constructor = plain_file_disk_io_constructor(
      nullptr,
      [over](lt::io_context& ios, const lt::settings_interface& s, lt::counters& counters) {
        return over(ios, lt::default_disk_io_constructor(ios, s, counters));
      });
  return params;
}

// Adds the torrent and waits until its files are checked.
lt::torrent_handle add_checked(lt::session& ses, lt::add_torrent_params p) {
  const lt::torrent_handle h = ses.add_torrent(std::move(p));
  EXPECT_TRUE(pump(ses, [&](lt::alert* a) {
    const auto* checked = lt::alert_cast<lt::torrent_checked_alert>(a);
    return checked && checked->handle == h;
  }));
  return h;
}

lt::torrent_handle add_checked(lt::session& ses, std::shared_ptr<lt::torrent_info> ti,
                               const std::string& save_path) {
  lt::add_torrent_params p;
  p.ti = std::move(ti);
  p.save_path = save_path;
  return add_checked(ses, std::move(p));
}

// Hands the torrent its one piece and waits until it is written or refused:
// true when it was refused for lying in the data folder.
bool write_refused(lt::session& ses, const lt::torrent_handle& h, const std::vector<char>& piece) {
  h.add_piece(lt::piece_index_t(0), piece.data());
  bool refused = false;
  EXPECT_TRUE(pump(ses, [&](lt::alert* a) {
    if (const auto* e = lt::alert_cast<lt::file_error_alert>(a)) {
      refused = e->error.value() == EACCES;
      return true;
    }
    if (lt::alert_cast<lt::torrent_finished_alert>(a)) h.flush_cache();
    return lt::alert_cast<lt::cache_flushed_alert>(a) != nullptr;
  }));
  return refused;
}

}  // namespace

// A data folder "home/Pelmora" with its "users.conf", and a session with the disk
// I/O.
class PlainFileDiskIoAttack : public ::testing::Test {
 protected:
  PlainFileDiskIoAttack() {
    std::filesystem::create_directories(dir.file("home/Pelmora"));
    std::ofstream(users) << "admin";
  }
  loopback::temp_folder dir;
  const scoped_env appdata{"APPDATA", dir.file("home").c_str()};
  const std::string users = dir.file("home/Pelmora/users.conf");
  lt::session ses{checked_session()};
};

// Links that torrents of the same name climb out through: the first two lead
// within the torrent's folder ("t/a/b" is "t/d", "t/a/b/c" is "t"), the third
// would climb from there out of it (from "t/x/y", as "t/a/b/c/x/y/up", four
// folders up) and is left out, and a torrent checked before any link was there
// writes its "users.conf" below its own folder, not into the data folder.
TEST_F(PlainFileDiskIoAttack, LinksOnlyLeadWithinTheTorrentsOwnFolder) {
  const std::string save = dir.file("home/dl");
  std::vector<char> piece;
  const lt::torrent_handle writer = add_checked(
      ses, torrent_with_links("t/a/b/c/x/y/up/Pelmora/users.conf", {}, piece, 'u'), save);
  // One torrent cannot hold a link and a folder of the same path: one each.
  std::vector<char> unused;
  add_checked(ses, torrent_with_links("t/one", {{"t/d/keep", ""}, {"t/a/b", "d"}}, unused, 'a'),
              save);
  add_checked(ses, torrent_with_links("t/two", {{"t/a/b/c", "a"}}, unused, 'b'), save);
  add_checked(ses, torrent_with_links("t/three", {{"t/a/b/c/x/y/up", "a"}}, unused, 'c'), save);
  EXPECT_EQ(std::filesystem::canonical(save + "/t/a/b/c"), std::filesystem::canonical(save + "/t"));
  EXPECT_TRUE(std::filesystem::is_directory(save + "/t/x/y"));
  EXPECT_FALSE(std::filesystem::is_symlink(save + "/t/x/y/up"));

  EXPECT_FALSE(write_refused(ses, writer, piece));
  EXPECT_TRUE(text_of(users) == "admin");
  EXPECT_TRUE(text_of(save + "/t/x/y/up/Pelmora/users.conf") ==
              std::string(piece.begin(), piece.end()));
}

// The download folder replaced by a link into the data folder after the torrent
// was added and checked: the write is refused and the data folder keeps its file.
TEST_F(PlainFileDiskIoAttack, AFolderReplacedByALinkIsRefused) {
  const std::string save = dir.file("dl");
  std::filesystem::create_directories(save);
  std::vector<char> piece;
  const lt::torrent_handle h =
      add_checked(ses, torrent_with_links("Pelmora/users.conf", {}, piece, 'u'), save);
  std::filesystem::rename(save, dir.file("dl.old"));
  std::filesystem::create_directory_symlink(dir.file("home"), save);

  EXPECT_TRUE(write_refused(ses, h, piece));
  EXPECT_TRUE(text_of(users) == "admin");
  EXPECT_TRUE(h.status().errc);
}

namespace {

namespace fs = std::filesystem;

// The user nobody: a link's owner other than us.
constexpr uid_t nobody_uid = 65534;

// Where the link in the download folder is planted: before the torrent is added;
// once its files are checked (before any piece came), where nothing stood or in
// place of the torrent's own folder or file, moved aside; or when its first write
// reaches the engine's own disk I/O (between the checks here and the engine's
// opening of the file, as another user racing us would).
enum class planted { before_add, after_check, replacing_after_check, at_first_write };

// What is planted: a link; a folder holding a link to the victim's file of the
// torrent's first file's name (mode 0777); a file (mode 0666).
enum class planting { link, folder, file };

struct link_case {
  const char* what;
  bool single;  // the one-file torrent, else the one with a folder
  bool foreign;
  planted when;
  planting kind = planting::link;
};

// The engine's disk I/O, except that `plant` runs on the first write handed to it
// (with `at_check`: on the first check), before the job itself.
class planting_disk_io final : public forwarding_disk_io {
 public:
  planting_disk_io(std::unique_ptr<lt::disk_interface> inner, std::function<void()> plant,
                   bool at_check)
      : forwarding_disk_io(std::move(inner)), m_plant(std::move(plant)), m_at_check(at_check) {}
  bool async_write(lt::storage_index_t s, const lt::peer_request& r, const char* buf,
                   std::shared_ptr<lt::disk_observer> o,
                   std::function<void(const lt::storage_error&)> handler,
                   lt::disk_job_flags_t flags) override {
    if (m_plant && !m_at_check) std::exchange(m_plant, nullptr)();
    return forwarding_disk_io::async_write(s, r, buf, std::move(o), std::move(handler), flags);
  }
  void async_check_files(
      lt::storage_index_t s, const lt::add_torrent_params* resume_data,
      lt::aux::vector<std::string, lt::file_index_t> links,
      std::function<void(lt::status_t, const lt::storage_error&)> handler) override {
    if (m_plant && m_at_check) std::exchange(m_plant, nullptr)();
    forwarding_disk_io::async_check_files(s, resume_data, std::move(links), std::move(handler));
  }

 private:
  std::function<void()> m_plant;
  const bool m_at_check;
};

// The disk I/O over one whose first write (or check) runs `plant` first.
lt::disk_io_constructor_type planting_before(std::function<void()> plant, bool at_check) {
  return plain_file_disk_io_constructor(
      nullptr,
      [plant, at_check](lt::io_context& ios, const lt::settings_interface& s,
                        lt::counters& counters) -> std::unique_ptr<lt::disk_interface> {
        return std::make_unique<planting_disk_io>(lt::default_disk_io_constructor(ios, s, counters),
                                                  plant, at_check);
      });
}

std::vector<std::string> entries_of(const std::string& folder) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(folder))
    names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// A seeder of two torrents on loopback: "X", a folder holding ".bash_profile" and
// "sub/b", and the one file "Y.bin". Each case downloads one of them with the
// disk I/O into a folder every user can write (mode 1777), where a link stands in
// the torrent's place: ours, or another user's leading into a victim's folder; or
// a folder or file of ours, or another user's (made by nobody, as nobody would).
class PlainFileDiskIoSharedFolder : public ::testing::Test {
 protected:
  PlainFileDiskIoSharedFolder() {
    loopback::write_random_file(dir.path() / "seed/X/.bash_profile", 40000);
    loopback::write_random_file(dir.path() / "seed/X/sub/b", 30000);
    loopback::write_random_file(dir.path() / "seed/Y.bin", 50000);
    folder_torrent = loopback::make_torrent(dir.path() / "seed/X", dir.path() / "X.torrent");
    single_torrent = loopback::make_torrent(dir.path() / "seed/Y.bin", dir.path() / "Y.torrent");
    seeder->add_torrent(loopback::add_params(folder_torrent, dir.path() / "seed"));
    seeder->add_torrent(loopback::add_params(single_torrent, dir.path() / "seed"));
  }

  // Whether a link made here can be given to another user (root only).
  bool can_give_links_away() {
    const std::string probe = dir.file("probe");
    fs::create_symlink("nowhere", probe);
    const bool can = ::lchown(probe.c_str(), nobody_uid, nobody_uid) == 0;
    fs::remove(probe);
    return can;
  }

  // Runs case `c` (number `n`) to its end: the download finished and on the disk,
  // or the torrent stopped with an error.
  void run(const link_case& c, int n) {
    SCOPED_TRACE(c.what);
    const std::string base = dir.file("case" + std::to_string(n));
    // Nobody makes their entries in the shared folder below it.
    fs::permissions(dir.path(),
                    fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
    const std::string shared = base + "/shared";
    const std::string victim = base + "/victim";
    fs::create_directories(shared);
    fs::permissions(base, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
    fs::permissions(shared, fs::perms::all | fs::perms::sticky_bit);
    fs::create_directories(victim);
    std::ofstream(victim + "/keep") << "mine";
    const loopback::test_torrent& t = c.single ? single_torrent : folder_torrent;
    const std::string place = shared + "/" + t.name;
    // A folder torrent's link leads to the victim's folder; a one-file torrent's to
    // a file there, which our own link would make. The victim has a file of the
    // torrent's first file's name.
    const std::string target = c.single ? victim + "/" + t.name : victim;
    const std::string first_name = c.single ? t.name : ".bash_profile";
    if (c.foreign) std::ofstream(victim + "/" + first_name) << "mine";
    // Set on the session's network thread.
    std::atomic<bool> plant_refused{false};
    const auto plant = [&] {
      switch (c.kind) {
        case planting::link:
          if (::symlink(target.c_str(), place.c_str()) != 0) {
            plant_refused = errno == EEXIST;
            return;
          }
          if (c.foreign) ::lchown(place.c_str(), nobody_uid, nobody_uid);
          return;
        case planting::folder:
          // Another user's holds a link to the victim's file by the name of the
          // torrent's first file.
          plant_refused =
              !(c.foreign ? loopback::run_as_nobody(
                                {"sh", "-c",
                                 "exec 2>/dev/null; mkdir -m 0777 \"$1\" && ln -s \"$2\" \"$1/$3\"",
                                 "sh", place, victim + "/" + first_name, first_name})
                          : ::mkdir(place.c_str(), 0777) == 0);
          return;
        case planting::file:
          // -C: an existing file is not written over.
          plant_refused =
              !(c.foreign ? loopback::run_as_nobody(
                                {"sh", "-c",
                                 "exec 2>/dev/null; umask 0 && set -C && printf theirs > \"$1\"",
                                 "sh", place})
                          : write_new(place, "ours"));
          return;
      }
    };

    lt::session_params params(loopback::test_settings());
    params.disk_io_constructor = c.when == planted::at_first_write
                                     ? planting_before(plant, false)
                                     : plain_file_disk_io_constructor();
    lt::session leecher(std::move(params));
    ASSERT_TRUE(loopback::eventually([&] { return leecher.listen_port() != 0; }));

    if (c.when == planted::before_add) plant();
    if (c.when == planted::replacing_after_check) {
      if (c.single) {
        std::ofstream(place) << "";
      } else {
        fs::create_directory(place);
      }
    }
    const lt::torrent_handle h = leecher.add_torrent(loopback::add_params(t, shared));
    lt::error_code error;
    bool checked = false;
    bool finished = false;
    bool flushed = false;
    const loopback::alert_handler on_alerts = [&](const std::vector<lt::alert*>& alerts) {
      for (lt::alert* a : alerts) {
        if (const auto* e = lt::alert_cast<lt::file_error_alert>(a)) error = e->error;
        if (lt::alert_cast<lt::torrent_checked_alert>(a)) checked = true;
        // Hashed is not yet written: the files are whole once the cache is flushed.
        if (lt::alert_cast<lt::torrent_finished_alert>(a)) {
          finished = true;
          h.flush_cache();
        }
        if (lt::alert_cast<lt::cache_flushed_alert>(a)) flushed = true;
      }
    };
    ASSERT_TRUE(loopback::wait_until(
        leecher, std::chrono::seconds(30), [&] { return checked || error; }, on_alerts));
    if (c.when == planted::replacing_after_check) fs::rename(place, place + ".aside");
    if (c.when == planted::after_check || c.when == planted::replacing_after_check) plant();
    loopback::connect(h, *seeder);
    ASSERT_TRUE(loopback::wait_until({{seeder.get(), {}}, {&leecher, on_alerts}},
                                     std::chrono::seconds(60), [&] { return flushed || error; }));

    // The seeded bytes, where the torrent's place leads.
    const std::string seeded = (dir.path() / "seed" / t.name).string();
    const std::string first = c.single ? "" : "/.bash_profile";
    if (c.foreign && c.when != planted::at_first_write) {
      const top_state standing = c.kind == planting::link     ? top_state::foreign_link
                                 : c.kind == planting::folder ? top_state::foreign_folder
                                                              : top_state::foreign_file;
      EXPECT_EQ(fault_of(error), standing);
      EXPECT_EQ(h.status().errc, error);
      // The text names the entry in the torrent's place.
      EXPECT_NE(error.message().find(place), std::string::npos) << error.message();
      const char* says = c.kind == planting::link     ? "symbolic link"
                         : c.kind == planting::folder ? "Another user's folder"
                                                      : "Another user's file";
      EXPECT_NE(h.status().errc.message().find(says), std::string::npos);
      EXPECT_FALSE(finished);
      // An entry there before the add stops the torrent at its check.
      EXPECT_EQ(checked, c.when != planted::before_add);
      // Their file keeps what they put in it.
      if (c.kind == planting::file) {
        EXPECT_EQ(text_of(place), "theirs");
      }
    } else {
      EXPECT_FALSE(error) << error.message();
      EXPECT_TRUE(finished);
      EXPECT_TRUE(text_of(place + first) == text_of(seeded + first));
    }
    if (c.when == planted::at_first_write) {
      // The torrent's place was taken before the engine's first write: nothing
      // could be planted, and the torrent's own folder or file is there.
      EXPECT_TRUE(plant_refused);
      struct stat st {};
      ASSERT_EQ(::lstat(place.c_str(), &st), 0);
      EXPECT_FALSE(S_ISLNK(st.st_mode));
      EXPECT_EQ(st.st_uid, ::geteuid());
    }
    if (c.foreign) {
      // Nor does removing the torrent with its files go through the link: the
      // victim's folder holds what it held, untouched.
      leecher.remove_torrent(h, lt::session::delete_files);
      bool deleted = false;
      EXPECT_TRUE(loopback::wait_until(
          leecher, std::chrono::seconds(30), [&] { return deleted; },
          [&](const std::vector<lt::alert*>& alerts) {
            for (lt::alert* a : alerts)
              deleted = deleted || lt::alert_cast<lt::torrent_deleted_alert>(a) ||
                        lt::alert_cast<lt::torrent_delete_failed_alert>(a);
          }));
      std::vector<std::string> held{first_name, "keep"};
      std::sort(held.begin(), held.end());
      EXPECT_EQ(entries_of(victim), held);
      EXPECT_EQ(text_of(victim + "/" + first_name), "mine");
      EXPECT_EQ(text_of(victim + "/keep"), "mine");
    } else if (c.kind == planting::link) {
      // Our own link is followed.
      EXPECT_TRUE(text_of(target + first) == text_of(seeded + first));
    }
  }

  // Makes the file `path` holding `text`; false when something is there.
  static bool write_new(const std::string& path, const std::string& text) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    return ::close(fd) == 0 && written;
  }

  loopback::temp_folder dir;
  const scoped_env appdata{"APPDATA", dir.file("appdata").c_str()};
  std::unique_ptr<lt::session> seeder = loopback::make_session();
  loopback::test_torrent folder_torrent;
  loopback::test_torrent single_torrent;
};

const link_case foreign_link_cases[] = {
    {"folder, link there before the add", false, true, planted::before_add},
    {"one file, link there before the add", true, true, planted::before_add},
    {"folder, link planted after the check", false, true, planted::after_check},
    {"one file, link planted after the check", true, true, planted::after_check},
    {"folder, link in its place after the check", false, true, planted::replacing_after_check},
    {"one file, link in its place after the check", true, true, planted::replacing_after_check},
    {"folder, link planted at the first write", false, true, planted::at_first_write},
    {"one file, link planted at the first write", true, true, planted::at_first_write},
};

const link_case own_link_cases[] = {
    {"folder, our own link", false, false, planted::before_add},
    {"one file, our own link", true, false, planted::before_add},
};

const link_case foreign_entry_cases[] = {
    {"another user's folder there before the add", false, true, planted::before_add,
     planting::folder},
    {"another user's file there before the add", true, true, planted::before_add, planting::file},
    {"another user's folder made after the check", false, true, planted::after_check,
     planting::folder},
    {"another user's file made after the check", true, true, planted::after_check, planting::file},
    {"another user's folder in its place after the check", false, true,
     planted::replacing_after_check, planting::folder},
    {"another user's file in its place after the check", true, true, planted::replacing_after_check,
     planting::file},
    {"another user's folder made at the first write", false, true, planted::at_first_write,
     planting::folder},
    {"another user's file made at the first write", true, true, planted::at_first_write,
     planting::file},
};

// A folder or file of ours in the torrent's place (one the user made, or an
// earlier download left): used as before.
const link_case own_entry_cases[] = {
    {"our own folder", false, false, planted::before_add, planting::folder},
    {"our own file", true, false, planted::before_add, planting::file},
};

}  // namespace

// Another user's link in the torrent's place in a shared download folder is not
// followed: the torrent stops with an error that says so and the folder the link
// leads to keeps what it held; and a link planted once the download is under way
// finds the place taken.
TEST_F(PlainFileDiskIoSharedFolder, AnotherUsersLinkIsNotFollowed) {
  if (!can_give_links_away()) GTEST_SKIP() << "a link of another user needs root (lchown)";
  int n = 0;
  for (const link_case& c : foreign_link_cases) run(c, n++);
}

// A link of our own in the torrent's place is our own choice: followed as before.
TEST_F(PlainFileDiskIoSharedFolder, OurOwnLinkIsFollowed) {
  int n = 0;
  for (const link_case& c : own_link_cases) run(c, n++);
}

// Another user's folder or file in the torrent's place in a shared download
// folder is not used: the torrent stops with an error that says so, their file
// keeps what they put in it, and nothing goes through the links in their folder
// to the victim's file; one made once the download is under way finds the place
// taken.
TEST_F(PlainFileDiskIoSharedFolder, AnotherUsersFolderOrFileIsNotUsed) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make entries as another user (nobody)";
  int n = 0;
  for (const link_case& c : foreign_entry_cases) run(c, n++);
}

TEST_F(PlainFileDiskIoSharedFolder, OurOwnFolderOrFileIsUsed) {
  int n = 0;
  for (const link_case& c : own_entry_cases) run(c, n++);
}

// A torrent is neither moved nor renamed through another user's link.
TEST_F(PlainFileDiskIoAttack, NoMoveOrRenameThroughAnotherUsersLink) {
  const std::string shared = dir.file("shared");
  const std::string own = dir.file("own");
  const std::string victim = dir.file("victim");
  fs::create_directories(shared);
  fs::permissions(shared, fs::perms::all | fs::perms::sticky_bit);
  fs::create_directories(own);
  fs::create_directories(victim);
  fs::create_symlink(victim, shared + "/t");
  fs::create_symlink(victim, own + "/z");
  if (::lchown((shared + "/t").c_str(), nobody_uid, nobody_uid) != 0 ||
      ::lchown((own + "/z").c_str(), nobody_uid, nobody_uid) != 0)
    GTEST_SKIP() << "a link of another user needs root (lchown)";
  std::vector<char> piece;
  const lt::torrent_handle h = add_checked(ses, one_piece_torrent("t/a", "t/b", piece), own);
  h.add_piece(lt::piece_index_t(0), piece.data());
  // Finished says the piece passed its check; its files are on disk once flushed.
  ASSERT_TRUE(pump(ses, [&](lt::alert* a) {
    if (lt::alert_cast<lt::torrent_finished_alert>(a)) h.flush_cache();
    return lt::alert_cast<lt::cache_flushed_alert>(a) != nullptr;
  }));

  h.move_storage(shared);
  EXPECT_TRUE(pump(ses, [&](lt::alert* a) {
    const auto* e = lt::alert_cast<lt::storage_moved_failed_alert>(a);
    return e && fault_of(e->error) == top_state::foreign_link;
  }));
  EXPECT_EQ(h.status(lt::torrent_handle::query_save_path).save_path, own);
  h.rename_file(lt::file_index_t(1), "z/b");
  EXPECT_TRUE(pump(ses, [&](lt::alert* a) {
    const auto* e = lt::alert_cast<lt::file_rename_failed_alert>(a);
    return e && fault_of(e->error) == top_state::foreign_link;
  }));
  EXPECT_TRUE(fs::is_regular_file(own + "/t/b"));
  EXPECT_EQ(fs::directory_iterator(victim), fs::directory_iterator());
}

// Nor into another user's folder, nor onto their file.
TEST_F(PlainFileDiskIoAttack, NoMoveOrRenameIntoAnotherUsersFolderOrFile) {
  const std::string shared = dir.file("shared");
  const std::string own = dir.file("own");
  fs::create_directories(shared + "/t");
  fs::permissions(shared, fs::perms::all | fs::perms::sticky_bit);
  fs::create_directories(own);
  std::ofstream(own + "/z") << "theirs";
  if (::chown((shared + "/t").c_str(), nobody_uid, nobody_uid) != 0 ||
      ::chown((own + "/z").c_str(), nobody_uid, nobody_uid) != 0)
    GTEST_SKIP() << "a folder of another user needs root (chown)";
  std::vector<char> piece;
  const lt::torrent_handle h = add_checked(ses, one_piece_torrent("t/a", "t/b", piece), own);
  h.add_piece(lt::piece_index_t(0), piece.data());
  // Finished says the piece passed its check; its files are on disk once flushed.
  ASSERT_TRUE(pump(ses, [&](lt::alert* a) {
    if (lt::alert_cast<lt::torrent_finished_alert>(a)) h.flush_cache();
    return lt::alert_cast<lt::cache_flushed_alert>(a) != nullptr;
  }));

  h.move_storage(shared);
  EXPECT_TRUE(pump(ses, [&](lt::alert* a) {
    const auto* e = lt::alert_cast<lt::storage_moved_failed_alert>(a);
    return e && fault_of(e->error) == top_state::foreign_folder;
  }));
  EXPECT_EQ(h.status(lt::torrent_handle::query_save_path).save_path, own);
  EXPECT_EQ(fs::directory_iterator(shared + "/t"), fs::directory_iterator());
  h.rename_file(lt::file_index_t(1), "z");
  EXPECT_TRUE(pump(ses, [&](lt::alert* a) {
    const auto* e = lt::alert_cast<lt::file_rename_failed_alert>(a);
    return e && fault_of(e->error) == top_state::foreign_file;
  }));
  EXPECT_TRUE(fs::is_regular_file(own + "/t/b"));
  EXPECT_EQ(text_of(own + "/z"), "theirs");
}

// A torrent's own links are not made behind another user's link planted while
// its files were checked, and its first write is refused.
TEST(PlainFileDiskIoLinks, NoLinkIsMadeBehindALinkPlantedDuringTheCheck) {
  loopback::temp_folder dir;
  const scoped_env appdata("APPDATA", dir.file("appdata").c_str());
  const std::string shared = dir.file("shared");
  const std::string victim = dir.file("victim");
  fs::create_directories(shared);
  fs::permissions(shared, fs::perms::all | fs::perms::sticky_bit);
  fs::create_directories(victim);
  fs::create_symlink(victim, dir.file("probe"));
  if (::lchown(dir.file("probe").c_str(), nobody_uid, nobody_uid) != 0)
    GTEST_SKIP() << "a link of another user needs root (lchown)";
  const std::string place = shared + "/t";
  lt::session_params params = checked_session();
  params.disk_io_constructor = planting_before(
      [&] {
        ::symlink(victim.c_str(), place.c_str());
        ::lchown(place.c_str(), nobody_uid, nobody_uid);
      },
      true);
  lt::session ses(std::move(params));
  std::vector<char> piece;
  const lt::torrent_handle h =
      add_checked(ses, torrent_with_links("t/a", {{"t/l", "a"}}, piece, 'a'), shared);
  EXPECT_TRUE(fs::is_symlink(place));
  EXPECT_EQ(fs::directory_iterator(victim), fs::directory_iterator());

  h.add_piece(lt::piece_index_t(0), piece.data());
  EXPECT_TRUE(pump(ses, [&](lt::alert* a) {
    const auto* e = lt::alert_cast<lt::file_error_alert>(a);
    return e && fault_of(e->error) == top_state::foreign_link;
  }));
  EXPECT_EQ(fs::directory_iterator(victim), fs::directory_iterator());
}

// Removed with its files, a torrent whose folder holds a file of the user's own
// is deleted: the user's file and its folder stay, and that is no failure. A file
// of the torrent that stays (a folder of the user's at its name) is one.
TEST(PlainFileDiskIo, AFolderKeptForTheUsersOwnFileIsNoFailedDelete) {
  loopback::temp_folder dir;
  for (const bool file_kept : {false, true}) {
    SCOPED_TRACE(file_kept ? "a file of the torrent kept" : "only the user's file kept");
    const std::string save = dir.file(file_kept ? "kept" : "mine");
    lt::session ses(checked_session());
    std::vector<char> piece;
    const lt::torrent_handle h = add_checked(ses, one_piece_torrent("t/a", "t/b", piece), save);
    h.add_piece(lt::piece_index_t(0), piece.data());
    ASSERT_TRUE(pump(ses, [&](lt::alert* a) {
      if (lt::alert_cast<lt::torrent_finished_alert>(a)) h.flush_cache();
      return lt::alert_cast<lt::cache_flushed_alert>(a) != nullptr;
    }));
    std::ofstream(save + "/t/mine.txt") << "mine";
    if (file_kept) {
      std::filesystem::remove(save + "/t/b");
      std::filesystem::create_directories(save + "/t/b/inside");
    }
    ses.remove_torrent(h, lt::session::delete_files);
    bool deleted = false;
    lt::error_code failed;
    ASSERT_TRUE(pump(ses, [&](lt::alert* a) {
      if (const auto* f = lt::alert_cast<lt::torrent_delete_failed_alert>(a)) failed = f->error;
      deleted = lt::alert_cast<lt::torrent_deleted_alert>(a) != nullptr;
      return deleted || failed;
    }));
    EXPECT_EQ(deleted, !file_kept) << failed.message();
    EXPECT_FALSE(std::filesystem::exists(save + "/t/a"));
    EXPECT_EQ(text_of(save + "/t/mine.txt"), "mine");
  }
}

}  // namespace pelmo::engine

namespace pelmo::engine {

// A torrent refused for its folders (one others may write, here) says why once
// per check, not once for each piece the check had asked for, and keeps its error
// through a recheck refused again; once the folder is mended a recheck alone
// brings it back to seeding, as a start does.
TEST(PlainFileDiskIo, ARefusedCheckSaysWhyOnceAndARecheckAfterTheMendSeeds) {
  loopback::temp_folder dir;
  const std::string save = dir.file("dl");
  loopback::write_random_file(dir.path() / "dl" / "t" / "a.bin", 200000);
  loopback::write_random_file(dir.path() / "dl" / "t" / "b.bin", 300000);
  const loopback::test_torrent t =
      loopback::make_torrent(dir.path() / "dl" / "t", dir.path() / "t.torrent", 16 * 1024);
  lt::session ses(checked_session());
  const lt::torrent_handle h = ses.add_torrent(loopback::add_params(t, save));
  const auto seeding = [&] {
    const lt::torrent_status st = h.status();
    return st.is_seeding && !st.errc;
  };
  ASSERT_TRUE(pump(ses, [&](lt::alert*) { return seeding(); }));

  std::filesystem::permissions(save + "/t", std::filesystem::perms::all);
  for (int round = 1; round <= 2; ++round) {
    SCOPED_TRACE(round);
    // As the user's recheck asks for it.
    recheck_torrent(h, bool(h.status().errc));
    int errors = 0;
    bool asked = false;
    // The cache's flush is answered after every answer of the check's jobs.
    ASSERT_TRUE(pump(ses, [&](lt::alert* a) {
      if (lt::alert_cast<lt::file_error_alert>(a)) ++errors;
      if (errors > 0 && !asked) {
        h.flush_cache();
        asked = true;
      }
      return asked && lt::alert_cast<lt::cache_flushed_alert>(a) != nullptr;
    }));
    EXPECT_EQ(errors, 1);
    const lt::torrent_status st = h.status();
    EXPECT_EQ(fault_of(st.errc), top_state::open_folder) << st.errc.message();
    EXPECT_NE(st.errc.message().find(save + "/t"), std::string::npos) << st.errc.message();
  }

  std::filesystem::permissions(
      save + "/t", std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
                       std::filesystem::perms::group_exec | std::filesystem::perms::others_read |
                       std::filesystem::perms::others_exec);
  EXPECT_TRUE(recheck_torrent(h, bool(h.status().errc)));
  EXPECT_TRUE(pump(ses, [&](lt::alert*) { return seeding(); }))
      << "state " << static_cast<int>(h.status().state) << " " << h.status().errc.message();
}

namespace {

// The engine's disk I/O, except that the network thread is held up for `hold`
// while it adds a torrent, as a loaded machine holds it up at times.
class held_up_disk_io final : public forwarding_disk_io {
 public:
  held_up_disk_io(std::unique_ptr<lt::disk_interface> inner, std::chrono::milliseconds hold)
      : forwarding_disk_io(std::move(inner)), m_hold(hold) {}
  lt::storage_holder new_torrent(const lt::storage_params& p,
                                 const std::shared_ptr<void>& torrent) override {
    std::this_thread::sleep_for(m_hold);
    return forwarding_disk_io::new_torrent(p, torrent);
  }

 private:
  const std::chrono::milliseconds m_hold;
};

}  // namespace

// A torrent refused at its add says why at once, whatever the engine's queue does
// with it: added stopped, which the queue never starts, or queued while the
// network thread is held up right after the session's start, which makes the
// queue miss its round (the next is an hour away here). Once the cause is mended,
// a start or a recheck seeds the files there.
TEST(PlainFileDiskIo, ATorrentRefusedAtItsAddSaysWhyWhetherOrNotTheQueueStartsIt) {
  const struct {
    const char* what;
    bool link;     // refused for nobody's link on the way to the save path, else for
                   // an open folder of the torrent's
    bool queued;   // added to the engine's queue (auto-managed), else stopped
    bool recheck;  // mended, then rechecked; else started
  } cases[] = {
      {"an open folder, added stopped, then started", false, false, false},
      {"an open folder, queued while held up, then rechecked", false, true, true},
      {"nobody's link, added stopped, then rechecked", true, false, true},
      {"nobody's link, queued while held up, then started", true, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Only root gives a link to nobody (lchown).
    if (c.link && ::geteuid() != 0) continue;
    loopback::temp_folder dir;
    // The data lies in "real/dl/t"; the save path leads there through "via".
    loopback::write_random_file(dir.path() / "real/dl/t/a.bin", 40000);
    loopback::write_random_file(dir.path() / "real/dl/t/b.bin", 30000);
    const loopback::test_torrent t =
        loopback::make_torrent(dir.path() / "real/dl/t", dir.path() / "t.torrent", piece_size);
    std::filesystem::create_directory_symlink(dir.file("real"), dir.file("via"));
    const std::string save = dir.file("via/dl");
    std::string named;
    if (c.link) {
      ASSERT_EQ(::lchown(dir.file("via").c_str(), 65534, 65534), 0);
      named = dir.file("via");
    } else {
      std::filesystem::permissions(save + "/t", std::filesystem::perms::all);
      named = save + "/t";
    }
    // Held this long right after the session's start, the queue misses its round.
    const std::chrono::milliseconds hold(c.queued ? 1500 : 0);
    lt::session_params params =
        checked_session_over([hold](lt::io_context&, std::unique_ptr<lt::disk_interface> inner) {
          return std::make_unique<held_up_disk_io>(std::move(inner), hold);
        });
    params.settings.set_int(lt::settings_pack::auto_manage_interval, 3600);
    lt::session ses(std::move(params));
    lt::add_torrent_params p = loopback::add_params(t, save);
    if (!c.queued) p.flags &= ~lt::torrent_flags::auto_managed;
    const lt::torrent_handle h = ses.add_torrent(std::move(p));
    lt::error_code error;
    const bool told = loopback::wait_until(
        ses, std::chrono::seconds(30), [&] { return bool(error); },
        [&](const std::vector<lt::alert*>& alerts) {
          for (lt::alert* a : alerts)
            if (const auto* e = lt::alert_cast<lt::file_error_alert>(a)) error = e->error;
        });
    EXPECT_TRUE(told) << "state " << static_cast<int>(h.status().state);
    if (!told) continue;
    EXPECT_EQ(fault_of(error), c.link ? top_state::foreign_link : top_state::open_folder)
        << error.message();
    EXPECT_NE(error.message().find(named + ";"), std::string::npos) << error.message();
    EXPECT_EQ(h.status().errc, error);

    if (c.link) {
      ASSERT_EQ(::lchown(dir.file("via").c_str(), ::geteuid(), ::getegid()), 0);
    } else {
      std::filesystem::permissions(
          save + "/t", std::filesystem::perms::others_write | std::filesystem::perms::group_write,
          std::filesystem::perm_options::remove);
    }
    if (c.recheck) {
      EXPECT_TRUE(recheck_torrent(h, true));
    } else {
      start_torrent(h);
    }
    EXPECT_TRUE(loopback::wait_until(ses, std::chrono::seconds(60),
                                     [&] {
                                       const lt::torrent_status st = h.status();
                                       return st.is_seeding && !st.errc;
                                     }))
        << "state " << static_cast<int>(h.status().state) << " " << h.status().errc.message();
  }
}

}  // namespace pelmo::engine

namespace pelmo::engine {

namespace {

// The engine's disk I/O, counting the checks that reach it.
class counting_disk_io final : public forwarding_disk_io {
 public:
  counting_disk_io(std::unique_ptr<lt::disk_interface> inner, std::shared_ptr<int> checks)
      : forwarding_disk_io(std::move(inner)), m_checks(std::move(checks)) {}
  void async_check_files(
      lt::storage_index_t s, const lt::add_torrent_params* resume_data,
      lt::aux::vector<std::string, lt::file_index_t> links,
      std::function<void(lt::status_t, const lt::storage_error&)> handler) override {
    ++*m_checks;
    forwarding_disk_io::async_check_files(s, resume_data, std::move(links), std::move(handler));
  }

 private:
  std::shared_ptr<int> m_checks;
};

// What a check left: the torrent's state, pieces and error, and every entry below
// the save folder with its size.
struct check_outcome {
  int state = -1;
  int pieces = -1;
  std::string error;
  std::vector<std::string> entries;
  bool operator==(const check_outcome& o) const {
    return state == o.state && pieces == o.pieces && error == o.error && entries == o.entries;
  }
};

std::ostream& operator<<(std::ostream& out, const check_outcome& o) {
  out << "state " << o.state << ", " << o.pieces << " pieces, error \"" << o.error << "\", [";
  for (const std::string& e : o.entries) out << " " << e;
  return out << " ]";
}

std::vector<std::string> tree_of(const std::string& folder) {
  std::vector<std::string> entries;
  for (const auto& e : fs::recursive_directory_iterator(folder)) {
    const std::string name = fs::relative(e.path(), folder).string();
    entries.push_back(e.is_directory() ? name + "/" : name + " " + std::to_string(e.file_size()));
  }
  std::sort(entries.begin(), entries.end());
  return entries;
}

check_outcome outcome_of(const lt::torrent_handle& h, const std::string& save) {
  const lt::torrent_status st = h.status();
  return {static_cast<int>(st.state), st.num_pieces, st.errc.message(), tree_of(save)};
}

enum class left_there { nothing, one_file, all_files, part_file };

struct check_case {
  const char* what;
  left_there there = left_there::nothing;
  bool empty_file = false;
  bool claims_piece = false;
  bool seed_mode = false;
  bool allocate = false;
  bool answered_here = false;  // without the engine's check
};

}  // namespace

// A check the disk I/O answers itself, when the engine's would find nothing and
// leave nothing, ends as the engine's own: the same state, pieces and error, the
// same entries on the disk; every other one goes to the engine. A torrent whose
// check was answered here then downloads as the engine's does: its storage is set
// up by the engine's check before its first write.
TEST(PlainFileDiskIo, ACheckAnsweredWithoutTheEngineEndsAsTheEnginesOwn) {
  const check_case cases[] = {
      {"a new torrent into an empty folder", left_there::nothing, false, false, false, false, true},
      {"one of its files there", left_there::one_file},
      {"all of its files there", left_there::all_files},
      {"its part file there", left_there::part_file},
      {"an empty file to make", left_there::nothing, true},
      {"resume data claiming its piece", left_there::nothing, false, true},
      {"added as a seed", left_there::nothing, false, false, true},
      {"its files made whole", left_there::nothing, false, false, false, true},
  };
  loopback::temp_folder dir;
  int n = 0;
  for (const check_case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<char> piece;
    const std::shared_ptr<lt::torrent_info> ti =
        one_piece_torrent("t/a.bin", "t/b.bin", piece, {}, c.empty_file ? "t/empty" : "");
    const auto lay_out = [&](const std::string& save) {
      fs::create_directories(save + "/t");
      const std::string half(piece_size / 2, 'x');
      if (c.there == left_there::one_file || c.there == left_there::all_files)
        std::ofstream(save + "/t/a.bin") << half;
      if (c.there == left_there::all_files) std::ofstream(save + "/t/b.bin") << half;
      if (c.there == left_there::part_file)
        std::ofstream(save + "/" + part_file_name(ti->info_hash())) << half;
    };
    const auto params = [&](const std::string& save) {
      lt::add_torrent_params p;
      p.ti = ti;
      p.save_path = save;
      // Started, and out of the queue, which would pause and resume it at its own time.
      p.flags &= ~(lt::torrent_flags::paused | lt::torrent_flags::auto_managed);
      if (c.claims_piece) p.have_pieces.resize(1, true);
      if (c.seed_mode) p.flags |= lt::torrent_flags::seed_mode;
      if (c.allocate) p.storage_mode = lt::storage_mode_allocate;
      return p;
    };
    const auto checked = [&](lt::session& ses, const std::string& save) {
      return add_checked(ses, params(save));
    };
    const std::string ours = dir.file("ours" + std::to_string(n));
    const std::string engines = dir.file("engine" + std::to_string(n++));
    lay_out(ours);
    lay_out(engines);

    auto checks = std::make_shared<int>(0);
    lt::session_params with_ours =
        checked_session_over([checks](lt::io_context&, std::unique_ptr<lt::disk_interface> engine)
                                 -> std::unique_ptr<lt::disk_interface> {
          return std::make_unique<counting_disk_io>(std::move(engine), checks);
        });
    lt::session_params with_engines = checked_session();
    with_engines.disk_io_constructor = lt::default_disk_io_constructor;
    lt::session ses_ours(std::move(with_ours));
    lt::session ses_engines(std::move(with_engines));
    const lt::torrent_handle h_ours = checked(ses_ours, ours);
    const lt::torrent_handle h_engines = checked(ses_engines, engines);
    EXPECT_EQ(outcome_of(h_ours, ours), outcome_of(h_engines, engines));
    EXPECT_EQ(*checks, c.answered_here ? 0 : 1);

    if (!c.answered_here) continue;
    // Had once its piece is on the disk: the write waits for the storage's set-up.
    for (const lt::torrent_handle& h : {h_ours, h_engines}) {
      h.add_piece(lt::piece_index_t(0), piece.data());
      ASSERT_TRUE(loopback::eventually([&] { return h.status().num_pieces == 1; }));
    }
    EXPECT_EQ(*checks, 1);
    EXPECT_EQ(outcome_of(h_ours, ours), outcome_of(h_engines, engines));
    EXPECT_EQ(text_of(ours + "/t/a.bin") + text_of(ours + "/t/b.bin"),
              std::string(piece.begin(), piece.end()));
  }
}

}  // namespace pelmo::engine

namespace pelmo::engine {

namespace {

// When a move's answer reaches the torrent, against the recheck asked after it.
enum class move_answer {
  before_recheck,  // the move is done before the recheck is asked
  within_recheck,  // between the recheck's ask and its answer
  after_recheck,   // once the recheck has been answered
  unheld,          // as it comes, the recheck asked while the add's check is out
};

// The answers of moves, kept back while `held`: let go of by `let_go`, or with
// `at_release` by the next release of a torrent's files (a recheck asks for one
// right before its check, so the move's answer comes between the recheck's ask
// and its answer).
// Threads: the disk I/O calls on the engine's network thread, the test on its own.
struct move_hold {
  std::mutex mutex;
  bool held = false;
  bool at_release = false;
  lt::io_context* ios = nullptr;
  std::function<void()> kept;

  bool has_kept() {
    const std::lock_guard<std::mutex> l(mutex);
    return bool(kept);
  }
  void let_go() {
    const std::lock_guard<std::mutex> l(mutex);
    if (kept) lt::post(*ios, std::exchange(kept, nullptr));
  }
};

class held_moves_disk_io final : public forwarding_disk_io {
 public:
  held_moves_disk_io(lt::io_context& ios, std::unique_ptr<lt::disk_interface> inner,
                     std::shared_ptr<move_hold> hold)
      : forwarding_disk_io(std::move(inner)), m_hold(std::move(hold)) {
    m_hold->ios = &ios;
  }
  void async_move_storage(
      lt::storage_index_t s, std::string p, lt::move_flags_t flags,
      std::function<void(lt::status_t, const std::string&, const lt::storage_error&)> handler)
      override {
    forwarding_disk_io::async_move_storage(
        s, std::move(p), flags,
        [hold = m_hold, h = std::move(handler)](lt::status_t st, const std::string& path,
                                                const lt::storage_error& e) {
          {
            const std::lock_guard<std::mutex> l(hold->mutex);
            if (hold->held) {
              hold->kept = [h, st, path, e] { h(st, path, e); };
              return;
            }
          }
          h(st, path, e);
        });
  }
  void async_release_files(lt::storage_index_t s, std::function<void()> handler) override {
    if (m_hold->at_release) m_hold->let_go();
    forwarding_disk_io::async_release_files(s, std::move(handler));
  }

 private:
  std::shared_ptr<move_hold> m_hold;
};

// A checked_session() whose moves' answers `hold` keeps back.
lt::session_params held_moves_session(const std::shared_ptr<move_hold>& hold) {
  return checked_session_over(
      [hold](lt::io_context& ios,
             std::unique_ptr<lt::disk_interface> engine) -> std::unique_ptr<lt::disk_interface> {
        return std::make_unique<held_moves_disk_io>(ios, std::move(engine), hold);
      });
}

}  // namespace

// A torrent added into an empty folder, then moved onto a folder that holds all
// its files and rechecked (as the add dialog's commit does), takes the files it
// finds there, however the move's answer and the recheck's overlap, and also while
// the add's own check is still out.
TEST(PlainFileDiskIo, ARecheckAfterAMoveLooksAtTheFilesMovedOnto) {
  const struct {
    const char* what;
    move_answer answer;
  } cases[] = {
      {"the move done before the recheck", move_answer::before_recheck},
      {"the move's answer between the recheck's ask and answer", move_answer::within_recheck},
      {"the move's answer after the recheck's", move_answer::after_recheck},
      {"moved and rechecked during the add's check", move_answer::unheld},
  };
  loopback::temp_folder dir;
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<char> piece;
    const std::shared_ptr<lt::torrent_info> ti = one_piece_torrent("t/a.bin", "t/b.bin", piece);
    const std::string waiting = dir.file("waiting" + std::to_string(n));
    const std::string have = dir.file("have" + std::to_string(n++));
    fs::create_directories(waiting);
    fs::create_directories(have + "/t");
    const std::string half(piece_size / 2, 'x');
    std::ofstream(have + "/t/a.bin") << half;
    std::ofstream(have + "/t/b.bin") << half;

    auto hold = std::make_shared<move_hold>();
    hold->at_release = c.answer == move_answer::within_recheck;
    hold->held = hold->at_release || c.answer == move_answer::after_recheck;
    lt::session ses(held_moves_session(hold));
    lt::add_torrent_params p;
    p.ti = ti;
    p.save_path = waiting;
    p.flags &= ~(lt::torrent_flags::paused | lt::torrent_flags::auto_managed);
    const lt::torrent_handle h = c.answer == move_answer::unheld ? ses.add_torrent(std::move(p))
                                                                 : add_checked(ses, std::move(p));

    h.move_storage(have, lt::move_flags_t::dont_replace);
    if (c.answer == move_answer::before_recheck) {
      ASSERT_TRUE(pump(
          ses, [](lt::alert* a) { return lt::alert_cast<lt::storage_moved_alert>(a) != nullptr; }));
    }
    if (hold->held) {
      ASSERT_TRUE(loopback::eventually([&] { return hold->has_kept(); }));
    }
    h.force_recheck();
    if (c.answer == move_answer::after_recheck) {
      ASSERT_TRUE(pump(ses, [&](lt::alert* a) {
        const auto* checked = lt::alert_cast<lt::torrent_checked_alert>(a);
        return checked && checked->handle == h;
      }));
      hold->let_go();
    }

    EXPECT_TRUE(loopback::eventually([&] { return h.status().is_seeding; }))
        << "state " << static_cast<int>(h.status().state) << ", " << h.status().num_pieces
        << " pieces";
    EXPECT_EQ(h.status(lt::torrent_handle::query_save_path).save_path, have);
    EXPECT_EQ(text_of(have + "/t/a.bin") + text_of(have + "/t/b.bin"),
              std::string(piece.begin(), piece.end()));
  }
}

}  // namespace pelmo::engine

namespace pelmo::engine {

// A torrent moved while a piece is still being written: to another disk, each
// source (and the part file) first gets its kept name, the same inode, so the
// engine's copy-then-delete leaves a whole copy behind, the piece included,
// until the resume store drops the names (drop_kept), which also removes the
// folder the engine left for them; on the same disk the move renames and keeps
// nothing.
TEST(PlainFileDiskIo, AMoveToAnotherDiskKeepsEachSourceUntilItsNamesAreDropped) {
  PELMO_REQUIRE_MOUNTING();
  const struct {
    const char* what;
    bool other_disk;
    bool second_skipped;  // its half of the piece goes to the part file
  } cases[] = {
      {"to another disk", true, false},
      {"on the same disk", false, false},
      {"to another disk with a part file", true, true},
  };
  loopback::temp_folder dir;
  small_volume disk(dir.file("disk"), 1 << 20);
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<char> piece;
    const std::shared_ptr<lt::torrent_info> ti = one_piece_torrent("t/a.bin", "t/b.bin", piece);
    const lt::sha1_hash id = storage_id(ti->info_hashes());
    const std::string hex = info_hash_hex(id);
    const std::string from = dir.file("from" + std::to_string(n));
    const std::string to =
        c.other_disk ? dir.file("disk/to" + std::to_string(n)) : dir.file("to" + std::to_string(n));
    ++n;
    const std::string part = "/" + part_file_name(id);
    auto hold = std::make_shared<move_hold>();
    hold->held = true;
    lt::session ses(held_moves_session(hold));
    lt::add_torrent_params p;
    p.ti = ti;
    p.save_path = from;
    p.flags &= ~(lt::torrent_flags::paused | lt::torrent_flags::auto_managed);
    const std::string half(piece_size / 2, 'x');
    if (c.second_skipped) {
      // The part file is made by the piece's write: written before the move.
      p.file_priorities = {lt::default_priority, lt::dont_download};
      const lt::torrent_handle h = add_checked(ses, std::move(p));
      h.add_piece(lt::piece_index_t(0), piece.data());
      ASSERT_TRUE(loopback::eventually([&] { return text_of(from + "/t/a.bin") == half; }));
      ASSERT_TRUE(loopback::eventually([&] { return fs::exists(from + part); }));
      h.move_storage(to);
    } else {
      // Zeros where the piece goes: the files are there before the move is asked,
      // and the piece's write and the move go to the engine one after the other.
      fs::create_directories(from + "/t");
      const std::string zeros(piece_size / 2, '\0');
      std::ofstream(from + "/t/a.bin") << zeros;
      std::ofstream(from + "/t/b.bin") << zeros;
      const lt::torrent_handle h = add_checked(ses, std::move(p));
      h.add_piece(lt::piece_index_t(0), piece.data());
      h.move_storage(to);
    }
    ASSERT_TRUE(loopback::eventually([&] { return hold->has_kept(); }));

    const std::string kept_a = from + "/t/." + hex + ".0.kept";
    const std::string kept_b = from + "/t/." + hex + ".1.kept";
    const std::string kept_part = from + "/" + kept_part_file_name(id);
    EXPECT_FALSE(fs::exists(from + "/t/a.bin"));
    EXPECT_FALSE(fs::exists(from + part));
    EXPECT_EQ(text_of(to + "/t/a.bin"), half);
    EXPECT_EQ(fs::exists(kept_a), c.other_disk);
    if (c.other_disk) {
      EXPECT_EQ(text_of(kept_a), half);
    }
    if (c.second_skipped) {
      EXPECT_FALSE(fs::exists(to + "/t/b.bin"));
      EXPECT_FALSE(fs::exists(kept_b));
      EXPECT_EQ(text_of(kept_part), text_of(to + part));
      EXPECT_NE(text_of(kept_part).find(half), std::string::npos);
    } else {
      EXPECT_EQ(text_of(to + "/t/b.bin"), half);
      EXPECT_EQ(fs::exists(kept_b), c.other_disk);
      if (c.other_disk) {
        EXPECT_EQ(text_of(kept_b), half);
      }
    }
    hold->let_go();
    ASSERT_TRUE(pump(ses, [](lt::alert* a) { return lt::alert_cast<lt::storage_moved_alert>(a); }));
    EXPECT_EQ(fs::exists(kept_a), c.other_disk);

    const left_deletes dropped = drop_kept(ti->files(), from, id);
    EXPECT_TRUE(dropped.why.empty()) << dropped.why;
    EXPECT_EQ(dropped.deleted, c.other_disk ? 2 : 0);
    for (const auto& entry : fs::directory_iterator(from)) ADD_FAILURE() << entry.path();
    EXPECT_EQ(text_of(to + "/t/a.bin"), half);
  }
}

}  // namespace pelmo::engine
