// What stands at a torrent's folder or file in its save path, by real links,
// folders and files in a real folder: another user's entry is told apart from
// ours, and making the entry never goes through a link at its name.
#include "engine/top_entries.hpp"

#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/temp_folder.hpp"
#include "tests/support/test_account.hpp"

namespace pelmo::engine {

namespace {

namespace fs = std::filesystem;

// The user nobody: an owner other than us.
constexpr uid_t other_user = 65534;

// Makes a link at `at` leading to `to`, owned by another user with `foreign`;
// false when that can't be done (not root).
bool make_link(const std::string& to, const std::string& at, bool foreign) {
  fs::create_symlink(to, at);
  return !foreign || ::lchown(at.c_str(), other_user, other_user) == 0;
}

// Sets the access list entries `entries` (as setfacl takes them) on `path`.
void set_access_list(const std::string& path, const std::string& entries) {
  ASSERT_EQ(std::system(("setfacl -m '" + entries + "' '" + path + "'").c_str()), 0) << entries;
}

bool can_give_away_links(const loopback::temp_folder& dir) {
  const std::string probe = dir.file("probe");
  const bool can = make_link("nowhere", probe, true);
  fs::remove(probe);
  return can;
}

enum class standing {
  nothing,
  folder,
  file,
  own_link,
  own_dangling_link,
  foreign_link,
  foreign_dangling_link,
  foreign_folder,
  foreign_file
};

struct place_case {
  standing there;
  top_state looked;   // top_state_at
  top_state claimed;  // claim_top, as a folder and as a file
  bool made;          // the claim made a folder or file of ours
};

const place_case place_cases[] = {
    {standing::nothing, top_state::missing, top_state::present, true},
    {standing::folder, top_state::present, top_state::present, false},
    {standing::file, top_state::present, top_state::present, false},
    {standing::own_link, top_state::present, top_state::present, false},
    {standing::own_dangling_link, top_state::present, top_state::present, false},
    {standing::foreign_link, top_state::foreign_link, top_state::foreign_link, false},
    {standing::foreign_dangling_link, top_state::foreign_link, top_state::foreign_link, false},
    {standing::foreign_folder, top_state::foreign_folder, top_state::foreign_folder, false},
    {standing::foreign_file, top_state::foreign_file, top_state::foreign_file, false},
};

// Sets up `there` at save/X, with a victim folder "victim" holding "keep".
void set_up(const loopback::temp_folder& dir, standing there) {
  fs::create_directories(dir.file("save"));
  fs::create_directories(dir.file("victim"));
  std::ofstream(dir.file("victim/keep")) << "mine";
  const std::string at = dir.file("save/X");
  switch (there) {
    case standing::nothing:
      break;
    case standing::folder:
      fs::create_directory(at);
      break;
    case standing::file:
      std::ofstream(at) << "data";
      break;
    case standing::own_link:
    case standing::foreign_link:
      make_link(dir.file("victim"), at, there == standing::foreign_link);
      break;
    case standing::own_dangling_link:
    case standing::foreign_dangling_link:
      make_link(dir.file("victim/new"), at, there == standing::foreign_dangling_link);
      break;
    case standing::foreign_folder:
      fs::create_directory(at);
      ::chown(at.c_str(), other_user, other_user);
      break;
    case standing::foreign_file:
      std::ofstream(at) << "theirs";
      ::chown(at.c_str(), other_user, other_user);
      break;
  }
}

TEST(TopEntries, AnotherUsersLinkIsToldApartAndNeverClaimedThrough) {
  loopback::temp_folder probe;
  const bool root = can_give_away_links(probe);
  for (const place_case& c : place_cases) {
    const bool foreign = is_foreign(c.looked);
    if (foreign && !root) continue;
    for (const bool as_folder : {true, false}) {
      SCOPED_TRACE(::testing::Message() << "case " << static_cast<int>(c.there)
                                        << (as_folder ? " as folder" : " as file"));
      loopback::temp_folder dir;
      set_up(dir, c.there);
      EXPECT_EQ(top_state_at(dir.file("save"), "X"), c.looked);
      EXPECT_EQ(claim_top(dir.file("save"), "X", as_folder), c.claimed);
      struct stat st {};
      ASSERT_EQ(::lstat(dir.file("save/X").c_str(), &st), 0);
      if (c.made) {
        EXPECT_EQ(st.st_uid, ::geteuid());
        EXPECT_TRUE(as_folder ? S_ISDIR(st.st_mode) : S_ISREG(st.st_mode));
        if (!as_folder) {
          EXPECT_EQ(st.st_size, 0);
        }
      }
      // Nothing came into the folder a link leads to.
      std::vector<std::string> victim;
      for (const auto& e : fs::directory_iterator(dir.file("victim")))
        victim.push_back(e.path().filename().string());
      EXPECT_EQ(victim, std::vector<std::string>{"keep"});
      // Another user's entry stays as they made it.
      if (c.there == standing::foreign_file) {
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(st.st_uid, other_user);
        EXPECT_EQ(st.st_size, 6);
      }
    }
  }
  if (!root) GTEST_SKIP() << "links of another user need root (lchown); checked ours only";
}

// As another user sees them: their own entries and root's are used (no one else
// can make them, and a file system without owners shows them all as root's); a
// third user's is not.
TEST(TopEntries, OwnAndRootsEntriesAreUsedByAnyUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to look as another user (nobody)";
  loopback::temp_folder dir;
  fs::permissions(dir.path(),
                  fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
  const std::string save = dir.file("save");
  fs::create_directories(save);
  fs::create_directory(save + "/root_folder");
  std::ofstream(save + "/root_file") << "root";
  fs::create_symlink(dir.file("victim"), save + "/root_link");
  fs::create_directory(save + "/own_folder");
  std::ofstream(save + "/own_file") << "own";
  fs::create_directory(save + "/third_folder");
  std::ofstream(save + "/third_file") << "third";
  constexpr uid_t third_user = other_user - 1;
  for (const char* name : {"own_folder", "own_file"})
    ASSERT_EQ(::chown((save + "/" + name).c_str(), other_user, other_user), 0);
  for (const char* name : {"third_folder", "third_file"})
    ASSERT_EQ(::chown((save + "/" + name).c_str(), third_user, third_user), 0);
  const struct {
    const char* name;
    top_state seen;
  } cases[] = {
      {"root_folder", top_state::present},     {"root_file", top_state::present},
      {"root_link", top_state::present},       {"own_folder", top_state::present},
      {"own_file", top_state::present},        {"third_folder", top_state::foreign_folder},
      {"third_file", top_state::foreign_file},
  };
  // A thread of its own looks as nobody: the raw calls change that thread's
  // credentials alone (the C library's would change every thread's), and they go
  // with it. No fork, which the sanitizers take badly in a program with threads.
  std::string states;
  bool became_nobody = false;
  std::thread([&] {
    if (::syscall(SYS_setgroups, 0, nullptr) != 0 ||
        ::syscall(SYS_setresgid, other_user, other_user, other_user) != 0 ||
        ::syscall(SYS_setresuid, other_user, other_user, other_user) != 0)
      return;
    became_nobody = ::geteuid() == other_user;
    for (const auto& c : cases) states.push_back(static_cast<char>(top_state_at(save, c.name)));
  }).join();
  ASSERT_TRUE(became_nobody);
  ASSERT_EQ(states.size(), std::size(cases));
  for (std::size_t i = 0; i < states.size(); ++i)
    EXPECT_EQ(static_cast<top_state>(states[i]), cases[i].seen) << cases[i].name;
}

TEST(TopEntries, AMissingSaveFolderIsMadeWithTheEntry) {
  loopback::temp_folder dir;
  EXPECT_EQ(top_state_at(dir.file("a/b"), "X"), top_state::missing);
  EXPECT_EQ(claim_top(dir.file("a/b"), "X", true), top_state::present);
  EXPECT_TRUE(fs::is_directory(dir.file("a/b/X")));
}

// A layout of the torrent "X" with one file renamed out of it to "Y", a pad file
// and a link (neither lies in the save path by its name).
lt::file_storage layout() {
  lt::file_storage files;
  files.add_file("X/a", 10);
  files.add_file("X/.pad/6", 6, lt::file_storage::flag_pad_file);
  files.add_file("X/sub/b", 10);
  files.add_file("X/l", 0, lt::file_storage::flag_symlink, 0, "X/a");
  files.rename_file(lt::file_index_t(2), "Y");
  return files;
}

TEST(TopEntries, EachTopEntryIsLookedAtAndMadeOnce) {
  loopback::temp_folder dir;
  const std::string save = dir.file("save");
  fs::create_directories(save);
  const lt::file_storage files = layout();
  top_entries tops;
  EXPECT_TRUE(tops.look(files, save).none());
  EXPECT_FALSE(tops.all_present());
  EXPECT_EQ(tops.claim(files, lt::file_index_t(0), save), lt::error_code());
  EXPECT_TRUE(fs::is_directory(save + "/X"));
  EXPECT_FALSE(tops.all_present());
  EXPECT_EQ(tops.claim(files, lt::file_index_t(2), save), lt::error_code());
  EXPECT_TRUE(fs::is_regular_file(save + "/Y"));
  EXPECT_TRUE(tops.all_present());
  EXPECT_EQ(fs::directory_iterator(save + "/X"), fs::directory_iterator());
  EXPECT_EQ(tops.foreign_now(files, lt::file_index_t(2), save), lt::error_code());

  fs::remove(save + "/Y");
  if (!make_link(dir.file("victim"), save + "/Y", true))
    GTEST_SKIP() << "links of another user need root (lchown)";
  EXPECT_EQ(fault_of(tops.foreign_now(files, lt::file_index_t(2), save)), top_state::foreign_link);
  EXPECT_EQ(tops.foreign_now(files, lt::file_index_t(0), save), lt::error_code());
  const foreign_top below = tops.look(files, save);
  EXPECT_EQ(below.file, lt::file_index_t(2));
  EXPECT_EQ(below.why, foreign_entry_error(top_state::foreign_link, save + "/Y"));
  EXPECT_EQ(tops.claim(files, lt::file_index_t(2), save), below.why);
  EXPECT_EQ(tops.claim(files, lt::file_index_t(0), save), lt::error_code());

  // Another user's folder in the torrent's folder's place, their file in its
  // file's: each told by its own error.
  fs::remove(save + "/Y");
  std::ofstream(save + "/Y") << "theirs";
  fs::remove_all(save + "/X");
  fs::create_directory(save + "/X");
  ASSERT_EQ(::chown((save + "/X").c_str(), other_user, other_user), 0);
  ASSERT_EQ(::chown((save + "/Y").c_str(), other_user, other_user), 0);
  const foreign_top first = tops.look(files, save);
  EXPECT_EQ(first.file, lt::file_index_t(0));
  EXPECT_EQ(first.why, foreign_entry_error(top_state::foreign_folder, save + "/X"));
  EXPECT_EQ(tops.foreign_now(files, lt::file_index_t(2), save),
            foreign_entry_error(top_state::foreign_file, save + "/Y"));
  // Each text names the entry at fault and what to do.
  EXPECT_EQ(first.why.message(),
            "Another user's folder stands where the torrent's files go (not used): " + save +
                "/X; move it away or choose another download folder");
  EXPECT_EQ(foreign_entry_error(top_state::foreign_file, save + "/Y").message(),
            "Another user's file stands where the torrent's files go (not used): " + save +
                "/Y; move it away or choose another download folder");
  EXPECT_EQ(foreign_entry_error(top_state::present, save), lt::error_code());
  EXPECT_EQ(foreign_entry_error(top_state::missing, save), lt::error_code());
  EXPECT_EQ(fault_of(lt::error_code(EACCES, lt::generic_category())), top_state::present);
}

// Every folder on the way to a torrent's files is looked at, at any depth: another
// user's entry, or a folder of ours that others may write, stops the torrent with
// the error that names it; our own link is followed; files only when asked.
TEST(TopEntries, EveryFolderOnTheWayIsLookedAt) {
  const bool root = ::geteuid() == 0;
  lt::file_storage files;
  files.add_file("X/a", 10);
  files.add_file("X/sub/b", 10);
  files.add_file("X/sub/deep/c", 10);
  const struct {
    const char* what;
    bool needs_root;
    std::function<void(const std::string& save, const std::string& elsewhere)> set_up;
    int file;  // the first file refused, -1: none
    top_state why;
    bool leaves = false;
  } cases[] = {
      {"our folders, writable by us alone", false,
       [](const std::string& s, const std::string&) { fs::create_directories(s + "/X/sub/deep"); },
       -1, top_state::present},
      {"our subfolder that others may write", false,
       [](const std::string& s, const std::string&) {
         fs::create_directories(s + "/X/sub");
         fs::permissions(s + "/X/sub", fs::perms::all);
       },
       1, top_state::open_folder},
      {"our top folder, sticky and open to all", false,
       [](const std::string& s, const std::string&) {
         fs::create_directories(s + "/X/sub");
         fs::permissions(s + "/X", fs::perms::all | fs::perms::sticky_bit);
       },
       -1, top_state::present},
      {"our top folder open to all, not sticky", false,
       [](const std::string& s, const std::string&) {
         fs::create_directories(s + "/X/sub");
         fs::permissions(s + "/X", fs::perms::all);
       },
       0, top_state::open_folder},
      {"another user's file in our sticky subfolder open to all, files looked at", true,
       [](const std::string& s, const std::string&) {
         fs::create_directories(s + "/X/sub");
         fs::permissions(s + "/X/sub", fs::perms::all | fs::perms::sticky_bit);
         std::ofstream(s + "/X/sub/b") << "theirs";
         ::chown((s + "/X/sub/b").c_str(), other_user, other_user);
       },
       1, top_state::foreign_file, true},
      {"our top folder, open to a group that holds nobody", true,
       [](const std::string& s, const std::string&) {
         fs::create_directories(s + "/X/sub");
         fs::permissions(s + "/X", fs::perms::group_write, fs::perm_options::add);
         ::chown((s + "/X").c_str(), static_cast<uid_t>(-1), other_user);
       },
       0, top_state::open_folder},
      {"our folders, open to root's group, which holds no one else", true,
       [](const std::string& s, const std::string&) {
         fs::create_directories(s + "/X/sub/deep");
         for (const char* f : {"/X", "/X/sub", "/X/sub/deep"}) {
           fs::permissions(s + f, fs::perms::group_write, fs::perm_options::add);
           ::chown((s + f).c_str(), static_cast<uid_t>(-1), 0);
         }
       },
       -1, top_state::present},
      {"our own link to our own folder below the top", false,
       [](const std::string& s, const std::string& e) {
         fs::create_directories(s + "/X");
         fs::create_directories(e + "/deep");
         fs::create_symlink(e, s + "/X/sub");
       },
       -1, top_state::present},
      {"another user's link below the top", true,
       [](const std::string& s, const std::string& e) {
         fs::create_directories(s + "/X");
         make_link(e, s + "/X/sub", true);
       },
       1, top_state::foreign_link},
      {"another user's folder two levels down", true,
       [](const std::string& s, const std::string&) {
         fs::create_directories(s + "/X/sub/deep");
         ::chown((s + "/X/sub/deep").c_str(), other_user, other_user);
       },
       2, top_state::foreign_folder},
      {"another user's file, files not looked at", true,
       [](const std::string& s, const std::string&) {
         fs::create_directories(s + "/X");
         std::ofstream(s + "/X/a") << "theirs";
         ::chown((s + "/X/a").c_str(), other_user, other_user);
       },
       -1, top_state::present},
      {"another user's file, files looked at", true,
       [](const std::string& s, const std::string&) {
         fs::create_directories(s + "/X");
         std::ofstream(s + "/X/a") << "theirs";
         ::chown((s + "/X/a").c_str(), other_user, other_user);
       },
       0, top_state::foreign_file, true},
  };
  const mode_t mask = ::umask(022);
  for (const auto& c : cases) {
    if (c.needs_root && !root) continue;
    SCOPED_TRACE(c.what);
    loopback::temp_folder dir;
    const std::string save = dir.file("save");
    fs::create_directories(save);
    c.set_up(save, dir.file("elsewhere"));
    top_entries tops;
    const foreign_top below = tops.look(files, save, c.leaves);
    EXPECT_EQ(below.file, lt::file_index_t(c.file));
    EXPECT_EQ(fault_of(below.why), c.why);
    if (c.file >= 0) {
      // Files are neither made nor looked at again here: the engine opens them.
      const lt::error_code on_the_way = c.leaves ? lt::error_code() : below.why;
      EXPECT_EQ(tops.claim(files, lt::file_index_t(c.file), save), on_the_way);
      EXPECT_EQ(tops.foreign_now(files, lt::file_index_t(c.file), save), on_the_way);
    }
  }
  ::umask(mask);
  if (!root) GTEST_SKIP() << "entries of another user need root (chown); checked ours only";
}

// The save path is walked from the root down with the rule of the tree below it:
// another user's link on the way is not followed and their folder not used, an
// entry in a folder others may write without the sticky bit is not trusted (a
// group counts when it holds another account), and our own links are followed;
// a missing save path is made as the umask gives (sticky where all may write it),
// never through a link.
TEST(TopEntries, TheSavePathIsWalkedFromTheRoot) {
  const bool root = ::geteuid() == 0;
  lt::file_storage files;
  files.add_file("X/a", 10);
  const auto foreign = [](const std::string& path) {
    ::lchown(path.c_str(), other_user, other_user);
  };
  const struct {
    const char* what;
    bool needs_root;
    // Sets up the way in "s" (the save path is "s/dl"), with "e" elsewhere.
    std::function<void(const std::string& s, const std::string& e)> set_up;
    top_state stops;    // present: used
    const char* named;  // the entry the error names, below the case's folder
    const char* made;   // a folder the claim makes (below the case's folder), or ""
  } cases[] = {
      {"our save folder", false,
       [](const std::string& s, const std::string&) { fs::create_directories(s + "/dl"); },
       top_state::present, "", "s/dl/X"},
      {"a missing save folder", false,
       [](const std::string& s, const std::string&) { fs::create_directories(s); },
       top_state::present, "", "s/dl"},
      {"our own link to our folder", false,
       [](const std::string& s, const std::string& e) {
         fs::create_directories(s);
         fs::create_directories(e + "/real");
         fs::create_symlink(e + "/real", s + "/dl");
       },
       top_state::present, "", "e/real/X"},
      {"our own relative link through ..", false,
       [](const std::string& s, const std::string& e) {
         fs::create_directories(s + "/sub");
         fs::create_directories(e + "/real");
         fs::create_symlink("sub/../../e/real", s + "/dl");
       },
       top_state::present, "", "e/real/X"},
      {"a shared download folder, open to all and sticky", false,
       [](const std::string& s, const std::string&) {
         fs::create_directories(s + "/dl");
         fs::permissions(s + "/dl", fs::perms::all | fs::perms::sticky_bit);
       },
       top_state::present, "", "s/dl/X"},
      {"a shared download folder, open to all, not sticky", false,
       [](const std::string& s, const std::string&) {
         fs::create_directories(s + "/dl");
         fs::permissions(s + "/dl", fs::perms::all);
       },
       top_state::open_folder, "s/dl", ""},
      {"our save folder in our 0755 folder that an access list lets another user write", true,
       [](const std::string& s, const std::string&) {
         fs::create_directories(s + "/dl");
         fs::permissions(s, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                fs::perms::others_read | fs::perms::others_exec);
         set_access_list(s, "u:65534:rwx");
       },
       top_state::exposed, "s", ""},
      {"our save folder in our folder whose access list lets another user only read", true,
       [](const std::string& s, const std::string&) {
         fs::create_directories(s + "/dl");
         set_access_list(s, "u:65534:r-x,g::rwx");
         ::chown(s.c_str(), static_cast<uid_t>(-1), 0);
       },
       top_state::present, "", "s/dl/X"},
      {"our save folder in our sticky folder open to all", false,
       [](const std::string& s, const std::string&) {
         fs::create_directories(s + "/dl");
         fs::permissions(s, fs::perms::all | fs::perms::sticky_bit);
       },
       top_state::present, "", "s/dl/X"},
      {"our save folder in our folder open to all", false,
       [](const std::string& s, const std::string&) {
         fs::create_directories(s + "/dl");
         fs::permissions(s, fs::perms::all);
       },
       top_state::exposed, "s", ""},
      {"our link in our folder open to all", false,
       [](const std::string& s, const std::string& e) {
         fs::create_directories(s);
         fs::create_directories(e + "/real");
         fs::create_symlink(e + "/real", s + "/dl");
         fs::permissions(s, fs::perms::all);
       },
       top_state::exposed, "s", ""},
      {"a missing save folder in our folder open to all", false,
       [](const std::string& s, const std::string&) {
         fs::create_directories(s);
         fs::permissions(s, fs::perms::all);
       },
       top_state::exposed, "s", ""},
      {"a link loop", false,
       [](const std::string& s, const std::string&) {
         fs::create_directories(s);
         fs::create_symlink("dl", s + "/dl");
       },
       top_state::missing, "", ""},
      {"our save folder in our 0775 folder of root's group, which holds no one else", true,
       [](const std::string& s, const std::string&) {
         fs::create_directories(s + "/dl");
         fs::permissions(s, fs::perms::all & ~fs::perms::others_write);
         ::chown(s.c_str(), 0, 0);
       },
       top_state::present, "", "s/dl/X"},
      {"our save folder in our 0775 folder of a group that holds nobody", true,
       [](const std::string& s, const std::string&) {
         fs::create_directories(s + "/dl");
         fs::permissions(s, fs::perms::all & ~fs::perms::others_write);
         ::chown(s.c_str(), 0, 65534);
       },
       top_state::exposed, "s", ""},
      {"another user's link as the save folder", true,
       [&](const std::string& s, const std::string& e) {
         fs::create_directories(s);
         fs::create_directories(e + "/real");
         fs::create_symlink(e + "/real", s + "/dl");
         foreign(s + "/dl");
       },
       top_state::foreign_link, "s/dl", ""},
      {"another user's link leading nowhere yet", true,
       [&](const std::string& s, const std::string& e) {
         fs::create_directories(s);
         fs::create_symlink(e + "/new", s + "/dl");
         foreign(s + "/dl");
       },
       top_state::foreign_link, "s/dl", ""},
      {"our own link that leads through another user's link", true,
       [&](const std::string& s, const std::string& e) {
         fs::create_directories(s);
         fs::create_directories(e + "/real");
         fs::create_symlink(e + "/real", s + "/via");
         foreign(s + "/via");
         fs::create_symlink("via", s + "/dl");
       },
       top_state::foreign_link, "s/via", ""},
      {"another user's save folder", true,
       [&](const std::string& s, const std::string&) {
         fs::create_directories(s + "/dl");
         foreign(s + "/dl");
       },
       top_state::foreign_folder, "s/dl", ""},
      {"another user's folder above the save folder", true,
       [&](const std::string& s, const std::string&) {
         fs::create_directories(s + "/dl");
         foreign(s);
       },
       top_state::foreign_folder, "s", ""},
  };
  for (const auto& c : cases) {
    if (c.needs_root && !root) continue;
    SCOPED_TRACE(c.what);
    loopback::temp_folder dir;
    const mode_t mask = ::umask(022);
    c.set_up(dir.file("s"), dir.file("e"));
    // What is made gets the mode the umask gives, here all may write it: sticky.
    ::umask(0);
    const std::string save = dir.file("s/dl");
    top_entries tops;
    const foreign_top below = tops.look(files, save);
    EXPECT_EQ(fault_of(below.why), is_foreign(c.stops) ? c.stops : top_state::present);
    if (is_foreign(c.stops)) {
      EXPECT_EQ(below.file, lt::file_index_t(0));
      EXPECT_NE(below.why.message().find(": " + dir.file(c.named) + "; "), std::string::npos)
          << below.why.message();
      EXPECT_EQ(claim_top(save, "X", true), c.stops);
    } else {
      EXPECT_TRUE(below.none());
      EXPECT_EQ(tops.claim(files, lt::file_index_t(0), save), lt::error_code());
    }
    if (*c.made) {
      struct stat st {};
      ASSERT_EQ(::lstat(dir.file(c.made).c_str(), &st), 0) << c.made;
      EXPECT_TRUE(S_ISDIR(st.st_mode));
      EXPECT_EQ(st.st_mode & 07777, 01777u);
    }
    // Nothing was made where another user's link leads.
    EXPECT_FALSE(fs::exists(dir.file("e/new")));
    if (c.stops != top_state::present) {
      EXPECT_FALSE(fs::exists(dir.file("e/real/X")));
    }
    ::umask(mask);
  }
  if (!root) GTEST_SKIP() << "entries of another user need root (chown); checked ours only";
}

// Another account's folder above the save folder is told as the way to the
// download folder, with the mend a user can take; the same folder as the save
// folder itself keeps its own text.
TEST(TopEntries, AnotherAccountsFolderAboveTheSaveFolderIsToldAsTheWay) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a folder to another user (chown)";
  loopback::temp_folder dir;
  const std::string above = dir.file("other");
  fs::create_directories(above + "/dl");
  ASSERT_EQ(::chown(above.c_str(), other_user, other_user), 0);
  lt::file_storage files;
  files.add_file("X/a", 10);
  top_entries tops;
  EXPECT_EQ(tops.look(files, above + "/dl").why.message(),
            "The way to the download folder passes another account's folder (not used): " + above +
                "; choose a download folder whose folders above it are yours or root's");
  EXPECT_EQ(tops.look(files, above).why.message(),
            "Another user's folder stands where the torrent's files go (not used): " + above +
                "; move it away or choose another download folder");
}

// A save path's walk is kept, and walked again as soon as anything on its way
// is not as it was: a folder's mode, owner or access list, a folder renamed and
// another put in its place, a link of ours pointed elsewhere.
TEST(TopEntries, AKeptWalkIsWalkedAgainOnceItsWayChanges) {
  const bool root = ::geteuid() == 0;
  lt::file_storage files;
  files.add_file("X/a", 10);
  const struct {
    const char* what;
    bool needs_root;
    // Changes the way in "s" (the save path is "s/via/dl"), with "e" elsewhere.
    std::function<void(const std::string& s, const std::string& e)> change;
    top_state then;
  } cases[] = {
      {"nothing changed", false, [](const std::string&, const std::string&) {}, top_state::present},
      {"a folder above opened to all", false,
       [](const std::string& s, const std::string&) { fs::permissions(s, fs::perms::all); },
       top_state::exposed},
      {"the save folder opened to all", false,
       [](const std::string&, const std::string& e) {
         fs::permissions(e + "/real/dl", fs::perms::all);
       },
       top_state::open_folder},
      {"our link pointed through a folder open to all", false,
       [](const std::string& s, const std::string& e) {
         fs::create_directories(e + "/open/real/dl");
         fs::permissions(e + "/open", fs::perms::all);
         fs::remove(s + "/via");
         fs::create_symlink(e + "/open/real", s + "/via");
       },
       top_state::exposed},
      {"an entry made beside the way", false,
       [](const std::string& s, const std::string&) { fs::create_directory(s + "/beside"); },
       top_state::present},
      {"a folder above renamed and one open to all put in its place", false,
       [](const std::string& s, const std::string& e) {
         fs::rename(s, s + ".aside");
         fs::create_directory(s);
         fs::permissions(s, fs::perms::all);
         fs::create_symlink(e + "/real", s + "/via");
       },
       top_state::exposed},
      {"our link swapped for another user's", true,
       [](const std::string& s, const std::string& e) {
         fs::remove(s + "/via");
         ASSERT_TRUE(make_link(e + "/real", s + "/via", true));
       },
       top_state::foreign_link},
      {"a folder above given an access entry for another user", true,
       [](const std::string& s, const std::string&) { set_access_list(s, "u:65534:rwx"); },
       top_state::exposed},
      {"the save folder swapped for another user's", true,
       [](const std::string&, const std::string& e) {
         fs::rename(e + "/real/dl", e + "/real/dl.aside");
         fs::create_directory(e + "/real/dl");
         ::chown((e + "/real/dl").c_str(), other_user, other_user);
       },
       top_state::foreign_folder},
  };
  for (const auto& c : cases) {
    if (c.needs_root && !root) continue;
    SCOPED_TRACE(c.what);
    loopback::temp_folder dir;
    const std::string s = dir.file("s");
    const std::string e = dir.file("e");
    fs::create_directories(s);
    fs::create_directories(e + "/real/dl");
    fs::create_symlink(e + "/real", s + "/via");
    const std::string save = s + "/via/dl";
    top_entries tops;
    for (int look = 0; look < 2; ++look) EXPECT_TRUE(tops.look(files, save).none());
    c.change(s, e);
    EXPECT_EQ(fault_of(tops.look(files, save).why), c.then);
    EXPECT_EQ(claim_top(save, "X", true), c.then);
  }
  if (!root) GTEST_SKIP() << "entries of another user need root (chown); checked ours only";
}

// The kept walks serve every thread at once: each look finds its save folder,
// while another thread keeps changing a way (walked again each time).
TEST(TopEntries, KeptWalksServeThreadsAtOnce) {
  loopback::temp_folder dir;
  lt::file_storage files;
  files.add_file("X/a", 10);
  const std::string steady = dir.file("steady/dl");
  const std::string changing = dir.file("changing/dl");
  fs::create_directories(steady);
  fs::create_directories(changing);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      for (int look = 0; look < 50; ++look) {
        if (t == 0)
          fs::permissions(dir.file("changing"), look % 2
                                                    ? fs::perms::owner_all
                                                    : fs::perms::owner_all | fs::perms::group_read);
        EXPECT_TRUE(top_entries().look(files, t % 2 ? steady : changing).none());
      }
    });
  for (std::thread& t : threads) t.join();
}

