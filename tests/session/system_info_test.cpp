/*
 * Exercises the session layer's system queries: file access flags and permission checks in a
 * throwaway folder, and parsing mountinfo into volume records. It also checks how locale names and
 * the environment map to a user-interface language, how a kernel release maps to a version, and
 * the settable product name and version. Fixtures put back what they change, such as folder
 * permissions and the three locale variables, so cases do not leak into each other or into later
 * tests.
 */
#include "session/system_info.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>

#include "tests/support/temp_folder.hpp"

namespace pelmo::session {

namespace fs = std::filesystem;

namespace {

class PathAccess : public ::testing::Test {
 protected:
  void TearDown() override {
    // Open again what a case locked, so that the folder can be removed.
    std::error_code ec;
    // The error code lets this run harmlessly when the case never made the folder, instead of
    // throwing from TearDown.
    fs::permissions(dir_ / "locked", fs::perms::owner_all, ec);
  }
  fs::path file(const std::string& name, fs::perms perms) {
    fs::path path = dir_ / name;
    // The temporary stream writes one byte and is closed at the end of the statement, before the
    // permissions are narrowed.
    std::ofstream(path) << "x";
    fs::permissions(path, perms);
    return path;
  }
  loopback::temp_folder folder_{"pelmo-access"};
  const fs::path dir_ = folder_.path();
};

TEST_F(PathAccess, FlagsTable) {
  const bool root = ::geteuid() == 0;  // root reads and writes everything
  struct flags_case {
    fs::path path;
    bool readable;
    bool writable;
    bool hidden;
  };
  const flags_case cases[] = {
      {dir_ / "missing", false, false, true},
      {file("plain.txt", fs::perms::owner_read | fs::perms::owner_write), true, true, false},
      {file(".hidden", fs::perms::owner_read | fs::perms::owner_write), true, true, true},
      {file("readonly.txt", fs::perms::owner_read), true, root, false},
      {file("nothing.txt", fs::perms::none), root, root, false},
      {dir_, true, true, false},
      {dir_ / ".", true, true, false},  // "." names a folder, not a dot-file
      {fs::path(dir_.string() + "/"), true, true, false},
  };
  for (const flags_case& c : cases) {
    // Each output starts as the opposite of the expected value, so a call that leaves an argument
    // untouched fails the check instead of passing by chance.
    bool readable = !c.readable, writable = !c.writable, hidden = !c.hidden;
    path_access_flags(c.path.string(), readable, writable, hidden);
    EXPECT_EQ(readable, c.readable) << c.path;
    EXPECT_EQ(writable, c.writable) << c.path;
    EXPECT_EQ(hidden, c.hidden) << c.path;
  }
}

TEST_F(PathAccess, CheckAccessKinds) {
  fs::path script = file("run.sh", fs::perms::owner_read | fs::perms::owner_exec);
  fs::path data = file("data.bin", fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_TRUE(check_path_access(script.string(), path_access::execute));
  EXPECT_TRUE(check_path_access(script.string(), path_access::read));
  EXPECT_FALSE(check_path_access(data.string(), path_access::execute));
  EXPECT_TRUE(check_path_access(data.string(), path_access::write));
  EXPECT_FALSE(check_path_access("", path_access::read));
  EXPECT_FALSE(check_path_access((dir_ / "missing").string(), path_access::read));

  // A file inside a folder that cannot be searched cannot be reached.
  fs::create_directories(dir_ / "locked");
  std::ofstream(dir_ / "locked" / "inner") << "x";
  // Read without search permission: the folder's names can be listed but nothing inside it can be
  // opened. Root is not held back by this, so the check is skipped for root.
  fs::permissions(dir_ / "locked", fs::perms::owner_read);
  if (::geteuid() != 0) {
    EXPECT_FALSE(check_path_access((dir_ / "locked" / "inner").string(), path_access::read));
  }
}

TEST(Volumes, ParsesMountinfo) {
  const std::string fixture =
      "21 27 0:20 / /proc rw,relatime - proc proc rw\n"
      "27 1 254:0 / / rw,relatime shared:1 - ext4 /dev/vda1 rw,discard\n"
      "28 27 0:25 / /tmp rw,nosuid - tmpfs tmpfs rw,size=4k\n"
      "29 27 8:17 / /media/usb\\040stick rw,relatime shared:7 master:2 - vfat /dev/sdb1 rw\n"
      "30 27 8:18 / /mnt/back\\134slash rw - ext4 /dev/sdb2 rw\n"
      "31 27 254:0 /srv /srv rw - ext4 /dev/vda1 rw\n"
      "32 27 254:1 / / rw - ext4 /dev/vdb rw\n"  // over-mounted root: listed once
      "33 27 0:30 / /net rw - nfs server:/export rw\n"
      "garbage line\n"
      "\n";
  // Mount points are expected in input order. The /proc, /tmp and /net lines and the second root
  // mount are absent, the octal escapes are undone into a space and a backslash, and the garbage
  // and empty lines add nothing.
  const std::vector<std::string> expected = {"/", "/media/usb stick", "/mnt/back\\slash", "/srv"};
  std::vector<volume_record> volumes = parse_mountinfo(fixture);
  ASSERT_EQ(volumes.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    // Each record carries the mount point three times, under name, path and root.
    EXPECT_EQ(volumes[i],
              (volume_record{{"name", expected[i]}, {"path", expected[i]}, {"root", expected[i]}}));
  }
  EXPECT_TRUE(parse_mountinfo("").empty());
}

TEST(Volumes, ListsThisMachine) {
  // Whatever is mounted, every record is a folder that exists.
  for (const volume_record& volume : list_volumes()) {
    EXPECT_EQ(volume.size(), 3u);
    EXPECT_TRUE(fs::is_directory(volume.at("root"))) << volume.at("root");
  }
}

TEST(Language, FromLocaleName) {
  // Among these cases only zh and pt keep a region, written with a dash. Other names reduce to the
  // lowercased language code, and C, POSIX, an empty name or a path-like name fall back to en.
  const std::pair<std::string, std::string> cases[] = {
      {"de_DE.UTF-8", "de"},
      {"de_DE@euro", "de"},
      {"en_US", "en"},
      {"zh_TW", "zh-TW"},
      {"zh_CN.GB18030", "zh-CN"},
      {"pt_BR.UTF-8", "pt-BR"},
      {"pt_PT", "pt-PT"},
      {"pt", "pt"},
      {"fr", "fr"},
      {"ast_ES.UTF-8", "ast"},
      {"C", "en"},
      {"C.UTF-8", "en"},
      {"POSIX", "en"},
      {"", "en"},
      {"../x", "en"},
      {"DE_de", "de"},
  };
  for (const auto& [locale, language] : cases)
    EXPECT_EQ(ui_language_from_locale(locale), language) << locale;
}

class SystemLanguage : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
      const char* value = std::getenv(name);
      // Unset is kept apart from empty, so TearDown can restore the exact earlier state.
      saved_[name] = value ? std::optional<std::string>(value) : std::nullopt;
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
  }
  std::map<std::string, std::optional<std::string>> saved_;
};

TEST_F(SystemLanguage, FirstSetVariableWins) {
  struct env_case {
    const char* lc_all;
    const char* lc_messages;
    const char* lang;
    const char* expected;
  };
  const env_case cases[] = {
      {nullptr, nullptr, nullptr, "en"},
      {nullptr, nullptr, "pt_BR.UTF-8", "pt-BR"},
      {nullptr, "fr_FR.UTF-8", "pt_BR.UTF-8", "fr"},
      {"de_DE.UTF-8", "fr_FR.UTF-8", "pt_BR.UTF-8", "de"},
      {"", "", "zh_TW", "zh-TW"},  // empty counts as unset
      {"C", "fr_FR", "de_DE", "en"},
  };
  for (const env_case& c : cases) {
    // All three are cleared each round, so a value from the previous case cannot win.
    for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) ::unsetenv(name);
    if (c.lc_all) ::setenv("LC_ALL", c.lc_all, 1);
    if (c.lc_messages) ::setenv("LC_MESSAGES", c.lc_messages, 1);
    if (c.lang) ::setenv("LANG", c.lang, 1);
    EXPECT_EQ(system_ui_language(), c.expected);
  }
}

