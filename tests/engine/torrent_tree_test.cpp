// Below a torrent's top, at every depth: another user's link is never followed,
// their folder or file never used, a folder others may write counts as theirs,
// the folders made for a torrent are ours alone, and removing a torrent with its
// data never goes through their link. A real swarm downloads into a download
// folder every user can write (1777), under umask 002, with nobody a member of
// our group, as on a machine where the owner shares a group.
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

#include "engine/forwarding_disk_io.hpp"
#include "engine/plain_file_disk_io.hpp"
#include "engine/top_entries.hpp"
#include "tests/support/loopback_swarm.hpp"
#include "tests/support/other_user.hpp"
#include "tests/support/scoped_env.hpp"
#include "tests/support/temp_folder.hpp"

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

// Runs the shell `script` as nobody, a member of our group, with "$1" the
// torrent's folder and "$2" the victim's; true when it succeeded.
bool as_nobody(const std::string& script, const std::string& top, const std::string& victim) {
  return loopback::run_as_nobody(
      {"sh", "-c", "exec 2>/dev/null; umask 0; " + script, "sh", top, victim}, true);
}

// Runs the shell `script` as ourselves, with "$1" and "$2" as above; true when it
// succeeded.
bool as_us(const std::string& script, const std::string& top, const std::string& victim) {
  std::vector<std::string> args = {"sh", "-ec", script, "sh", top, victim};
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
    {"our 0775 folder, nobody in our group", "mkdir -m 0775 \"$1\"", "", false,
     top_state::open_folder},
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
    {"nothing there: nobody plants in the torrent's folder at the first write", "",
     "ln -s \"$2/.bash_profile\" \"$1/zz.profile\" || mkdir \"$1/sub/zz\"", true,
     top_state::present},
};

class TorrentTree : public ::testing::Test {
 protected:
  TorrentTree() {
    loopback::write_random_file(dir.path() / "seed/X/.bash_profile", 40000);
    loopback::write_random_file(dir.path() / "seed/X/notes.txt", 20000);
    loopback::write_random_file(dir.path() / "seed/X/sub/b", 30000);
    torrent = loopback::make_torrent(dir.path() / "seed/X", dir.path() / "X.torrent");
    seeder->add_torrent(loopback::add_params(torrent, dir.path() / "seed"));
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

  // Adds the torrent into `save` and downloads it to its end: finished and
  // flushed, or stopped with an error.
  outcome download(lt::session& leecher, const std::string& save, lt::torrent_handle& h) {
    outcome out;
    bool finished = false;
    const loopback::alert_handler on_alerts = [&](const std::vector<lt::alert*>& alerts) {
      for (lt::alert* a : alerts) {
        if (const auto* e = lt::alert_cast<lt::file_error_alert>(a)) out.error = e->error;
        if (lt::alert_cast<lt::torrent_finished_alert>(a)) {
          finished = true;
          h.flush_cache();
        }
        if (lt::alert_cast<lt::cache_flushed_alert>(a)) out.finished = finished;
      }
    };
    h = leecher.add_torrent(loopback::add_params(torrent, save));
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
      EXPECT_EQ(out.error, foreign_entry_error(c.stops));
      EXPECT_EQ(h.status().errc, foreign_entry_error(c.stops));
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

  loopback::temp_folder dir;
  const scoped_env appdata{"APPDATA", dir.file("appdata").c_str()};
  const mode_t m_umask = ::umask(002);
  std::unique_ptr<lt::session> seeder = loopback::make_session();
  loopback::test_torrent torrent;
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

}  // namespace pelmo::engine
