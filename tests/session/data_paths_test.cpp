#include "session/data_paths.hpp"

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "session/data_folder_rule.hpp"
#include "session/waiting_folders.hpp"
#include "tests/support/loopback_swarm.hpp"
#include "tests/support/scoped_env.hpp"

#include "tests/support/small_volume.hpp"

namespace pelmo::session {

namespace fs = std::filesystem;

namespace {

const char* const path_variables[] = {
    "APPDATA", "XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_DOWNLOAD_DIR", "HOME", "TMPDIR",
    "TMP",     "TEMP",          "TEMPDIR"};

std::string replace_all(std::string text, const std::string& from, const std::string& to) {
  for (std::size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size())
    text.replace(at, from.size(), to);
  return text;
}

// Each test starts with every path variable unset except those it sets, in a
// fresh folder of its own; the environment is put back afterwards.
class DataPaths : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : path_variables) set(name, nullptr);
  }
  void TearDown() override {
    // Newest first, so that a variable set twice gets its first value back.
    while (!env_.empty()) env_.pop_back();
  }
  // Sets (or, with null, unsets) a variable until the end of the test.
  void set(const char* name, const char* value) {
    env_.push_back(std::make_unique<scoped_env>(name, value));
  }
  void set(const char* name, const std::string& value) { set(name, value.c_str()); }
  static void write(const fs::path& file, const std::string& text) {
    fs::create_directories(file.parent_path());
    std::ofstream(file) << text;
  }

  loopback::temp_folder root_{"pelmo-paths"};
  fs::path root() const { return root_.path(); }
  std::vector<std::unique_ptr<scoped_env>> env_;
};

TEST_F(DataPaths, FolderFollowsTheEnvironment) {
  struct env_case {
    const char* appdata;
    const char* xdg_data_home;
    const char* home;
    const char* expected;
  };
  const env_case cases[] = {
      {"/data/roaming", "/xdg", "/home/u", "/data/roaming/Pelmora"},
      // A folder ending in a separator keeps it; the joins after add none.
      {"/data/roaming/", nullptr, nullptr, "/data/roaming//Pelmora"},
      {"", "/xdg", "/home/u", "/xdg/Pelmora"},
      {nullptr, "/xdg", "/home/u", "/xdg/Pelmora"},
      {nullptr, "/xdg/", "/home/u", "/xdg/Pelmora"},
      {nullptr, "relative/xdg", "/home/u", "/home/u/.local/share/Pelmora"},
      {nullptr, nullptr, "/home/u", "/home/u/.local/share/Pelmora"},
      {nullptr, "", "/home/u/", "/home/u/.local/share/Pelmora"},
      {nullptr, nullptr, nullptr, "./Pelmora"},
  };
  for (const env_case& c : cases) {
    set("APPDATA", c.appdata);
    set("XDG_DATA_HOME", c.xdg_data_home);
    set("HOME", c.home);
    SCOPED_TRACE(c.expected);
    EXPECT_EQ(app_data_dir(), c.expected);
    EXPECT_EQ(web_data_dir(), c.expected);
    EXPECT_EQ(shell_data_dir(), c.expected);
  }
}

TEST_F(DataPaths, FileNamesJoinTheDataFolder) {
  set("APPDATA", "/data/roaming");
  const std::pair<std::string, std::string> cases[] = {
      {log_file_path(), "/data/roaming/Pelmora/pelmo.log"},
      {users_conf_path(), "/data/roaming/Pelmora/users.conf"},
      {resume_db_path(), "/data/roaming/Pelmora/resume.dat"},
      {session_state_path(), "/data/roaming/Pelmora/.ses_state"},
      {settings_file_path(), "/data/roaming/Pelmora/settings.dat"},
      {store_db_path(), "/data/roaming/Pelmora/store.dat"},
      {app_data_file("x.txt"), "/data/roaming/Pelmora/x.txt"},
  };
  for (const auto& [actual, expected] : cases) EXPECT_EQ(actual, expected);

  // Nothing is cached: a new value is seen at once.
  set("APPDATA", "/other/");
  EXPECT_EQ(settings_file_path(), "/other//Pelmora/settings.dat");
}

