// Who besides us may write a folder: by real accounts made for the test (a
// private group of one's own, a group with a second member), by modes, and the
// cache that looks each group up once.
#include "session/entry_trust.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "session/owned_fd.hpp"
#include "tests/support/temp_folder.hpp"
#include "tests/support/test_account.hpp"

namespace pelmo::session {

namespace {

// The answers of the account database, as the test says, with the lookups counted.
struct counted_lookups {
  std::map<gid_t, bool> answers;
  int calls = 0;
};

TEST(GroupAccountCache, EachGroupIsLookedUpOnceWhileTheAccountFilesStay) {
  counted_lookups db;
  db.answers = {{100, false}, {200, true}};
  std::size_t stamp = 1;
  auto now = std::chrono::steady_clock::time_point();
  group_account_cache cache(
      [&](gid_t gid, uid_t) {
        ++db.calls;
        return db.answers[gid];
      },
      [&] { return stamp; }, [&] { return now; });
  for (int i = 0; i < 3; ++i) {
    EXPECT_FALSE(cache.holds_others(100, 1000));
    EXPECT_TRUE(cache.holds_others(200, 1000));
  }
  EXPECT_EQ(db.calls, 2);
  // Another asking user is another answer: the group may hold the one but not the
  // other.
  EXPECT_FALSE(cache.holds_others(100, 1001));
  EXPECT_EQ(db.calls, 3);

  // A changed account file (a new member, say) is heard of at the next look.
  db.answers[100] = true;
  stamp = 2;
  EXPECT_TRUE(cache.holds_others(100, 1000));
  EXPECT_EQ(db.calls, 4);
  EXPECT_TRUE(cache.holds_others(100, 1000));
  EXPECT_EQ(db.calls, 4);

  // Accounts that show in no file are looked up again after a while.
  db.answers[100] = false;
  now += group_account_cache::keep_for - std::chrono::seconds(1);
  EXPECT_TRUE(cache.holds_others(100, 1000));
  now += std::chrono::seconds(1);
  EXPECT_FALSE(cache.holds_others(100, 1000));
  EXPECT_EQ(db.calls, 5);

  // Bounded: past its size it starts over, answering as before.
  for (gid_t gid = 1000; gid < 1000 + group_account_cache::max_groups + 10; ++gid)
    cache.holds_others(gid, 1000);
  EXPECT_TRUE(cache.holds_others(200, 1000));
}

// A stat of a folder with the given owner, group and mode.
struct stat folder_stat(uid_t uid, gid_t gid, mode_t mode) {
  struct stat st {};
  st.st_uid = uid;
  st.st_gid = gid;
  st.st_mode = S_IFDIR | mode;
  return st;
}

// By the accounts of the machine itself: a private group made for the test holds
// its account alone, a group with a second member holds that member too; all
// users' write is always others'.
TEST(EntryTrust, AGroupCountsAsOthersOnlyWhenItHoldsAnotherAccount) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make accounts (useradd)";
  const loopback::test_account owner;
  ASSERT_TRUE(owner.made());
  const loopback::test_account other;
  ASSERT_TRUE(other.made());
  const loopback::test_account member({other.name()});
  ASSERT_TRUE(member.made());

