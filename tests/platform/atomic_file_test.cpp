// Replacing a file in one step: the new file's mode, explicit or the umask's, and
// the folders made on the way.
#include "platform/atomic_file.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "tests/support/file_mode.hpp"
#include "tests/support/temp_folder.hpp"

namespace pelmo::platform {

namespace {

namespace fs = std::filesystem;
using loopback::mode_of;
using loopback::text_of;

TEST(AtomicFile, ModesOfTheFileAndOfTheFoldersMadeForIt) {
  const struct {
    mode_t mask;
    mode_t mode;
    mode_t file;
    mode_t folder;
  } cases[] = {
      {022, 0600, 0600, 0700},
      {022, 0644, 0644, 0755},
      {022, mode_from_umask, 0644, 0755},
      {077, mode_from_umask, 0600, 0700},
      {077, 0644, 0644, 0700},
      {002, mode_from_umask, 0664, 0775},
  };
  loopback::temp_folder root("pelmo-atomic");
  int n = 0;
  for (const auto& c : cases) {
    const fs::path file = root.path() / std::to_string(n++) / "sub" / "file.json";
    const mode_t old_mask = ::umask(c.mask);
    std::error_code ec;
    const bool written = replace_file_atomically(file.string(), "{}", ec, c.mode);
    ::umask(old_mask);
    SCOPED_TRACE(file);
    ASSERT_TRUE(written) << ec.message();
    EXPECT_EQ(text_of(file), "{}");
    EXPECT_EQ(mode_of(file), c.file);
    EXPECT_EQ(mode_of(file.parent_path()), c.folder);
    EXPECT_EQ(mode_of(file.parent_path().parent_path()), c.folder);
  }
}

// The file is replaced whole, a link at its name replaced rather than followed,
// and nothing of the temporary file stays.
TEST(AtomicFile, ReplacesThroughTheOpenedFolderWithoutFollowingALink) {
  loopback::temp_folder root("pelmo-atomic");
  const fs::path target = root.path() / "theirs.txt";
  std::ofstream(target) << "theirs";
  fs::create_symlink(target, root.path() / "out.torrent");
  const std::string bytes = "d4:infod4:name1:xee";
  std::error_code ec;
  EXPECT_TRUE(replace_file_in_folder(root.path().string(), "out.torrent", bytes.data(),
                                     bytes.size(), ec, 0600))
      << ec.message();
  EXPECT_FALSE(fs::is_symlink(root.path() / "out.torrent"));
  EXPECT_EQ(text_of(root.path() / "out.torrent"), bytes);
  EXPECT_EQ(text_of(target), "theirs");
  int entries = 0;
  for (const auto& entry : fs::directory_iterator(root.path())) {
    (void)entry;
    ++entries;
  }
  EXPECT_EQ(entries, 2);

  // A refusal of the folder's check writes nothing.
  const std::string other = "d4:infod4:name1:yee";
  EXPECT_FALSE(replace_file_in_folder(root.path().string(), "out.torrent", other.data(),
                                      other.size(), ec, 0600, [](int folder_fd) {
                                        struct stat st {};
                                        EXPECT_EQ(::fstat(folder_fd, &st), 0);
                                        EXPECT_TRUE(S_ISDIR(st.st_mode));
                                        return std::make_error_code(std::errc::permission_denied);
                                      }));
  EXPECT_EQ(ec, std::errc::permission_denied);
  EXPECT_EQ(text_of(root.path() / "out.torrent"), bytes);

  // A file where the folder would be: an error.
  EXPECT_FALSE(replace_file_atomically((target / "x").string(), "", ec));
  EXPECT_TRUE(ec);
  EXPECT_EQ(text_of(target), "theirs");
}

}  // namespace

}  // namespace pelmo::platform
