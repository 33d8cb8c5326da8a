/*
 * Tests the HTTP handler that serves one file of a torrent by info hash and file index, over real
 * HTTP and with real engine sessions. The fixture adds a `file_requests` extension to the session,
 * gives it to a `file_downloader`, and registers that downloader with the server. When data is
 * missing, answers wait for pieces through that extension, and a seeder session is started to
 * supply them. Other tests cover range handling, request checks, limits on waiting and on paused
 * readers, HEAD, the headers that keep torrent pages sandboxed, and the chunk layout of
 * `piece_range_reader`. Teardown aborts pending piece requests before stopping the server, so no
 * answer is left blocked on a piece.
 */
#include "webui/file_downloader.hpp"

#include <cstring>
#include <fstream>
#include <future>
#include <iterator>

#include <gtest/gtest.h>

#include "serving/file_requests.hpp"
#include "serving/piece_range_reader.hpp"
#include "tests/webui/webui_api_fixture.hpp"

namespace pelmo::webui {

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using webui_test::eventually;

// Reads the whole file as bytes, to compare with what the server sent.
std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Looks the file up by name, because the torrent's file order need not match creation order;
// returns -1 if no file has that name.
int file_index_of(const lt::torrent_info& ti, const std::string& name) {
  const lt::file_storage& fs = ti.files();
  for (lt::file_index_t i : fs.file_range())
    if (fs.file_name(i).to_string() == name) return static_cast<int>(i);
  return -1;
}

class FileDownload : public webui_test::WebApi {
 protected:
  void SetUp() override {
    WebApi::SetUp();
    // The extension must be on the session and handed to the downloader before the handler is
    // registered, so no request can arrive without it.
    requests = std::make_shared<pelmo::serving::file_requests>();
    ses->add_extension(requests);
    downloader = std::make_unique<file_downloader>(*ses, requests.get(), users, logger);
    server.add_handler(downloader.get());
  }
  void TearDown() override {
    // Aborting first wakes every answer still waiting for a piece, so the server can stop without
    // waiting them out; the seeder goes last.
    requests->abort();
    server.stop();
    WebApi::TearDown();
    seeder.reset();
  }

  // A single-file torrent of `size` bytes with 16 KiB pieces.
  loopback::test_torrent single(const std::string& name, std::int64_t size) {
    const fs::path file = root.path() / "content" / name;
    loopback::write_random_file(file, size);
    return loopback::make_torrent(file, root.path() / "torrents" / (name + ".torrent"), 16384);
  }

  // A seeder session holding `t`, uploading at `rate` bytes/s (0: unlimited).
  void start_seeder(const loopback::test_torrent& t, int rate) {
    // A rate of 0 leaves uploads unlimited; only a positive rate also calls `limit_local_upload`.
    lt::settings_pack s;
    s.set_int(lt::settings_pack::upload_rate_limit, rate);
    seeder = loopback::make_session(s);
    if (rate > 0) loopback::limit_local_upload(*seeder, rate);
    seeder->add_torrent(loopback::add_params(t, root.path() / "content"));
  }

  std::string url(const lt::sha1_hash& id, int file) {
    return "/download?ih=" + pelmo::engine::info_hash_hex(id) + "&file=" + std::to_string(file);
  }

  // The admin credentials come first and the extra headers are appended after them; the timeout
  // bounds the whole exchange.
  http_response fetch(const std::string& target, const http_header_list& extra = {},
                      std::chrono::milliseconds timeout = 20s) {
    http_header_list h = auth_of("admin");
    h.insert(h.end(), extra.begin(), extra.end());
    return http_request(port, "GET", target, h, {}, timeout);
  }

