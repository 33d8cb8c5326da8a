/*
 * Checks signed-file verification on the Linux update platform. update_signer writes one fixture
 * per failure kind, and each fixture maps to a reason string and sometimes to an exact log line.
 * The file also tests the version read from signed metadata, the reason table and the publisher
 * allow list. The promotion tests pin staged files with pin_staged_installer before calling
 * promote_helper_update. The pin, the signature and the signer name must each hold before a staged
 * helper replaces the installed one.
 */
#include <gtest/gtest.h>
#include <spdlog/spdlog.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "tests/support/temp_folder.hpp"
#include "tests/support/test_log_sink.hpp"
#include "tests/support/update_signing.hpp"
#include "update/installer_launch.hpp"
#include "update/linux_update_platform.hpp"
#include "update/signed_file.hpp"

namespace pelmo::update {

namespace {

class Signature : public ::testing::Test {
 protected:
  // Members are built in declaration order: the signer writes its anchors into dir, then the
  // platform is given those anchors and the same folder.
  Signature() : signer(dir.path().string()), platform(signer.anchors(), dir.path().string()) {
    log->set_level(spdlog::level::trace);
  }
  std::string file(const std::string& name) { return dir.file(name); }

  loopback::temp_folder dir;
  update_signer signer;
  linux_update_platform platform;
  std::shared_ptr<test_log_sink> sink = std::make_shared<test_log_sink>();
  // The logger writes into sink so tests can search for the exact lines the platform emits.
  std::shared_ptr<spdlog::logger> log = std::make_shared<spdlog::logger>("sig", sink);
};

// Each fixture file differs from the good one in a single way, and verify_signature and verify
// must agree on every one.
TEST_F(Signature, ReasonsForEachFixture) {
  using kind = update_signer::kind;
  signer.write(file("good"), "#!/bin/sh\nexit 0\n", "1.6.0.6606");
  signer.write(file("other"), "payload", "1.6.0.6606", kind::other_name);
  signer.write(file("expired"), "payload", "1.6.0.6606", kind::expired);
  signer.write(file("unknown"), "payload", "1.6.0.6606", kind::unknown_ca);
  signer.write(file("usage"), "payload", "1.6.0.6606", kind::server_only);
  signer.write(file("tampered"), "payload bytes", "1.6.0.6606");
  // tamper_signed_file changes the file after signing, so its digest no longer matches.
  tamper_signed_file(file("tampered"));
  std::ofstream(file("unsigned")) << "#!/bin/sh\nexit 0\n";
  {
    // The garbage file reuses good's payload and metadata but wraps them with a signature that
    // cannot be parsed.
    signed_trailer trailer;
    ASSERT_TRUE(read_signed_trailer(file("good"), trailer));
    std::ifstream good(file("good"), std::ios::binary);
    // The signed content is the payload followed by the metadata, so the payload is the first
    // content_size minus metadata-length bytes of the file.
    std::string payload(trailer.content_size - trailer.metadata.size(), '\0');
    ASSERT_TRUE(good.read(payload.data(), static_cast<std::streamsize>(payload.size())));
    std::ofstream(file("garbage"), std::ios::binary)
        << make_signed_file(payload, trailer.metadata, "not a signature");
  }
  struct {
    const char* name;
    bool ok;
    const char* reason;
    const char* line;
  } cases[] = {
      {"good", true, "", nullptr},
      {"unsigned", false, "authenticode_no_signature",
       "Failed to verify signature of update, status: -2146762496, reason: "
       "authenticode_no_signature"},
      {"missing", false, "authenticode_no_signature", nullptr},
      {"tampered", false, "authenticode_bad_digest", nullptr},
      {"expired", false, "authenticode_certificate_expired", nullptr},
      {"unknown", false, "authenticode_untrusted_root", nullptr},
      {"usage", false, "authenticode_certificate_wrong_usage", nullptr},
      {"other", false, "signer_cn_not_allowed",
       "Failed to verify signer's name for update, was \"Other Corp\""},
      {"garbage", false, "signature_query_failed", "Failed to create query object for update"},
  };
  // The missing file is never written and is reported the same way as an unsigned one.
  for (const auto& c : cases) {
    // Each case starts with an empty log, so any line found belongs to that case.
    sink->clear();
    // Seeding a stale value shows that verify_signature overwrites reason in every case, with an
    // empty string on success.
    std::string reason = "stale";
    EXPECT_EQ(platform.verify_signature(file(c.name), *log, reason), c.ok) << c.name;
    EXPECT_EQ(reason, c.reason) << c.name;
    if (c.line) {
      EXPECT_TRUE(sink->contains(c.line)) << c.name;
    }
    EXPECT_EQ(platform.verify(file(c.name), *log), c.ok) << c.name;
  }
}

// An anchors file that does not exist leaves the platform trusting no root, so even the good file
// fails.
TEST_F(Signature, NoAnchorsTrustsNothing) {
  linux_update_platform bare("/nonexistent-anchors.pem", dir.path().string());
  signer.write(file("good"), "x", "1.6.0.6606");
  std::string reason;
  EXPECT_FALSE(bare.verify_signature(file("good"), *log, reason));
  EXPECT_EQ(reason, "authenticode_untrusted_root");
}

TEST_F(Signature, VersionFromSignedMetadata) {
  signer.write(file("v"), "x", "1.6.0.6606");
  std::ofstream(file("plain")) << "no trailer";
  EXPECT_EQ(platform.file_version(file("v")), "1.6.0.6606");
  EXPECT_EQ(platform.file_version(file("plain")), "0.0.0.0");
  EXPECT_EQ(platform.file_version(file("missing")), "0.0.0.0");
}

// Two different codes map to one chain reason, and a code with no entry falls back to a name built
// from its own hex digits in lower case.
TEST(AuthenticodeReason, Table) {
  EXPECT_EQ(authenticode_reason(0x800B0100), "authenticode_no_signature");
  EXPECT_EQ(authenticode_reason(0x800B0107), "authenticode_certificate_chain_failed");
  EXPECT_EQ(authenticode_reason(0x800B010A), "authenticode_certificate_chain_failed");
  EXPECT_EQ(authenticode_reason(0x800B0003), "authenticode_wintrust_800b0003");
}

// The list holds exactly eight names, matched as written: a change of case or a trailing space is
// not a match.
TEST(PublisherAllowList, ExactSpellings) {
  const auto& names = publisher_allow_list();
  EXPECT_EQ(names.size(), 8u);
  auto has = [&](const char* n) { return std::find(names.begin(), names.end(), n) != names.end(); };
  EXPECT_TRUE(has("Vantrell Inc"));
  EXPECT_TRUE(has("Sorrelby, Inc."));
  EXPECT_FALSE(has("vantrell inc"));
  EXPECT_FALSE(has("Vantrell Inc "));
}

TEST_F(Signature, HelperPromotion) {
  namespace fs = std::filesystem;
  // With nothing staged, promotion has nothing to do and reports success.
  EXPECT_TRUE(platform.promote_helper_update(*log));  // nothing staged
  fs::create_directories(dir.path() / "helper_update");
  std::ofstream(file("helper_update/other")) << "x";
  // A staging folder without the helper file is not an update, and promotion leaves that folder
  // untouched.
  EXPECT_FALSE(platform.has_helper_update());
  EXPECT_TRUE(platform.promote_helper_update(*log));
  EXPECT_TRUE(fs::exists(dir.path() / "helper_update/other"));
  fs::create_directories(dir.path() / "helper");
  std::ofstream(file("helper/helper")) << "old";
  signer.write(file("helper_update/helper"), "new", "1.0.0.2");
  // Pinning records the staged file's hash, which promotion checks later.
  ASSERT_TRUE(pin_staged_installer(dir.path().string(), "helper_update/helper"));
  EXPECT_TRUE(platform.has_helper_update());
  EXPECT_TRUE(platform.promote_helper_update(*log));
  // A successful promotion leaves neither the staging folder nor a helper.previous backup behind.
  EXPECT_FALSE(fs::exists(dir.path() / "helper_update"));
  EXPECT_FALSE(fs::exists(dir.path() / "helper.previous"));
  EXPECT_EQ(platform.file_version(file("helper/helper")), "1.0.0.2");
  // The pin file moves along with the helper.
  EXPECT_TRUE(fs::exists(dir.path() / "helper/helper.sha256"));
  EXPECT_EQ(platform.helper_path(), "helper/helper");
}

// A staged helper that would not pass the start's checks never replaces the
// installed one: it goes, and the installed helper keeps working.
TEST_F(Signature, BadStagedHelperKeepsTheInstalledOne) {
  namespace fs = std::filesystem;
  const std::string work = dir.path().string();
  const auto stage = [&](const std::function<void()>& make_bad) {
    fs::remove_all(dir.path() / "helper_update");
    fs::create_directories(dir.path() / "helper_update");
    signer.write(file("helper_update/helper"), "new", "1.0.0.3");
    ASSERT_TRUE(pin_staged_installer(work, "helper_update/helper"));
    make_bad();
  };
  struct {
    const char* name;
    std::function<void()> make_bad;
    const char* line;
  } cases[] = {
      {"unsigned",
       [&] {
         // Re-pinning after writing the unsigned script makes the pin match, so only the signature
         // check can reject the file.
         std::ofstream(file("helper_update/helper"), std::ios::trunc) << "#!/bin/sh\n";
         ASSERT_TRUE(pin_staged_installer(work, "helper_update/helper"));
       },
       "Discarding the staged helper update: signature check failed: authenticode_no_signature"},
      {"changed after the pin", [&] { tamper_signed_file(file("helper_update/helper")); },
       "Discarding the staged helper update: not the file that was verified"},
      {"not pinned", [&] { fs::remove(file("helper_update/helper.sha256")); },
       "Discarding the staged helper update: not the file that was verified"},
      {"other signer",
       [&] {
         // The other signer's file is re-pinned, so it passes the pin and fails only on the allow
         // list.
         signer.write(file("helper_update/helper"), "new", "1.0.0.3",
                      update_signer::kind::other_name);
         ASSERT_TRUE(pin_staged_installer(work, "helper_update/helper"));
       },
       "Discarding the staged helper update: signature check failed: signer_cn_not_allowed"},
  };
  fs::create_directories(dir.path() / "helper");
  signer.write(file("helper/helper"), "old", "1.0.0.1");
  ASSERT_TRUE(pin_staged_installer(work, "helper/helper"));
  // Tampering after the pin and deleting the pin both fail with the same line.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    stage(c.make_bad);
    EXPECT_TRUE(platform.has_helper_update());
    // Each bad case makes promotion fail, removes the staging folder and keeps the installed
    // helper, which verified_copy still accepts.
    EXPECT_FALSE(platform.promote_helper_update(*log));
    EXPECT_TRUE(sink->contains(c.line));
    EXPECT_FALSE(platform.has_helper_update());
    EXPECT_FALSE(fs::exists(dir.path() / "helper_update"));
    EXPECT_EQ(platform.file_version(file("helper/helper")), "1.0.0.1");
    EXPECT_FALSE(verified_copy(work, "helper/helper", platform, *log).empty());
  }
}

}  // namespace

}  // namespace pelmo::update
