// What stands at a torrent's folder or file in its save path, by real links in a
// real folder: another user's link is told apart from ours, and making the entry
// never goes through a link at its name.
#include "session/top_entries.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/support/temp_folder.hpp"

namespace pelmo::session {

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
  foreign_dangling_link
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
  }
}

TEST(TopEntries, AnotherUsersLinkIsToldApartAndNeverClaimedThrough) {
  loopback::temp_folder probe;
  const bool root = can_give_away_links(probe);
  for (const place_case& c : place_cases) {
    const bool foreign =
        c.there == standing::foreign_link || c.there == standing::foreign_dangling_link;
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
    }
  }
  if (!root) GTEST_SKIP() << "links of another user need root (lchown); checked ours only";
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
  EXPECT_EQ(tops.look(files, save), lt::file_index_t(-1));
  EXPECT_FALSE(tops.all_present());
  EXPECT_TRUE(tops.claim(files, lt::file_index_t(0), save));
  EXPECT_TRUE(fs::is_directory(save + "/X"));
  EXPECT_FALSE(tops.all_present());
  EXPECT_TRUE(tops.claim(files, lt::file_index_t(2), save));
  EXPECT_TRUE(fs::is_regular_file(save + "/Y"));
  EXPECT_TRUE(tops.all_present());
  EXPECT_EQ(fs::directory_iterator(save + "/X"), fs::directory_iterator());
  EXPECT_FALSE(tops.foreign_now(files, lt::file_index_t(2), save));

  fs::remove(save + "/Y");
  if (!make_link(dir.file("victim"), save + "/Y", true))
    GTEST_SKIP() << "links of another user need root (lchown)";
  EXPECT_TRUE(tops.foreign_now(files, lt::file_index_t(2), save));
  EXPECT_FALSE(tops.foreign_now(files, lt::file_index_t(0), save));
  EXPECT_EQ(tops.look(files, save), lt::file_index_t(2));
  EXPECT_FALSE(tops.claim(files, lt::file_index_t(2), save));
  EXPECT_TRUE(tops.claim(files, lt::file_index_t(0), save));
}

}  // namespace

}  // namespace pelmo::session
