// What a start deletes of a torrent's files that a power cut brought back: the
// user's own files on the torrent's paths, never through a link below the folder
// nor through another user's link or a shared folder on the way to it, never
// another user's, never in the data folder, and beside a move's new copy only the
// torrent's own bytes; the folders it emptied go too.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <libtorrent/file_storage.hpp>

#include "engine/left_files.hpp"
#include "tests/support/loopback_swarm.hpp"
#include "tests/support/scoped_env.hpp"
#include "tests/support/small_volume.hpp"
#include "tests/support/test_account.hpp"

namespace pelmo::engine {

namespace {

namespace fs = std::filesystem;

lt::file_storage layout(const std::vector<std::pair<std::string, std::int64_t>>& entries) {
  lt::file_storage files;
  for (const auto& [path, size] : entries) files.add_file(path, size);
  files.set_piece_length(16 * 1024);
  files.set_num_pieces(
      static_cast<int>((files.total_size() + files.piece_length() - 1) / files.piece_length()));
  return files;
}

}  // namespace

TEST(LeftFiles, DeletesTheTorrentsOwnFilesAndTheFoldersItEmptied) {
  loopback::temp_folder dir;
  const fs::path base = dir.path() / "base";
  const lt::file_storage files =
      layout({{"t/a.bin", 100}, {"t/sub/b.bin", 200}, {"t/sub/deeper/c.bin", 300}});
  loopback::write_random_file(base / "t" / "a.bin", 100);
  loopback::write_random_file(base / "t" / "sub" / "b.bin", 200);
  loopback::write_random_file(base / "t" / "sub" / "deeper" / "c.bin", 300);
  // Not the torrent's: it keeps its folder.
  loopback::write_random_file(base / "t" / "mine.txt", 10);

  EXPECT_EQ(delete_left_files(files, base.string()).deleted, 3);
  EXPECT_FALSE(fs::exists(base / "t" / "a.bin"));
  EXPECT_FALSE(fs::exists(base / "t" / "sub"));
  EXPECT_TRUE(fs::exists(base / "t" / "mine.txt"));
  EXPECT_EQ(sync_folders_of(files, base.string()), 0);
}

TEST(LeftFiles, NeverFollowsALinkBelowTheFolder) {
  loopback::temp_folder dir;
  const fs::path base = dir.path() / "base";
  const fs::path elsewhere = dir.path() / "elsewhere";
  const lt::file_storage files = layout({{"t/sub/b.bin", 200}, {"t/c.bin", 300}});
  loopback::write_random_file(elsewhere / "b.bin", 200);
  loopback::write_random_file(elsewhere / "c.bin", 300);
  fs::create_directories(base / "t");
  fs::create_directory_symlink(elsewhere, base / "t" / "sub");
  // A link on a file's own path goes as the entry it is; what it leads to stays.
  fs::create_symlink(elsewhere / "c.bin", base / "t" / "c.bin");

  EXPECT_EQ(delete_left_files(files, base.string()).deleted, 1);
  EXPECT_TRUE(fs::exists(elsewhere / "b.bin"));
  EXPECT_TRUE(fs::exists(elsewhere / "c.bin"));
  EXPECT_TRUE(fs::is_symlink(base / "t" / "sub"));
  EXPECT_FALSE(fs::is_symlink(base / "t" / "c.bin"));
}

// Beside a move's new copy, a file of the old folder goes only when it holds the
// torrent's bytes, as its piece hashes say (the parts of a piece in other files
// read from the new copy), and is not the new copy's own file: a user's file of
// the same name and size stays, and so does everything when the old folder is the
// new one by another name.
TEST(LeftFiles, BesideANewCopyOnlyTheTorrentsOwnBytesGo) {
  loopback::temp_folder dir;
  const fs::path stage = dir.path() / "stage";
  // Pieces of 16 KiB across the files: each file's pieces reach into its neighbours.
  loopback::write_random_file(stage / "t" / "a.bin", 20000);
  loopback::write_random_file(stage / "t" / "b.bin", 30000);
  loopback::write_random_file(stage / "t" / "c.bin", 10000);
  loopback::write_random_file(stage / "t" / "d.bin", 5000);
  const loopback::test_torrent t =
      loopback::make_torrent(stage / "t", dir.path() / "t.torrent", 16 * 1024);
  const lt::file_storage& files = t.info->files();
  const fs::path new_place = dir.path() / "new";
  fs::copy(stage, new_place, fs::copy_options::recursive);
  const new_copy moved{new_place.string(), t.info.get()};

  struct left_case {
    const char* what;
    std::function<void(const fs::path& old_place)> leave;
    std::vector<const char*> kept;  // of a.bin .. d.bin in the old folder
  };
  const left_case cases[] = {
      {"the torrent's bytes",
       [&](const fs::path& old) { fs::copy(stage, old, fs::copy_options::recursive); },
       {}},
      {"a user's file of the same name and size",
       [&](const fs::path& old) {
         fs::copy(stage, old, fs::copy_options::recursive);
         loopback::write_random_file(old / "t" / "b.bin", 30000);
       },
       {"b.bin"}},
      {"one byte changed",
       [&](const fs::path& old) {
         fs::copy(stage, old, fs::copy_options::recursive);
         std::fstream f(old / "t" / "c.bin", std::ios::in | std::ios::out | std::ios::binary);
         f.seekp(5000);
         const char byte = static_cast<char>(f.peek() ^ 1);
         f.write(&byte, 1);
       },
       {"c.bin"}},
  };
  int n = 0;
  for (const left_case& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path old_place = dir.path() / ("old" + std::to_string(n++));
    c.leave(old_place);
    const left_deletes done = delete_left_files(files, old_place.string(), &moved);
    EXPECT_FALSE(done.refused) << done.why;
    EXPECT_EQ(done.deleted, 4 - static_cast<int>(c.kept.size()));
    for (const char* name : {"a.bin", "b.bin", "c.bin", "d.bin"}) {
      const bool kept = std::find_if(c.kept.begin(), c.kept.end(), [&](const char* k) {
                          return std::string(k) == name;
                        }) != c.kept.end();
      EXPECT_EQ(fs::exists(old_place / "t" / name), kept) << name;
      EXPECT_TRUE(fs::exists(new_place / "t" / name)) << name;
    }
  }

  // The new folder itself, by a trailing "/" and by a link of ours to it.
  fs::create_directory_symlink(new_place, dir.path() / "link");
  for (const fs::path& same : {fs::path(new_place.string() + "/"), dir.path() / "link"}) {
    SCOPED_TRACE(same.string());
    EXPECT_TRUE(same_folder(same.string(), new_place.string()));
    EXPECT_EQ(delete_left_files(files, same.string(), &moved).deleted, 0);
    for (const char* name : {"a.bin", "b.bin", "c.bin", "d.bin"})
      EXPECT_TRUE(fs::exists(new_place / "t" / name)) << name;
  }
  EXPECT_FALSE(same_folder(stage.string(), new_place.string()));
  EXPECT_FALSE(same_folder((dir.path() / "missing").string(), new_place.string()));
}

// Another user replaces the save folder with a link between the cut and the
// start, to the owner's home or to the program's data folder: the start deletes
// nothing there, and says why.
TEST(LeftFiles, NothingGoesThroughASaveFolderSwappedForALink) {
  loopback::temp_folder dir;
  const scoped_env appdata("APPDATA", dir.file("appdata").c_str());
  const fs::path data_folder = dir.path() / "appdata" / "Pelmora";
  const fs::path home = dir.path() / "home";
  const lt::file_storage files = layout({{"Documents/readme.txt", 100}});
  loopback::write_random_file(home / "Documents" / "readme.txt", 100);
  loopback::write_random_file(data_folder / "Documents" / "readme.txt", 100);
  const bool root = ::geteuid() == 0;

  struct swap_case {
    const char* what;
    fs::perms shared;  // of the folder holding the save folder
    const fs::path* target;
    bool theirs;  // the link is another user's
  };
  const swap_case cases[] = {
      {"their link in a sticky shared folder", fs::perms::all | fs::perms::sticky_bit, &home, true},
      {"a link in a shared folder without the sticky bit", fs::perms::all, &home, false},
      {"their link to the data folder", fs::perms::all | fs::perms::sticky_bit, &data_folder, true},
      {"our own link to the data folder", fs::perms::owner_all, &data_folder, false},
  };
  int n = 0;
  for (const swap_case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.theirs && !root) continue;
    const fs::path shared = dir.path() / ("shared" + std::to_string(n++));
    fs::create_directories(shared);
    fs::permissions(shared, c.shared);
    const fs::path save = shared / "dl";
    fs::create_directory_symlink(*c.target, save);
    if (c.theirs) {
      ASSERT_EQ(::lchown(save.c_str(), 65534, 65534), 0);
    }

    const left_deletes done = delete_left_files(files, save.string());
    EXPECT_TRUE(done.refused);
    EXPECT_FALSE(done.why.empty());
    EXPECT_EQ(done.deleted, 0);
    EXPECT_TRUE(fs::exists(*c.target / "Documents" / "readme.txt"));
  }
}

