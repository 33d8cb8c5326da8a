// What a start deletes of a torrent's files that a power cut brought back: the
// user's own files on the torrent's paths, never through a link below the folder,
// never another user's, and with a move's new folder named only those whole there;
// the folders it emptied go too.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <libtorrent/file_storage.hpp>

#include "engine/left_files.hpp"
#include "tests/support/loopback_swarm.hpp"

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

  EXPECT_EQ(delete_left_files(files, base.string()), 3);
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

  EXPECT_EQ(delete_left_files(files, base.string()), 1);
  EXPECT_TRUE(fs::exists(elsewhere / "b.bin"));
  EXPECT_TRUE(fs::exists(elsewhere / "c.bin"));
  EXPECT_TRUE(fs::is_symlink(base / "t" / "sub"));
  EXPECT_FALSE(fs::is_symlink(base / "t" / "c.bin"));
}

TEST(LeftFiles, WithANewFolderOnlyFilesWholeThereGo) {
  loopback::temp_folder dir;
  const fs::path old_place = dir.path() / "old";
  const fs::path new_place = dir.path() / "new";
  const lt::file_storage files =
      layout({{"t/whole.bin", 1000}, {"t/short.bin", 1000}, {"t/none.bin", 10}});
  for (const char* name : {"whole.bin", "short.bin", "none.bin"})
    loopback::write_random_file(old_place / "t" / name,
                                name == std::string("none.bin") ? 10 : 1000);
  loopback::write_random_file(new_place / "t" / "whole.bin", 1000);
  loopback::write_random_file(new_place / "t" / "short.bin", 999);

  EXPECT_EQ(delete_left_files(files, old_place.string(), new_place.string()), 1);
  EXPECT_FALSE(fs::exists(old_place / "t" / "whole.bin"));
  EXPECT_TRUE(fs::exists(old_place / "t" / "short.bin"));
  EXPECT_TRUE(fs::exists(old_place / "t" / "none.bin"));
}

TEST(LeftFiles, AnotherUsersFileStays) {
  loopback::temp_folder dir;
  const fs::path base = dir.path() / "base";
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a file to another user";
  const lt::file_storage files = layout({{"t/theirs.bin", 100}, {"t/mine.bin", 100}});
  loopback::write_random_file(base / "t" / "theirs.bin", 100);
  loopback::write_random_file(base / "t" / "mine.bin", 100);
  ASSERT_EQ(::chown((base / "t" / "theirs.bin").c_str(), 65534, 65534), 0);

  EXPECT_EQ(delete_left_files(files, base.string()), 1);
  EXPECT_TRUE(fs::exists(base / "t" / "theirs.bin"));
  EXPECT_FALSE(fs::exists(base / "t" / "mine.bin"));
}

}  // namespace pelmo::engine