  struct look {
    bool holds_others = false;
    bool writable = false;
    bool replace_in = false;
  };
  const auto looked_at_by = [](const loopback::test_account& as, const struct stat& st) {
    look seen;
    EXPECT_TRUE(loopback::run_as_account(as.uid(), as.gid(), {}, [&] {
      seen.holds_others = group_holds_others(st.st_gid);
      seen.writable = writable_by_others(st);
      seen.replace_in = others_may_replace_in(st);
    }));
    return seen;
  };
  const struct {
    const char* what;
    const loopback::test_account* as;
    struct stat st;
    bool writable;
    bool replace_in;
  } cases[] = {
      {"0775 of one's own private group", &owner, folder_stat(owner.uid(), owner.gid(), 0775),
       false, false},
      {"0755 of one's own private group", &owner, folder_stat(owner.uid(), owner.gid(), 0755),
       false, false},
      {"0777 of one's own private group", &owner, folder_stat(owner.uid(), owner.gid(), 0777), true,
       true},
      {"1777 of one's own private group", &owner, folder_stat(owner.uid(), owner.gid(), 01777),
       true, false},
      {"0775 of a group with a second member", &other, folder_stat(other.uid(), other.gid(), 0775),
       true, true},
      {"1775 of a group with a second member", &other, folder_stat(other.uid(), other.gid(), 01775),
       true, false},
      {"0775 of another account's private group", &owner,
       folder_stat(owner.uid(), other.gid(), 0775), true, true},
      {"root's 0775 of root's group", &owner, folder_stat(0, 0, 0775), false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const look seen = looked_at_by(*c.as, c.st);
    EXPECT_EQ(seen.writable, c.writable);
    EXPECT_EQ(seen.replace_in, c.replace_in);
  }
  // The member sees the group it shares as holding the other account, and so does
  // root, for whom the owner of a private group is another account.
  EXPECT_TRUE(looked_at_by(member, folder_stat(member.uid(), other.gid(), 0775)).holds_others);
  EXPECT_TRUE(group_holds_others(owner.gid()));
}

// By real access lists on a real folder of ours: a named user or group that may
// write through the mask is others' write, one that may only read is not, and
// neither is a mask without write; a folder, or an entry named in one, alike.
TEST(EntryTrust, AnAccessListEntryLetsOthersWriteThroughItsMask) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make accounts (useradd)";
  if (std::system("command -v setfacl >/dev/null") != 0) GTEST_SKIP() << "setfacl missing";
  const loopback::test_account other;
  ASSERT_TRUE(other.made());
  const struct {
    const char* what;
    std::string entries;  // as setfacl -m takes them, on a 0755 folder of root's group
    bool writable;
  } cases[] = {
      {"none beyond the mode", "", false},
      {"another account may write", "u:" + other.name() + ":rwx", true},
      {"another account may only read", "u:" + other.name() + ":r-x", false},
      {"another account may write, the mask may not", "u:" + other.name() + ":rwx,m::r-x", false},
      {"root may write", "u:root:rwx", false},
      {"a group holding another account may write", "g:" + other.name() + ":rwx", true},
      {"the owning group may write, holding no one else", "g::rwx", false},
      {"our own account's entry", "u:" + std::to_string(::geteuid()) + ":rwx", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    loopback::temp_folder dir;
    const std::string folder = dir.file("f");
    std::filesystem::create_directory(folder);
    ASSERT_EQ(::chmod(folder.c_str(), 0755), 0);
    ASSERT_EQ(::chown(folder.c_str(), 0, 0), 0);
    if (!c.entries.empty()) {
      ASSERT_EQ(std::system(("setfacl -m '" + c.entries + "' '" + folder + "'").c_str()), 0);
    }
    struct stat st {};
    ASSERT_EQ(::stat(folder.c_str(), &st), 0);
    const owned_fd itself(::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    const owned_fd above(::open(dir.path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    EXPECT_EQ(writable_by_others(st, {itself.get(), ""}), c.writable);
    EXPECT_EQ(writable_by_others(st, {above.get(), "f"}), c.writable);
    EXPECT_EQ(others_may_replace_in(st, {itself.get(), ""}), c.writable);
  }
}

TEST(EntryTrust, OursAndRootsEntriesAreOurs) {
  EXPECT_TRUE(ours_or_roots(folder_stat(::geteuid(), 0, 0755)));
  EXPECT_TRUE(ours_or_roots(folder_stat(0, 0, 0755)));
  EXPECT_FALSE(ours_or_roots(folder_stat(65534, 65534, 0755)));
}

}  // namespace

}  // namespace pelmo::session