TEST(LeftFiles, AnotherUsersFileStays) {
  loopback::temp_folder dir;
  const fs::path base = dir.path() / "base";
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a file to another user";
  const lt::file_storage files = layout({{"t/theirs.bin", 100}, {"t/mine.bin", 100}});
  loopback::write_random_file(base / "t" / "theirs.bin", 100);
  loopback::write_random_file(base / "t" / "mine.bin", 100);
  ASSERT_EQ(::chown((base / "t" / "theirs.bin").c_str(), 65534, 65534), 0);

  EXPECT_EQ(delete_left_files(files, base.string()).deleted, 1);
  EXPECT_TRUE(fs::exists(base / "t" / "theirs.bin"));
  EXPECT_FALSE(fs::exists(base / "t" / "mine.bin"));
}

// Root's folders are used on the way, but an account that is not root deletes
// only its own: root's files stay, in a sticky shared folder (where deleting them
// would fail) and in the account's own folder (where it would not), and no
// failure is told.
TEST(LeftFiles, RootsFilesStayWhenTheAccountIsNotRoot) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make accounts (useradd)";
  const loopback::test_account account;
  ASSERT_TRUE(account.made());
  loopback::temp_folder dir;
  fs::permissions(dir.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                  fs::perms::others_read | fs::perms::others_exec);
  const fs::path base = dir.path() / "shared";
  fs::create_directories(base / "t");
  fs::permissions(base, fs::perms::all | fs::perms::sticky_bit);
  const lt::file_storage files =
      layout({{"mine.bin", 10}, {"roots.bin", 10}, {"t/mine.bin", 10}, {"t/roots.bin", 10}});
  for (const char* name : {"mine.bin", "roots.bin", "t/mine.bin", "t/roots.bin"})
    loopback::write_random_file(base / name, 10);
  for (const char* name : {"t", "mine.bin", "t/mine.bin"})
    ASSERT_EQ(::chown((base / name).c_str(), account.uid(), account.gid()), 0) << name;

  left_deletes done;
  ASSERT_TRUE(loopback::run_as_account(account.uid(), account.gid(), {},
                                       [&] { done = delete_left_files(files, base.string()); }));
  EXPECT_FALSE(done.refused) << done.why;
  EXPECT_EQ(done.deleted, 2);
  EXPECT_EQ(done.failed, 0);
  EXPECT_EQ(done.why, "");
  EXPECT_FALSE(fs::exists(base / "mine.bin"));
  EXPECT_FALSE(fs::exists(base / "t" / "mine.bin"));
  EXPECT_TRUE(fs::exists(base / "roots.bin"));
  EXPECT_TRUE(fs::exists(base / "t" / "roots.bin"));
}

