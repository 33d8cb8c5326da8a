/*
 * Tests list_folder_entries and list_volumes_sorted. With either flag set, list_folder_entries
 * returns one record per entry, each a map of string fields. With both flags false, it returns
 * three records for the path: its parent path, its volume and facts about the item.
 * list_volumes_sorted reads a mountinfo file. The fixture builds a tree holding hidden entries,
 * .git and __MACOSX folders, links of several kinds and an unreadable folder. Its mountinfo mounts
 * the tree itself, so the tree is a volume top.
 */
#include "platform/folder_listing.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "platform/linux_platform.hpp"
#include "platform/registry_key.hpp"
#include "session/default_browser.hpp"
#include "tests/platform/platform_sandbox.hpp"
#include "tests/support/eventually.hpp"

namespace pelmo::platform {

namespace {

namespace fs = std::filesystem;

// Names in listing order; at() throws if a record has no "name".
std::vector<std::string> names(const listing& records) {
  std::vector<std::string> out;
  for (const auto& r : records) out.push_back(r.at("name"));
  return out;
}

// Returns the first record with that name, or throws out_of_range, so a missing entry fails the
// test instead of being read from nothing.
const listing_record& named(const listing& records, const std::string& name) {
  for (const auto& r : records)
    if (r.at("name") == name) return r;
  throw std::out_of_range(name);
}

class FolderListing : public ::testing::Test {
 protected:
  // sandbox is declared before root, so it already exists when this initializer uses it. The
  // canonical path makes root match the paths the listing returns.
  FolderListing() : root(fs::canonical(sandbox.file("")).string() + "/tree") {
    fs::create_directories(root + "/.git");
    fs::create_directories(root + "/__MACOSX");
    fs::create_directories(root + "/sub");
    fs::create_directories(root + "/locked");
    fs::create_directories(root + "/other");
    std::ofstream(root + "/A.txt") << "abc";
    std::ofstream(root + "/b.txt");
    std::ofstream(root + "/.hidden") << "x";
    std::ofstream(root + "/other/__MACOSX") << "x";
    // link_out leaves the tree, link_in is relative and stays inside, dangling points at a missing
    // path, and link_file points at a file.
    fs::create_symlink("/etc", root + "/link_out");
    fs::create_symlink("sub", root + "/link_in");
    fs::create_symlink(root + "/nowhere", root + "/dangling");
    fs::create_symlink("A.txt", root + "/link_file");
    ::chmod((root + "/locked").c_str(), 0);
    // / and the tree are ext4 block devices, /proc is not a block device, and /no/such/mount does
    // not exist. Type and source follow the " - " separator.
    std::ofstream(sandbox.file("mountinfo"))
        << "22 1 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw\n"
           "23 22 0:5 / /proc rw,nosuid - proc proc rw\n"
           "24 22 8:2 / /no/such/mount rw - ext4 /dev/sdb1 rw\n"
           "25 22 8:3 / "
        << root << " rw - ext4 /dev/sdc1 rw\n";
  }
  ~FolderListing() override { ::chmod((root + "/locked").c_str(), 0700); }