TEST(OsVersion, FromKernelRelease) {
  // The version is the leading run of dot-separated numbers. A trailing dot is dropped, a lone
  // major number gets .0, and text without a leading number gives 0.0.
  const std::pair<std::string, std::string> cases[] = {
      {"6.1.0-18-amd64", "6.1.0"},
      {"5.15.0", "5.15.0"},
      {"6.18.44-fc-v1607", "6.18.44"},
      {"6.1", "6.1"},
      {"6.1.", "6.1"},
      {"6", "6.0"},
      {"4.19.0.1-x", "4.19.0.1"},
      {"", "0.0"},
      {"abc", "0.0"},
  };
  for (const auto& [release, version] : cases)
    EXPECT_EQ(os_version_from_release(release), version) << release;

  std::string here = os_version_string();
  EXPECT_NE(here, "0.0");
  // The live value must already be in reduced form, so mapping it again changes nothing.
  EXPECT_EQ(os_version_from_release(here), here);
}

TEST(Product, NameAndVersion) {
  EXPECT_EQ(app_product_name(), "");  // before the shell sets it
  EXPECT_EQ(app_version(), "");
  set_app_product_name("pelmo");
  set_app_version("1.6.0.6605");
  // Setting the name to its own value must leave it intact. The last two lines reset both values
  // so that other tests see the initial empty state.
  set_app_product_name(app_product_name());
  EXPECT_EQ(app_product_name(), "pelmo");
  EXPECT_EQ(app_version(), "1.6.0.6605");
  set_app_product_name("");
  set_app_version("");
}

}  // namespace

}  // namespace pelmo::session