  std::shared_ptr<pelmo::serving::file_requests> requests;
  std::unique_ptr<file_downloader> downloader;
  std::unique_ptr<lt::session> seeder;
};

// At 256 KiB/s the 768 KiB file takes a few seconds, so the answer is streamed while pieces still
// arrive.
TEST_F(FileDownload, ServesFileWhilePiecesArrive) {
  const auto t = single("movie.mp4", 768 * 1024);
  start_seeder(t, 256 * 1024);
  lt::torrent_handle h = add(t, /*empty=*/true);
  loopback::connect(h, *seeder);
  ASSERT_FALSE(h.status().is_seeding);

  const http_response r = fetch(url(t.id, 0));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header("Content-Length"), std::to_string(768 * 1024));
  EXPECT_EQ(r.header("Content-Type"), "video/mp4");
  EXPECT_EQ(r.header("Accept-Ranges"), "bytes");
  // `EXPECT_TRUE` on `==` avoids printing two large bodies when they differ.
  EXPECT_TRUE(r.body == read_all(root.path() / "content" / "movie.mp4"));
}

// No seeder exists yet, so the range can only be answered after one connects.
TEST_F(FileDownload, RangeInMissingPiecesArrivesOnceTheyDo) {
  const auto t = single("data.bin", 200 * 1000);
  lt::torrent_handle h = add(t, /*empty=*/true);
  ASSERT_TRUE(eventually([&] { return h.status().state == lt::torrent_status::downloading; }));

  auto pending = std::async(std::launch::async, [&] {
    return fetch(url(t.id, 0), {{"Range", "bytes=20000-49999"}});
  });
  // The request has reached the engine as a pending piece read, yet no answer has been sent.
  ASSERT_TRUE(eventually([&] { return requests->pending_count() > 0; }));
  EXPECT_EQ(pending.wait_for(200ms), std::future_status::timeout);

  start_seeder(t, 0);
  loopback::connect(h, *seeder);
  ASSERT_EQ(pending.wait_for(20s), std::future_status::ready);
  const http_response r = pending.get();
  EXPECT_EQ(r.status, 206);
  // The range 20000-49999 is inclusive, so it holds 30000 bytes.
  EXPECT_EQ(r.header("Content-Range"), "bytes 20000-49999/200000");
  EXPECT_TRUE(r.body == read_all(root.path() / "content" / "data.bin").substr(20000, 30000));
}

// In both rounds the waiting answer ends with status 200 and an empty body, and nothing is left
// pending.
TEST_F(FileDownload, WaitingRequestEndsWhenTorrentRemovedOrAborted) {
  for (const bool remove : {true, false}) {
    SCOPED_TRACE(remove ? "removed" : "aborted");
    const auto t = single(remove ? "a.bin" : "b.bin", 100 * 1000);
    lt::torrent_handle h = add(t, /*empty=*/true);
    auto pending = std::async(std::launch::async, [&] { return fetch(url(t.id, 0), {}, 60s); });
    ASSERT_TRUE(eventually([&] { return requests->pending_count() > 0; }));
    if (remove) {
      ses->remove_torrent(h);
    } else {
      requests->abort();
    }
    ASSERT_EQ(pending.wait_for(10s), std::future_status::ready);
    const http_response r = pending.get();
    EXPECT_EQ(r.status, 200);
    EXPECT_TRUE(r.body.empty());
    EXPECT_TRUE(eventually([&] { return requests->pending_count() == 0; }));
  }
  // Once aborted, no new request is taken.
  const auto t = single("c.bin", 20000);
  add(t);
  ASSERT_TRUE(eventually([&] { return ses->find_torrent(t.id).status().is_seeding; }));
  const http_response r = fetch(url(t.id, 0));
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, "failed to create piece request");
}