// The folders made for a torrent's files get the mode the umask gives, as other
// programs' do, sticky where all may write them; a group write bit for a group
// that holds no one else is left out. Each is made once, before the engine would
// make it.
TEST(TopEntries, FoldersAreMadeAsTheUmaskGives) {
  const struct {
    mode_t umask;
    mode_t made;
  } cases[] = {
      {022, 0755},
      {077, 0700},
      {027, 0750},
      {0, 01777},
      // Our own group (root's, or the user's private one) holds no one else.
      {002, 0755},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "umask " << std::oct << c.umask);
    loopback::temp_folder dir;
    const std::string save = dir.file("save");
    lt::file_storage files;
    files.add_file("X/a", 10);
    files.add_file("X/sub/deep/c", 10);
    files.add_file("X/other/d", 10);
    const mode_t mask = ::umask(c.umask);
    top_entries tops;
    EXPECT_TRUE(tops.look(files, save).none());
    EXPECT_FALSE(tops.all_present());
    EXPECT_EQ(tops.claim(files, lt::file_index_t(1), save), lt::error_code());
    EXPECT_FALSE(tops.all_present());
    EXPECT_EQ(tops.claim(files, lt::file_index_t(2), save), lt::error_code());
    EXPECT_TRUE(tops.all_present());
    ::umask(mask);
    for (const char* folder : {"", "/X", "/X/sub", "/X/sub/deep", "/X/other"}) {
      struct stat st {};
      ASSERT_EQ(::lstat((save + folder).c_str(), &st), 0) << folder;
      EXPECT_TRUE(S_ISDIR(st.st_mode)) << folder;
      EXPECT_EQ(st.st_mode & 07777, c.made) << folder;
    }
    // No file is made below the top: the engine makes them.
    EXPECT_FALSE(fs::exists(save + "/X/a"));
    EXPECT_TRUE(tops.look(files, save).none());
    EXPECT_TRUE(tops.all_present());
  }
}

