/*
 * Tests for how a staged installer or helper gets to run. Each file is staged with a pin of its
 * digest. Before anything starts, launch checks the pin, the signer's name, the version and that
 * the path is not a link. It then runs a private copy under run/. The fixture's context records
 * each argument vector in launched instead of starting a process. Only the last test clears
 * run_and_wait, so the helper really runs. The pins are checked on the staged file, so tampering
 * with it after staging must stop the launch.
 */
#include "update/installer_launch.hpp"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "tests/update/update_test_support.hpp"
#include "update/installer_staging.hpp"

namespace pelmo::update {

namespace {

namespace fs = std::filesystem;

class InstallerLaunch : public updater_fixture {
 protected:
  // spawn and run_and_wait both just record the argument vector and report success, so the tests
  // can inspect what would have started.
  installer_launch_context context() {
    installer_launch_context c;
    c.work_dir = dir.path().string();
    c.update_platform = &platform;
    c.log = log;
    c.spawn = [this](const std::vector<std::string>& argv) {
      launched.push_back(argv);
      return true;
    };
    c.run_and_wait = [this](const std::vector<std::string>& argv) {
      launched.push_back(argv);
      return true;
    };
    return c;
  }
  void stage(const std::string& version, update_signer::kind kind = update_signer::kind::allowed,
             const std::string& name = "update.exe", const std::string& script = "exit 0\n") {
    signer.write(file(name), "#!/bin/sh\n" + script, version, kind);
    ASSERT_TRUE(pin_staged_installer(dir.path().string(), name));
  }
  std::string copy_of(const std::string& name) {
    // Returns the path of the verified private copy, or "" when the file is refused.
    return verified_copy(dir.path().string(), name, platform, *log);
  }
  std::vector<std::vector<std::string>> launched;
};

// Both update paths stage their verified installer the same way: it replaces the
// one staged before, with the pin of what was verified.
TEST_F(InstallerLaunch, StagingReplacesTheOlderInstallerWithItsPin) {
  stage("1.6.0.6606");
  signer.write(file("incoming"), "#!/bin/sh\nexit 0\n", "1.6.0.6607");
  const std::string digest = installer_digest(file("incoming"));
  std::error_code ec;
  // stage_installer moves the incoming file over the older update.exe and pins the new digest.
  // Afterwards "incoming" no longer exists.
  ASSERT_TRUE(stage_installer(services(), "incoming", "update.exe", digest, ec)) << ec.message();
  EXPECT_FALSE(fs::exists(file("incoming")));
  EXPECT_EQ(platform.file_version(file("update.exe")), "1.6.0.6607");
  EXPECT_TRUE(staged_installer_matches_pin(dir.path().string(), "update.exe"));
  // Nothing to stage, or no digest to pin: false, and neither file stays.
  EXPECT_FALSE(stage_installer(services(), "incoming", "update.exe", digest, ec));
  EXPECT_TRUE(ec);
  signer.write(file("incoming"), "#!/bin/sh\nexit 0\n", "1.6.0.6608");
  // An empty digest is refused, and the incoming file is removed without creating other.exe.
  EXPECT_FALSE(stage_installer(services(), "incoming", "other.exe", "", ec));
  EXPECT_TRUE(ec);
  EXPECT_FALSE(fs::exists(file("incoming")));
  EXPECT_FALSE(fs::exists(file("other.exe")));
}

// The installed version is 1.6.0.6605. Only a newer staged version starts, and it stays in place.
// An equal or older version, or any discard, removes the staged file without starting it.
TEST_F(InstallerLaunch, VersionRules) {
  struct {
    const char* version;
    bool discard;
    bool started;
  } cases[] = {
      {"1.6.0.6606", false, true},
      {"1.6.0.6605", false, false},
      {"1.6.0.6604", false, false},
      {"1.6.0.6606", true, false},
  };
  for (const auto& c : cases) {
    launched.clear();
    stage(c.version);
    EXPECT_EQ(launch_pending_update(context(), c.discard, false), c.started) << c.version;
    EXPECT_EQ(fs::exists(file("update.exe")), c.started) << c.version;
    if (c.started) {
      ASSERT_EQ(launched.size(), 1u);
      // The private copy that was checked starts, not the staged file.
      EXPECT_EQ(launched[0], (std::vector<std::string>{file("run/update.exe"), "/S", "/OLDVERSION",
                                                       "=", "1.6.0.6605"}));
    }
  }
  // With no staged file at all, launch reports false.
  fs::remove(file("update.exe"));
  EXPECT_FALSE(launch_pending_update(context(), false, false));
}

// Each way of planting or changing a file is refused, and launched stays empty through all of
// them.
TEST_F(InstallerLaunch, PlantedOrChangedInstallersNeverStart) {
  // Never pinned: planted by someone else.
  signer.write(file("update.exe"), "#!/bin/sh\nexit 0\n", "1.6.0.6606");
  EXPECT_FALSE(launch_pending_update(context(), false, false));
  EXPECT_FALSE(fs::exists(file("update.exe")));
  // Pinned, then changed.
  stage("1.6.0.6606");
  tamper_signed_file(file("update.exe"));
  EXPECT_FALSE(launch_pending_update(context(), false, false));
  // Pinned but not signed by an allowed name.
  stage("1.6.0.6606", update_signer::kind::other_name);
  EXPECT_FALSE(launch_pending_update(context(), false, false));
  // A link in place of the file.
  signer.write(file("elsewhere.exe"), "#!/bin/sh\nexit 0\n", "1.6.0.6606");
  fs::create_symlink(file("elsewhere.exe"), file("update.exe"));
  EXPECT_FALSE(launch_pending_update(context(), false, false));
  EXPECT_TRUE(launched.empty());
}

// When asked, the helper runs first with --upd, and then the installer, both from run/.
TEST_F(InstallerLaunch, OffersHelperRunsFirstWhenAsked) {
  stage("1.6.0.6606");
  stage("1.0.0.1", update_signer::kind::allowed, "web_cau.exe");
  EXPECT_TRUE(launch_pending_update(context(), false, true));
  ASSERT_EQ(launched.size(), 2u);
  EXPECT_EQ(launched[0], (std::vector<std::string>{file("run/web_cau.exe"), "--upd"}));
  EXPECT_EQ(launched[1][0], file("run/update.exe"));
}

TEST_F(InstallerLaunch, OnlyAVerifiedCopyOfAStagedProgramRuns) {
  fs::create_directories(file("helper"));
  const std::string helper = "helper/helper";
  struct {
    const char* what;
    std::function<void()> arrange;
  } refused[] = {
      {"planted, never pinned",
       [&] { signer.write(file(helper), "#!/bin/sh\nexit 0\n", "1.0.0.2"); }},
      {"changed after it was pinned",
       [&] {
         stage("1.0.0.2", update_signer::kind::allowed, helper);
         tamper_signed_file(file(helper));
       }},
      {"pinned but signed by another name",
       [&] { stage("1.0.0.2", update_signer::kind::other_name, helper); }},
      {"a link in place of the file",
       [&] {
         stage("1.0.0.2", update_signer::kind::allowed, "elsewhere");
         fs::create_symlink(file("elsewhere"), file(helper));
         // The pin is copied next to the link so it matches the content. The link itself must be
         // the reason the file is refused.
         fs::copy_file(file("elsewhere.sha256"), file(helper + ".sha256"));
       }},
      {"its folder a link",
       [&] {
         fs::remove_all(file("helper"));
         fs::create_directories(file("other"));
         stage("1.0.0.2", update_signer::kind::allowed, "other/helper");
         fs::create_directory_symlink(file("other"), file("helper"));
       }},
  };
  // The helper folder is rebuilt before each case so no file from the previous case remains.
  for (const auto& c : refused) {
    fs::remove_all(file("helper"));
    fs::remove_all(file("other"));
    fs::create_directories(file("helper"));
    c.arrange();
    EXPECT_EQ(copy_of(helper), "") << c.what;
    EXPECT_FALSE(fs::exists(file("run/helper"))) << c.what;
  }
  fs::remove_all(file("helper"));
  fs::create_directories(file("helper"));
  stage("1.0.0.2", update_signer::kind::allowed, helper);
  ::chmod(file(helper).c_str(), 0600);
  const std::string copy = copy_of(helper);
  ASSERT_EQ(copy, file("run/helper"));
  struct stat st {};
  ASSERT_EQ(::stat(copy.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(file("run").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(InstallerLaunch, OffersHelperRunsForRealOnlyWhenVerified) {
  const std::string marker = file("ran.txt");
  installer_launch_context real = context();
  // With run_and_wait cleared, the helper really runs. The marker file shows that it ran and with
  // which argument.
  real.run_and_wait = nullptr;
  // Stored without the execute bit, as downloads are.
  stage("1.0.0.1", update_signer::kind::allowed, "web_cau.exe",
        "echo \"$1\" >> '" + marker + "'\nexit 0\n");
  ::chmod(file("web_cau.exe").c_str(), 0600);
  EXPECT_TRUE(run_cau_helper(real));
  std::ifstream in(marker);
  std::string line;
  EXPECT_TRUE(std::getline(in, line));
  EXPECT_EQ(line, "--upd");
  // Changed after it was verified: it never runs.
  fs::remove(marker);
  // After tampering, the pin no longer matches, so the helper never runs and no marker is written.
  tamper_signed_file(file("web_cau.exe"));
  EXPECT_FALSE(run_cau_helper(real));
  EXPECT_FALSE(fs::exists(marker));
}

}  // namespace

}  // namespace pelmo::update