TEST_F(FileDownload, MultiFileServesOnlyTheRequestedFile) {
  const fs::path base = root.path() / "content" / "pack";
  loopback::write_random_file(base / "one.bin", 20000);
  loopback::write_random_file(base / "two.txt", 30000);
  loopback::write_random_file(base / "zero.bin", 0);
  const auto t = loopback::make_torrent(base, root.path() / "torrents" / "pack.torrent", 16384);
  lt::torrent_handle h = add(t);
  ASSERT_TRUE(eventually([&] { return h.status().is_seeding; }));
  const std::string one = read_all(base / "one.bin");
  const std::string two = read_all(base / "two.txt");
  const int i1 = file_index_of(*t.info, "one.bin");
  const int i2 = file_index_of(*t.info, "two.txt");
  const int i0 = file_index_of(*t.info, "zero.bin");

  struct range_case {
    int file;
    const char* range;  // null: none
    int status;
    std::string body;
    const char* content_range;
  };
  const range_case cases[] = {
      {i2, nullptr, 200, two, nullptr},
      {i1, nullptr, 200, one, nullptr},
      {i2, "bytes=0-99", 206, two.substr(0, 100), "bytes 0-99/30000"},
      {i2, "bytes=29990-40000", 206, two.substr(29990), "bytes 29990-29999/30000"},
      {i1, "bytes=19990-25000", 206, one.substr(19990), "bytes 19990-19999/20000"},
      {i1, "bytes=-10", 206, one.substr(19990), "bytes 19990-19999/20000"},
      {i1, "bytes=0-0,5-9", 206, one.substr(0, 1), "bytes 0-0/20000"},
      {i1, "bytes=20-10", 200, one, nullptr},
      {i1, "bytes=20000-", 416, "", "bytes */20000"},
      {i0, nullptr, 200, "", nullptr},
      {i0, "bytes=0-", 200, "", nullptr},
  };
  for (const range_case& c : cases) {
    SCOPED_TRACE(std::to_string(c.file) + " " + (c.range ? c.range : "(none)"));
    http_header_list extra;
    if (c.range) extra.push_back({"Range", c.range});
    // Each case checks Content-Length against the expected body, so a 416 must also carry length
    // 0.
    const http_response r = fetch(url(t.id, c.file), extra);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.header("Content-Length"), std::to_string(c.body.size()));
    EXPECT_TRUE(r.body == c.body);
    if (c.content_range) {
      EXPECT_EQ(r.header("Content-Range"), std::string(c.content_range));
    } else {
      EXPECT_FALSE(r.has_header("Content-Range"));
    }
  }
}

TEST_F(FileDownload, RequestChecks) {
  const auto t = single("song.mp3", 20000);
  lt::torrent_handle h = add(t);
  ASSERT_TRUE(eventually([&] { return h.status().is_seeding; }));
  const std::string hex = pelmo::engine::info_hash_hex(t.id);
  const std::string body = read_all(root.path() / "content" / "song.mp3");

  struct request_case {
    std::string target;
    std::string user;
    int status;
  };
  // These are the answers the test expects. The path matches without regard to case, `/downloads`,
  // `/proxy` and `sid` are also taken, and a viewer is served while no user gets 403. A missing
  // parameter, a hash of the wrong length, or a file index out of range gives 400. Forty
  // characters that match no torrent give 404, even when they are not hex digits.
  const request_case cases[] = {
      {"/download?ih=" + hex + "&file=0", "admin", 200},
      {"/DOWNLOAD?ih=" + hex + "&file=0", "admin", 200},
      {"/downloads?ih=" + hex + "&file=0", "admin", 200},
      {"/proxy?ih=" + hex + "&file=0", "admin", 200},
      {"/download?sid=" + hex + "&file=0", "admin", 200},
      {"/download?ih=" + hex + "&file=0", "viewer", 200},
      {"/download?ih=" + hex + "&file=0", "", 403},
      {"/download", "admin", 400},
      {"/download?ih=" + hex, "admin", 400},
      {"/download?ih=" + hex.substr(1) + "&file=0", "admin", 400},
      {"/download?ih=" + hex + "0&file=0", "admin", 400},
      {"/download?ih=" + hex + "&file=-1", "admin", 400},
      {"/download?ih=" + hex + "&file=1", "admin", 400},
      {"/download?ih=" + std::string(40, 'a') + "&file=0", "admin", 404},
      {"/download?ih=" + std::string(40, 'z') + "&file=0", "admin", 404},
  };
  for (const request_case& c : cases) {
    SCOPED_TRACE(c.target + " as " + c.user);
    const http_response r = http_request(port, "GET", c.target, auth_of(c.user));
    EXPECT_EQ(r.status, c.status);
    if (c.status == 200) {
      EXPECT_TRUE(r.body == body);
      EXPECT_EQ(r.header("Content-Type"), "audio/mpeg");
    } else {
      // Refusals carry no body.
      EXPECT_EQ(r.header("Content-Length"), "0");
    }
  }
  // A preflight without credentials is still answered with 200.
  const http_response pre = http_request(port, "OPTIONS", "/download?ih=" + hex + "&file=0");
  EXPECT_EQ(pre.status, 200);
  // Other paths are left to the next handler.
  EXPECT_NE(http_request(port, "GET", "/other?ih=" + hex + "&file=0", auth_of("admin")).status,
            200);
}