// Every folder of a torrent that others may write is named in one refusal, the
// save folder too, with the one command that mends them all; the command run,
// the torrent is looked at as used.
TEST(TopEntries, OneRefusalNamesEveryFolderOthersMayWriteWithOneMend) {
  loopback::temp_folder dir;
  const std::string save = dir.file("it's saved");
  lt::file_storage files;
  files.add_file("X/a", 10);
  files.add_file("X/sub/b", 10);
  files.add_file("X/sub/deep/c", 10);
  files.add_file("X/other/d", 10);
  fs::create_directories(save + "/X/sub/deep");
  fs::create_directories(save + "/X/other");
  for (const char* folder : {"", "/X/sub", "/X/other"})
    fs::permissions(save + folder, fs::perms::all);
  top_entries tops;
  const foreign_top below = tops.look(files, save);
  EXPECT_EQ(below.file, lt::file_index_t(0));
  EXPECT_EQ(fault_of(below.why), top_state::open_folder);
  // Each path one word of the command, its quote closed, escaped and opened again.
  const auto word = [](const std::string& path) {
    std::string quoted = "'";
    for (const char c : path) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
  };
  const std::string command =
      "chmod +t -- " + word(save) + " " + word(save + "/X/sub") + " " + word(save + "/X/other");
  EXPECT_NE(command.find("it'\\''s saved"), std::string::npos) << command;
  EXPECT_EQ(below.why.message(),
            "Folders other users can write stand where the torrent's files go (not used): " + save +
                ", " + save + "/X/sub, " + save +
                "/X/other; make them sticky with one command and try again: " + command);
  // One such folder alone keeps the text that names it.
  EXPECT_EQ(open_folders_error({save}), foreign_entry_error(top_state::open_folder, save));
  EXPECT_EQ(open_folders_error({}), lt::error_code());
  ASSERT_EQ(std::system(command.c_str()), 0);
  EXPECT_TRUE(tops.look(files, save).none());
  for (const char* folder : {"", "/X/sub", "/X/other"}) {
    struct stat st {};
    ASSERT_EQ(::lstat((save + folder).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 01777u) << folder;
  }
}

// A folder that an access list entry lets another account write is told by that
// entry, with the command that removes it; the command run, it is used.
TEST(TopEntries, AnAccessListEntryIsNamedWithItsMend) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make accounts (useradd)";
  if (std::system("command -v setfacl >/dev/null") != 0) GTEST_SKIP() << "setfacl missing";
  const loopback::test_account other;
  ASSERT_TRUE(other.made());
  lt::file_storage files;
  files.add_file("X/a", 10);
  const std::string user_entry = "u:" + other.name();
  const std::string group_entry = "g:" + other.name();
  const struct {
    const char* what;
    std::string entry;  // as setfacl -m takes it
    const char* where;  // the folder it is set on, in the case's folder
    std::string told;   // the text after the folder's path; {} stands for it
  } cases[] = {
      {"an account's entry on the torrent's folder", user_entry + ":rwx", "save/X",
       "its access list lets the account " + other.name() + " write it: remove that entry " +
           "(setfacl -x " + user_entry +
           " '{}') or make the folder sticky (chmod +t) and try again"},
      {"a group's entry, the group holding another account", group_entry + ":rwx", "save/X",
       "its access list lets the group " + other.name() + ", which holds other accounts, write " +
           "it: remove that entry (setfacl -x " + group_entry + " '{}') or make the folder " +
           "sticky (chmod +t) and try again"},
      {"an account's entry on a folder above the save folder", user_entry + ":rwx", "",
       "its access list lets the account " + other.name() + " write it: remove that entry " +
           "(setfacl -x " + user_entry + " '{}') or make the folder sticky (chmod +t), or choose " +
           "another download folder"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    loopback::temp_folder dir;
    const std::string save = dir.file("save");
    const std::string where = *c.where ? dir.file(c.where) : dir.path().string();
    fs::create_directories(save + "/X");
    // Our own private group's folder, as umask 022 makes it: the entry alone writes.
    ASSERT_EQ(::chmod(where.c_str(), 0755), 0);
    set_access_list(where, c.entry);
    std::string told = c.told;
    told.replace(told.find("{}"), 2, where);
    top_entries tops;
    const foreign_top below = tops.look(files, save);
    const bool above = !*c.where;
    EXPECT_EQ(fault_of(below.why), above ? top_state::exposed : top_state::open_folder);
    EXPECT_EQ(below.why.message(),
              (above ? "The way to the download folder passes a folder other users can write, "
                       "who can replace what follows it (not trusted): "
                     : "A folder other users can write stands where the torrent's files go (not "
                       "used): ") +
                  where + "; " + told);
    const std::string command =
        told.substr(told.find("(setfacl") + 1, told.find(") or") - told.find("(setfacl") - 1);
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
    EXPECT_TRUE(tops.look(files, save).none()) << tops.look(files, save).why.message();
  }
}

}  // namespace

}  // namespace pelmo::engine
