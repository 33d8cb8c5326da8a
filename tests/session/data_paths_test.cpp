#include "session/data_paths.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>

#include "tests/support/small_volume.hpp"

namespace fs = std::filesystem;

namespace {

const char* const path_variables[] = {
    "APPDATA", "XDG_DATA_HOME", "XDG_CONFIG_HOME", "HOME", "TMPDIR", "TMP", "TEMP", "TEMPDIR"};

// Each test starts with every path variable unset except those it sets, in a
// fresh folder of its own; the environment is put back afterwards.
class DataPaths : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern_text[] = "pelmo-paths-XXXXXX";
    std::string pattern = (fs::temp_directory_path() / pattern_text).string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    for (const char* name : path_variables) {
      const char* value = std::getenv(name);
      if (value)
        saved_[name] = std::string(value);
      else
        saved_[name] = std::nullopt;
      ::unsetenv(name);
    }
  }
  void TearDown() override {
    for (const auto& [name, value] : saved_) {
      if (value)
        ::setenv(name.c_str(), value->c_str(), 1);
      else
        ::unsetenv(name.c_str());
    }
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  static void set(const char* name, const std::string& value) { ::setenv(name, value.c_str(), 1); }
  static void write(const fs::path& file, const std::string& text) {
    fs::create_directories(file.parent_path());
    std::ofstream(file) << text;
  }

  fs::path root_;
  std::map<std::string, std::optional<std::string>> saved_;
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
    for (const char* name : {"APPDATA", "XDG_DATA_HOME", "HOME"}) ::unsetenv(name);
    if (c.appdata) set("APPDATA", c.appdata);
    if (c.xdg_data_home) set("XDG_DATA_HOME", c.xdg_data_home);
    if (c.home) set("HOME", c.home);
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

TEST_F(DataPaths, PrepareCreatesPrivateFolders) {
  mode_t old_mask = ::umask(022);
  set("APPDATA", (root_ / "a" / "b").string());
  std::string error = "stale";
  EXPECT_TRUE(prepare_app_data_dir(&error));
  EXPECT_EQ(error, "");

  mode_t mask_now = ::umask(old_mask);
  EXPECT_EQ(mask_now, 077u);

  for (const fs::path& dir : {root_ / "a", root_ / "a" / "b", root_ / "a" / "b" / "Pelmora"}) {
    struct stat info;
    ASSERT_EQ(::stat(dir.c_str(), &info), 0) << dir;
    EXPECT_TRUE(S_ISDIR(info.st_mode)) << dir;
    EXPECT_EQ(info.st_mode & 0777, 0700u) << dir;
  }
  EXPECT_EQ(fs::path(settings_file_path()).parent_path(), root_ / "a" / "b" / "Pelmora");
}

TEST_F(DataPaths, PrepareNarrowsAnExistingFolderAndIsRepeatable) {
  mode_t old_mask = ::umask(022);
  fs::create_directories(root_ / "Pelmora");
  ::chmod((root_ / "Pelmora").c_str(), 0755);
  set("APPDATA", root_.string());
  EXPECT_TRUE(prepare_app_data_dir());
  EXPECT_TRUE(prepare_app_data_dir());
  ::umask(old_mask);
  struct stat info;
  ASSERT_EQ(::stat((root_ / "Pelmora").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
}

TEST_F(DataPaths, PrepareFailsWhenAFileIsInTheWay) {
  mode_t old_mask = ::umask(022);
  write(root_ / "Pelmora", "not a folder");
  set("APPDATA", root_.string());
  std::string error;
  EXPECT_FALSE(prepare_app_data_dir(&error));
  ::umask(old_mask);
  EXPECT_NE(error.find((root_ / "Pelmora").string()), std::string::npos) << error;
}

// An existing folder that cannot be written is reported as such, with the path
// and the system's reason.
TEST_F(DataPaths, PrepareSaysWhenTheFolderIsNotWritable) {
  PELMO_REQUIRE_MOUNTING();
  const fs::path dir = root_ / "Pelmora";
  small_volume read_only(dir.string(), 64 * 1024, /*read_only=*/true);
  set("APPDATA", root_.string());
  std::string error;
  errno = 0;
  EXPECT_FALSE(prepare_app_data_dir(&error));
  EXPECT_EQ(errno, EROFS);
  EXPECT_EQ(error, "the data folder " + dir.string() + " is not writable: Read-only file system");
}

TEST_F(DataPaths, TempFolderIsCreatedWhenMissing) {
  fs::path wanted = root_ / "tmp" / "deeper";
  set("TMPDIR", wanted.string());
  EXPECT_EQ(fs::path(temp_dir_path()), wanted);
  EXPECT_TRUE(fs::is_directory(wanted));

  // Already there: returned as it is.
  EXPECT_EQ(fs::path(temp_dir_path()), wanted);
}

TEST_F(DataPaths, TempFolderFallsBackToTheWorkingFolder) {
  write(root_ / "file", "x");
  set("TMPDIR", (root_ / "file" / "below").string());
  EXPECT_EQ(temp_dir_path(), ".");
}

TEST_F(DataPaths, DownloadFolderComesFromUserDirs) {
  struct dirs_case {
    const char* file_text;
    const char* expected;  // "$HOME" stands for the test's home folder
  };
  const dirs_case cases[] = {
      {"# written by xdg-user-dirs-update\nXDG_DESKTOP_DIR=\"$HOME/Desktop\"\n"
       "XDG_DOWNLOAD_DIR=\"$HOME/Fetched\"\n",
       "$HOME/Fetched"},
      {"XDG_DOWNLOAD_DIR=\"/srv/dl\"\r\n", "/srv/dl"},
      {"XDG_DOWNLOAD_DIR=\"$HOME/With \\\"quote\\\"\"\n", "$HOME/With \"quote\""},
      // Relative values are not allowed: the fallbacks apply.
      {"XDG_DOWNLOAD_DIR=\"dl\"\n", "$HOME/Downloads"},
      {"XDG_DOCUMENTS_DIR=\"$HOME/Docs\"\n", "$HOME/Downloads"},
  };
  const fs::path home = root_ / "home";
  fs::create_directories(home / "Downloads");
  set("HOME", home.string());
  for (const dirs_case& c : cases) {
    write(home / ".config" / "user-dirs.dirs", c.file_text);
    std::string expected = c.expected;
    if (expected.compare(0, 5, "$HOME") == 0) expected = home.string() + expected.substr(5);
    EXPECT_EQ(default_download_dir(), expected) << c.file_text;
  }

  // XDG_CONFIG_HOME names where the file is.
  write(root_ / "config" / "user-dirs.dirs", "XDG_DOWNLOAD_DIR=\"/from/config/home\"\n");
  set("XDG_CONFIG_HOME", (root_ / "config").string());
  EXPECT_EQ(default_download_dir(), "/from/config/home");
}

TEST_F(DataPaths, DownloadFolderFallsBack) {
  const fs::path home = root_ / "home";
  fs::create_directories(home);
  set("HOME", home.string());
  EXPECT_EQ(default_download_dir(), ".");  // no file, no ~/Downloads
  fs::create_directories(home / "Downloads");
  EXPECT_EQ(fs::path(default_download_dir()), home / "Downloads");
  ::unsetenv("HOME");
  EXPECT_EQ(default_download_dir(), ".");
}

}  // namespace
