// Files already in a folder count as a torrent's own only when they are its data,
// and nothing behind another user's link in the torrent's place counts, by real
// files and links in a temp folder.
#include "engine/existing_files.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include <libtorrent/bencode.hpp>
#include <libtorrent/create_torrent.hpp>
#include <libtorrent/hasher.hpp>

#include "tests/support/temp_folder.hpp"

namespace pelmo::engine {

namespace {

namespace fs = std::filesystem;

constexpr int existing_piece = 16 * 1024;

// A one-piece torrent "t" of the files "t/a" and "t/b", half a piece each of 'x'.
lt::torrent_info two_file_torrent() {
  lt::file_storage files;
  files.add_file("t/a", existing_piece / 2);
  files.add_file("t/b", existing_piece / 2);
  lt::create_torrent ct(files, existing_piece, lt::create_torrent::v1_only);
  const std::vector<char> piece(existing_piece, 'x');
  ct.set_hash(lt::piece_index_t(0), lt::hasher(piece).final());
  std::vector<char> buffer;
  lt::bencode(std::back_inserter(buffer), ct.generate());
  return lt::torrent_info(buffer, lt::from_span);
}

void write_half(const std::string& path, char fill) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << std::string(existing_piece / 2, fill);
}

TEST(ExistingFiles, OnlyTheTorrentsOwnDataCounts) {
  const lt::torrent_info ti = two_file_torrent();
  loopback::temp_folder dir;
  EXPECT_EQ(first_foreign_file(ti, dir.file("none")), lt::file_index_t(-1));
  write_half(dir.file("own/t/a"), 'x');
  write_half(dir.file("own/t/b"), 'x');
  EXPECT_EQ(first_foreign_file(ti, dir.file("own")), lt::file_index_t(-1));
  write_half(dir.file("other/t/a"), 'x');
  write_half(dir.file("other/t/b"), 'y');
  EXPECT_EQ(first_foreign_file(ti, dir.file("other")), lt::file_index_t(0));
}

// Our own link in the torrent's place leads to its data; another user's leads to
// theirs, even where it holds nothing yet.
TEST(ExistingFiles, NothingBehindAnotherUsersLinkCounts) {
  const lt::torrent_info ti = two_file_torrent();
  loopback::temp_folder dir;
  fs::create_directories(dir.file("victim"));
  fs::create_directories(dir.file("shared"));
  write_half(dir.file("data/a"), 'x');
  write_half(dir.file("data/b"), 'x');
  fs::create_symlink(dir.file("data"), dir.file("shared/t"));
  EXPECT_EQ(first_foreign_file(ti, dir.file("shared")), lt::file_index_t(-1));
  fs::remove(dir.file("shared/t"));
  fs::create_symlink(dir.file("victim"), dir.file("shared/t"));
  if (::lchown(dir.file("shared/t").c_str(), 65534, 65534) != 0)
    GTEST_SKIP() << "a link of another user needs root (lchown)";
  EXPECT_EQ(first_foreign_file(ti, dir.file("shared")), lt::file_index_t(0));
}

}  // namespace

}  // namespace pelmo::engine