// Files the file system will not delete (the disk remounted read-only) stay, and
// the deletes say how many and why: the first file's error. What is gone, not of
// ours or behind a link is no failure. Once the disk is writable again all go.
TEST(LeftFiles, DeletesTheFileSystemRefusesAreCountedWithTheFirstError) {
  PELMO_REQUIRE_MOUNTING();
  loopback::temp_folder dir;
  small_volume disk(dir.file("disk"), 1 << 20);
  const fs::path base = disk.folder();
  const lt::file_storage files =
      layout({{"t/a.bin", 100}, {"t/gone.bin", 50}, {"t/sub/b.bin", 200}, {"t/link/c.bin", 10}});
  loopback::write_random_file(base / "t" / "a.bin", 100);
  loopback::write_random_file(base / "t" / "sub" / "b.bin", 200);
  loopback::write_random_file(dir.path() / "elsewhere" / "c.bin", 10);
  fs::create_directory_symlink(dir.path() / "elsewhere", base / "t" / "link");

  disk.set_read_only(true);
  left_deletes done = delete_left_files(files, base.string());
  EXPECT_FALSE(done.refused);
  EXPECT_EQ(done.deleted, 0);
  EXPECT_EQ(done.failed, 2);
  EXPECT_EQ(done.why, "[" + (base / "t" / "a.bin").string() + "]: Read-only file system");
  EXPECT_TRUE(fs::exists(base / "t" / "a.bin"));
  EXPECT_TRUE(fs::exists(base / "t" / "sub" / "b.bin"));

  disk.set_read_only(false);
  done = delete_left_files(files, base.string());
  EXPECT_EQ(done.deleted, 2);
  EXPECT_EQ(done.failed, 0);
  EXPECT_EQ(done.why, "");
  EXPECT_FALSE(fs::exists(base / "t" / "sub"));
  EXPECT_TRUE(fs::exists(dir.path() / "elsewhere" / "c.bin"));
}

}  // namespace pelmo::engine
