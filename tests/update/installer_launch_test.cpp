#include "update/installer_launch.hpp"

#include <filesystem>
#include <fstream>

#include "tests/update/update_test_support.hpp"

namespace {

namespace fs = std::filesystem;

class InstallerLaunch : public updater_fixture {
 protected:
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
  void stage(const std::string& version, update_signer::kind kind = update_signer::kind::allowed) {
    signer.write(file("update.exe"), "#!/bin/sh\nexit 0\n", version, kind);
    ASSERT_TRUE(pin_staged_installer(dir.path().string(), "update.exe"));
  }
  std::vector<std::vector<std::string>> launched;
};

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
      EXPECT_EQ(launched[0], (std::vector<std::string>{file("update.exe"), "/S", "/OLDVERSION", "=",
                                                       "1.6.0.6605"}));
    }
  }
  fs::remove(file("update.exe"));
  EXPECT_FALSE(launch_pending_update(context(), false, false));
}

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

TEST_F(InstallerLaunch, OffersHelperRunsFirstWhenAsked) {
  stage("1.6.0.6606");
  std::ofstream(file("web_cau.exe")) << "x";
  EXPECT_TRUE(launch_pending_update(context(), false, true));
  ASSERT_EQ(launched.size(), 2u);
  EXPECT_EQ(launched[0], (std::vector<std::string>{file("web_cau.exe"), "--upd"}));
  EXPECT_EQ(launched[1][0], file("update.exe"));
}

}  // namespace
