// The kernel's word on a kept walk's way, by real folders and links in a real
// folder: a change of an entry of the way, or at a name it goes through, counts;
// a change beside the way or below its end does not.
#include "session/path_walk_watch.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "tests/support/temp_folder.hpp"

namespace pelmo::session {

namespace {

namespace fs = std::filesystem;

// The entries a walk of `path` passes.
std::vector<passed_entry> way_to(const std::string& path) {
  std::vector<passed_entry> passed;
  const walk_result walked = walk_path(
      path, [](const walk_entry&) { return walk_verdict::go_on; }, AT_FDCWD, ".", &passed);
  EXPECT_TRUE(walked.valid()) << path;
  return passed;
}

bool told_here(const std::string& path) {
  struct statfs fs {};
  return ::statfs(path.c_str(), &fs) == 0 && changes_are_told(static_cast<std::int64_t>(fs.f_type));
}

TEST(WalkWatch, AChangeOnTheWayCountsAndOneBesideItDoesNot) {
  const struct {
    const char* what;
    // Changes the way in "s" (the way is "s/a/via/dl"), with "e" elsewhere.
    std::function<void(const std::string& s, const std::string& e)> change;
    bool changed;
  } cases[] = {
      {"nothing", [](const std::string&, const std::string&) {}, false},
      {"an entry made beside the way",
       [](const std::string& s, const std::string&) { fs::create_directory(s + "/other"); }, false},
      {"a file written below the end",
       [](const std::string&, const std::string& e) {
         std::ofstream(e + "/real/dl/file") << "data";
       },
       false},
      {"a folder of the way given another mode",
       [](const std::string& s, const std::string&) { fs::permissions(s + "/a", fs::perms::all); },
       true},
      {"a folder of the way renamed and another put in its place",
       [](const std::string& s, const std::string&) {
         fs::rename(s + "/a", s + "/a.aside");
         fs::create_directories(s + "/a");
         fs::create_directory_symlink(s + "/a.aside/via", s + "/a/via");
       },
       true},
      {"the link on the way pointed elsewhere",
       [](const std::string& s, const std::string& e) {
         fs::create_directories(e + "/copy/dl");
         fs::remove(s + "/a/via");
         fs::create_directory_symlink(e + "/copy", s + "/a/via");
       },
       true},
      {"the end of the way removed",
       [](const std::string&, const std::string& e) { fs::remove(e + "/real/dl"); }, true},
      {"the folder the link leads to given another mode",
       [](const std::string&, const std::string& e) {
         fs::permissions(e + "/real", fs::perms::all);
       },
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    loopback::temp_folder dir;
    if (!told_here(dir.path().string())) GTEST_SKIP() << "no watch on this file system";
    const std::string s = dir.file("s");
    const std::string e = dir.file("e");
    fs::create_directories(s + "/a");
    fs::create_directories(e + "/real/dl");
    fs::create_directory_symlink(e + "/real", s + "/a/via");
    walk_watch watch;
    const std::uint64_t way = watch.watch(way_to(s + "/a/via/dl"));
    ASSERT_NE(way, 0u);
    EXPECT_FALSE(watch.changed(way));
    c.change(s, e);
    EXPECT_EQ(watch.changed(way), c.changed);
    // Once told, it stays so.
    EXPECT_EQ(watch.changed(way), c.changed);
  }
}

// Ways that share folders are told apart, and a way forgotten counts as changed,
// while the others sharing its watches are still told of.
TEST(WalkWatch, WaysSharingFoldersAreToldApart) {
  loopback::temp_folder dir;
  if (!told_here(dir.path().string())) GTEST_SKIP() << "no watch on this file system";
  const std::string top = dir.file("top");
  fs::create_directories(top + "/one");
  fs::create_directories(top + "/two");
  walk_watch watch;
  const std::uint64_t one = watch.watch(way_to(top + "/one"));
  const std::uint64_t two = watch.watch(way_to(top + "/two"));
  const std::uint64_t again = watch.watch(way_to(top + "/two"));
  ASSERT_NE(one, 0u);
  ASSERT_NE(two, 0u);
  ASSERT_NE(again, 0u);
  watch.forget(again);
  EXPECT_TRUE(watch.changed(again));
  fs::permissions(top + "/one", fs::perms::all);
  EXPECT_TRUE(watch.changed(one));
  EXPECT_FALSE(watch.changed(two));
  fs::rename(top + "/two", top + "/three");
  EXPECT_TRUE(watch.changed(two));
  EXPECT_TRUE(watch.changed(0));
}

}  // namespace

}  // namespace pelmo::session
