// Below a torrent's top, at every depth: another user's link is never followed,
// their folder or file never used, a folder others may write (all users, or a
// group that holds another account) counts as theirs, the folders made for a
// torrent are ours alone, and removing a torrent with its data never goes through
// their link. Above it, from the root down to the save path, the same rule:
// another user's link or save folder is not used, nor a save folder that lies in
// a folder others may write without the sticky bit. A real swarm downloads into a
// download folder every user can write (1777), under umask 002, with nobody a
// member of our group, as on a machine where the owner shares a group; and a real
// account with a private group of its own seeds what another client left in its
// 0775 folders.
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <libtorrent/alert_types.hpp>
#include <libtorrent/session.hpp>
#include <libtorrent/torrent_flags.hpp>

#include "engine/forwarding_disk_io.hpp"
#include "engine/plain_file_disk_io.hpp"
#include "engine/top_entries.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/loopback_swarm.hpp"
#include "tests/support/other_user.hpp"
#include "tests/support/scoped_env.hpp"
#include "tests/support/shell_command.hpp"
#include "tests/support/temp_folder.hpp"
#include "tests/support/test_account.hpp"

extern char** environ;

namespace pelmo::engine {

namespace torrent_tree_tests {

namespace fs = std::filesystem;

constexpr uid_t nobody = 65534;

std::string contents_of(const std::string& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

mode_t mode_of(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// `text` as one word of a shell's command line.
std::string quoted(const std::string& text) {
  std::string word = "'";
  for (const char c : text) word += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return word + "'";
}

// Runs the shell `script` as the account `as` with its groups, "$1" `arg`; true
// when it succeeded.
bool as_account(const loopback::test_account& as, const std::string& script,
                const std::string& arg = "") {
  return loopback::run_command("setpriv --reuid=" + std::to_string(as.uid()) +
                               " --regid=" + std::to_string(as.gid()) + " --init-groups sh -c " +
                               quoted(script) + " sh " + quoted(arg) + " 2>/dev/null") == 0;
}

// Runs the shell `script` as nobody, a member of our group, with "$1" the
// torrent's folder (or its save folder), "$2" the victim's and "$3" what the case
// names; true when it succeeded.
bool as_nobody(const std::string& script, const std::string& top, const std::string& victim,
               const std::string& third = "") {
  return loopback::run_as_nobody(
      {"sh", "-c", "exec 2>/dev/null; umask 0; " + script, "sh", top, victim, third}, true);
}

// Runs the shell `script` as ourselves, with "$1", "$2" and "$3" as above; true
// when it succeeded.
bool as_us(const std::string& script, const std::string& top, const std::string& victim,
           const std::string& third = "") {
  std::vector<std::string> args = {"sh", "-ec", script, "sh", top, victim, third};
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (::posix_spawnp(&pid, "sh", nullptr, nullptr, argv.data(), environ) != 0) return false;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0)
    if (errno != EINTR) return false;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

struct scoped_umask {
  explicit scoped_umask(mode_t mask) : old(::umask(mask)) {}
  ~scoped_umask() { ::umask(old); }
  const mode_t old;
};

// The engine's disk I/O, except that `before` runs on the first write handed to
// it, before the write itself: between the checks here and the engine's opening
// of the file, as another user racing us would.
class racing_disk_io final : public forwarding_disk_io {
 public:
  racing_disk_io(std::unique_ptr<lt::disk_interface> inner, std::function<void()> before)
      : forwarding_disk_io(std::move(inner)), m_before(std::move(before)) {}
  bool async_write(lt::storage_index_t s, const lt::peer_request& r, const char* buf,
                   std::shared_ptr<lt::disk_observer> o,
                   std::function<void(const lt::storage_error&)> handler,
                   lt::disk_job_flags_t flags) override {
    if (m_before) std::exchange(m_before, nullptr)();
    return forwarding_disk_io::async_write(s, r, buf, std::move(o), std::move(handler), flags);
  }

 private:
  std::function<void()> m_before;  // the network thread's
};

// What stands in the torrent's place "X" before the add, made by us (or by root,
// which counts as us) and then by nobody; or what nobody tries at the first write.
struct tree_case {
  const char* what;
  const char* ours;    // made by us: "mkdir -m 0777 $1" and the like, in sh; may be empty
  const char* theirs;  // then run as nobody; may be empty
  bool at_first_write;
  // The error the torrent stops with; present when it completes.
  top_state stops;
};

// The torrent "X": ".bash_profile", "notes.txt" and "sub/b".
const tree_case tree_cases[] = {
    {"our 0777 folder with nobody's link and file in it", "mkdir -m 0777 \"$1\"",
     "ln -s \"$2/.bash_profile\" \"$1/.bash_profile\" && printf theirs > \"$1/notes.txt\"", false,
     top_state::open_folder},
    {"root's 0777 folder with nobody's link in it", "mkdir -m 0777 \"$1\" && chown 0:0 \"$1\"",
     "ln -s \"$2/.bash_profile\" \"$1/.bash_profile\"", false, top_state::open_folder},
    {"our 0775 folder of a group that holds nobody", "mkdir -m 0775 \"$1\" && chgrp 65534 \"$1\"",
     "ln -s \"$2/.bash_profile\" \"$1/.bash_profile\"", false, top_state::open_folder},
    {"our 0775 folder of our own group, which holds no one else",
     "mkdir -m 0775 \"$1\" && mkdir -m 0775 \"$1/sub\"", "", false, top_state::present},
    {"our folder with an open subfolder holding nobody's link",
     "mkdir -m 0755 \"$1\" && mkdir -m 0777 \"$1/sub\"", "ln -s \"$2/b\" \"$1/sub/b\"", false,
     top_state::open_folder},
    {"our folder holding nobody's link to a folder",
     "mkdir -m 0755 \"$1\" && ln -s \"$2\" \"$1/sub\" && chown -h 65534:65534 \"$1/sub\"", "",
     false, top_state::foreign_link},
    {"our folder holding nobody's folder",
     "mkdir -m 0755 \"$1\" && mkdir -m 0755 \"$1/sub\" && chown 65534:65534 \"$1/sub\"", "", false,
     top_state::foreign_folder},
    {"our folder holding nobody's file",
     "mkdir -m 0755 \"$1\" && printf theirs > \"$1/notes.txt\" && chown 65534:65534 "
     "\"$1/notes.txt\"",
     "", false, top_state::foreign_file},
    {"our folder holding our own link to our folder",
     "mkdir -m 0755 \"$1\" \"$2/ours\" && ln -s \"$2/ours\" \"$1/sub\"", "", false,
     top_state::present},
    {"our sticky folders open to all, holding our files alone",
     "mkdir -m 1777 \"$1\" && mkdir -m 1777 \"$1/sub\"", "", false, top_state::present},
    {"our sticky folder open to all with nobody's link at a file's name", "mkdir -m 1777 \"$1\"",
     "ln -s \"$2/.bash_profile\" \"$1/.bash_profile\"", false, top_state::foreign_link},
    {"nothing there: nobody plants in the torrent's folder at the first write", "",
     "ln -s \"$2/.bash_profile\" \"$1/zz.profile\" || mkdir \"$1/sub/zz\"", true,
     top_state::present},
};

// The way to the save folder "$1" ("pub/dl" in the case's folder), in "$3"
// ("pub"), made by us and then by nobody before the add, and changed by nobody
// once the added torrent was checked; "$2" is the victim's folder. The torrent is
// the one file ".bash_profile".
struct save_case {
  const char* what;
  const char* ours;       // as us; makes "$3" at least
  const char* theirs;     // then as nobody; may be empty
  const char* after_add;  // as nobody once the torrent was checked; may be empty
  // The error the torrent stops with; present when it completes.
  top_state stops;
  const char* named;  // the entry the error names, in the case's folder
};

const save_case save_cases[] = {
    {"nobody's link to the victim, in an open folder", "mkdir -m 0777 \"$3\"",
     "ln -s \"$2\" \"$1\"", "", top_state::foreign_link, "pub/dl"},
    {"nobody's link to the victim, in a sticky folder", "mkdir -m 1777 \"$3\"",
     "ln -s \"$2\" \"$1\"", "", top_state::foreign_link, "pub/dl"},
    {"nobody's 0777 folder, in an open folder", "mkdir -m 0777 \"$3\"", "mkdir -m 0777 \"$1\"", "",
     top_state::foreign_folder, "pub/dl"},
    {"our folder in an open folder, swapped for nobody's link after the add",
     "mkdir -m 0777 \"$3\" && mkdir -m 0755 \"$1\"", "",
     "mv \"$1\" \"$1.aside\" && ln -s \"$2\" \"$1\"", top_state::exposed, "pub"},
    {"our folder in root's 0775 folder of a group that holds nobody, swapped after the add",
     "mkdir -m 0775 \"$3\" && chgrp 65534 \"$3\" && mkdir -m 0755 \"$1\"", "",
     "mv \"$1\" \"$1.aside\" && ln -s \"$2\" \"$1\"", top_state::exposed, "pub"},
    {"our folder in a sticky folder, which nobody cannot swap",
     "mkdir -m 1777 \"$3\" && mkdir -m 0755 \"$1\"", "",
     "mv \"$1\" \"$1.aside\" && ln -s \"$2\" \"$1\"", top_state::present, ""},
    {"our save folder open to all, not sticky", "mkdir -m 0755 \"$3\" && mkdir -m 0777 \"$1\"", "",
     "", top_state::open_folder, "pub/dl"},
    {"our save folder open to all and sticky", "mkdir -m 0755 \"$3\" && mkdir -m 1777 \"$1\"", "",
     "", top_state::present, ""},
    {"our 0775 folder in our 0775 folder of our own group, which holds no one else",
     "mkdir -m 0775 \"$3\" \"$1\"", "", "", top_state::present, ""},
    {"a missing save folder in a sticky folder, made by us", "mkdir -m 1777 \"$3\"", "", "",
     top_state::present, ""},
    {"our own link to our own folder, in a sticky folder",
     "mkdir -m 1777 \"$3\" && mkdir -m 0755 \"$2/../mine\" && ln -s ../mine \"$1\"", "", "",
     top_state::present, ""},
    {"our own link that leads through nobody's link", "mkdir -m 1777 \"$3\" && ln -s via/dl \"$1\"",
     "ln -s \"$2\" \"$3/via\"", "", top_state::foreign_link, "pub/via"},
};

class TorrentTree : public ::testing::Test {
 protected:
  TorrentTree() {
    loopback::write_random_file(dir.path() / "seed/X/.bash_profile", 40000);
    loopback::write_random_file(dir.path() / "seed/X/notes.txt", 20000);
    loopback::write_random_file(dir.path() / "seed/X/sub/b", 30000);
    torrent = loopback::make_torrent(dir.path() / "seed/X", dir.path() / "X.torrent");
    seeder->add_torrent(loopback::add_params(torrent, dir.path() / "seed"));
    loopback::write_random_file(dir.path() / "seed1/.bash_profile", 40000);
    profile = loopback::make_torrent(dir.path() / "seed1/.bash_profile",
                                     dir.path() / "bash_profile.torrent");
    seeder->add_torrent(loopback::add_params(profile, dir.path() / "seed1"));
    // Nobody reaches the cases' folders, and nothing else of ours.
    fs::permissions(dir.path(),
                    fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
  }
  ~TorrentTree() override { ::umask(m_umask); }

  bool can_act_as_nobody() const {
    return ::geteuid() == 0 && loopback::run_as_nobody({"true"}, true);
  }

  // A shared download folder (1777) and a victim's folder holding ".bash_profile",
  // "b" and "readme.txt".
  void make_folders(const std::string& base) {
    fs::create_directories(shared(base));
    fs::permissions(base, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
    fs::permissions(shared(base), fs::perms::all | fs::perms::sticky_bit);
    fs::create_directories(victim(base));
    for (const char* name : {".bash_profile", "b", "readme.txt"})
      std::ofstream(victim(base) + "/" + name) << "mine";
  }
  static std::string shared(const std::string& base) { return base + "/shared"; }
  static std::string victim(const std::string& base) { return base + "/victim"; }

  struct outcome {
    lt::error_code error;
    bool finished = false;  // and on the disk
  };

  // Adds the torrent (the folder "X", or `which`) into `save` and downloads it to
  // its end: finished and flushed, or stopped with an error. `after_check` runs
  // once the added torrent was checked (or stopped), before it meets the seeder.
  outcome download(lt::session& leecher, const std::string& save, lt::torrent_handle& h,
                   const loopback::test_torrent* which = nullptr,
                   const std::function<void()>& after_check = {}) {
    outcome out;
    bool finished = false;
    bool checked = false;
    const loopback::alert_handler on_alerts = [&](const std::vector<lt::alert*>& alerts) {
      for (lt::alert* a : alerts) {
        if (const auto* e = lt::alert_cast<lt::file_error_alert>(a)) out.error = e->error;
        if (lt::alert_cast<lt::torrent_checked_alert>(a)) checked = true;
        if (lt::alert_cast<lt::torrent_finished_alert>(a)) {
          finished = true;
          h.flush_cache();
        }
        if (lt::alert_cast<lt::cache_flushed_alert>(a)) out.finished = finished;
      }
    };
    h = leecher.add_torrent(loopback::add_params(which ? *which : torrent, save));
    if (after_check) {
      EXPECT_TRUE(loopback::wait_until(
          leecher, std::chrono::seconds(30), [&] { return checked || out.error; }, on_alerts));
      after_check();
    }
    loopback::connect(h, *seeder);
    EXPECT_TRUE(loopback::wait_until({{seeder.get(), {}}, {&leecher, on_alerts}},
                                     std::chrono::seconds(60),
                                     [&] { return out.finished || out.error; }));
    return out;
  }

  // Removes the torrent with its data; true when the files were deleted.
  static bool remove_with_data(lt::session& leecher, const lt::torrent_handle& h) {
    leecher.remove_torrent(h, lt::session::delete_files);
    bool deleted = false;
    bool failed = false;
    EXPECT_TRUE(loopback::wait_until(
        leecher, std::chrono::seconds(30), [&] { return deleted || failed; },
        [&](const std::vector<lt::alert*>& alerts) {
          for (lt::alert* a : alerts) {
            deleted = deleted || lt::alert_cast<lt::torrent_deleted_alert>(a);
            failed = failed || lt::alert_cast<lt::torrent_delete_failed_alert>(a);
          }
        }));
    return deleted;
  }

  void expect_victim_untouched(const std::string& base) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(victim(base)))
      names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    std::vector<std::string> held{".bash_profile", "b", "readme.txt"};
    if (fs::exists(victim(base) + "/ours")) held.insert(held.begin(), "ours");
    std::sort(held.begin(), held.end());
    EXPECT_EQ(names, held);
    for (const char* name : {".bash_profile", "b", "readme.txt"})
      EXPECT_EQ(contents_of(victim(base) + "/" + name), "mine") << name;
  }

  void run(const tree_case& c, int n) {
    SCOPED_TRACE(c.what);
    const std::string base = dir.file("case" + std::to_string(n));
    make_folders(base);
    const std::string top = shared(base) + "/X";
    if (*c.ours) {
      ASSERT_TRUE(torrent_tree_tests::as_us(c.ours, top, victim(base)));
    }
    if (*c.theirs && !c.at_first_write) {
      ASSERT_TRUE(as_nobody(c.theirs, top, victim(base)));
    }
    std::atomic<bool> planted{false};
    lt::session_params params(loopback::test_settings());
    params.disk_io_constructor = plain_file_disk_io_constructor(
        nullptr,
        [&](lt::io_context& ios, const lt::settings_interface& s,
            lt::counters& counters) -> std::unique_ptr<lt::disk_interface> {
          auto inner = lt::default_disk_io_constructor(ios, s, counters);
          if (!c.at_first_write) return inner;
          return std::make_unique<racing_disk_io>(
              std::move(inner), [&, top] { planted = as_nobody(c.theirs, top, victim(base)); });
        });
    lt::session leecher(std::move(params));
    lt::torrent_handle h;
    const outcome out = download(leecher, shared(base), h);

    if (c.stops == top_state::present) {
      EXPECT_FALSE(out.error) << out.error.message();
      EXPECT_TRUE(out.finished);
      for (const char* name : {".bash_profile", "notes.txt", "sub/b"})
        EXPECT_TRUE(contents_of(top + "/" + name) ==
                    contents_of((dir.path() / "seed/X" / name).string()))
            << name;
    } else {
      EXPECT_EQ(fault_of(out.error), c.stops);
      EXPECT_EQ(h.status().errc, out.error);
      EXPECT_FALSE(out.finished);
    }
    if (c.at_first_write) {
      // The folders made for the torrent are ours alone: nothing could be planted.
      EXPECT_FALSE(planted);
      EXPECT_EQ(mode_of(top) & 022, 0u);
      EXPECT_EQ(mode_of(top + "/sub") & 022, 0u);
      EXPECT_FALSE(fs::exists(fs::symlink_status(top + "/zz.profile")));
    }
    if (fs::exists(top + "/notes.txt") && c.stops != top_state::present) {
      // Nobody's file keeps what they put in it.
      EXPECT_EQ(contents_of(top + "/notes.txt"), "theirs");
    }
    remove_with_data(leecher, h);
    expect_victim_untouched(base);
  }

  // One of `save_cases`: the torrent ".bash_profile" downloads into "pub/dl",
  // then goes with its data.
  void run_save(const save_case& c, int n) {
    SCOPED_TRACE(c.what);
    const std::string base = dir.file("way" + std::to_string(n));
    make_folders(base);
    const std::string parent = base + "/pub";
    const std::string save = parent + "/dl";
    ASSERT_TRUE(torrent_tree_tests::as_us(c.ours, save, victim(base), parent));
    if (*c.theirs) {
      ASSERT_TRUE(as_nobody(c.theirs, save, victim(base), parent));
    }
    lt::session_params params(loopback::test_settings());
    params.disk_io_constructor = plain_file_disk_io_constructor();
    lt::session leecher(std::move(params));
    lt::torrent_handle h;
    bool swapped = false;
    const outcome out = download(leecher, save, h, &profile, [&] {
      if (*c.after_add) swapped = as_nobody(c.after_add, save, victim(base), parent);
    });
    if (c.stops == top_state::present) {
      EXPECT_FALSE(out.error) << out.error.message();
      EXPECT_TRUE(out.finished);
      EXPECT_FALSE(swapped);
      EXPECT_TRUE(contents_of(save + "/.bash_profile") ==
                  contents_of((dir.path() / "seed1/.bash_profile").string()));
      // A save folder made here is ours alone.
      if (std::string(c.ours).find("\"$1\"") == std::string::npos) {
        EXPECT_EQ(mode_of(save), 0755u);
      }
    } else {
      EXPECT_EQ(fault_of(out.error), c.stops) << out.error.message();
      EXPECT_EQ(h.status().errc, out.error);
      EXPECT_FALSE(out.finished);
      EXPECT_NE(out.error.message().find(base + "/" + c.named + ";"), std::string::npos)
          << out.error.message();
    }
    const bool deleted = remove_with_data(leecher, h);
    if (c.stops == top_state::present) {
      EXPECT_TRUE(deleted);
      EXPECT_FALSE(fs::exists(save + "/.bash_profile"));
    }
    expect_victim_untouched(base);
  }

  loopback::temp_folder dir;
  const scoped_env appdata{"APPDATA", dir.file("appdata").c_str()};
  const mode_t m_umask = ::umask(002);
  std::unique_ptr<lt::session> seeder = loopback::make_session();
  loopback::test_torrent torrent;
  loopback::test_torrent profile;  // the one file ".bash_profile"
};

}  // namespace torrent_tree_tests

namespace fs = std::filesystem;
using torrent_tree_tests::TorrentTree;
using torrent_tree_tests::tree_cases;

TEST_F(TorrentTree, AnotherUsersEntriesAreNeverUsedAtAnyDepth) {
  if (!can_act_as_nobody()) GTEST_SKIP() << "needs root to act as another user (nobody)";
  int n = 0;
  for (const torrent_tree_tests::tree_case& c : tree_cases) run(c, n++);
}

// A finished torrent's folders are ours alone, so nobody can swap its subfolder
// for a link; and once the user opened the folder to others and nobody did, a
// removal with the data deletes nothing through that link.
TEST_F(TorrentTree, RemovalWithDataNeverGoesThroughASwappedInLink) {
  if (!can_act_as_nobody()) GTEST_SKIP() << "needs root to act as another user (nobody)";
  const std::string base = dir.file("removal");
  make_folders(base);
  const std::string top = shared(base) + "/X";
  lt::session_params params(loopback::test_settings());
  params.disk_io_constructor = plain_file_disk_io_constructor();
  lt::session leecher(std::move(params));
  lt::torrent_handle h;
  const auto out = download(leecher, shared(base), h);
  ASSERT_TRUE(out.finished) << out.error.message();
  EXPECT_EQ(torrent_tree_tests::mode_of(top), 0755u);
  EXPECT_EQ(torrent_tree_tests::mode_of(top + "/sub"), 0755u);
  const char* swap = "mv \"$1/sub\" \"$1/sub.aside\" && ln -s \"$2\" \"$1/sub\"";
  EXPECT_FALSE(torrent_tree_tests::as_nobody(swap, top, victim(base)));
  EXPECT_TRUE(fs::is_regular_file(top + "/sub/b"));

  fs::permissions(top, fs::perms::all);
  ASSERT_TRUE(torrent_tree_tests::as_nobody(swap, top, victim(base)));
  EXPECT_FALSE(remove_with_data(leecher, h));
  expect_victim_untouched(base);
}

// From the root down to the save path: another user's link on the way is not
// followed, their save folder not used, our save folder in a folder others may
// write without the sticky bit not trusted (they may swap it for their link at
// any time), and the user's own links are followed; nothing of the victim's is
// written or deleted.
TEST_F(TorrentTree, TheWayToTheSavePathIsLookedAtFromTheRoot) {
  if (!can_act_as_nobody()) GTEST_SKIP() << "needs root to act as another user (nobody)";
  int n = 0;
  for (const torrent_tree_tests::save_case& c : torrent_tree_tests::save_cases) run_save(c, n++);
}

// Once the download is done, the user opens the folder holding the save folder
// to all and nobody swaps the save folder for a link to the victim's: removing
// the torrent with its data deletes nothing through that link.
TEST_F(TorrentTree, RemovalWithDataNeverGoesThroughASwappedSaveFolder) {
  if (!can_act_as_nobody()) GTEST_SKIP() << "needs root to act as another user (nobody)";
  const std::string base = dir.file("swapped");
  make_folders(base);
  const std::string parent = base + "/pub";
  const std::string save = parent + "/dl";
  fs::create_directories(save);
  lt::session_params params(loopback::test_settings());
  params.disk_io_constructor = plain_file_disk_io_constructor();
  lt::session leecher(std::move(params));
  lt::torrent_handle h;
  const auto out = download(leecher, save, h, &profile);
  ASSERT_TRUE(out.finished) << out.error.message();

  fs::permissions(parent, fs::perms::all);
  ASSERT_TRUE(torrent_tree_tests::as_nobody("mv \"$1\" \"$1.aside\" && ln -s \"$2\" \"$1\"", save,
                                            victim(base)));
  EXPECT_FALSE(remove_with_data(leecher, h));
  expect_victim_untouched(base);
  EXPECT_TRUE(fs::is_regular_file(save + ".aside/.bash_profile"));
}

// A user with a private group of its own, under umask 002, seeds what another
// client of the user's left in 0775 folders three levels deep, and downloads into
// such a folder. Once the folders' group is one that holds another account the
// torrent stops, naming the folder and how to mend it; once mended, a start and a
// recheck reach seeding again.
TEST(TorrentTreeAccount, FoldersOfTheUsersOwnPrivateGroupAreTheUsers) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make accounts (useradd)";
  const torrent_tree_tests::scoped_umask umask(002);
  loopback::temp_folder dir;
  fs::permissions(dir.path(),
                  fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
  const loopback::test_account other;
  const loopback::test_account owner({other.name()});
  ASSERT_TRUE(other.made());
  ASSERT_TRUE(owner.made());
  const fs::path stage = dir.path() / "stage";
  loopback::write_random_file(stage / "Nest Pack/alpha/a1.bin", 50000);
  loopback::write_random_file(stage / "Nest Pack/alpha/deep/a2.bin", 30000);
  loopback::write_random_file(stage / "Nest Pack/b.bin", 20000);
  const loopback::test_torrent nest =
      loopback::make_torrent(stage / "Nest Pack", dir.path() / "nest.torrent");
  const std::string home = dir.file("home");
  fs::create_directory(home);
  ASSERT_EQ(::chown(home.c_str(), owner.uid(), owner.gid()), 0);
  // Another client of the user's, as the user under umask 002.
  ASSERT_EQ(loopback::run_command("setpriv --reuid=" + std::to_string(owner.uid()) +
                                  " --regid=" + std::to_string(owner.gid()) +
                                  " --init-groups sh -c 'umask 002 && mkdir \"$1/seeds\" "
                                  "\"$1/downloads\" && cp -R \"$2/Nest Pack\" \"$1/seeds/\"' sh " +
                                  home + " " + stage.string()),
            0);
  const std::string top = home + "/seeds/Nest Pack";
  for (const std::string& folder : {top, top + "/alpha", top + "/alpha/deep", home + "/downloads"})
    ASSERT_EQ(torrent_tree_tests::mode_of(folder), 0775u) << folder;

  const bool ran = loopback::run_as_account(owner.uid(), owner.gid(), {other.gid()}, [&] {
    const auto plain_session = [] {
      lt::session_params params(loopback::test_settings());
      params.disk_io_constructor = plain_file_disk_io_constructor();
      auto ses = std::make_unique<lt::session>(std::move(params));
      loopback::eventually([&] { return ses->listen_port() != 0; });
      return ses;
    };
    const std::unique_ptr<lt::session> seeder = plain_session();
    const std::unique_ptr<lt::session> leecher = plain_session();
    lt::error_code error;
    bool checked = false;
    const loopback::alert_handler on_seeder = [&](const std::vector<lt::alert*>& alerts) {
      for (lt::alert* a : alerts) {
        if (const auto* e = lt::alert_cast<lt::file_error_alert>(a)) error = e->error;
        if (lt::alert_cast<lt::torrent_checked_alert>(a)) checked = true;
      }
    };
    const lt::torrent_handle seed =
        seeder->add_torrent(loopback::add_params(nest, home + "/seeds"));
    const auto seeding = [&] {
      const lt::torrent_status st = seed.status();
      return st.state == lt::torrent_status::seeding && !st.errc;
    };
    EXPECT_TRUE(loopback::wait_until(
        *seeder, std::chrono::seconds(60), [&] { return seeding() || error; }, on_seeder));
    EXPECT_FALSE(error) << error.message();

    lt::torrent_handle down = leecher->add_torrent(loopback::add_params(nest, home + "/downloads"));
    lt::error_code down_error;
    bool finished = false;
    bool flushed = false;
    loopback::connect(down, *seeder);
    EXPECT_TRUE(loopback::wait_until(
        {{seeder.get(), on_seeder},
         {leecher.get(),
          [&](const std::vector<lt::alert*>& alerts) {
            for (lt::alert* a : alerts) {
              if (const auto* e = lt::alert_cast<lt::file_error_alert>(a)) down_error = e->error;
              if (lt::alert_cast<lt::torrent_finished_alert>(a)) {
                finished = true;
                down.flush_cache();
              }
              if (lt::alert_cast<lt::cache_flushed_alert>(a)) flushed = finished;
            }
          }}},
        std::chrono::seconds(60), [&] { return flushed || down_error || error; }));
    EXPECT_FALSE(down_error) << down_error.message();
    for (const char* name : {"alpha/a1.bin", "alpha/deep/a2.bin", "b.bin"})
      EXPECT_TRUE(torrent_tree_tests::contents_of(home + "/downloads/Nest Pack/" + name) ==
                  torrent_tree_tests::contents_of((stage / "Nest Pack" / name).string()))
          << name;

    // The folders' group now holds another account: the check stops, naming every
    // folder at once and the one command that mends them.
    for (const std::string& folder : {top, top + "/alpha", top + "/alpha/deep"})
      EXPECT_EQ(::chown(folder.c_str(), static_cast<uid_t>(-1), other.gid()), 0);
    error.clear();
    seed.force_recheck();
    EXPECT_TRUE(loopback::wait_until(
        *seeder, std::chrono::seconds(60), [&] { return bool(error); }, on_seeder));
    EXPECT_EQ(fault_of(error), top_state::open_folder) << error.message();
    EXPECT_EQ(error.message(),
              "Folders other users can write stand where the torrent's files go (not used): " +
                  top + ", " + top + "/alpha, " + top +
                  "/alpha/deep; make them sticky with one command and try again: chmod +t -- '" +
                  top + "' '" + top + "/alpha' '" + top + "/alpha/deep'");

    // Mended: a start as the web UI makes it, then a recheck, each reach seeding.
    for (const std::string& folder : {top, top + "/alpha", top + "/alpha/deep"})
      EXPECT_EQ(::chmod(folder.c_str(), 0755), 0);
    error.clear();
    checked = false;
    seed.clear_error();
    seed.unset_flags(lt::torrent_flags::upload_mode);
    seed.set_flags(lt::torrent_flags::auto_managed);
    seed.resume();
    // The refused check's other jobs may still tell their errors: the torrent's own
    // state is what counts.
    EXPECT_TRUE(loopback::wait_until(*seeder, std::chrono::seconds(60), seeding, on_seeder))
        << "state " << static_cast<int>(seed.status().state) << " " << seed.status().errc.message();
    checked = false;
    seed.force_recheck();
    EXPECT_TRUE(loopback::wait_until(
        *seeder, std::chrono::seconds(60), [&] { return checked && seeding(); }, on_seeder))
        << "state " << static_cast<int>(seed.status().state) << " " << seed.status().errc.message();
  });
  EXPECT_TRUE(ran);
}

}  // namespace pelmo::engine

namespace pelmo::engine {

// A household's folder shared by a group that holds another account: while it is
// not sticky, the other account may rename what the owner keeps there, so it is
// not used at all, and a removal with data deletes nothing through a folder they
// swapped in (the owner's own "Private" put in place of the torrent's
// "Documents"). Sticky, with the torrent's folders sticky too, it is used: a
// torrent another client left there (folders 2775 of the shared group, as umask
// 002 makes them) seeds once the folders named are made sticky.
TEST(TorrentTreeAccount, AGroupSharedFolderIsUsedOnlyWhenStickyAndNeverThroughASwap) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make accounts (useradd)";
  const torrent_tree_tests::scoped_umask umask(002);
  loopback::temp_folder dir;
  fs::permissions(dir.path(),
                  fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
  const loopback::test_account other;
  const loopback::test_account owner({other.name()});
  ASSERT_TRUE(other.made());
  ASSERT_TRUE(owner.made());
  const fs::path stage = dir.path() / "stage";
  loopback::write_random_file(stage / "Documents/readme.txt", 30000);
  loopback::write_random_file(stage / "Documents/letters/a.txt", 20000);
  const loopback::test_torrent documents =
      loopback::make_torrent(stage / "Documents", dir.path() / "documents.torrent");
  // The shared folder: the owner's, of the group that holds the other account.
  const std::string shared = dir.file("shared");
  fs::create_directory(shared);
  ASSERT_EQ(::chown(shared.c_str(), owner.uid(), other.gid()), 0);
  ASSERT_EQ(::chmod(shared.c_str(), 02775), 0);
  // Another client of the owner's left the torrent there, and the owner keeps a
  // private folder beside it.
  ASSERT_EQ(loopback::run_command("setpriv --reuid=" + std::to_string(owner.uid()) +
                                  " --regid=" + std::to_string(owner.gid()) +
                                  " --init-groups sh -c 'umask 002 && cp -R \"$2/Documents\" "
                                  "\"$1/\" && mkdir -m 0700 \"$1/Private\" && printf mine > "
                                  "\"$1/Private/readme.txt\"' sh " +
                                  shared + " " + stage.string()),
            0);
  const std::string top = shared + "/Documents";
  EXPECT_EQ(torrent_tree_tests::mode_of(top), 02775u);

  std::unique_ptr<lt::session> ses;
  ASSERT_TRUE(loopback::run_as_account(owner.uid(), owner.gid(), {other.gid()}, [&] {
    lt::session_params params(loopback::test_settings());
    params.disk_io_constructor = plain_file_disk_io_constructor();
    ses = std::make_unique<lt::session>(std::move(params));
  }));
  lt::error_code error;
  bool deleted = false;
  bool delete_failed = false;
  const loopback::alert_handler on_alerts = [&](const std::vector<lt::alert*>& alerts) {
    for (lt::alert* a : alerts) {
      if (const auto* e = lt::alert_cast<lt::file_error_alert>(a)) error = e->error;
      deleted = deleted || lt::alert_cast<lt::torrent_deleted_alert>(a);
      delete_failed = delete_failed || lt::alert_cast<lt::torrent_delete_failed_alert>(a);
    }
  };
  const auto seeding = [](const lt::torrent_handle& h) {
    const lt::torrent_status st = h.status();
    return st.state == lt::torrent_status::seeding && !st.errc;
  };

  // Not sticky: the shared folder is refused, and with it the torrent's folders,
  // all named at once.
  lt::torrent_handle h = ses->add_torrent(loopback::add_params(documents, shared));
  EXPECT_TRUE(loopback::wait_until(
      *ses, std::chrono::seconds(60), [&] { return bool(error); }, on_alerts));
  EXPECT_EQ(fault_of(error), top_state::open_folder) << error.message();
  EXPECT_EQ(error.message(),
            "Folders other users can write stand where the torrent's files go (not used): " +
                shared + ", " + top + ", " + top +
                "/letters; make them sticky with one command and try again: chmod +t -- '" +
                shared + "' '" + top + "' '" + top + "/letters'");

  // The other account swaps the torrent's folder for the owner's private one; the
  // removal with data deletes nothing of it.
  ASSERT_TRUE(loopback::run_as_account(other.uid(), other.gid(), {}, [&] {
    EXPECT_EQ(::rename(top.c_str(), (top + ".x").c_str()), 0);
    EXPECT_EQ(::rename((shared + "/Private").c_str(), top.c_str()), 0);
  }));
  ses->remove_torrent(h, lt::session::delete_files);
  EXPECT_TRUE(loopback::wait_until(
      *ses, std::chrono::seconds(30), [&] { return deleted || delete_failed; }, on_alerts));
  EXPECT_EQ(torrent_tree_tests::contents_of(top + "/readme.txt"), "mine");
  EXPECT_TRUE(fs::is_regular_file(top + ".x/letters/a.txt"));

  // Put back and made sticky: the torrent's own folders, 2775 of the shared group,
  // are named in one refusal; its one command, run by the owner, mends them all,
  // and one start seeds.
  ASSERT_EQ(::rename(top.c_str(), (shared + "/Private").c_str()), 0);
  ASSERT_EQ(::rename((top + ".x").c_str(), top.c_str()), 0);
  ASSERT_EQ(::chmod(shared.c_str(), 03775), 0);
  error.clear();
  h = ses->add_torrent(loopback::add_params(documents, shared));
  EXPECT_TRUE(loopback::wait_until(
      *ses, std::chrono::seconds(60), [&] { return bool(error); }, on_alerts));
  EXPECT_EQ(fault_of(error), top_state::open_folder) << error.message();
  const std::string told = error.message();
  const std::string command = "chmod +t -- '" + top + "' '" + top + "/letters'";
  EXPECT_EQ(told, "Folders other users can write stand where the torrent's files go (not used): " +
                      top + ", " + top +
                      "/letters; make them sticky with one command and try again: " + command);
  ASSERT_TRUE(torrent_tree_tests::as_account(owner, told.substr(told.rfind(": ") + 2)));
  for (const std::string& folder : {top, top + "/letters"})
    EXPECT_EQ(torrent_tree_tests::mode_of(folder), 03775u) << folder;
  error.clear();
  h.clear_error();
  h.unset_flags(lt::torrent_flags::upload_mode);
  h.set_flags(lt::torrent_flags::auto_managed);
  h.resume();
  EXPECT_TRUE(loopback::wait_until(
      *ses, std::chrono::seconds(60), [&] { return seeding(h); }, on_alerts))
      << "state " << static_cast<int>(h.status().state) << " " << h.status().errc.message();
  EXPECT_EQ(torrent_tree_tests::contents_of(shared + "/Private/readme.txt"), "mine");
  ses.reset();
}

}  // namespace pelmo::engine

namespace pelmo::engine {

// A household's shared folder both ways: the folders the program makes for a
// download follow the umask as other clients' do, with the set-group-ID bit and
// the group (or the access list entries) of the shared folder; where that lets the
// other account write them they are sticky, so the other account adds its files
// there but cannot rename or remove the program's, and a recheck still seeds.
TEST(TorrentTreeAccount, AHouseholdFolderIsSharedBothWays) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make accounts (useradd)";
  if (std::system("command -v setfacl >/dev/null") != 0) GTEST_SKIP() << "setfacl missing";
  const loopback::test_account other;
  const loopback::test_account owner({other.name()});
  ASSERT_TRUE(other.made());
  ASSERT_TRUE(owner.made());
  const struct {
    const char* what;
    mode_t umask;
    // Makes the shared folder "$1", as the owner under the umask.
    std::string shared;
    mode_t made;  // the mode of the folders made for the download
    bool other_adds;
  } cases[] = {
      {"a 3775 group folder under umask 002", 002,
       "umask 002 && mkdir \"$1\" && chgrp " + other.name() + " \"$1\" && chmod 3775 \"$1\"", 03775,
       true},
      {"a 3775 group folder under umask 022", 022,
       "umask 022 && mkdir \"$1\" && chgrp " + other.name() + " \"$1\" && chmod 3775 \"$1\"", 02755,
       false},
      {"a sticky folder an access list shares, its entries handed down", 022,
       "umask 022 && mkdir -m 1755 \"$1\" && setfacl -m u:" + other.name() +
           ":rwx,d:u:" + other.name() + ":rwx \"$1\"",
       01775, true},
  };
  const auto seeding = [](const lt::torrent_handle& h) {
    const lt::torrent_status st = h.status();
    return st.state == lt::torrent_status::seeding && !st.errc;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const torrent_tree_tests::scoped_umask umask(c.umask);
    loopback::temp_folder dir;
    fs::permissions(dir.path(),
                    fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
    const fs::path stage = dir.path() / "stage";
    loopback::write_random_file(stage / "Album/cover.jpg", 30000);
    loopback::write_random_file(stage / "Album/disc 1/01.flac", 40000);
    const loopback::test_torrent album =
        loopback::make_torrent(stage / "Album", dir.path() / "album.torrent");
    const std::string home = dir.file("home");
    fs::create_directory(home);
    ASSERT_EQ(::chown(home.c_str(), owner.uid(), owner.gid()), 0);
    const std::string shared = home + "/shared";
    ASSERT_TRUE(torrent_tree_tests::as_account(owner, c.shared, shared)) << "as the owner";
    const std::string top = shared + "/Album";
    // The sessions run as the owner (their threads keep the credentials of the
    // thread that made them); the other account acts from here.
    std::unique_ptr<lt::session> seeder;
    std::unique_ptr<lt::session> ses;
    ASSERT_TRUE(loopback::run_as_account(owner.uid(), owner.gid(), {other.gid()}, [&] {
      seeder = loopback::make_session();
      lt::session_params params(loopback::test_settings());
      params.disk_io_constructor = plain_file_disk_io_constructor();
      ses = std::make_unique<lt::session>(std::move(params));
    }));
    seeder->add_torrent(loopback::add_params(album, stage.string()));
    lt::error_code error;
    bool finished = false;
    bool flushed = false;
    lt::torrent_handle h = ses->add_torrent(loopback::add_params(album, shared));
    const loopback::alert_handler on_alerts = [&](const std::vector<lt::alert*>& alerts) {
      for (lt::alert* a : alerts) {
        if (const auto* e = lt::alert_cast<lt::file_error_alert>(a)) error = e->error;
        if (lt::alert_cast<lt::torrent_finished_alert>(a)) {
          finished = true;
          h.flush_cache();
        }
        if (lt::alert_cast<lt::cache_flushed_alert>(a)) flushed = finished;
      }
    };
    loopback::connect(h, *seeder);
    EXPECT_TRUE(loopback::wait_until({{seeder.get(), {}}, {ses.get(), on_alerts}},
                                     std::chrono::seconds(60),
                                     [&] { return flushed || bool(error); }));
    EXPECT_FALSE(error) << error.message();
    for (const std::string& folder : {top, top + "/disc 1"})
      EXPECT_EQ(torrent_tree_tests::mode_of(folder), c.made) << folder;

    // The other account adds its file beside the program's (or may not, as the
    // umask says), and cannot take the program's away.
    EXPECT_EQ(
        torrent_tree_tests::as_account(
            other, "printf theirs > " + torrent_tree_tests::quoted(top + "/disc 1/notes.txt")),
        c.other_adds);
    EXPECT_FALSE(torrent_tree_tests::as_account(
        other, "mv " + torrent_tree_tests::quoted(top + "/disc 1/01.flac") + " " +
                   torrent_tree_tests::quoted(top + "/01.flac.x")));
    // The folders pass the program's rule: a recheck seeds.
    error.clear();
    h.force_recheck();
    EXPECT_TRUE(loopback::wait_until(
        *ses, std::chrono::seconds(60), [&] { return seeding(h) || bool(error); }, on_alerts));
    EXPECT_FALSE(error) << error.message();
    EXPECT_TRUE(seeding(h));
    EXPECT_EQ(torrent_tree_tests::contents_of(top + "/disc 1/01.flac"),
              torrent_tree_tests::contents_of((stage / "Album/disc 1/01.flac").string()));
    if (c.other_adds) {
      EXPECT_EQ(torrent_tree_tests::contents_of(top + "/disc 1/notes.txt"), "theirs");
    }
    ses.reset();
    seeder.reset();
  }
}

}  // namespace pelmo::engine