// The torrent is paused and not auto-managed, so its missing piece would never come; the answer is
// 416 at once and no piece read is queued.
TEST_F(FileDownload, PausedTorrentMissingPieceIs416) {
  const auto t = single("paused.bin", 50000);
  lt::add_torrent_params p = loopback::add_params(t, root.path() / "empty");
  p.flags |= lt::torrent_flags::paused;
  p.flags &= ~lt::torrent_flags::auto_managed;
  lt::torrent_handle h = ses->add_torrent(std::move(p));
  const http_response r = fetch(url(t.id, 0));
  EXPECT_EQ(r.status, 416);
  EXPECT_EQ(r.header("Content-Range"), "bytes */50000");
  EXPECT_EQ(requests->pending_count(), 0u);
  (void)h;
}

// Limits the answers waiting for pieces to two, so a third one for missing data is refused, with
// Retry-After and the caller's origin echoed for CORS.
TEST_F(FileDownload, AnswersWaitingForPiecesAreCapped) {
  downloader->set_waiting_limit(2);
  const auto missing = single("missing.bin", 100 * 1000);
  lt::torrent_handle h = add(missing, /*empty=*/true);
  const auto seeded = single("seeded.bin", 20000);
  lt::torrent_handle s = add(seeded);
  ASSERT_TRUE(eventually([&] { return s.status().is_seeding; }));

  std::vector<std::future<http_response>> waiting;
  for (int i = 0; i < 2; ++i) {
    waiting.push_back(
        std::async(std::launch::async, [&] { return fetch(url(missing.id, 0), {}, 60s); }));
  }
  // Both requests are now blocked on the missing torrent, which fills the limit.
  ASSERT_TRUE(eventually([&] { return downloader->waiting() == 2; }));

  const http_response busy = fetch(url(missing.id, 0), {{"Origin", "http://127.0.0.1:38565"}});
  EXPECT_EQ(busy.status_line, "HTTP/1.1 503 Service Unavailable");
  EXPECT_EQ(busy.header("Retry-After"), "5");
  EXPECT_EQ(busy.header("Content-Length"), "0");
  EXPECT_EQ(busy.header("Access-Control-Allow-Origin"), "http://127.0.0.1:38565");
  // Data the torrent has waits for nothing and is served; so is the web API.
  EXPECT_EQ(fetch(url(seeded.id, 0)).status, 200);
  EXPECT_EQ(http_request(port, "GET", "/gui/?action=ping").status, 200);

  // Removing the torrent ends both waiting answers, freeing the limit.
  ses->remove_torrent(h);
  for (auto& w : waiting) ASSERT_EQ(w.wait_for(20s), std::future_status::ready);
  EXPECT_EQ(downloader->waiting(), 0);
}

