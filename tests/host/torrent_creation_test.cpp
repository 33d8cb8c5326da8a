// "create-torrent" over the host's real web API: the torrent equals the one the
// engine's own walk and hasher make of the same folder; folders whose links lead
// back into themselves, and "/proc/self/fd", are answered with a reason; a stop of
// the host while a creation still reads its files ends at once. A user's own link
// to a file is shared as before.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <libtorrent/bencode.hpp>
#include <libtorrent/create_torrent.hpp>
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

// What the engine's own walk and hasher make of `files`, as the program made its
// torrents before it walked the files itself.
lt::torrent_info made_by_the_engine(const fs::path& files) {
  lt::file_storage listed;
  lt::add_files(listed, files.string(), [](const std::string& path) {
    return fs::path(path).filename().string().rfind('.', 0) != 0;
  });
  lt::create_torrent t(listed, 0, lt::create_torrent::v1_only);
  lt::set_piece_hashes(t, files.parent_path().string());
  std::vector<char> bytes;
  lt::bencode(std::back_inserter(bytes), t.generate());
  return lt::torrent_info(bytes, lt::from_span);
}

// Each file's path, size and attributes, in the torrent's order.
std::vector<std::string> files_of(const lt::torrent_info& ti) {
  std::vector<std::string> files;
  for (const lt::file_index_t i : ti.files().file_range()) {
    const lt::file_flags_t flags = ti.files().file_flags(i);
    files.push_back(ti.files().file_path(i) + ":" + std::to_string(ti.files().file_size(i)) +
                    ((flags & lt::file_storage::flag_executable) ? ":x" : "") +
                    ((flags & lt::file_storage::flag_hidden) ? ":h" : "") +
                    ((flags & lt::file_storage::flag_symlink) ? ":l" : ""));
  }
  return files;
}

}  // namespace

TEST(TorrentCreation, MakesTheTorrentTheEngineMakesOfTheSameFiles) {
  host_fixture f;
  web_session& host = f.start_with_admin();
  const std::string token = parts(host).users().api_token();
  const fs::path root = f.root().path();

  // Files of every kind the walk meets: executable, hidden, empty, linked, a pipe,
  // and a folder reached by two links, neither of them a loop.
  const fs::path share = root / "share";
  fs::create_directories(share / "sub" / "deeper");
  fs::create_directories(share / ".hidden_folder");
  fs::create_directories(root / "elsewhere" / "inner");
  loopback::write_random_file(share / "plain.bin", 70'000);
  loopback::write_random_file(share / "run.sh", 20'000);
  fs::permissions(share / "run.sh", fs::perms::owner_exec, fs::perm_options::add);
  loopback::write_random_file(share / ".hidden", 3'000);
  loopback::write_random_file(share / ".hidden_folder" / "a.bin", 3'000);
  loopback::write_random_file(share / "sub" / "b.bin", 33'333);
  loopback::write_random_file(share / "sub" / "deeper" / "c.bin", 5'000);
  loopback::write_random_file(share / "sub" / "deeper" / "tool", 1'000);
  fs::permissions(share / "sub" / "deeper" / "tool", fs::perms::owner_exec, fs::perm_options::add);
  { std::ofstream((share / "empty.txt").string()); }
  ASSERT_EQ(::mkfifo((share / "sub" / "pipe").c_str(), 0644), 0);
  loopback::write_random_file(root / "elsewhere.bin", 12'345);
  loopback::write_random_file(root / "elsewhere" / "o.bin", 9'000);
  loopback::write_random_file(root / "elsewhere" / "inner" / "p.bin", 4'000);
  fs::create_symlink(root / "elsewhere.bin", share / "linked.bin");
  fs::create_directory_symlink(root / "elsewhere", share / "one_way");
  fs::create_directory_symlink("../../elsewhere", share / "sub" / "other_way");

  const lt::torrent_info engine = made_by_the_engine(share);
  const std::vector<std::string> listed = files_of(engine);
  // The walk below must meet what it is meant to.
  for (const char* wanted :
       {"share/run.sh:20000:x", "share/linked.bin:12345:x", "share/one_way/o.bin:9000",
        "share/sub/other_way/inner/p.bin:4000", "share/empty.txt:0", "share/sub/pipe:0"})
    EXPECT_NE(std::find(listed.begin(), listed.end(), wanted), listed.end()) << wanted;

  const std::string target = (root / "share.torrent").string();
  const http_response r = create(host.webui_port(), token, share.string(), target);
  ASSERT_EQ(r.status, 200);
  ASSERT_EQ(nlohmann::json::parse(r.body).value("completed", false), true) << r.body;
  const lt::torrent_info made(target);
  EXPECT_EQ(files_of(made), listed);
  EXPECT_EQ(made.piece_length(), engine.piece_length());
  EXPECT_EQ(made.info_hashes().v1, engine.info_hashes().v1);
  EXPECT_FALSE(made.info_hashes().has_v2());

  // A single executable file too.
  const std::string single = (root / "tool.torrent").string();
  const http_response one = create(host.webui_port(), token, (share / "run.sh").string(), single);
  ASSERT_EQ(one.status, 200);
  ASSERT_EQ(nlohmann::json::parse(one.body).value("completed", false), true) << one.body;
  EXPECT_EQ(lt::torrent_info(single).info_hashes().v1,
            made_by_the_engine(share / "run.sh").info_hashes().v1);
  f.reset();
}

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
    std::string want;  // in the answer's message
  };
  const std::string loops = (root / "loops" / "d").string();
  const std::string up = (root / "up").string();
  const std::vector<refused_case> cases = {
      // Whichever of the two links is read first.
      {loops, "] leads back into [" + loops + "], which holds it"},
      {up, "The files to share never end: [" + up + "/x/y/back] leads back into [" + up +
               "], which holds it"},
      {"/proc/self/fd", "leads back into [/proc/self/fd]"},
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
