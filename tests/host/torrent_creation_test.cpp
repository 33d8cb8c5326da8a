// "create-torrent" over the host's real web API on folders whose links lead back
// into themselves, and on "/proc/self/fd": each is answered with a reason, and a
// stop of the host while a creation still reads its files ends at once. A user's
// own link to a file is shared as before.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <libtorrent/torrent_info.hpp>
#include <nlohmann/json.hpp>

#include "session/web_text.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/host_fixture.hpp"
#include "tests/support/host_parts.hpp"
#include "tests/support/http_client.hpp"
#include "tests/support/loopback_swarm.hpp"
#include "tests/support/wait_scale.hpp"

namespace pelmo::host {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// A creation of `target` from `files`; an answer that does not come within the
// (generous) time-out has status 0.
http_response create(int port, const std::string& token, const std::string& files,
                     const std::string& target,
                     std::chrono::milliseconds timeout = 60s * loopback::wait_scale) {
  return http_request(port, "GET",
                      "/gui/?token=" + token + "&action=create-torrent&torrent=" +
                          pelmo::session::percent_encode(target, "/") +
                          "&files=" + pelmo::session::percent_encode(files, "/"),
                      admin_authorization, {}, timeout);
}

// True while this process holds `path` open.
bool held_open(const std::string& path) {
  std::error_code ec;
  for (fs::directory_iterator it("/proc/self/fd", ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code link_ec;
    if (fs::read_symlink(it->path(), link_ec) == path) return true;
  }
  return false;
}

}  // namespace

TEST(TorrentCreation, LinkLoopsAndProcFdAreAnsweredAndOwnLinksShared) {
  host_fixture f;
  web_session& host = f.start_with_admin();
  const std::string token = parts(host).users().api_token();
  const fs::path root = f.root().path();

  // Two links back to their own folder: the paths through them double at each level.
  fs::create_directories(root / "loops" / "d");
  loopback::write_random_file(root / "loops" / "d" / "a.bin", 4096);
  fs::create_directory_symlink(".", root / "loops" / "d" / "l1");
  fs::create_directory_symlink(".", root / "loops" / "d" / "l2");
  // A link from below back up to the shared folder.
  fs::create_directories(root / "up" / "x" / "y");
  loopback::write_random_file(root / "up" / "x" / "y" / "b.bin", 4096);
  fs::create_directory_symlink("../..", root / "up" / "x" / "y" / "back");

  struct refused_case {
    std::string files;
    std::string want;  // in the answer's message; empty: any reason
  };
  const std::vector<refused_case> cases = {
      {(root / "loops" / "d").string(), "twice"},
      {(root / "up").string(), "twice"},
      {"/proc/self/fd", ""},
  };
  for (const refused_case& c : cases) {
    SCOPED_TRACE(c.files);
    const std::string target = (root / "out.torrent").string();
    const http_response r = create(host.webui_port(), token, c.files, target);
    ASSERT_EQ(r.status, 200) << "no answer";
    const nlohmann::json j = nlohmann::json::parse(r.body);
    EXPECT_FALSE(j.contains("completed"));
    ASSERT_TRUE(j.contains("message"));
    EXPECT_NE(j.at("message").get<std::string>().find(c.want), std::string::npos) << j.dump();
    EXPECT_FALSE(fs::exists(target));
  }

  // The user's own link to a file of theirs elsewhere is shared as the file.
  fs::create_directories(root / "own");
  loopback::write_random_file(root / "elsewhere.bin", 40000);
  loopback::write_random_file(root / "own" / "plain.bin", 5000);
  fs::create_symlink(root / "elsewhere.bin", root / "own" / "linked.bin");
  const std::string target = (root / "own.torrent").string();
  const http_response r = create(host.webui_port(), token, (root / "own").string(), target);
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(nlohmann::json::parse(r.body).value("completed", false), true) << r.body;
  const lt::torrent_info ti(target);
  ASSERT_EQ(ti.num_files(), 2);
  std::vector<std::string> names;
  for (const lt::file_index_t i : ti.files().file_range())
    names.push_back(ti.files().file_path(i) + ":" + std::to_string(ti.files().file_size(i)));
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"own/linked.bin:40000", "own/plain.bin:5000"}));

  // The stop ends at once after all of it.
  f.reset();
}

// A creation still reading a large file when the host stops: the stop does not
// wait for it, and no torrent file is written.
TEST(TorrentCreation, AStopEndsACreationStillReadingItsFiles) {
  host_fixture f;
  web_session& host = f.start_with_admin();
  const std::string token = parts(host).users().api_token();
  const fs::path big = f.root().path() / "big" / "sparse.bin";
  fs::create_directories(big.parent_path());
  { std::ofstream(big.string()) << 'x'; }
  // Hours of reading at any speed a test machine has.
  fs::resize_file(big, std::uintmax_t(1) << 42);
  const std::string target = (f.root().path() / "big.torrent").string();
  const int port = host.webui_port();

  std::future<http_response> answer = std::async(std::launch::async, [&] {
    return create(port, token, big.parent_path().string(), target, 600s);
  });
  ASSERT_TRUE(loopback::eventually([&] { return held_open(big.string()); }, 60s))
      << "the creation did not begin to read the file";

  // The host stops on its own thread; a watch ends the test program should the
  // stop wait for the creation, as the host cannot be torn down under a running stop.
  std::promise<void> stopped;
  std::future<void> watch =
      std::async(std::launch::async, [ended = stopped.get_future()]() mutable {
        if (ended.wait_for(60s * loopback::wait_scale) == std::future_status::ready) return;
        std::fprintf(stderr, "the stop waits for the creation\n");
        std::_Exit(1);
      });
  f.reset();
  stopped.set_value();
  watch.get();
  const http_response r = answer.get();
  if (r.status == 200) {
    EXPECT_EQ(nlohmann::json::parse(r.body).value("message", ""), "The program is stopping");
  }
  EXPECT_FALSE(fs::exists(target));
}

}  // namespace pelmo::host