// The data folder is private whatever the umask is; the umask stays the user's,
// and the parents made on the way are the user's ordinary folders.
TEST_F(DataPaths, PrepareCreatesAPrivateFolderAndKeepsTheUmask) {
  mode_t old_mask = ::umask(022);
  set("APPDATA", (root() / "a" / "b").string());
  std::string error = "stale";
  EXPECT_TRUE(prepare_app_data_dir(&error));
  EXPECT_EQ(error, "");

  mode_t mask_now = ::umask(old_mask);
  EXPECT_EQ(mask_now, 022u);

  const struct {
    fs::path dir;
    mode_t mode;
  } cases[] = {
      {root() / "a", 0755},
      {root() / "a" / "b", 0755},
      {root() / "a" / "b" / "Pelmora", 0700},
  };
  for (const auto& c : cases) {
    struct stat info;
    ASSERT_EQ(::stat(c.dir.c_str(), &info), 0) << c.dir;
    EXPECT_TRUE(S_ISDIR(info.st_mode)) << c.dir;
    EXPECT_EQ(info.st_mode & 0777, c.mode) << c.dir;
  }
  EXPECT_EQ(fs::path(settings_file_path()).parent_path(), root() / "a" / "b" / "Pelmora");
}

TEST_F(DataPaths, PrepareNarrowsAnExistingFolderAndIsRepeatable) {
  mode_t old_mask = ::umask(022);
  fs::create_directories(root() / "Pelmora");
  ::chmod((root() / "Pelmora").c_str(), 0755);
  set("APPDATA", root().string());
  EXPECT_TRUE(prepare_app_data_dir());
  EXPECT_TRUE(prepare_app_data_dir());
  ::umask(old_mask);
  struct stat info;
  ASSERT_EQ(::stat((root() / "Pelmora").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
}

TEST_F(DataPaths, PrepareFailsWhenAFileIsInTheWay) {
  mode_t old_mask = ::umask(022);
  write(root() / "Pelmora", "not a folder");
  set("APPDATA", root().string());
  std::string error;
  EXPECT_FALSE(prepare_app_data_dir(&error));
  ::umask(old_mask);
  EXPECT_NE(error.find((root() / "Pelmora").string()), std::string::npos) << error;
}

// An existing folder that cannot be written is reported as such, with the path
// and the system's reason.
TEST_F(DataPaths, PrepareSaysWhenTheFolderIsNotWritable) {
  PELMO_REQUIRE_MOUNTING();
  const fs::path dir = root() / "Pelmora";
  small_volume read_only(dir.string(), 64 * 1024, /*read_only=*/true);
  set("APPDATA", root().string());
  std::string error;
  errno = 0;
  EXPECT_FALSE(prepare_app_data_dir(&error));
  EXPECT_EQ(errno, EROFS);
  EXPECT_EQ(error, "the data folder " + dir.string() + " is not writable: Read-only file system");
}

TEST_F(DataPaths, TempFolderIsCreatedWhenMissing) {
  fs::path wanted = root() / "tmp" / "deeper";
  set("TMPDIR", wanted.string());
  EXPECT_EQ(fs::path(temp_dir_path()), wanted);
  EXPECT_TRUE(fs::is_directory(wanted));

  // Already there: returned as it is.
  EXPECT_EQ(fs::path(temp_dir_path()), wanted);
}

TEST_F(DataPaths, TempFolderFallsBackToTheWorkingFolder) {
  write(root() / "file", "x");
  set("TMPDIR", (root() / "file" / "below").string());
  EXPECT_EQ(temp_dir_path(), ".");
}

TEST_F(DataPaths, DownloadFolderComesFromUserDirs) {
  struct dirs_case {
    const char* file_text;
    const char* expected;
  };
  const dirs_case cases[] = {
      {"# written by xdg-user-dirs-update\nXDG_DESKTOP_DIR=\"$HOME/Desktop\"\n"
       "XDG_DOWNLOAD_DIR=\"$HOME/Fetched\"\n",
       "$HOME/Fetched"},
      {"XDG_DOWNLOAD_DIR=\"${HOME}/Braced\"\n", "$HOME/Braced"},
      {"  XDG_DOWNLOAD_DIR=$HOME/Bare # a comment\n", "$HOME/Bare"},
      {"XDG_DOWNLOAD_DIR=\"$R/dl\"\r\n", "$R/dl"},
      {"XDG_DOWNLOAD_DIR=\"$HOME/With \\\"quote\\\"\"\n", "$HOME/With \"quote\""},
      // Relative values are not allowed: the fallbacks apply.
      {"XDG_DOWNLOAD_DIR=\"dl\"\n", "$HOME/Downloads"},
      {"XDG_DOWNLOAD_DIR=\"$HOMEX/dl\"\n", "$HOME/Downloads"},
      {"XDG_DOCUMENTS_DIR=\"$HOME/Docs\"\n", "$HOME/Downloads"},
  };
  const fs::path home = root() / "home";
  fs::create_directories(home);
  set("HOME", home.string());
  for (const dirs_case& c : cases) {
    write(home / ".config" / "user-dirs.dirs", replace_all(c.file_text, "$R", root().string()));
    const std::string expected =
        replace_all(replace_all(c.expected, "$R", root().string()), "$HOME", home.string());
    EXPECT_EQ(default_download_dir(), expected) << c.file_text;
  }
}

// Where the downloads go, and which folder is made for them. In the texts "$R"
// is the case's own temporary folder; "$HOME" is left for the function to expand.
TEST_F(DataPaths, DownloadFolderIsMadeWhenMissing) {
  enum class home_kind { unset, folder, missing, file };
  struct download_case {
    const char* name;
    home_kind home;
    const char* environment;  // XDG_DOWNLOAD_DIR, or null
    const char* user_dirs;    // the text of user-dirs.dirs, or null
    bool config_home;         // the file lies in $XDG_CONFIG_HOME = $R/config
    const char* in_the_way;   // a regular file made first, or null
    const char* existing;     // a folder made first, or null
    const char* expected;
    bool made;  // the expected folder did not exist before
  };
  const home_kind folder = home_kind::folder;
  const download_case cases[] = {
      {"the environment comes first", folder, "$R/env-dl", "XDG_DOWNLOAD_DIR=\"$HOME/Fetched\"\n",
       false, nullptr, nullptr, "$R/env-dl", true},
      {"the environment's $HOME is expanded", folder, "$HOME/EnvDl", nullptr, false, nullptr,
       nullptr, "$R/home/EnvDl", true},
      {"a relative environment value is ignored", folder, "dl",
       "XDG_DOWNLOAD_DIR=\"$HOME/Fetched\"\n", false, nullptr, nullptr, "$R/home/Fetched", true},
      {"user-dirs.dirs in ~/.config", folder, nullptr, "XDG_DOWNLOAD_DIR=\"$HOME/Fetched\"\n",
       false, nullptr, nullptr, "$R/home/Fetched", true},
      {"user-dirs.dirs in $XDG_CONFIG_HOME", folder, nullptr, "XDG_DOWNLOAD_DIR=\"$R/cfg-dl\"\n",
       true, nullptr, nullptr, "$R/cfg-dl", true},
      {"nothing configured: ~/Downloads", folder, nullptr, nullptr, false, nullptr, nullptr,
       "$R/home/Downloads", true},
      {"an existing ~/Downloads", folder, nullptr, nullptr, false, nullptr, "$R/home/Downloads",
       "$R/home/Downloads", false},
      {"an existing configured folder", folder, "$R/env-dl", nullptr, false, nullptr, "$R/env-dl",
       "$R/env-dl", false},
      // Outside the home folder only the folder itself is made, never a missing
      // parent; below it the parents are made too.
      {"a configured folder below a missing one", folder, "$R/unmounted/dl", nullptr, false,
       nullptr, nullptr, "$R/home/Downloads", true},
      {"a nested folder below the home folder", folder, nullptr, "XDG_DOWNLOAD_DIR=\"$HOME/a/b\"\n",
       false, nullptr, nullptr, "$R/home/a/b", true},
      {"a configured name taken by a file", folder, "$R/taken", nullptr, false, "$R/taken", nullptr,
       "$R/home/Downloads", true},
      {"~/Downloads taken by a file", folder, nullptr, nullptr, false, "$R/home/Downloads", nullptr,
       ".", false},
      {"a home folder that is not there", home_kind::missing, nullptr, nullptr, false, nullptr,
       nullptr, ".", false},
      {"a home that cannot hold a folder", home_kind::file, nullptr, nullptr, false, nullptr,
       nullptr, ".", false},
      {"no home", home_kind::unset, nullptr, nullptr, false, nullptr, nullptr, ".", false},
      {"no home, an absolute folder configured", home_kind::unset, "$R/env-dl", nullptr, false,
       nullptr, nullptr, "$R/env-dl", true},
      {"no home to expand $HOME with", home_kind::unset, "$HOME/dl", nullptr, false, nullptr,
       nullptr, ".", false},
  };
  // As in the program: what it makes is private.
  const mode_t old_mask = ::umask(077);
  int index = 0;
  for (const download_case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path case_root = root() / ("case" + std::to_string(index++));
    fs::create_directories(case_root);
    const auto expand = [&](const char* text) {
      return replace_all(text ? text : "", "$R", case_root.string());
    };
    const fs::path home = case_root / "home";
    if (c.home == home_kind::folder) fs::create_directories(home);
    if (c.home == home_kind::file) write(home, "not a folder");
    scoped_env home_env("HOME", c.home == home_kind::unset ? nullptr : home.c_str());
    const std::string environment = expand(c.environment);
    scoped_env download_env("XDG_DOWNLOAD_DIR", c.environment ? environment.c_str() : nullptr);
    const fs::path config = c.config_home ? case_root / "config" : home / ".config";
    scoped_env config_env("XDG_CONFIG_HOME", c.config_home ? config.c_str() : nullptr);
    if (c.user_dirs) write(config / "user-dirs.dirs", expand(c.user_dirs));
    if (c.in_the_way) write(expand(c.in_the_way), "a file");
    if (c.existing) fs::create_directories(expand(c.existing));

    const std::string expected = expand(c.expected);
    const bool existed = fs::exists(expected);
    EXPECT_EQ(default_download_dir(), expected);
    if (expected != ".") {
      struct stat info;
      const bool found = ::stat(expected.c_str(), &info) == 0;
      EXPECT_TRUE(found && S_ISDIR(info.st_mode));
      if (!found) continue;
      EXPECT_EQ(!existed, c.made);
      if (c.made) {
        EXPECT_EQ(info.st_mode & 0777, 0700u);
      }
    }
    // Nothing else was made: no missing parent, no missing home.
    EXPECT_FALSE(fs::exists(case_root / "unmounted"));
    if (c.home == home_kind::missing) {
      EXPECT_FALSE(fs::exists(home));
    }
  }
  ::umask(old_mask);
}

}  // namespace

TEST_F(DataPaths, FilesLandingInTheDataFolderAreFound) {
  set("APPDATA", root().string());
  const fs::path data = root() / "Pelmora";
  fs::create_directories(data);
  fs::create_directories(root() / "save");
  // A folder link into the data folder, and a file link to a file not made yet.
  fs::create_directory_symlink(data, root() / "save" / "to_data");
  fs::create_symlink(data / "users.conf", root() / "save" / "users.conf");
  const struct {
    std::string file;
    bool inside;
  } cases[] = {
      {(root() / "save" / "film.mkv").string(), false},
      {(root() / "Pelmora" / "users.conf").string(), true},
      {(root() / "save" / ".." / "Pelmora" / "settings.dat").string(), true},
      {(root() / "save" / "to_data" / "helper" / "helper").string(), true},
      {(root() / "save" / "users.conf").string(), true},
      {(root() / "Pelmora-other" / "x").string(), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    const std::vector<std::string> files{(root() / "save" / "a").string(), c.file};
    EXPECT_EQ(first_inside_data_folder(files), c.inside ? 1u : 2u);
  }
}

// The own downloads folder made after folders elsewhere and in the data folder
// were checked is told from the rest of the data folder.
TEST_F(DataPaths, TheOwnDownloadsFolderMadeLaterIsKnown) {
  set("APPDATA", root().string());
  const fs::path data = root() / "Pelmora";
  fs::create_directories(data / "sub");
  fs::create_directories(root() / "save");
  const std::string elsewhere = (root() / "save" / "a").string();
  const std::string in_data = (data / "sub" / "b").string();
  const std::string in_own = (data / "updates" / "c").string();
  EXPECT_EQ(first_inside_data_folder({elsewhere, in_data}), 1u);
  EXPECT_EQ(first_inside_data_folder({elsewhere, in_own}, true),
            1u);  // not made yet
  EXPECT_FALSE(inside_own_downloads(own_downloads_dir()));

  fs::create_directories(data / "updates");
  EXPECT_TRUE(inside_own_downloads(own_downloads_dir()));
  EXPECT_EQ(first_inside_data_folder({elsewhere, in_own}, true), 2u);
  EXPECT_EQ(first_inside_data_folder({elsewhere, in_own}), 1u);
  EXPECT_EQ(first_inside_data_folder({elsewhere, in_data}, true), 1u);
}

// Another mount of the data folder is the data folder: the same device and inode.
TEST_F(DataPaths, ABindMountOfTheDataFolderIsTheDataFolder) {
  set("APPDATA", root().string());
  const fs::path data = root() / "Pelmora";
  fs::create_directories(data / "sub");
  const fs::path alias = root() / "alias";
  fs::create_directories(alias);
  if (::mount(data.c_str(), alias.c_str(), nullptr, MS_BIND, nullptr) != 0)
    GTEST_SKIP() << "no bind mount here: " << std::strerror(errno);
  struct unmount {
    std::string at;
    ~unmount() { ::umount2(at.c_str(), MNT_DETACH); }
  } const unmounted{alias.string()};
  EXPECT_TRUE(inside_data_folder(alias.string()));
  EXPECT_TRUE(inside_data_folder((alias / "sub" / "new").string()));
  EXPECT_EQ(first_inside_data_folder({(alias / "users.conf").string()}), 0u);
  EXPECT_FALSE(inside_data_folder(root().string()));
}

TEST_F(DataPaths, WaitingFoldersArePrivateAndNew) {
  set("TMPDIR", root().string());
  // Another user's link under the shared name, to a folder of this user's.
  fs::create_directories(root() / "mine");
  const fs::path shared = root() / ("pelmo-waiting-" + std::to_string(::geteuid()));
  fs::create_directory_symlink(root() / "mine", shared);
  const std::string first = new_waiting_folder();
  const std::string second = new_waiting_folder();
  ASSERT_FALSE(first.empty());
  EXPECT_NE(first, second);
  for (const std::string& folder : {first, second}) {
    SCOPED_TRACE(folder);
    for (const fs::path& own : {fs::path(folder), fs::path(folder).parent_path()}) {
      struct stat st {};
      ASSERT_EQ(::lstat(own.c_str(), &st), 0);
      EXPECT_TRUE(S_ISDIR(st.st_mode));
      EXPECT_EQ(st.st_mode & 0777, 0700u);
      EXPECT_EQ(st.st_uid, ::geteuid());
    }
    EXPECT_TRUE(fs::is_empty(folder));
    EXPECT_EQ(fs::path(folder).parent_path().parent_path(), root());
    EXPECT_NE(fs::path(folder).parent_path(), shared);
  }
  EXPECT_TRUE(fs::is_empty(root() / "mine"));
}

// At start, the empty folders of runs that ended go: those named by a process
// that no longer runs and the unnamed ones of older runs. A running process's
// folders, anything with a file in it and other names stay.
TEST_F(DataPaths, StaleWaitingFoldersOfEndedRunsAreRemoved) {
  set("TMPDIR", root().string());
  const fs::path base = root() / ("pelmo-waiting-" + std::to_string(::geteuid()));
  fs::create_directories(base);
  ::chmod(base.c_str(), 0700);
  // A process that has ended: its number names no running process now.
  const pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  ASSERT_GT(child, 0);
  ASSERT_EQ(::waitpid(child, nullptr, 0), child);
  const std::string ended = std::to_string(child);
  const std::string running = std::to_string(::getppid());
  const struct {
    std::string name;
    bool with_file;
    bool stays;
  } cases[] = {
      {ended + "-a1B2c3", false, false},
      {ended + "-d4E5f6", true, true},
      {"Xy12Zq", false, false},
      {"Xy12Zr", true, true},
      {running + "-g7H8i9", false, true},
      {std::to_string(::getpid()) + "-j0K1l2", false, true},
      {"notes", false, true},
      {"x-y", false, true},
  };
  for (const auto& c : cases) {
    fs::create_directories(base / c.name);
    if (c.with_file) write(base / c.name / "part.bin", "data");
  }
  EXPECT_EQ(remove_stale_waiting_folders(), 2);
  for (const auto& c : cases) EXPECT_EQ(fs::exists(base / c.name), c.stays) << c.name;

  // Another user's (or a link's) folder under the name is not looked into.
  fs::remove_all(base);
  fs::create_directories(root() / "elsewhere" / (ended + "-m3N4o5"));
  fs::create_directory_symlink(root() / "elsewhere", base);
  EXPECT_EQ(remove_stale_waiting_folders(), 0);
  EXPECT_TRUE(fs::exists(root() / "elsewhere" / (ended + "-m3N4o5")));
}

// Where the shared name is not this user's folder, each run waits in a folder
// made for it: that goes with its last torrent's folder, and at a start, the
// stale folders in those of runs that ended go as in the shared one, and then
// such a folder itself when empty. Another user's, a link's, one in use and one
// holding a download stay.
TEST_F(DataPaths, WaitingFoldersMadeForARunGoAsTheSharedOnesDo) {
  set("TMPDIR", root().string());
  const std::string shared_name = "pelmo-waiting-" + std::to_string(::geteuid());
  fs::create_directories(root() / "elsewhere");
  fs::create_directory_symlink(root() / "elsewhere", root() / shared_name);

  const std::string first = new_waiting_folder();
  const std::string second = new_waiting_folder();
  ASSERT_FALSE(first.empty());
  const fs::path own = fs::path(first).parent_path();
  EXPECT_EQ(fs::path(second).parent_path(), own);
  EXPECT_EQ(own.parent_path(), root());
  EXPECT_EQ(own.filename().string().rfind(shared_name + "-", 0), 0u);
  EXPECT_TRUE(release_waiting_folder(first));
  EXPECT_TRUE(fs::is_directory(own));
  // A start while this run waits leaves its folder alone.
  EXPECT_EQ(remove_stale_waiting_folders(), 0);
  EXPECT_TRUE(fs::is_directory(second));
  EXPECT_TRUE(release_waiting_folder(second));
  EXPECT_FALSE(fs::exists(own));
  // A new one is made once it is needed again.
  const std::string third = new_waiting_folder();
  ASSERT_FALSE(third.empty());
  EXPECT_TRUE(release_waiting_folder(third));
  EXPECT_FALSE(fs::exists(fs::path(third).parent_path()));

  const pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  ASSERT_GT(child, 0);
  ASSERT_EQ(::waitpid(child, nullptr, 0), child);
  const std::string ended = std::to_string(child) + "-a1B2c3";
  const std::string used = std::to_string(child) + "-e5F6g7";  // holds a download's file
  const std::string running = std::to_string(::getppid()) + "-d4E5f6";
  const struct {
    std::string name;
    std::vector<std::string> inside;  // folders in it
    bool stays;
  } cases[] = {
      {shared_name + "-Ab12Cd", {ended}, false},      {shared_name + "-Ef34Gh", {}, false},
      {shared_name + "-Ij56Kl", {ended, used}, true}, {shared_name + "-Mn78Op", {running}, true},
      {shared_name + "-toolong1", {ended}, true},  // not a name such a folder has
  };
  for (const auto& c : cases) {
    fs::create_directories(root() / c.name);
    ::chmod((root() / c.name).c_str(), 0700);
    for (const std::string& inside : c.inside) fs::create_directories(root() / c.name / inside);
  }
  write(root() / cases[2].name / used / "part.bin", "data");
  EXPECT_EQ(remove_stale_waiting_folders(), 4);
  for (const auto& c : cases) EXPECT_EQ(fs::exists(root() / c.name), c.stays) << c.name;
  EXPECT_FALSE(fs::exists(root() / cases[2].name / ended));
  EXPECT_TRUE(fs::exists(root() / cases[2].name / used / "part.bin"));
  EXPECT_TRUE(fs::is_directory(root() / cases[3].name / running));
  EXPECT_TRUE(fs::is_directory(root() / cases[4].name / ended));

  // A link under such a name, and another user's folder, are not looked into.
  fs::create_directories(root() / "elsewhere" / ended);
  fs::create_directory_symlink(root() / "elsewhere", root() / (shared_name + "-Qr90St"));
  EXPECT_EQ(remove_stale_waiting_folders(), 0);
  EXPECT_TRUE(fs::is_directory(root() / "elsewhere" / ended));
  if (::geteuid() != 0) return;
  const fs::path theirs = root() / (shared_name + "-Uv12Wx");
  fs::create_directories(theirs / ended);
  ASSERT_EQ(::chown(theirs.c_str(), 65534, 65534), 0);
  EXPECT_EQ(remove_stale_waiting_folders(), 0);
  EXPECT_TRUE(fs::is_directory(theirs / ended));
}

// A folder of this run's goes when released, and only when it is empty; no
// other folder is ever removed by a release.
TEST_F(DataPaths, ReleasedWaitingFoldersGo) {
  set("TMPDIR", root().string());
  const std::string empty = new_waiting_folder();
  const std::string used = new_waiting_folder();
  ASSERT_FALSE(empty.empty());
  ASSERT_FALSE(used.empty());
  EXPECT_EQ(fs::path(empty).filename().string().rfind(std::to_string(::getpid()) + "-", 0), 0u);
  write(fs::path(used) / "part.bin", "data");
  fs::create_directories(root() / "other");
  fs::create_directories(fs::path(empty).parent_path() / "Xy12Zq");
  const struct {
    std::string folder;
    bool removed;
  } cases[] = {
      {used, false},
      {(root() / "other").string(), false},
      {(fs::path(empty).parent_path() / "Xy12Zq").string(), false},
      {fs::path(empty).parent_path().string(), false},
      {"", false},
      {empty, true},
      {empty, false},
  };
  for (const auto& c : cases) EXPECT_EQ(release_waiting_folder(c.folder), c.removed) << c.folder;
  EXPECT_FALSE(fs::exists(empty));
  EXPECT_TRUE(fs::exists(fs::path(used) / "part.bin"));
  EXPECT_TRUE(fs::exists(root() / "other"));
}

}  // namespace pelmo::session
