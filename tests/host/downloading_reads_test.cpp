// Reads of a torrent while a slow seeder still sends it: many readers at once,
// downloads and streams of every file, each waiting for its own pieces. Every
// one of them gets its whole answer once its pieces arrive.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <libtorrent/torrent_status.hpp>

#include "engine/torrent_id.hpp"
#include "host/web_session.hpp"
#include "storage/torrent_tags.hpp"
#include "tests/support/file_mode.hpp"
#include "tests/support/host_fixture.hpp"
#include "tests/support/host_parts.hpp"
#include "tests/support/http_client.hpp"
#include "tests/support/loopback_swarm.hpp"
#include "tests/support/shell_command.hpp"

namespace pelmo::host {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

int file_index_of(const lt::torrent_info& ti, const std::string& name) {
  const lt::file_storage& files = ti.files();
  for (lt::file_index_t i : files.file_range())
    if (files.file_name(i).to_string() == name) return static_cast<int>(i);
  return -1;
}

}  // namespace

TEST(DownloadingReads, EveryReaderOfASlowDownloadGetsItsWholeAnswer) {
  host_fixture f;
  const fs::path seed = f.root().path() / "seed";
  const fs::path pack = seed / "pack";
  loopback::write_random_file(pack / "data.bin", 16 << 20);
  // Fifty seconds of small video: several pieces each, read from both ends.
  const std::string source =
      "ffmpeg -nostdin -v error -y -f lavfi -i testsrc=size=160x120:rate=15:duration=50 -f lavfi "
      "-i sine=frequency=440:sample_rate=44100:duration=50 -c:v libx264 -preset ultrafast -g 15 "
      "-pix_fmt yuv420p -c:a aac -b:a 64k ";
  std::string out;
  ASSERT_EQ(loopback::run_command(source + (pack / "film.mp4").string(), &out), 0) << out;
  ASSERT_EQ(loopback::run_command(source + (pack / "film.mkv").string(), &out), 0) << out;
  const loopback::test_torrent t =
      loopback::make_torrent(pack, f.root().path() / "pack.torrent", 256 * 1024);

  // 600 KiB/s: the whole torrent takes tens of seconds, so the readers wait for
  // most of their pieces.
  auto seeder = loopback::make_session();
  loopback::limit_local_upload(*seeder, 600 * 1024);
  seeder->add_torrent(loopback::add_params(t, seed));

  web_session& host = f.start_with_admin();
  const int port = host.webui_port();
  auto params = loopback::add_params(t, f.downloads());
  params.userdata = pelmo::storage::client_data_for_tag(pelmo::storage::torrent_tags::webui);
  const lt::torrent_handle h = parts(host).session().add_torrent(params);
  loopback::connect(h, *seeder);

  const std::string ih = pelmo::engine::info_hash_hex(t.id);
  const auto args = [&](const char* name, const char* more = "") {
    return "?ih=" + ih + "&file=" + std::to_string(file_index_of(*t.info, name)) + more;
  };
  const std::string data = loopback::text_of(pack / "data.bin");
  const std::string mp4 = loopback::text_of(pack / "film.mp4");
  const std::string mkv = loopback::text_of(pack / "film.mkv");
  const struct {
    std::string target;
    std::string range;        // none when empty
    const std::string* file;  // the file a download answers with; none for a stream
    std::size_t offset;
    std::size_t length;
  } reads[] = {
      {"/download" + args("data.bin"), "", &data, 0, data.size()},
      {"/download" + args("film.mp4"), "", &mp4, 0, mp4.size()},
      {"/download" + args("film.mkv"), "", &mkv, 0, mkv.size()},
      {"/download" + args("data.bin"), "bytes=5000000-11999999", &data, 5000000, 7000000},
      {"/download" + args("data.bin"), "bytes=-3000000", &data, data.size() - 3000000, 3000000},
      {"/stream" + args("film.mp4", "&session=1"), "", nullptr, 0, 0},
      {"/stream" + args("film.mp4", "&session=2"), "", nullptr, 0, 0},
      {"/stream" + args("film.mkv", "&session=3"), "", nullptr, 0, 0},
  };
  std::vector<std::future<http_response>> answers;
  for (const auto& c : reads) {
    http_header_list headers = admin_authorization;
    if (!c.range.empty()) headers.push_back({"Range", c.range});
    answers.push_back(std::async(std::launch::async, [port, target = c.target, headers] {
      // Far longer than the download takes, shorter than a reader's wait for a piece.
      return http_request(port, "GET", target, headers, {}, 110s);
    }));
  }
  ASSERT_TRUE(f.pump_until(150s, [&] {
    for (auto& a : answers)
      if (a.wait_for(0s) != std::future_status::ready) return false;
    return true;
  }));
  EXPECT_TRUE(h.status().is_seeding);

  for (std::size_t i = 0; i < answers.size(); ++i) {
    const auto& c = reads[i];
    SCOPED_TRACE(c.target + " " + c.range);
    const http_response r = answers[i].get();
    if (c.file) {
      EXPECT_EQ(r.status, c.range.empty() ? 200 : 206);
      EXPECT_EQ(r.body.size(), c.length);
      EXPECT_TRUE(r.body == c.file->substr(c.offset, c.length));
      continue;
    }
    EXPECT_EQ(r.status, 200) << r.raw.substr(0, 300);
    // The stream ran to the film's end.
    const fs::path saved = f.root().path() / ("stream" + std::to_string(i));
    std::ofstream(saved, std::ios::binary) << r.body;
    EXPECT_GT(loopback::stream_end(saved, "v"), 49.0);
  }
}

