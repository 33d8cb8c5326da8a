// The program's own files and folders get their modes explicitly: private under
// a umask that would make them readable by everyone.
#include "session/private_file.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "tests/support/file_mode.hpp"
#include "tests/support/temp_folder.hpp"

namespace pelmo::session {

namespace {

namespace fs = std::filesystem;
using loopback::mode_of;
using loopback::text_of;

class PrivateFile : public ::testing::Test {
 protected:
  // Under umask 022, new files would be 0644 and new folders 0755, so a result of 0600 or 0700
  // shows the mode was set on purpose; TearDown puts the caller's mask back.
  void SetUp() override { m_old_mask = ::umask(022); }
  void TearDown() override { ::umask(m_old_mask); }

  loopback::temp_folder root{"pelmo-private"};

 private:
  mode_t m_old_mask = 0;
};

TEST_F(PrivateFile, FilesAreMadeOrNarrowedTo0600) {
  const fs::path made = root.path() / "new.dat";
  const fs::path wide = root.path() / "wide.dat";
  // This file already exists, is 0644 and has content, so the test shows an existing file is
  // narrowed to 0600 and not made again.
  std::ofstream(wide) << "kept";
  ::chmod(wide.c_str(), 0644);
  for (const fs::path& file : {made, wide}) {
    std::error_code ec;
    EXPECT_TRUE(make_private_file(file.string(), ec)) << file << ": " << ec.message();
    EXPECT_EQ(mode_of(file), 0600u) << file;
  }
  // The new file is created empty; the existing one keeps its text.
  EXPECT_EQ(fs::file_size(made), 0u);
  EXPECT_EQ(text_of(wide), "kept");
}

TEST_F(PrivateFile, ALinkIsNotFollowed) {
  const fs::path target = root.path() / "target.txt";
  std::ofstream(target) << "theirs";
  ::chmod(target.c_str(), 0644);
  fs::create_symlink(target, root.path() / "link.dat");
  std::error_code ec;
  // Called on a link, make_private_file fails and sets ec; the target's mode and text are
  // unchanged, so no chmod or truncation reached it through the link.
  EXPECT_FALSE(make_private_file((root.path() / "link.dat").string(), ec));
  EXPECT_TRUE(ec);
  EXPECT_EQ(mode_of(target), 0644u);
  EXPECT_EQ(text_of(target), "theirs");
}

TEST_F(PrivateFile, MissingFoldersAreMade0700AndExistingOnesKept) {
  const fs::path existing = root.path() / "existing";
  fs::create_directories(existing);
  ::chmod(existing.c_str(), 0755);
  std::error_code ec;
  EXPECT_TRUE(make_private_folders((existing / "a" / "b").string(), ec)) << ec.message();
  EXPECT_EQ(mode_of(existing), 0755u);
  EXPECT_EQ(mode_of(existing / "a"), 0700u);
  EXPECT_EQ(mode_of(existing / "a" / "b"), 0700u);
  // A second call on folders that already exist still succeeds.
  EXPECT_TRUE(make_private_folders((existing / "a" / "b").string(), ec));

  std::ofstream(root.path() / "file") << "x";
  // A file where a folder should be fails with not_a_directory.
  EXPECT_FALSE(make_private_folders((root.path() / "file").string(), ec));
  EXPECT_EQ(ec, std::errc::not_a_directory);
}

}  // namespace

}  // namespace pelmo::session
