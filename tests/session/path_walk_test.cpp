// A path resolved one entry at a time, by real folders and links in a real
// folder: it ends where the kernel's own resolution ends, shows every entry to the
// caller, and does what the caller's verdict says.
#include "session/path_walk.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/support/temp_folder.hpp"

namespace pelmo::session {

namespace {

namespace fs = std::filesystem;

TEST(PathWalk, NamesAndFolderPartsAreTakenAsTheKernelTakesThem) {
  const struct {
    const char* path;
    std::vector<std::string> names;
    const char* folder;
    const char* leaf;
  } cases[] = {
      {"/a/b/c", {"a", "b", "c"}, "/a/b", "c"},
      {"a//./b/", {"a", "b"}, "a//./b", ""},
      {"name", {"name"}, ".", "name"},
      {"/name", {"name"}, "/", "name"},
      {"../x/..", {"..", "x", ".."}, "../x", ".."},
      {"", {}, ".", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(path_names(c.path), c.names);
    std::string leaf;
    EXPECT_EQ(folder_part(c.path, &leaf), c.folder);
    EXPECT_EQ(leaf, c.leaf);
  }
}

// The folder the kernel reaches by `path` (links followed), and the one the walk
// ends at, each by device and inode.
bool same_folder(const walk_result& walked, const std::string& path) {
  struct stat st {};
  return walked.valid() && ::stat(path.c_str(), &st) == 0 && st.st_dev == walked.status.st_dev &&
         st.st_ino == walked.status.st_ino;
}

walk_verdict go_on(const walk_entry&) { return walk_verdict::go_on; }

TEST(PathWalk, EndsWhereTheKernelDoes) {
  loopback::temp_folder dir;
  const std::string root = dir.path().string();
  fs::create_directories(root + "/a/b/c");
  fs::create_directories(root + "/x/y");
  fs::create_symlink(root + "/x", root + "/a/abs");
  fs::create_symlink("../x/y", root + "/a/rel");
  fs::create_symlink("rel/../y/..", root + "/a/back");
  fs::create_symlink("loop", root + "/loop");
  std::ofstream(root + "/a/file") << "data";
  const struct {
    const char* path;  // below the folder
    bool reached;
    int error;
  } cases[] = {
      {"/a/b/c", true, 0},           {"/a/b/c/..", true, 0},        {"/a/abs/y", true, 0},
      {"/a/rel", true, 0},           {"/a/rel/..", true, 0},        {"/a/back", true, 0},
      {"/a/missing", false, ENOENT}, {"/a/file/x", false, ENOTDIR}, {"/loop", false, ELOOP},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const walk_result walked = walk_path(root + c.path, go_on);
    EXPECT_EQ(walked.valid(), c.reached);
    EXPECT_EQ(walked.error, c.error);
    if (c.reached) {
      EXPECT_TRUE(same_folder(walked, root + c.path));
    }
  }
  // A relative path goes from the folder given, ".." above it included.
  const session::owned_fd a(::open((root + "/a").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  EXPECT_TRUE(same_folder(walk_path("rel/../../a/b", go_on, a.get()), root + "/a/b"));
  // A last entry that is no folder ends at the folder it lies in.
  EXPECT_TRUE(same_folder(walk_path(root + "/a/file", go_on), root + "/a"));
}

TEST(PathWalk, EachEntryIsShownUnfollowedAndTheVerdictHolds) {
  loopback::temp_folder dir;
  const std::string root = dir.path().string();
  fs::create_directories(root + "/s/t");
  fs::create_symlink("t", root + "/s/link");
  // Every entry is shown as it stands, a link as a link, in the folder walked.
  std::vector<std::string> seen;
  walk_path(root + "/s/link", [&](const walk_entry& e) {
    if (e.fd >= 0 && *e.folder_path == root + "/s")
      seen.push_back(*e.name + (S_ISLNK(e.status->st_mode) ? "@" : "") + (e.last ? "." : ""));
    return walk_verdict::go_on;
  });
  EXPECT_EQ(seen, (std::vector<std::string>{"link@.", "t."}));

  // stop: no folder; hold: the folder the entry lies in.
  const auto at_name = [](const char* name, walk_verdict verdict) {
    return [name, verdict](const walk_entry& e) {
      return *e.name == name ? verdict : walk_verdict::go_on;
    };
  };
  EXPECT_FALSE(walk_path(root + "/s/t", at_name("t", walk_verdict::stop)).valid());
  EXPECT_TRUE(same_folder(walk_path(root + "/s/t", at_name("t", walk_verdict::hold)), root + "/s"));

  // made: the caller makes the missing entry, which is looked at again.
  const walk_result made = walk_path(root + "/s/new/deeper", [&](const walk_entry& e) {
    if (e.fd >= 0) return walk_verdict::go_on;
    ::mkdirat(e.folder, e.name->c_str(), 0700);
    return walk_verdict::made;
  });
  EXPECT_TRUE(same_folder(made, root + "/s/new/deeper"));
  // A made entry that is gone again ends the walk.
  EXPECT_FALSE(walk_path(root + "/s/gone", [](const walk_entry& e) {
                 return e.fd >= 0 ? walk_verdict::go_on : walk_verdict::made;
               }).valid());

  // assume_made: the names below are counted, a ".." among them going back up.
  const auto assume = [](const walk_entry& e) {
    return e.fd >= 0 ? walk_verdict::go_on : walk_verdict::assume_made;
  };
  const walk_result assumed = walk_path(root + "/s/m1/m2", assume);
  EXPECT_TRUE(same_folder(assumed, root + "/s"));
  EXPECT_EQ(assumed.assumed, 2);
  const walk_result back = walk_path(root + "/s/m1/../t", assume);
  EXPECT_TRUE(same_folder(back, root + "/s/t"));
  EXPECT_EQ(back.assumed, 0);
}

// A link's text, read by its name in a folder or through the link opened itself;
// anything else has none.
TEST(PathWalk, ALinksTextIsReadByItsNameOrItsOwnDescriptor) {
  loopback::temp_folder dir;
  const std::string root = dir.path().string();
  fs::create_symlink("t/target", root + "/link");
  std::ofstream(root + "/file") << "x";
  const owned_fd folder(::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  const owned_fd link(::open((root + "/link").c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
  ASSERT_TRUE(folder.valid() && link.valid());
  const struct {
    const char* what;
    int dir;
    std::string name;
    bool read;
  } cases[] = {
      {"a link by its path", AT_FDCWD, root + "/link", true},
      {"a link by its name in its folder", folder.get(), "link", true},
      {"a link through its own descriptor", link.get(), "", true},
      {"a file", folder.get(), "file", false},
      {"nothing", folder.get(), "missing", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string text = "before";
    EXPECT_EQ(link_text(c.dir, c.name.c_str(), text), c.read);
    EXPECT_EQ(text, c.read ? "t/target" : "before");
  }
}

}  // namespace

}  // namespace pelmo::session