// A client that leaves while its answer waits for pieces gives its worker back at
// once, without waiting out the piece time-out; one that stops reading for longer
// than the longest pause gives it back then.
TEST_F(FileDownload, ClientsThatLeaveOrStopReadingEndTheirAnswers) {
  // With a 600 s piece time-out, only the client leaving can end the first answer within 20 s; the
  // longest pause is cut to 1 s for the second part.
  downloader->set_piece_timeout(600s);
  downloader->paused().set_longest_pause(1s);
  // The raw request tail, shared by the hand-written connections below; `Connection: close` ends
  // the exchange after one answer.
  const std::string auth =
      " HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: " + auth_of("admin").at(0).second +
      "\r\nConnection: close\r\n\r\n";
  const auto idle = single("idle.bin", 100 * 1000);
  add(idle, /*empty=*/true);
  {
    // Leaving this block closes the connection while the answer still waits for pieces.
    loopback_connection gone(port);
    gone.send("GET " + url(idle.id, 0) + auth);
    ASSERT_TRUE(eventually([&] { return downloader->waiting() == 1; }));
  }
  EXPECT_TRUE(eventually([&] { return downloader->waiting() == 0; }, 20s));

  // More than the socket buffers hold, downloading from a fast seeder.
  const fs::path file = root.path() / "content" / "large.bin";
  loopback::write_random_file(file, 24 << 20);
  const auto large =
      loopback::make_torrent(file, root.path() / "torrents" / "large.torrent", 256 * 1024);
  start_seeder(large, 0);
  lt::torrent_handle h = add(large, /*empty=*/true);
  loopback::connect(h, *seeder);
  // This client never reads until `receive_all`, so writes back up once the socket buffers are
  // full.
  loopback_connection stalled(port, 4096);
  stalled.send("GET " + url(large.id, 0) + auth);
  ASSERT_TRUE(eventually([&] { return downloader->waiting() == 1; }));
  // The answer ends once the client has not read for longer than the longest pause, so only part
  // of the file arrives.
  EXPECT_TRUE(eventually([&] { return downloader->waiting() == 0; }, 30s));
  const http_response r = parse_http_response(stalled.receive_all(30s));
  EXPECT_EQ(r.status, 200);
  EXPECT_LT(r.body.size(), std::size_t{24 << 20});
  EXPECT_EQ(downloader->paused().waiting(), 0);
}

// Only a few answers wait for clients that stopped reading: past the limit, such
// an answer ends after the server's write time-out, so clients that never read
// cannot take every worker. The one that waits gets everything when it goes on.
TEST_F(FileDownload, OnlyAFewPausedReadersKeepTheirAnswers) {
  // Only one paused reader is kept. The second one to stop reading has its answer cut after the
  // server's write time-out, and that is logged as interrupted.
  downloader->paused().set_limit(1);
  const std::string auth =
      " HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: " + auth_of("admin").at(0).second +
      "\r\nConnection: close\r\n\r\n";
  const auto t = single("paused.bin", 8 << 20);
  lt::torrent_handle h = add(t);
  ASSERT_TRUE(eventually([&] { return h.status().is_seeding; }, 30s));
  loopback_connection first(port, 4096);
  first.send("GET " + url(t.id, 0) + auth);
  ASSERT_TRUE(eventually([&] { return downloader->paused().waiting() == 1; }, 30s));
  loopback_connection second(port, 4096);
  second.send("GET " + url(t.id, 0) + auth);
  EXPECT_TRUE(eventually([&] { return sink->contains("interrupted"); }, 30s));
  EXPECT_EQ(downloader->paused().waiting(), 1);
  // The kept reader resumes and gets the whole 8 MiB file.
  const http_response r = parse_http_response(first.receive_all(60s));
  EXPECT_EQ(r.status, 200);
  EXPECT_TRUE(r.body == read_all(root.path() / "content" / "paused.bin"));
  EXPECT_EQ(downloader->paused().waiting(), 0);
}