  platform_sandbox sandbox;
  const std::string root;
};

TEST_F(FolderListing, EntriesByModeSortedWithoutCase) {
  struct mode_case {
    bool folders, files;
    std::vector<std::string> expected;
  };
  // Sorted without regard to case, so "A.txt" comes before "b.txt". .hidden, .git, __MACOSX and
  // dangling appear in no mode.
  const mode_case cases[] = {
      {true,
       true,
       {"A.txt", "b.txt", "link_file", "link_in", "link_out", "locked", "other", "sub"}},
      {false, true, {"A.txt", "b.txt", "link_file"}},
      {true, false, {"link_in", "link_out", "locked", "other", "sub"}},
  };
  for (const auto& c : cases) {
    // The trace reads e.g. "10" for folders only.
    SCOPED_TRACE(std::to_string(c.folders) + std::to_string(c.files));
    EXPECT_EQ(names(list_folder_entries(root, c.folders, c.files)), c.expected);
  }
  const listing all = list_folder_entries(root, true, true);
  // Sizes are file byte counts as decimal text; folders carry no size field.
  EXPECT_EQ(named(all, "A.txt").at("size"), "3");
  EXPECT_EQ(named(all, "b.txt").at("size"), "0");
  EXPECT_EQ(named(all, "sub").count("size"), 0u);
  EXPECT_EQ(named(all, "sub").at("path"), root + "/sub");
  EXPECT_EQ(named(all, "sub").at("read"), "true");
  EXPECT_EQ(named(all, "sub").count("link"), 0u);
  // A link is listed once, as what it points to; a dangling one not at all.
  EXPECT_EQ(named(all, "link_in").at("link"), "true");
  EXPECT_EQ(named(all, "link_in").at("path"), root + "/link_in");
  EXPECT_EQ(named(all, "link_out").at("link"), "true");
  EXPECT_EQ(named(all, "link_out").at("read"), "true");
  EXPECT_EQ(named(all, "link_out").count("size"), 0u);
  EXPECT_EQ(named(all, "link_file").at("size"), "3");
  EXPECT_EQ(named(all, "link_file").at("link"), "true");
  // A file named __MACOSX is a file like any other.
  EXPECT_EQ(names(list_folder_entries(root + "/other", true, true)),
            std::vector<std::string>{"__MACOSX"});
}

TEST_F(FolderListing, FilePathsListTheirFolder) {
  // Both a file path and a missing path inside root list root itself.
  const auto expected = names(list_folder_entries(root, true, true));
  EXPECT_EQ(names(list_folder_entries(root + "/A.txt", true, true)), expected);
  EXPECT_EQ(names(list_folder_entries(root + "/missing", true, true)), expected);
}

TEST_F(FolderListing, NoPathOrARelativeOneListsNothing) {
  // The working folder is the data folder: it is never browsed by accident.
  const fs::path before = fs::current_path();
  fs::current_path(root);
  // Each of these would resolve inside root from this working folder, yet all must give nothing.
  for (const std::string path : {"", "A.txt", "sub", "sub/x", "."})
    EXPECT_TRUE(list_folder_entries(path, true, true).empty()) << path;
  fs::current_path(before);
}

// 0 when the locked folder cannot be listed and the platform answers empty.
int check_unreadable(const std::string& folder) {
  // Returns 1 if listing did not throw, 2 if the platform returned records, and 0 if both behaved.
  try {
    list_folder_entries(folder, true, true);
    return 1;
  } catch (const fs::filesystem_error&) {
  }
  // The platform's list_folder must turn the error list_folder_entries throws into an empty
  // result.
  linux_platform platform;
  return platform.list_folder(folder, true, true).empty() ? 0 : 2;
}

TEST_F(FolderListing, UnreadableFolderGivesAnEmptyListing) {
  // Without root, mode 0 already denies reading.
  if (::geteuid() != 0) {
    EXPECT_EQ(check_unreadable(root + "/locked"), 0);
    return;
  }
  // Root reads every folder: look as the user nobody does.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Exit code 3, distinct from check_unreadable's results, marks a failed switch to 65534. The
    // group is changed first, since after setuid the process could no longer change it.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(3);
    ::_exit(check_unreadable(root + "/locked"));
  }
  int status = 0;
  // Only the child's exit status carries the result, since gtest expectations inside the child
  // don't reach the parent.
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST_F(FolderListing, VolumesFromMountinfo) {
  const listing volumes = list_volumes_sorted(sandbox.file("mountinfo"));
  // Each volume uses its mount point as name, path and root.
  ASSERT_EQ(volumes.size(), 2u);  // /proc is no block device, /no/such/mount does not answer
  EXPECT_EQ(volumes[0], (listing_record{{"name", "/"}, {"path", "/"}, {"root", "/"}}));
  EXPECT_EQ(volumes[1], (listing_record{{"name", root}, {"path", root}, {"root", root}}));
  // A missing mountinfo file gives no volumes rather than an error.
  EXPECT_TRUE(list_volumes_sorted(sandbox.file("no-mountinfo")).empty());
}

TEST_F(FolderListing, InformationAboutAPath) {
  const std::string mountinfo = sandbox.file("mountinfo");
  const listing_record volume{{"name", root}, {"path", root}, {"root", root}};
  struct info_case {
    std::string path;
    listing expected;
  };
  // Each expected listing holds the parent path record, the volume holding the path, and the item
  // record.
  const info_case cases[] = {
      {root,
       {{{"path", fs::path(root).parent_path().string()}},
        volume,
        {{"top", "true"},
         {"read", "true"},
         {"write", "true"},
         {"is_file", "false"},
         {"item_path", root},
         {"item_name", "tree"}}}},
      {root + "/A.txt",
       {{{"path", root}},
        volume,
        {{"top", "false"},
         {"read", "true"},
         {"write", "true"},
         {"is_file", "true"},
         {"item_path", root + "/A.txt"},
         {"item_name", "A.txt"}}}},
      {root + "/sub/",
       {{{"path", root + "/sub"}},
        volume,
        {{"top", "false"},
         {"read", "true"},
         {"write", "true"},
         {"is_file", "false"},
         {"item_path", root + "/sub/"},
         {"item_name", root + "/sub/"}}}},
      {"/",
       {{{"path", "/"}},
        {{"name", "/"}, {"path", "/"}, {"root", "/"}},
        {{"top", "true"},
         {"read", "true"},
         {"write", ::access("/", W_OK) == 0 ? "true" : "false"},
         {"is_file", "false"},
         {"item_path", "/"},
         {"item_name", "/"}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(list_folder_entries(c.path, false, false, mountinfo), c.expected);
  }
  // Without volumes the second record is empty and nothing is a volume's top.
  const listing none = list_folder_entries(root, false, false, sandbox.file("no-mountinfo"));
  ASSERT_EQ(none.size(), 3u);
  EXPECT_TRUE(none[1].empty());
  EXPECT_EQ(none[2].at("top"), "false");
}

TEST_F(FolderListing, DefaultBrowserFromProgidOrDesktop) {
  // Replaces the desktop query: it always reports success and answers one desktop entry id. It is
  // reset to nullptr at the end so later code uses the default runner.
  pelmo::session::set_browser_command_runner(
      [](const std::vector<std::string>&, std::string& output) {
        output = "firefox-esr.desktop\n";
        return true;
      });
  // The sandbox has no registry progid yet.
  EXPECT_EQ(default_browser_progid(), "");
  // The desktop is asked in the background; the name comes once it answered.
  EXPECT_TRUE(loopback::eventually([] { return default_browser_name_from_progid() == "FireFox"; }));
  {
    registry_key key(registry::root::current_user,
                     "Software\\Microsoft\\Windows\\Shell\\Associations\\UrlAssociations\\http\\"
                     "UserChoice");
    ASSERT_EQ(key.open(registry_writing), registry_result::done);
    // A user UserChoice progid now decides the name instead of the desktop answer.
    ASSERT_EQ(key.set_value("Progid", "ChromeHTML"), registry_result::done);
  }
  EXPECT_EQ(default_browser_name_from_progid(), "Chrome");
  fs::create_directories(sandbox.registry_folder());
  // A machine-wide Progid under the StartMenuInternet key.
  std::ofstream(sandbox.registry_folder() + "/HKLM.json") << R"({
    "SOFTWARE\\WOW6432Node\\Clients\\StartMenuInternet": {"Progid": {"type": "REG_SZ", "data": "VivaldiHTM"}}
  })";
  EXPECT_EQ(default_browser_progid(), "VivaldiHTM");
  // The machine progid now takes over from the user's, and a progid with no known name comes back
  // unchanged.
  EXPECT_EQ(default_browser_name_from_progid(), "VivaldiHTM");
  pelmo::session::set_browser_command_runner(nullptr);
}

}  // namespace

}  // namespace pelmo::platform
