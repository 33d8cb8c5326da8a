/*
 * Exercises the update package code from end to end. It covers zip rules and unpacking, a helper
 * package that is fetched from the fixture's TLS server, checked, staged and promoted, and a web
 * UI package that one check downloads as new_webui.zip and a later check swaps in. Archives are
 * built on the fly with minizip, with Unix modes set on the entries so that links can be tested,
 * and are then served or placed in the work folder. Checks started on the network side finish on
 * the fixture's network thread, so the tests wait on host calls, request counts or files before
 * asserting.
 */
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include <minizip/zip.h>

#include "tests/support/eventually.hpp"
#include "tests/update/update_test_support.hpp"
#include "update/check_for_update.hpp"
#include "update/helper_package.hpp"
#include "update/installer_launch.hpp"
#include "update/safe_unzip.hpp"
#include "update/webui_package.hpp"

namespace pelmo::update {

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
// Upper bound for every wait on a download or a host call in these tests.
constexpr auto package_deadline = std::chrono::seconds(20);

// One archive member; when link is set, data is the link's target rather than file contents.
struct zip_entry {
  std::string name;
  std::string data;
  bool link = false;
};

// Builds a deflated zip at path; an ASSERT failure here returns only from make_zip, and the test
// goes on with a partial archive.
void make_zip(const std::string& path, const std::vector<zip_entry>& entries) {
  zipFile zip = zipOpen64(path.c_str(), APPEND_STATUS_CREATE);
  ASSERT_NE(zip, nullptr);
  for (const auto& e : entries) {
    zip_fileinfo info{};
    // The upper 16 bits of the external attributes hold the Unix mode, so a link entry reads as a
    // 0777 symlink and any other entry as a regular 0644 file.
    info.external_fa = static_cast<uLong>((e.link ? (S_IFLNK | 0777) : (S_IFREG | 0644))) << 16;
    // Passes the versionMadeBy argument explicitly; the other arguments carry no extra fields, no
    // comment and no password.
    ASSERT_EQ(
        zipOpenNewFileInZip4_64(zip, e.name.c_str(), &info, nullptr, 0, nullptr, 0, nullptr,
                                Z_DEFLATED, Z_DEFAULT_COMPRESSION, 0, -MAX_WBITS, DEF_MEM_LEVEL,
                                Z_DEFAULT_STRATEGY, nullptr, 0, 3 << 8 | 20, 0, 0),
        ZIP_OK);
    zipWriteInFileInZip(zip, e.data.data(), static_cast<unsigned>(e.data.size()));
    zipCloseFileInZip(zip);
  }
  zipClose(zip, nullptr);
}

// Returns the whole file as bytes, or an empty string when the file cannot be opened.
std::string read_all(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

class Packages : public updater_fixture {};

// Each case becomes caseN.zip. Only the plain two-file archive passes. A parent-folder escape, one
// hidden behind a normal segment, an absolute path, a symlink and a 2048-byte member over the 1024
// cap are all refused.
TEST_F(Packages, ArchiveRules) {
  struct {
    std::vector<zip_entry> entries;
    bool ok;
  } cases[] = {
      {{{"index.html", "<html>"}, {"js/app.js", "x"}}, true},
      {{{"../evil", "x"}}, false},
      {{{"a/../../evil", "x"}}, false},
      {{{"/etc/evil", "x"}}, false},
      {{{"link", "/etc/passwd", true}}, false},
      {{{"big", std::string(2048, 'x')}}, false},  // over the cap below
  };
  int i = 0;
  for (const auto& c : cases) {
    const std::string path = file("case" + std::to_string(i++) + ".zip");
    make_zip(path, c.entries);
    std::vector<std::string> names;
    EXPECT_EQ(inspect_archive(path, names, 1024), c.ok) << path;
  }
  // case1.zip is the "../evil" archive: unpacking must refuse it as a whole, and no evil file may
  // appear above the work folder.
  EXPECT_FALSE(unpack_archive(file("case1.zip"), file("out")));
  EXPECT_FALSE(fs::exists(dir.path().parent_path() / "evil"));
}

TEST_F(Packages, HelperPackageIsDownloadedVerifiedAndStaged) {
  // The helper binary carries its own signed trailer with the version the host later reports, and
  // the zip around it is signed again before it is served.
  make_zip(file("helper.zip"),
           {{"helper", signer.sign("#!/bin/sh\n", "1.0.0.2")}, {"readme.txt", "helper files"}});
  serve("/helper_ui/helper_web_ui.qzinstall", signer.sign(read_all(file("helper.zip")), "1.0.0.2"));
  auto check = std::make_shared<check_for_update>(services());
  // handle_manifest runs on the network thread, where the check's downloads live; the manifest
  // names the helper module at the zip's version.
  on_network([&] { check->handle_manifest({{"modules", {{"helper", {{"v", "1.0.0.2"}}}}}}); });
  ASSERT_TRUE(host.wait_for("ready helper 1.0.0.2", package_deadline));
  EXPECT_EQ(read_all(file("helper_update/readme.txt")), "helper files");
  EXPECT_EQ(platform.file_version(file("helper_update/helper")), "1.0.0.2");
  // Once staging succeeds, the partial download is gone.
  EXPECT_FALSE(fs::exists(file("helper.partial")));
  EXPECT_TRUE(platform.promote_helper_update(*log));
  EXPECT_EQ(platform.file_version(file("helper/helper")), "1.0.0.2");
  // What was verified was pinned, and the pin moved with the folder: the helper may run.
  EXPECT_EQ(verified_copy(dir.path().string(), "helper/helper", platform, *log),
            file("run/helper"));
}

// The first URL set in a run wins; later calls leave the default untouched.
TEST_F(Packages, HelperUrlIsSettledOnceARun) {
  auto s = services();
  settle_helper_package_url(s, "https://first.example/h.zip");
  EXPECT_EQ(helper_module().default_url(), "https://first.example/h.zip");
  settle_helper_package_url(s, "https://second.example/h.zip");
  EXPECT_EQ(helper_module().default_url(), "https://first.example/h.zip");
}

// unpack_archive does not create folders: the sub/ entry fails until sub exists in the target.
TEST_F(Packages, HelperSubfolderMustExist) {
  make_zip(file("sub.zip"), {{"sub/helper", "x"}});
  EXPECT_FALSE(unpack_archive(file("sub.zip"), file("helper_update")));
  fs::create_directory(file("helper_update/sub"));
  EXPECT_TRUE(unpack_archive(file("sub.zip"), file("helper_update")));
  EXPECT_EQ(read_all(file("helper_update/sub/helper")), "x");
}

// With a browser id other than the one the swap tests use, the check sends no request and leaves
// an already staged new_webui.zip where it is.
TEST_F(Packages, WebuiPackageOnlyForTheNamedBrowser) {
  env->browser_progid = [] { return std::string("Firefox.HTTP"); };
  make_zip(file("new_webui.zip"), {{"index.html", "new"}});
  check_webui_package(services());
  EXPECT_TRUE(fs::exists(file("new_webui.zip")));
  EXPECT_EQ(server->request_count(), 0u);
}

TEST_F(Packages, WebuiPackageSwap) {
  env->browser_progid = [] { return std::string("IE.HTTP"); };
  make_zip(file("webui.zip"), {{"index.html", "v1"}, {"webui_version.txt", "version=1234"}});
  make_zip(file("old_webui.zip"), {{"index.html", "v0"}});
  // The local version comes from webui_version.txt inside webui.zip, here 1234.
  EXPECT_EQ(local_webui_version(dir.path().string()), 1234);
  // The config URL names package 1235, one above the local 1234, so the check asks for
  // /pelmo/web-vui/1235/webui.zip.
  serve("/v1/config/pelmo/1.6.0?bucket=1",
        json{{"url", "https://site.example/pelmo/1235/gui/index.html"}}.dump());
  make_zip(file("served.zip"), {{"index.html", "v2"}, {"webui_version.txt", "version=1235"}});
  serve("/pelmo/web-vui/1235/webui.zip", read_all(file("served.zip")));
  check_webui_package(services());
  // Two requests are the config and the package; writing new_webui.zip may still lag, so it is
  // polled for up to 1000 × 10 ms.
  ASSERT_TRUE(server->wait_for_requests(2, package_deadline));
  for (int i = 0; i < 1000 && !fs::exists(file("new_webui.zip")); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(fs::exists(file("new_webui.zip")));
  // The first check only stages the download, so webui.zip is still version 1234.
  EXPECT_EQ(local_webui_version(dir.path().string()), 1234);

  // The next check swaps it in.
  serve("/v1/config/pelmo/1.6.0?bucket=1",
        json{{"url", "https://site.example/pelmo/1235/gui/index.html"}}.dump());
  // With a package already staged, this check promotes it before returning, so the version reads
  // 1235 at once.
  check_webui_package(services());
  EXPECT_EQ(local_webui_version(dir.path().string()), 1235);
  EXPECT_FALSE(fs::exists(file("new_webui.zip")));
  // The old_webui.zip built above had no webui_version.txt, so finding one shows it now holds the
  // previous webui.zip.
  std::vector<std::string> names;
  ASSERT_TRUE(inspect_archive(file("old_webui.zip"), names));
  EXPECT_NE(std::find(names.begin(), names.end(), "webui_version.txt"), names.end());
}

TEST_F(Packages, UnusableWebuiPackagesAreNotPromoted) {
  make_zip(file("webui.zip"), {{"index.html", "v1"}});
  make_zip(file("new_webui.zip"), {{"app.js", "no index"}});
  EXPECT_FALSE(promote_webui_zip(dir.path().string()));
  EXPECT_FALSE(fs::exists(file("new_webui.zip")));
  EXPECT_EQ(read_all(file("webui.zip")).empty(), false);
  std::vector<std::string> names;
  ASSERT_TRUE(inspect_archive(file("webui.zip"), names));
  EXPECT_EQ(names, std::vector<std::string>{"index.html"});
}

// Package 1300 is never served, so its download gets a 404.
TEST_F(Packages, WebuiDownloadNotFoundLeavesNoTemp) {
  env->browser_progid = [] { return std::string("IE.HTTP"); };
  serve("/v1/config/pelmo/1.6.0?bucket=1",
        json{{"url", "https://site.example/pelmo/1300/gui/index.html"}}.dump());
  check_webui_package(services());
  ASSERT_TRUE(server->wait_for_requests(2, package_deadline));
  // Every handler of the check holds the environment; once all have ended, none
  // is left to write a file.
  ASSERT_TRUE(loopback::eventually([&] { return env.use_count() == 1; }));
  // After the failed fetch, neither the temporary download nor a staged package is left.
  EXPECT_FALSE(fs::exists(file("temp.zip")));
  EXPECT_FALSE(fs::exists(file("new_webui.zip")));
}

}  // namespace

}  // namespace pelmo::update
