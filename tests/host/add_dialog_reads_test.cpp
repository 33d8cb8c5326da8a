// Reads of a torrent that waits in the add dialog. It fetches nothing until the
// user commits it, so "/download" and "/stream" of data it lacks are answered at
// once, as for a stopped torrent, and not with a head whose body never comes.
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>

#include <gtest/gtest.h>
#include <libtorrent/torrent_flags.hpp>
#include <libtorrent/torrent_status.hpp>

#include "engine/torrent_id.hpp"
#include "host/web_session.hpp"
#include "tests/support/host_fixture.hpp"
#include "tests/support/host_parts.hpp"
#include "tests/support/http_client.hpp"
#include "tests/support/loopback_swarm.hpp"

namespace pelmo::host {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// The request that commits the torrent `id` of the add dialog to `folder`,
// started, as the web UI sends it.
std::string commit_started(web_session& host, const lt::sha1_hash& id, const fs::path& folder) {
  return "/gui/?token=" + parts(host).users().api_token() +
         "&action=commit-torrent&hash=" + pelmo::engine::info_hash_hex(id) +
         "&save_path=" + folder.string() + "&start=yes";
}

}  // namespace

TEST(AddDialogReads, DataOfAWaitingTorrentIsUnsatisfiableAtOnce) {
  host_fixture f;
  web_session& host = f.start_with_admin();
  const int port = host.webui_port();
  const fs::path content = f.root().path() / "content";
  std::string film(256 * 1024, '\0');
  for (std::size_t i = 0; i < film.size(); ++i) film[i] = static_cast<char>(i * 7 % 251);
  fs::create_directories(content);
  std::ofstream(content / "film.mp4", std::ios::binary) << film;
  const loopback::test_torrent t =
      loopback::make_torrent(content / "film.mp4", f.root().path() / "film.torrent", 16 * 1024);
  ASSERT_EQ(upload_torrent(host, t).status, 200);
  lt::torrent_handle h;
  ASSERT_TRUE(f.pump_until(20s, [&] {
    h = parts(host).session().find_torrent(t.id);
    return h.is_valid() && h.status().state != lt::torrent_status::checking_resume_data;
  }));
  // Added for the dialog: it only uploads until it is committed.
  ASSERT_TRUE(h.status().flags & lt::torrent_flags::upload_mode);

  const std::string args = "?ih=" + pelmo::engine::info_hash_hex(t.id) + "&file=0";
  const struct {
    std::string path;
    const char* range;  // none when empty
  } reads[] = {{"/download", ""}, {"/download", "bytes=1000-"}, {"/stream", ""}};
  for (const auto& c : reads) {
    SCOPED_TRACE(c.path + " " + c.range);
    http_header_list headers = admin_authorization;
    if (*c.range) headers.push_back({"Range", c.range});
    // Longer than any answer needs here, shorter than a wait for pieces.
    const http_response r = http_request(port, "GET", c.path + args, headers, {}, 20s);
    EXPECT_EQ(r.status, 416) << r.raw.substr(0, 300);
    EXPECT_EQ(r.header("Content-Length"), "0");
    EXPECT_EQ(r.body, "");
  }

  // Committed, as the web UI commits it, once the list shows it in the dialog, to
  // the folder that holds its data and started: it serves the file.
  const std::string list = "/gui/?token=" + parts(host).users().api_token() + "&list=1";
  ASSERT_TRUE(f.pump_until(30s, [&] {
    const std::string body = http_request(port, "GET", list, admin_authorization).body;
    const auto dialog = body.find("\"torrentpd\"");
    return dialog != std::string::npos &&
           body.find(pelmo::engine::info_hash_hex(t.id), dialog) != std::string::npos;
  }));
  const http_response committed =
      http_request(port, "GET", commit_started(host, t.id, content), admin_authorization);
  ASSERT_EQ(committed.status, 200) << committed.body;
  ASSERT_TRUE(f.pump_until(30s, [&] { return h.status().is_seeding; }))
      << "state " << h.status().state << ", " << h.status().num_pieces << " pieces";
  const http_response r = http_request(port, "GET", "/download" + args, admin_authorization);
  EXPECT_EQ(r.status, 200);
  EXPECT_TRUE(r.body == film) << r.body.size() << " bytes";
}

// Committed the moment its upload is answered, while its own check may still be
// out, to the folder that already holds its data: the files there are checked
// and it seeds them.
TEST(AddDialogReads, ACommitRightAfterTheUploadTakesTheDataInTheFolder) {
  host_fixture f;
  web_session& host = f.start_with_admin();
  const fs::path content = f.root().path() / "content";
  fs::create_directories(content / "album");
  for (const char* name : {"one.bin", "two.bin", "three.bin"}) {
    std::string data(40 * 1024 + std::strlen(name), '\0');
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 13 % 241);
    std::ofstream(content / "album" / name, std::ios::binary) << data;
  }
  const loopback::test_torrent t =
      loopback::make_torrent(content / "album", f.root().path() / "album.torrent", 16 * 1024);
  ASSERT_EQ(upload_torrent(host, t).status, 200);
  // Sent at once, as the host's alerts are pumped here: the commit may wait for
  // the list to hold the torrent.
  const std::string commit = commit_started(host, t.id, content);
  const int port = host.webui_port();
  std::future<http_response> committed = std::async(
      std::launch::async, [&] { return http_request(port, "GET", commit, admin_authorization); });
  ASSERT_TRUE(
      f.pump_until(30s, [&] { return committed.wait_for(0s) == std::future_status::ready; }));
  const http_response answer = committed.get();
  ASSERT_EQ(answer.status, 200) << answer.body;
  EXPECT_EQ(answer.body.find("\"messages\""), std::string::npos) << answer.body;

  lt::torrent_handle h;
  EXPECT_TRUE(f.pump_until(30s, [&] {
    h = parts(host).session().find_torrent(t.id);
    return h.is_valid() && h.status().is_seeding;
  }));
  ASSERT_TRUE(h.is_valid());
  const lt::torrent_status st = h.status(lt::torrent_handle::query_save_path);
  EXPECT_TRUE(st.is_seeding) << "state " << st.state << ", " << st.num_pieces << " pieces";
  EXPECT_EQ(st.save_path, content.string());
}

}  // namespace pelmo::host