TEST_F(FileDownload, HeadGetsTheHeaderLinesAlone) {
  const auto seeded = single("head.bin", 50000);
  lt::torrent_handle s = add(seeded);
  ASSERT_TRUE(eventually([&] { return s.status().is_seeding; }));
  const auto missing = single("absent.bin", 50000);
  add(missing, /*empty=*/true);

  // For both the seeded and the missing torrent, HEAD gives the same status and length as GET
  // would: 200 with 50000, or 206 with 50000 - 100 = 49900 for `bytes=100-`.
  for (const auto* t : {&seeded, &missing}) {
    for (const char* range : {"", "bytes=100-"}) {
      SCOPED_TRACE(std::string(t == &seeded ? "seeded " : "missing ") + range);
      http_header_list h = auth_of("admin");
      if (*range) h.push_back({"Range", range});
      const http_response r = http_request(port, "HEAD", url(t->id, 0), h);
      EXPECT_EQ(r.status, *range ? 206 : 200);
      EXPECT_EQ(r.header("Content-Length"), *range ? "49900" : "50000");
      EXPECT_EQ(r.body, "");
    }
  }
  // Nothing was asked of the engine for them.
  EXPECT_EQ(requests->pending_count(), 0u);
}

// A torrent's page or image with a script is shown as what it is, but a browser
// never runs its script as a page of this site: every file comes sandboxed and
// with its type as told, its bytes as they are.
TEST_F(FileDownload, TorrentPagesAreNeverRunAsThisSitesPages) {
  const fs::path base = root.path() / "content" / "site";
  fs::create_directories(base);
  const std::string page =
      "<html><script>fetch('/gui/token.html').then(r => r.text()).then(t => "
      "fetch('/gui/?action=setsetting&token=' + t))</script></html>";
  const std::string picture =
      "<svg xmlns=\"http://www.w3.org/2000/svg\"><script>alert(document.cookie)</script></svg>";
  std::ofstream(base / "page.html", std::ios::binary) << page;
  std::ofstream(base / "pic.svg", std::ios::binary) << picture;
  loopback::write_random_file(base / "data.bin", 20000);
  const auto t = loopback::make_torrent(base, root.path() / "torrents" / "site.torrent", 16384);
  lt::torrent_handle h = add(t);
  ASSERT_TRUE(eventually([&] { return h.status().is_seeding; }));
  const struct {
    const char* name;
    const char* type;
    std::string body;
  } cases[] = {
      {"page.html", "text/html", page},
      {"pic.svg", "image/svg+xml", picture},
      {"data.bin", "application/octet-stream", read_all(base / "data.bin")},
  };
  for (const auto& c : cases) {
    for (const char* prefix : {"/download", "/proxy"}) {
      for (const bool partial : {false, true}) {
        SCOPED_TRACE(std::string(c.name) + " " + prefix + (partial ? " range" : ""));
        // Keeps the query part of `url()` and puts the chosen prefix in front of it.
        const std::string target =
            prefix + url(t.id, file_index_of(*t.info, c.name)).substr(std::strlen("/download"));
        http_header_list extra;
        if (partial) extra.push_back({"Range", "bytes=1-"});
        const http_response r = fetch(target, extra);
        EXPECT_EQ(r.status, partial ? 206 : 200);
        EXPECT_EQ(r.header("Content-Type"), c.type);
        EXPECT_EQ(r.header("X-Content-Type-Options"), "nosniff");
        EXPECT_EQ(r.header("Content-Security-Policy"), "sandbox");
        EXPECT_FALSE(r.has_header("Content-Disposition"));
        EXPECT_TRUE(r.body == (partial ? c.body.substr(1) : c.body));
      }
    }
  }
}