// Ten readers wait at once for pieces of a torrent that no peer sends: each one is
// answered and waits for its data, none is turned away. When the torrent is
// stopped they end and give their places up, and a reader coming then is told at
// once that the data is not there.
TEST(DownloadingReads, WaitingReadersEndWhenTheTorrentIsStopped) {
  host_fixture f;
  const fs::path pack = f.root().path() / "seed" / "pack";
  loopback::write_random_file(pack / "data.bin", 4 << 20);
  const loopback::test_torrent t =
      loopback::make_torrent(pack, f.root().path() / "pack.torrent", 256 * 1024);
  web_session& host = f.start_with_admin();
  const int port = host.webui_port();
  auto params = loopback::add_params(t, f.downloads());
  params.userdata = pelmo::storage::client_data_for_tag(pelmo::storage::torrent_tags::webui);
  const lt::torrent_handle h = parts(host).session().add_torrent(params);

  const std::string target = "/download?ih=" + pelmo::engine::info_hash_hex(t.id) +
                             "&file=" + std::to_string(file_index_of(*t.info, "data.bin"));
  std::vector<std::unique_ptr<loopback_connection>> readers;
  for (int i = 0; i < 10; ++i) {
    readers.push_back(std::make_unique<loopback_connection>(port));
    readers.back()->send("GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: " +
                         admin_authorization.at(0).second + "\r\nRange: bytes=" +
                         std::to_string(i * 300000) + "-\r\nConnection: close\r\n\r\n");
  }
  for (auto& reader : readers) {
    std::string head;
    ASSERT_TRUE(f.pump_until(60s, [&] {
      head += reader->receive(100ms);
      return head.find("\r\n\r\n") != std::string::npos;
    })) << head;
    EXPECT_EQ(head.rfind("HTTP/1.1 206 Partial Content\r\n", 0), 0u) << head;
  }

  h.unset_flags(lt::torrent_flags::auto_managed);
  h.pause();
  for (auto& reader : readers)
    EXPECT_TRUE(f.pump_until(60s, [&] { return reader->closed_by_peer(100ms); }));
  auto late = std::async(std::launch::async, [&] {
    return http_request(port, "GET", target, admin_authorization, {}, 20s);
  });
  ASSERT_TRUE(f.pump_until(30s, [&] { return late.wait_for(0s) == std::future_status::ready; }));
  EXPECT_EQ(late.get().status, 416);
  EXPECT_FALSE(h.have_piece(lt::piece_index_t(0)));
}

}  // namespace pelmo::host