// The chunk layout over pieces, read straight from the reader.
TEST_F(FileDownload, ReaderChunksCoverTheRangeExactly) {
  const auto t = single("chunks.bin", 100000);
  lt::torrent_handle h = add(t);
  ASSERT_TRUE(eventually([&] { return h.status().is_seeding; }));
  const std::string body = read_all(root.path() / "content" / "chunks.bin");

  struct reader_case {
    std::int64_t offset;
    std::int64_t length;
    int window;
    std::vector<std::pair<int, int>> chunks;  // (offset, length)
  };
  const reader_case cases[] = {
      {20000, 30000, 0, {{3616, 12768}, {0, 16384}, {0, 848}}},
      {20000, 30000, 1, {{3616, 12768}, {0, 16384}, {0, 848}}},
      {100, 50, 0, {{100, 50}}},
      {16384, 32768, 0, {{0, 16384}, {0, 16384}}},
      {98000, 2000, 0, {{16080, 304}, {0, 1696}}},  // ends in the short last piece
  };
  for (const reader_case& c : cases) {
    SCOPED_TRACE(std::to_string(c.offset) + "+" + std::to_string(c.length));
    pelmo::serving::piece_reader_options o;
    o.window = c.window;
    // The reader is built for file 0, at the file offset and length of the case.
    pelmo::serving::piece_range_reader reader(h, t.info->files(), 0, c.offset, c.length, *requests,
                                              o);
    std::string got;
    for (const auto& expected : c.chunks) {
      const pelmo::serving::piece_chunk chunk = reader.next();
      ASSERT_TRUE(chunk.buffer);
      EXPECT_EQ(chunk.offset, expected.first);
      EXPECT_EQ(chunk.length, expected.second);
      got.append(chunk.buffer.get() + chunk.offset, chunk.length);
    }
    // Past the last chunk, `next` keeps returning an empty buffer.
    EXPECT_FALSE(reader.next().buffer);
    EXPECT_FALSE(reader.next().buffer);
    EXPECT_TRUE(got == body.substr(c.offset, c.length));
  }
  // A negative offset, an offset at the file size, a zero length and an end past the file all
  // throw.
  for (const auto& bad : std::vector<std::pair<std::int64_t, std::int64_t>>{
           {-1, 10}, {100000, 1}, {0, 0}, {99999, 2}}) {
    EXPECT_THROW(
        pelmo::serving::piece_range_reader(h, t.info->files(), 0, bad.first, bad.second, *requests),
        std::out_of_range);
  }
}

// The engine keeps one deadline per piece. A reader's prefetch of a piece another
// reader waits for, or a file set not to download under a waiting read, must not
// lose that read: it arrives once the piece does.
TEST_F(FileDownload, WaitingReadsSurviveOtherDeadlinesOfTheirPiece) {
  const auto t = single("shared.bin", 160 * 1024);
  lt::torrent_handle h = add(t, /*empty=*/true);
  ASSERT_TRUE(eventually([&] { return h.status().state == lt::torrent_status::downloading; }));
  const std::string body = read_all(root.path() / "content" / "shared.bin");

  // Piece 4 is waited for; a reader of pieces 0 to 3 asks for it ahead, and its
  // file is set not to download and back.
  std::future<pelmo::serving::piece_entry> waiting = requests->read_piece(h, 4, 500);
  ASSERT_TRUE(waiting.valid());
  // Starting this reader of pieces 0 to 3 sets its own deadlines, and per the comment above it
  // also asks for piece 4 ahead.
  pelmo::serving::piece_range_reader before(h, t.info->files(), 0, 0, 4 * 16384, *requests);
  // Setting the only file to not download and back again is meant to leave the waiting read of
  // piece 4 in place.
  h.prioritize_files(std::vector<lt::download_priority_t>{lt::dont_download});
  h.prioritize_files(std::vector<lt::download_priority_t>{lt::default_priority});
  // No seeder is connected yet, so the read of piece 4 still waits.
  EXPECT_EQ(waiting.wait_for(200ms), std::future_status::timeout);

  start_seeder(t, 0);
  loopback::connect(h, *seeder);
  std::string got;
  // Reads chunks until the reader returns an empty buffer, which marks the end of its range.
  for (pelmo::serving::piece_chunk c = before.next(); c.buffer; c = before.next())
    got.append(c.buffer.get() + c.offset, c.length);
  EXPECT_TRUE(got == body.substr(0, 4 * 16384));
  ASSERT_EQ(waiting.wait_for(20s), std::future_status::ready);
  const pelmo::serving::piece_entry piece = waiting.get();
  // A full piece of this torrent is 16384 bytes, and it must match the file at 4 * 16384.
  ASSERT_EQ(piece.size, 16384);
  EXPECT_TRUE(std::string(piece.buffer.get(), 16384) == body.substr(4 * 16384, 16384));
}

}  // namespace

}  // namespace pelmo::webui
