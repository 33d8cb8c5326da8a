#include "media/media_streamer.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <spdlog/logger.h>
#include <libtorrent/session.hpp>
#include <nlohmann/json.hpp>

#include "engine/torrent_id.hpp"
#include "media/http_stream_writer.hpp"
#include "serving/auth.hpp"
#include "serving/file_requests.hpp"
#include "serving/http_server.hpp"
#include "tests/support/aria2_seeder.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/http_client.hpp"
#include "tests/support/loopback_swarm.hpp"
#include "tests/support/piece_read_counter.hpp"
#include "tests/support/shell_command.hpp"
#include "tests/support/test_base64.hpp"
#include "tests/support/test_log_sink.hpp"
#include "tests/support/user_table.hpp"
#include "webui/file_downloader.hpp"

namespace pelmo::media {

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

void write_text(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

const char* const srt_text =
    "1\n00:00:00,200 --> 00:00:00,900\nfirst\n\n"
    "2\n00:00:01,000 --> 00:00:01,500\nsecond\n\n"
    "3\n00:00:01,600 --> 00:00:01,900\nthird\n\n";

// The fixture matrix, made once with Debian's ffmpeg and kept in the build tree
// for every test process (the first one makes it under a file lock): a few
// seconds each, low resolution, so every test stays quick.
struct media_files {
  fs::path dir;
  bool ok = false;
  std::string error;
};

media_files& fixtures() {
  static media_files files;
  static const bool made = [] {
    media_files& f = files;
    const fs::path cache = fs::absolute("media_fixtures_v4");
    f.dir = cache;
    if (fs::exists(cache / "done")) return f.ok = true;
    const std::string lock_path = cache.string() + ".lock";
    const int lock = ::open(lock_path.c_str(), O_CREAT | O_RDWR, 0644);
    if (lock < 0 || ::flock(lock, LOCK_EX) != 0) {
      f.error = "cannot lock " + lock_path;
      return false;
    }
    struct unlock {
      int fd;
      ~unlock() { ::close(fd); }
    } release{lock};
    if (fs::exists(cache / "done")) return f.ok = true;
    std::error_code ec;
    fs::remove_all(cache, ec);
    const fs::path d = f.dir / "content" / "media";
    fs::create_directories(d);
    write_text(d / "subs.srt", srt_text);
    const std::string ff = "ffmpeg -nostdin -v error -y ";
    const std::string video = "-f lavfi -i testsrc=size=160x120:rate=15:duration=2 ";
    const std::string tone = "-f lavfi -i sine=frequency=440:sample_rate=44100:duration=2 ";
    const std::string x264 = "-c:v libx264 -preset ultrafast -g 15 -pix_fmt yuv420p ";
    const std::string p = d.string() + "/";
    const std::vector<std::string> commands = {
        ff + video + tone + x264 + "-c:a aac -b:a 64k -movflags +faststart " + p + "moov_start.mp4",
        ff + video + tone + x264 + "-c:a aac -b:a 64k " + p + "moov_end.mp4",
        ff + video + tone + "-i " + p + "subs.srt -map 0 -map 1 -map 2 " + x264 +
            "-c:a ac3 -ac 6 -c:s srt " + p + "film.mkv",
        ff + video + tone + x264 + "-c:a aac -b:a 64k -f mpegts " + p + "clip.ts",
        ff + video + tone +
            "-c:v libvpx-vp9 -deadline realtime -cpu-used 8 -b:v 100k -c:a libopus " + p +
            "clip.webm",
        ff + "-f lavfi -i color=c=red:size=64x64:duration=1 -frames:v 1 " + f.dir.string() +
            "/cover.png",
        ff + tone + "-i " + f.dir.string() +
            "/cover.png -map 0 -map 1 -c:a libmp3lame -b:a 64k -c:v png -disposition:v "
            "attached_pic -id3v2_version 3 " +
            p + "song.mp3",
        ff + "-f lavfi -i sine=frequency=300:sample_rate=96000:duration=2 -ac 1 -c:a pcm_s16le " +
            p + "tone.wav",
        ff + video + "-c:v mpeg4 " + p + "old.mp4",
        // Films FFmpeg knows by their content alone: an AVI under the name DivX
        // players give it, and an MP4 without an extension.
        ff + video + tone + x264 + "-c:a libmp3lame -b:a 64k -f avi " + p + "film.divx",
        "cp " + p + "moov_start.mp4 " + p + "trailer",
        // AC-3 whose sound stops for two seconds (its timestamps jump) while the
        // picture goes on.
        ff +
            "-f lavfi -i testsrc=size=160x120:rate=15:duration=6 -f lavfi -i "
            "sine=frequency=440:sample_rate=48000:duration=6 -af "
            "\"aselect='not(between(t,2,4))'\" " +
            x264 + "-c:a ac3 " + p + "gap.mkv",
        "head -c 20000 " + p + "moov_end.mp4 > " + p + "broken.mp4",
        // Noise keeps the encoder from squeezing it: about 10 MB, several large pieces.
        "mkdir -p " + f.dir.string() + "/big && " + ff +
            "-f lavfi -i testsrc=size=320x240:rate=25:duration=8 -f lavfi -i "
            "sine=frequency=440:sample_rate=44100:duration=8 -vf noise=alls=40:allf=t+u " +
            x264 + "-qp 12 -c:a aac -b:a 64k " + f.dir.string() + "/big/big.mkv",
    };
    for (const auto& c : commands) {
      std::string out;
      if (loopback::run_command(c, &out) != 0) {
        f.error = c + ": " + out;
        return false;
      }
    }
    write_text(cache / "done", "");
    f.ok = true;
    return true;
  }();
  (void)made;
  return files;
}

int file_index_of(const lt::torrent_info& ti, const std::string& name) {
  const lt::file_storage& files = ti.files();
  for (lt::file_index_t i : files.file_range())
    if (files.file_name(i) == name) return static_cast<int>(i);
  return -1;
}

struct probe_result {
  std::vector<std::string> codecs;
  std::string errors;
  bool increasing = true;
};

// What ffprobe finds in a stream: its codecs, its complaints, whether each
// stream's timestamps increase.
probe_result ffprobe(const fs::path& file) {
  probe_result r;
  std::string out;
  loopback::run_command(
      "ffprobe -v error -show_entries stream=codec_name -of csv=p=0 " + file.string(), &out);
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    while (!line.empty() && line.back() == ',') line.pop_back();
    if (!line.empty()) r.codecs.push_back(line);
  }
  loopback::run_command(
      "ffprobe -v error -show_entries packet=stream_index,dts -of csv=p=0 " + file.string(), &out);
  std::map<int, long long> last;
  std::istringstream packets(out);
  for (std::string line; std::getline(packets, line);) {
    const auto comma = line.find(',');
    if (comma == std::string::npos || line.find("N/A") != std::string::npos) {
      if (!line.empty() && line.find("N/A") == std::string::npos) r.errors += line + "\n";
      continue;
    }
    const int stream = std::atoi(line.substr(0, comma).c_str());
    const long long dts = std::atoll(line.substr(comma + 1).c_str());
    if (last.count(stream) && dts <= last[stream]) r.increasing = false;
    last[stream] = dts;
  }
  return r;
}

bool chunks_terminated(const std::string& raw) {
  return raw.size() >= 7 && raw.compare(raw.size() - 7, 7, "\r\n0\r\n\r\n") == 0;
}

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

using loopback::eventually;

class MediaStreamer : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { fixtures(); }

  void SetUp() override {
    ASSERT_TRUE(fixtures().ok) << fixtures().error;
    ses = loopback::make_session();
    requests = std::make_shared<pelmo::serving::file_requests>();
    ses->add_extension(requests);
    sink = std::make_shared<test_log_sink>();
    logger = std::make_shared<spdlog::logger>("stream", sink);
    logger->set_level(spdlog::level::trace);
    streamer = std::make_unique<media_streamer>(
        *ses, requests.get(), logger,
        [this](const std::string& ih, int file) {
          std::lock_guard<std::mutex> l(m_mutex);
          played.emplace_back(ih, file);
        },
        users);
    users.set_user("admin", "pw", 0);
    streamer->set_piece_timeout(20s);
    streamer->set_pause_step(300ms);
    pump = std::thread([this] {
      while (!stop_pump) {
        std::vector<lt::alert*> alerts;
        ses->pop_alerts(&alerts);
        std::lock_guard<std::mutex> l(seeder_mutex);
        if (seeder) seeder->pop_alerts(&alerts);
        std::this_thread::sleep_for(20ms);
      }
    });
    downloader = std::make_unique<pelmo::webui::file_downloader>(*ses, requests.get(), users);
    server.add_handler(streamer.get());
    server.add_handler(downloader.get());
    server.start(0, std::nullopt, 8);
    ASSERT_TRUE(server.is_running());
    port = server.first_port();
    media = loopback::make_torrent(fixtures().dir / "content" / "media",
                                   root.path() / "media.torrent", 16384);
    ses->add_torrent(loopback::add_params(media, fixtures().dir / "content"));
    ASSERT_TRUE(eventually([&] { return ses->find_torrent(media.id).status().is_seeding; }));
  }

  void TearDown() override {
    if (HasFailure() && sink) {
      for (const auto& line : sink->lines())
        if (line.find("[debug]") == std::string::npos) std::fprintf(stderr, "%s\n", line.c_str());
    }
    if (streamer) streamer->stop();
    if (requests) requests->abort();
    server.stop();
    stop_pump = true;
    if (pump.joinable()) pump.join();
    set_seeder(nullptr);
    ses.reset();
  }

  std::string target(const std::string& path, const loopback::test_torrent& t,
                     const std::string& file, const std::string& extra = {}) {
    return path + "?ih=" + pelmo::engine::info_hash_hex(t.id) +
           "&file=" + std::to_string(file_index_of(*t.info, file)) + extra;
  }

  http_response get(const std::string& target, std::chrono::milliseconds timeout = 20s) {
    return http_request(port, "GET", target, {{"Authorization", "Basic " + base64("admin:pw")}}, {},
                        timeout);
  }

  // A stream's body in a file, for ffprobe.
  fs::path save(const http_response& r, const std::string& name) {
    const fs::path p = root.path() / name;
    write_text(p, r.body);
    return p;
  }

  // A torrent of its own for `files` (names in the fixture folder), seeded at
  // `rate` bytes/s to our session, which starts it empty; without `connect`, no
  // peer has it until seed_live() comes.
  loopback::test_torrent live_torrent(const std::string& folder,
                                      const std::vector<std::string>& files, int rate,
                                      bool connect = true) {
    const fs::path content = root.path() / "live";
    for (const auto& f : files)
      fs::create_directories(content / folder),
          fs::copy_file(fixtures().dir / "content" / "media" / f, content / folder / f);
    auto t = loopback::make_torrent(content / folder, root.path() / (folder + ".torrent"), 16384);
    ses->add_torrent(loopback::add_params(t, root.path() / "downloads"));
    if (connect) seed_live(t, rate);
    return t;
  }

  // The pieces of `t` that a waiting read raised to the top.
  long raised_pieces(const loopback::test_torrent& t) {
    const auto priorities = ses->find_torrent(t.id).get_piece_priorities();
    return std::count(priorities.begin(), priorities.end(), lt::top_priority);
  }

  // A seeder of the live torrent `t` at `rate` bytes/s, connected to our session.
  void seed_live(const loopback::test_torrent& t, int rate) {
    lt::settings_pack s;
    s.set_int(lt::settings_pack::upload_rate_limit, rate);
    set_seeder(loopback::make_session(s));
    seeder->add_torrent(loopback::add_params(t, root.path() / "live"));
    loopback::connect(ses->find_torrent(t.id), *seeder);
  }

  // The torrent `t` of content in the fixture folder, seeded at `rate` bytes/s to
  // our session, which starts it empty.
  lt::torrent_handle download(const loopback::test_torrent& t, int rate) {
    const fs::path into = root.path() / "downloads" / pelmo::engine::info_hash_hex(t.id);
    lt::settings_pack limit;
    limit.set_int(lt::settings_pack::upload_rate_limit, rate);
    set_seeder(loopback::make_session(limit));
    seeder->add_torrent(loopback::add_params(t, fixtures().dir));
    lt::torrent_handle h = ses->add_torrent(loopback::add_params(t, into));
    loopback::connect(h, *seeder);
    return h;
  }

  // The film of about 10 MB in 1 MiB pieces, seeded by our own session.
  loopback::test_torrent seeded_film(const std::string& name) {
    const auto t = loopback::make_torrent(fixtures().dir / "big", root.path() / (name + ".torrent"),
                                          1024 * 1024);
    lt::torrent_handle h = ses->add_torrent(loopback::add_params(t, fixtures().dir));
    EXPECT_TRUE(eventually([&] { return h.status().is_seeding; }, 30s));
    return t;
  }

  std::string stream_request(const loopback::test_torrent& t, int session) {
    return "GET /stream?ih=" + pelmo::engine::info_hash_hex(t.id) +
           "&file=0&session=" + std::to_string(session) +
           " HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Basic " + base64("admin:pw") +
           "\r\nConnection: close\r\n\r\n";
  }

  // One player per stream slot asks for the film `t` (sessions from
  // `first_session` on) and reads nothing, the first stopping before the others:
  // paused players hold every slot once the server's writes to all of them wait.
  // `first_buffer`: the first one's receive buffer; the others' are small, so the
  // writes to them block soon after the start.
  std::vector<std::unique_ptr<loopback_connection>> pause_every_slot(
      const loopback::test_torrent& t, int first_session, int first_buffer) {
    const int slots = media_streamer::default_max_streams;
    std::vector<std::unique_ptr<loopback_connection>> players;
    for (int i = 0; i < slots; ++i) {
      players.push_back(std::make_unique<loopback_connection>(port, i == 0 ? first_buffer : 4096));
      players.back()->send(stream_request(t, first_session + i));
      if (i == 0) {
        EXPECT_TRUE(eventually([&] { return streamer->paused().waiting() == 1; }, 60s));
      }
    }
    EXPECT_TRUE(eventually([&] { return streamer->paused().waiting() == slots; }, 120s));
    return players;
  }

  // The pump thread pops the seeder's alerts: it is replaced under the lock.
  void set_seeder(std::unique_ptr<lt::session> next) {
    std::unique_ptr<lt::session> old;
    std::lock_guard<std::mutex> l(seeder_mutex);
    old = std::move(seeder);
    seeder = std::move(next);
  }

  loopback::temp_folder root;
  loopback::user_table users_table;
  pelmo::serving::auth& users = users_table.users;
  std::unique_ptr<lt::session> ses;
  std::mutex seeder_mutex;
  std::unique_ptr<lt::session> seeder;
  std::shared_ptr<pelmo::serving::file_requests> requests;
  std::shared_ptr<test_log_sink> sink;
  std::shared_ptr<spdlog::logger> logger;
  std::unique_ptr<media_streamer> streamer;
  std::unique_ptr<pelmo::webui::file_downloader> downloader;
  pelmo::serving::http_server server;
  int port = 0;
  loopback::test_torrent media;
  std::thread pump;
  std::atomic<bool> stop_pump{false};
  std::mutex m_mutex;
  std::vector<std::pair<std::string, int>> played;
};

TEST_F(MediaStreamer, MetadataOfEveryFixture) {
  struct metadata_case {
    const char* file;
    const char* mime;
    std::size_t atracks;
    std::size_t vtracks;
    std::size_t stracks;
  };
  const metadata_case cases[] = {
      {"moov_start.mp4", "video/mp4", 1, 1, 0},  {"moov_end.mp4", "video/mp4", 1, 1, 0},
      {"film.mkv", "video/x-matroska", 1, 1, 1}, {"clip.ts", "video/mp2t", 1, 1, 0},
      {"clip.webm", "video/webm", 1, 1, 0},      {"song.mp3", "audio/mpeg", 1, 0, 0},
      {"tone.wav", "audio/x-wav", 1, 0, 0},      {"old.mp4", "video/mp4", 0, 1, 0},
      {"film.divx", "video/x-msvideo", 1, 1, 0}, {"trailer", "video/mp4", 1, 1, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    const http_response r = get(target("/metadata", media, c.file));
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(r.header("Content-Type"), "application/json");
    const auto j = nlohmann::json::parse(r.body);
    EXPECT_EQ(j.value("mime", ""), c.mime);
    EXPECT_EQ(j.value("atracks", nlohmann::json::array()).size(), c.atracks);
    EXPECT_EQ(j.value("vtracks", nlohmann::json::array()).size(), c.vtracks);
    EXPECT_EQ(j.value("stracks", nlohmann::json::array()).size(), c.stracks);
    EXPECT_EQ(j.value("duration", -1), 2);
    EXPECT_TRUE(j.contains("bitrate"));
    // Compact, keys in order.
    EXPECT_EQ(r.body, j.dump());
  }
  const auto mkv = nlohmann::json::parse(get(target("/metadata", media, "film.mkv")).body);
  EXPECT_EQ(mkv["atracks"][0]["codec"], "ac-3");
  EXPECT_EQ(mkv["vtracks"][0]["codec"].get<std::string>().substr(0, 5), "avc1.");
}

// A torrent that lacks the file's pieces and fetches none (stopped, or only
// uploading as while it waits in the add dialog) would never deliver them: every
// media answer that reads the file refuses it at once as a range that can't be
// served, not as a failure.
TEST_F(MediaStreamer, MediaOfATorrentThatFetchesNothingIsUnsatisfiable) {
  const auto big =
      loopback::make_torrent(fixtures().dir / "big", root.path() / "gap.torrent", 1024 * 1024);
  const std::string ih = pelmo::engine::info_hash_hex(big.id);
  // A session whose stream was sent whole: "/subtitle" finds it.
  ASSERT_EQ(get(target("/stream", media, "moov_start.mp4", "&session=77")).status, 200);
  const struct {
    const char* name;
    lt::torrent_flags_t flags;
  } states[] = {{"stopped", lt::torrent_flags::paused},
                {"uploading", lt::torrent_flags::upload_mode}};
  const struct {
    std::string target;
    const char* log;
  } answers[] = {
      {"/metadata?ih=" + ih + "&file=0", "Trying to generate metadata"},
      {"/stream?ih=" + ih + "&file=0&session=3", "Trying to stream file"},
      {"/ts_offset?ih=" + ih + "&file=0&ts=1", "Trying to change timestamp offset"},
      {"/subtitle?ih=" + ih + "&file=0&session=77", "Trying to generate subtitle"},
  };
  for (const auto& state : states) {
    SCOPED_TRACE(state.name);
    lt::add_torrent_params params = loopback::add_params(big, root.path() / state.name);
    params.flags &= ~lt::torrent_flags::auto_managed;
    params.flags |= state.flags;
    lt::torrent_handle h = ses->add_torrent(params);
    for (const auto& answer : answers) {
      SCOPED_TRACE(answer.target);
      sink->clear();
      EXPECT_EQ(get(answer.target).status, 416);
      EXPECT_TRUE(sink->contains(answer.log));
      EXPECT_FALSE(sink->contains("Exception"));
    }
    ses->remove_torrent(h);
    ASSERT_TRUE(eventually([&] { return !ses->find_torrent(big.id).is_valid(); }));
  }
}

// A file whose name no media format goes by is no media, before its data is there
// and once it is: a film in it is never probed (nor noise FFmpeg would take for a
// raw video stream). It is answered at once as a file that is not media, unless
// its torrent fetches nothing and lacks its start, which is told as for any file.
TEST_F(MediaStreamer, AFileNamedAsNoMediaIsNoMediaWhateverItsData) {
  const fs::path content = root.path() / "named";
  fs::create_directories(content);
  fs::copy_file(fixtures().dir / "content" / "media" / "moov_start.mp4", content / "film.bin");
  const auto named = loopback::make_torrent(content, root.path() / "named.torrent", 16384);
  const struct {
    const char* name;
    lt::torrent_flags_t flags;
    fs::path save_path;
    int described;  // "/metadata" and "/ts_offset"
  } states[] = {
      {"waiting for its data", {}, root.path() / "empty", 501},
      {"stopped without its data", lt::torrent_flags::paused, root.path() / "empty", 416},
      {"seeding", {}, root.path(), 501},
  };
  for (const auto& state : states) {
    SCOPED_TRACE(state.name);
    lt::add_torrent_params params = loopback::add_params(named, state.save_path);
    params.flags &= ~(lt::torrent_flags::auto_managed | lt::torrent_flags::paused);
    params.flags |= state.flags;
    lt::torrent_handle h = ses->add_torrent(params);
    if (state.save_path == root.path()) {
      ASSERT_TRUE(eventually([&] { return h.status().is_seeding; }));
    }
    const char* const described_log =
        state.described == 416 ? "but the torrent is paused" : ": not a media file";
    const struct {
      const char* path;
      int status;
      const char* log;
    } answers[] = {
        {"/stream", 415, "No streams - rejecting media file"},
        {"/metadata", state.described, described_log},
        {"/ts_offset", state.described, described_log},
    };
    for (const auto& answer : answers) {
      SCOPED_TRACE(answer.path);
      sink->clear();
      const http_response r = get(target(answer.path, named, "film.bin", "&ts=1"));
      EXPECT_EQ(r.status, answer.status);
      EXPECT_EQ(r.raw.find("HTTP/1.1", 1), std::string::npos);
      EXPECT_TRUE(sink->contains(answer.log));
    }
    // The server thread releases a refused stream's slot after the answer is sent.
    EXPECT_TRUE(eventually([&] { return streamer->streams() == 0; }));
    ses->remove_torrent(h);
    ASSERT_TRUE(eventually([&] { return !ses->find_torrent(named.id).is_valid(); }));
  }
}

TEST_F(MediaStreamer, StreamsEveryFixtureAsThePlayerAsks) {
  const std::string avc = nlohmann::json::parse(
      get(target("/metadata", media, "film.mkv")).body)["vtracks"][0]["codec"];
  struct stream_case {
    const char* file;
    std::string accept;
    int status;
    const char* content_type;
    std::vector<std::string> codecs;
  };
  const stream_case cases[] = {
      {"moov_start.mp4", "", 200, "video/mp4", {"h264", "aac"}},
      {"moov_end.mp4", "", 200, "video/mp4", {"h264", "aac"}},
      {"film.mkv", "", 200, "video/mp4", {"h264", "aac"}},
      {"film.mkv", "video/mp4," + avc + ",ac-3", 200, "video/mp4", {"h264", "ac3"}},
      {"clip.ts", "", 200, "video/mp4", {"h264", "aac"}},
      {"clip.webm", "video/webm,vp9,opus", 200, "video/webm", {"vp9", "opus"}},
      {"clip.webm", "", 200, "video/mp4", {"aac"}},
      {"song.mp3", "", 200, "audio/mp3", {"mp3"}},
      // AAC cannot go into an MP3 stream: MP4 carries it.
      {"tone.wav", "audio/mpeg", 200, "video/mp4", {"aac"}},
      {"tone.wav", "", 200, "video/mp4", {"aac"}},
      {"old.mp4", "", 415, nullptr, {}},
      {"broken.mp4", "", 500, nullptr, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.file) + " accept=" + c.accept);
    const http_response r =
        get(target("/stream", media, c.file, c.accept.empty() ? "" : "&accept=" + c.accept));
    ASSERT_EQ(r.status, c.status);
    // Exactly one status line, whatever the answer.
    EXPECT_EQ(r.raw.find("HTTP/1.1", 1), std::string::npos);
    if (c.status != 200) {
      EXPECT_EQ(r.header("Content-Length"), "0");
      EXPECT_TRUE(r.body.empty());
      continue;
    }
    EXPECT_EQ(r.header("Transfer-Encoding"), "chunked");
    EXPECT_EQ(r.header("Content-Type"), c.content_type);
    const probe_result p = ffprobe(save(r, "out.bin"));
    EXPECT_EQ(p.codecs, c.codecs);
    EXPECT_EQ(p.errors, "");
    EXPECT_TRUE(p.increasing);
  }
  std::string out;
  loopback::run_command("ffprobe -v error -show_entries stream=sample_rate,channels -of csv=p=0 " +
                            save(get(target("/stream", media, "tone.wav")), "tone.mp4").string(),
                        &out);
  EXPECT_EQ(out, "48000,2\n");
  std::lock_guard<std::mutex> l(m_mutex);
  EXPECT_FALSE(played.empty());
  EXPECT_EQ(played.front().first, pelmo::engine::info_hash_hex(media.id));
}

TEST_F(MediaStreamer, RequestChecks) {
  const std::string ih = pelmo::engine::info_hash_hex(media.id);
  struct check_case {
    std::string target;
    int status;
    const char* log;
  };
  const check_case cases[] = {
      {"/stream", 400, "Missing infohash"},
      {"/metadata?ih=" + ih.substr(1) + "&file=0", 400, "Missing infohash"},
      {"/metadata?ih=" + std::string(40, 'z') + "&file=0", 404, "Missing torrent info"},
      {"/metadata?ih=" + std::string(40, '0') + "&file=0", 404, "Missing torrent info"},
      {"/metadata?ih=" + ih, 400, "Requested file -1 out of range of total"},
      {"/STREAM?ih=" + ih + "&file=" + std::to_string(media.info->num_files()), 400,
       "out of range of total"},
      {"/metadata?ih=" + ih + "&file=1x", 400, "Invalid media request arguments"},
      {"/pause_stream?sid=" + ih + "&session=4", 404, "Subtitle cues not found for pause_stream"},
      {"/Subtitle?ih=" + ih + "&session=4", 404, "Subtitle cues not found for subtitle"},
      {"/ts_offset?ih=" + ih + "&file=-1", 400, "out of range"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    sink->clear();
    const http_response r = get(c.target);
    EXPECT_EQ(r.status, c.status);
    EXPECT_TRUE(sink->contains(c.log));
  }
  EXPECT_EQ(http_request(port, "GET", target("/metadata", media, "clip.ts")).status, 403);
  // HEAD gets the head a GET would get, and no body.
  const http_response head = http_request(port, "HEAD", target("/stream", media, "moov_start.mp4"),
                                          {{"Authorization", "Basic " + base64("admin:pw")}});
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.header("Content-Type"), "video/mp4");
  EXPECT_EQ(head.header("Transfer-Encoding"), "chunked");
  EXPECT_TRUE(head.raw.substr(head.raw.find("\r\n\r\n") + 4).empty());
  EXPECT_EQ(get("/media?ih=" + ih).status, 404);  // not taken: the server's own 404
  const http_response pre =
      http_request(port, "OPTIONS", "/stream", {{"Origin", "http://127.0.0.1:38565"}});
  EXPECT_EQ(pre.status, 200);
  EXPECT_TRUE(pre.header("Access-Control-Allow-Methods").value_or("").find("GET") !=
              std::string::npos);
}

TEST_F(MediaStreamer, TsOffsetTellsWhereASeekLanded) {
  struct offset_case {
    const char* file;
    int ts;
    double low, high;
  };
  const offset_case cases[] = {{"moov_start.mp4", 0, 0, 0.1}, {"film.mkv", 1, 0.9, 1.1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    const http_response r = get(target("/ts_offset", media, c.file, "&ts=" + std::to_string(c.ts)));
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(r.header("Content-Type"), "text/plain");
    const double offset = std::atof(r.body.c_str());
    EXPECT_GE(offset, c.low) << r.body;
    EXPECT_LE(offset, c.high) << r.body;
  }
  const http_response r = get(target("/stream", media, "moov_start.mp4", "&ts=1"));
  ASSERT_EQ(r.status, 200);
  const probe_result p = ffprobe(save(r, "seek.mp4"));
  EXPECT_EQ(p.codecs, (std::vector<std::string>{"h264", "aac"}));
}

// A stream that plays while its torrent downloads from a slow seeder: held by
// "/pause_stream", its cues from a subtitle file of the torrent arrive in order,
// and its body is a valid stream (Matroska). An MP4 whose index is at its end
// starts only once nearly all of it is there and is sent whole at once: its
// player plays on from what it holds, and the cues still come.
TEST_F(MediaStreamer, StreamsWhileDownloadingWithCuesAndPause) {
  streamer->set_pause_step(3s);
  const struct {
    const char* folder;
    const char* film;
    bool sent_whole_first;
  } films[] = {{"live_mkv", "film.mkv", false}, {"live_end", "moov_end.mp4", true}};
  int session = 9;
  for (const auto& film : films) {
    SCOPED_TRACE(film.film);
    ++session;
    const auto t = live_torrent(film.folder, {film.film, "subs.srt"}, 24 * 1024);
    const std::string ih = pelmo::engine::info_hash_hex(t.id);
    const std::string key = "&session=" + std::to_string(session);
    const int srt = file_index_of(*t.info, "subs.srt");
    loopback_connection stream(port);
    stream.send("GET " + target("/stream", t, film.film, key) +
                " HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Basic " + base64("admin:pw") +
                "\r\nConnection: close\r\n\r\n");
    std::string raw = stream.receive_until("Transfer-Encoding: chunked", 30s);
    ASSERT_NE(raw.find("Transfer-Encoding: chunked"), std::string::npos) << raw;
    if (film.sent_whole_first) {
      raw += stream.receive_all(60s);
      ASSERT_TRUE(chunks_terminated(raw));
    } else {
      EXPECT_EQ(get("/pause_stream?ih=" + ih + key).status, 200);
    }

    std::vector<nlohmann::json> cues;
    for (int i = 0; i < 3; ++i) {
      const http_response r = get("/subtitle?ih=" + ih + "&file=" + std::to_string(srt) + key);
      ASSERT_EQ(r.status, 200);
      EXPECT_EQ(r.header("Content-Type"), "application/json");
      cues.push_back(nlohmann::json::parse(r.body));
      EXPECT_EQ(r.body, cues.back().dump());
    }
    EXPECT_NE(cues[0]["text"].get<std::string>().find("first"), std::string::npos);
    EXPECT_NE(cues[2]["text"].get<std::string>().find("third"), std::string::npos);
    EXPECT_LT(cues[0]["start"].get<double>(), cues[1]["start"].get<double>());
    EXPECT_LT(cues[1]["start"].get<double>(), cues[2]["start"].get<double>());
    EXPECT_NEAR(cues[1]["end"].get<double>() - cues[1]["start"].get<double>(), 0.5, 0.01);

    if (!film.sent_whole_first) raw += stream.receive_all(60s);
    const http_response r = parse_http_response(raw);
    ASSERT_EQ(r.status, 200);
    const probe_result p = ffprobe(save(r, "live.mp4"));
    EXPECT_EQ(p.codecs, (std::vector<std::string>{"h264", "aac"}));
    EXPECT_EQ(p.errors, "");
    EXPECT_TRUE(p.increasing);
    // Nothing of it runs to be held any more.
    EXPECT_EQ(get("/pause_stream?ih=" + ih + key).status, 404);
  }
}

// Films FFmpeg knows by their content, one named as DivX players name AVI files,
// one without an extension, while no peer has their data yet: their streams wait
// for it and play once a seeder comes.
TEST_F(MediaStreamer, FilmsOfEveryMediaNameWaitForALateSeeder) {
  int n = 0;
  for (const char* film : {"film.divx", "trailer"}) {
    SCOPED_TRACE(film);
    const auto t = live_torrent("late" + std::to_string(n++), {film}, 0, /*connect=*/false);
    auto stream =
        std::async(std::launch::async, [&] { return get(target("/stream", t, film), 120s); });
    ASSERT_TRUE(eventually([&] { return raised_pieces(t) > 0; }));
    seed_live(t, 0);
    const http_response r = stream.get();
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(r.header("Content-Type"), "video/mp4");
    EXPECT_TRUE(chunks_terminated(r.raw));
    const probe_result p = ffprobe(save(r, "late.mp4"));
    EXPECT_EQ(p.codecs, (std::vector<std::string>{"h264", "aac"}));
    EXPECT_EQ(p.errors, "");
  }
}

// A stream waiting for pieces no peer has ends promptly when its torrent is
// removed or streaming stops. After the stop no stream starts and none is held,
// while the other paths answer from the data, also where they wait for it.
TEST_F(MediaStreamer, WaitingStreamEndsOnRemovalAndStop) {
  // A session whose stream was sent whole: its player still asks for cues.
  ASSERT_EQ(get(target("/stream", media, "moov_start.mp4", "&session=61")).status, 200);
  for (const bool remove : {true, false}) {
    SCOPED_TRACE(remove ? "removed" : "stopped");
    const auto t = live_torrent(remove ? "gone" : "halt", {"clip.ts"}, 0, /*connect=*/false);
    auto stream =
        std::async(std::launch::async, [&] { return get(target("/stream", t, "clip.ts"), 60s); });
    ASSERT_TRUE(eventually([&] { return requests->pending_count() > 0; }));
    const auto began = std::chrono::steady_clock::now();
    if (remove)
      ses->remove_torrent(ses->find_torrent(t.id));
    else
      streamer->stop();
    ASSERT_EQ(stream.wait_for(10s), std::future_status::ready);
    EXPECT_LT(std::chrono::steady_clock::now() - began, 5s);
    // A removal fails the open; a stop shuts the connection down unanswered.
    const int status = stream.get().status;
    if (remove) {
      EXPECT_EQ(status, 500);
      continue;
    }
    EXPECT_NE(status, 200);
    // The stop cuts no other read short: "/metadata" of a file that no peer has
    // yet waits for the seeder that comes now.
    const auto late = live_torrent("late", {"clip.ts"}, 0, /*connect=*/false);
    auto metadata = std::async(std::launch::async,
                               [&] { return get(target("/metadata", late, "clip.ts"), 60s); });
    ASSERT_TRUE(eventually([&] { return raised_pieces(late) > 0; }));
    seed_live(late, 0);
    EXPECT_EQ(metadata.get().status, 200);
  }
  const struct {
    std::string target;
    int status;
  } after_stop[] = {
      {target("/stream", media, "clip.ts"), 503},
      {target("/pause_stream", media, "clip.ts", "&session=61"), 404},
      {target("/subtitle", media, "subs.srt", "&session=61"), 200},
      {target("/ts_offset", media, "film.mkv", "&ts=1"), 200},
      {target("/metadata", media, "clip.ts"), 200},
  };
  for (const auto& c : after_stop) {
    SCOPED_TRACE(c.target);
    const http_response r = get(c.target);
    EXPECT_EQ(r.status, c.status);
    // Streaming does not come back: there is no time to ask again at.
    EXPECT_FALSE(r.has_header("Retry-After"));
  }
  EXPECT_EQ(streamer->socket_busy(), 0);
  // The stop was this streamer's own: another one streams.
  media_streamer other(*ses, requests.get(), logger, nullptr, users);
  pelmo::serving::http_server second;
  second.add_handler(&other);
  second.start(0, std::nullopt, 4);
  ASSERT_TRUE(second.is_running());
  EXPECT_EQ(http_request(second.first_port(), "GET", target("/stream", media, "clip.ts"),
                         {{"Authorization", "Basic " + base64("admin:pw")}}, {}, 20s)
                .status,
            200);
  other.stop();
  second.stop();
}

// One stream of a file with 4 MiB pieces while it downloads from a rate-limited
// seeder that is not the engine (aria2c), which goes quiet for longer than the
// piece time-out on the way: the stream waits, goes on when the seeder does, ends
// complete, and costs the engine about one read of each piece.
TEST_F(MediaStreamer, ReadsEachPieceOnceWhileDownloadingFromAria2) {
  streamer->set_piece_timeout(1s);
  auto reads = std::make_shared<piece_read_counter>();
  ses->add_extension(reads);
  // aria2c's own copy: nothing it does touches the shared fixtures.
  const fs::path content = root.path() / "aria2";
  fs::create_directories(content / "big");
  fs::copy_file(fixtures().dir / "big" / "big.mkv", content / "big" / "big.mkv");
  const auto t = loopback::make_torrent(content / "big", root.path() / "big.torrent", 4 << 20);
  ses->add_torrent(loopback::add_params(t, root.path() / "downloads"));
  aria2_seeder seeder(t.torrent_file, content, 2 << 20, loopback::endpoint_of(*ses).port(),
                      root.path() / "aria2-logs");

  loopback_connection c(port);
  c.send("GET /stream?ih=" + pelmo::engine::info_hash_hex(t.id) +
         "&file=0 HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Basic " + base64("admin:pw") +
         "\r\nConnection: close\r\n\r\n");
  std::string raw = c.receive_until("Transfer-Encoding: chunked", 120s);
  ASSERT_NE(raw.find("Transfer-Encoding: chunked"), std::string::npos) << raw << "\n"
                                                                       << seeder.log_tail();
  seeder.pause();
  std::this_thread::sleep_for(3s);
  seeder.resume();
  raw += c.receive_all(120s);
  ASSERT_TRUE(chunks_terminated(raw)) << seeder.log_tail();
  const probe_result p = ffprobe(save(parse_http_response(raw), "big.mp4"));
  EXPECT_EQ(p.codecs, (std::vector<std::string>{"h264", "aac"}));
  EXPECT_EQ(p.errors, "");
  EXPECT_TRUE(p.increasing);
  const auto size = static_cast<double>(fs::file_size(content / "big" / "big.mkv"));
  EXPECT_LE(static_cast<double>(reads->bytes()), 1.2 * size)
      << "pieces read: " << reads->pieces() << "for " << size << " bytes";
}

// A seeder that goes quiet for longer than the piece time-out and never comes
// back, and the torrent is removed: the connection ends without the chunked
// terminator, so the player sees an error, not an end. (A seeder that comes back
// is the aria2c stream above.)
TEST_F(MediaStreamer, StalledDownloadNeverEndsAsAComplete) {
  streamer->set_piece_timeout(1s);
  const auto t =
      loopback::make_torrent(fixtures().dir / "big", root.path() / "b.torrent", 512 * 1024);
  download(t, 2 * 1024 * 1024);
  loopback_connection c(port);
  c.send("GET /stream?ih=" + pelmo::engine::info_hash_hex(t.id) +
         "&file=0 HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Basic " + base64("admin:pw") +
         "\r\nConnection: close\r\n\r\n");
  std::string raw = c.receive_until("Transfer-Encoding: chunked", 180s);
  ASSERT_NE(raw.find("Transfer-Encoding: chunked"), std::string::npos) << raw;
  lt::torrent_handle source = seeder->find_torrent(t.id);
  source.unset_flags(lt::torrent_flags::auto_managed);
  source.pause();
  std::this_thread::sleep_for(3s);
  ses->remove_torrent(ses->find_torrent(t.id));
  raw += c.receive_all(180s);
  EXPECT_FALSE(chunks_terminated(raw));
}

// Players that close mid-stream, stop reading, or abandon a "/subtitle" wait
// give their workers back.
TEST_F(MediaStreamer, ClientsThatLeaveGiveTheirWorkersBack) {
  const auto idle = live_torrent("idle", {"clip.ts"}, 0, /*connect=*/false);
  const std::string auth = "\r\nHost: 127.0.0.1\r\nAuthorization: Basic " + base64("admin:pw") +
                           "\r\nConnection: close\r\n\r\n";
  {
    // A stream waiting for data that does not come, and a "/subtitle" waiting for
    // its cues: both clients leave.
    loopback_connection waiting(port);
    waiting.send("GET /stream?ih=" + pelmo::engine::info_hash_hex(idle.id) +
                 "&file=0&session=31 HTTP/1.1" + auth);
    ASSERT_TRUE(eventually([&] { return requests->pending_count() > 0; }));
    loopback_connection cue(port);
    cue.send("GET /subtitle?ih=" + pelmo::engine::info_hash_hex(idle.id) + "&session=31 HTTP/1.1" +
             auth);
    std::this_thread::sleep_for(300ms);
  }
  EXPECT_TRUE(eventually([&] { return streamer->streams() == 0; }, 20s));
  EXPECT_TRUE(
      eventually([&] { return sink->contains("Subtitle cues not found for subtitle"); }, 20s));

  // A player that stops reading for longer than the longest pause: its stream ends.
  streamer->paused().set_longest_pause(1s);
  const auto big = seeded_film("local");
  loopback_connection stalled(port, 4096);
  stalled.send("GET /stream?ih=" + pelmo::engine::info_hash_hex(big.id) + "&file=0 HTTP/1.1" +
               auth);
  ASSERT_TRUE(eventually([&] { return streamer->streams() == 1; }));
  EXPECT_TRUE(eventually([&] { return streamer->streams() == 0; }, 60s));
  EXPECT_EQ(streamer->paused().waiting(), 0);
}

// A player and a download that stop reading for a minute (a film paused, say) and
// then go on: both get everything. PELMO_TEST_READER_PAUSE_SECONDS shortens the
// pause for a quick run.
TEST_F(MediaStreamer, PausedReadersGetEverythingWhenTheyGoOn) {
  const char* asked = std::getenv("PELMO_TEST_READER_PAUSE_SECONDS");
  const auto pause = std::chrono::seconds(asked != nullptr ? std::atoi(asked) : 60);
  const auto big = seeded_film("paused");
  const std::string request = "?ih=" + pelmo::engine::info_hash_hex(big.id) +
                              "&file=0 HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Basic " +
                              base64("admin:pw") + "\r\nConnection: close\r\n\r\n";
  // Small receive buffers: the server's writes block soon after the start.
  loopback_connection film(port, 4096);
  loopback_connection file(port, 4096);
  film.send("GET /stream" + request);
  file.send("GET /download" + request);
  // Both answers wait for their readers, past the server's own write time-out.
  EXPECT_TRUE(eventually(
      [&] { return streamer->paused().waiting() == 1 && downloader->paused().waiting() == 1; },
      60s));
  std::this_thread::sleep_for(pause);  // the readers' pause itself

  auto film_bytes = std::async(std::launch::async, [&] { return film.receive_all(180s); });
  const std::string file_raw = file.receive_all(180s);
  const std::string film_raw = film_bytes.get();
  const http_response got = parse_http_response(file_raw);
  EXPECT_EQ(got.status, 200);
  EXPECT_TRUE(got.body == read_file(fixtures().dir / "big" / "big.mkv"))
      << got.body.size() << " bytes";
  ASSERT_TRUE(chunks_terminated(film_raw)) << film_raw.size() << " bytes";
  const fs::path played = save(parse_http_response(film_raw), "paused.mp4");
  const probe_result p = ffprobe(played);
  EXPECT_EQ(p.codecs, (std::vector<std::string>{"h264", "aac"}));
  EXPECT_EQ(p.errors, "");
  EXPECT_NEAR(loopback::stream_end(played, "v"), 8.0, 0.2);
  EXPECT_EQ(streamer->paused().waiting(), 0);
  EXPECT_EQ(downloader->paused().waiting(), 0);
}

// Players that read the start of a film and stop hold every stream slot: a new
// stream takes the slot of the one whose player has waited longest, which ends
// cut short, and is answered; the other paused players keep their streams and get
// everything when they go on.
TEST_F(MediaStreamer, PausedPlayersGiveTheirSlotsToNewStreams) {
  const int slots = media_streamer::default_max_streams;
  const auto big = seeded_film("slots");
  std::vector<std::unique_ptr<loopback_connection>> players = pause_every_slot(big, 50, 4096);
  ASSERT_EQ(streamer->paused().waiting(), slots);
  ASSERT_EQ(streamer->streams(), slots);

  loopback_connection newcomer(port);
  newcomer.send(stream_request(big, 70));
  const std::string raw = newcomer.receive_all(120s);
  const http_response r = parse_http_response(raw);
  ASSERT_EQ(r.status, 200) << raw.substr(0, 200);
  EXPECT_TRUE(chunks_terminated(raw));
  EXPECT_TRUE(sink->contains("ending the one whose player waited longest"));
  // The first player's stream ended without its terminator.
  EXPECT_FALSE(chunks_terminated(players.front()->receive_all(60s)));

  std::vector<std::future<std::string>> rest;
  for (int i = 1; i < slots; ++i) {
    rest.push_back(
        std::async(std::launch::async, [&, i] { return players[i]->receive_all(180s); }));
  }
  for (auto& got : rest) {
    const std::string bytes = got.get();
    ASSERT_TRUE(chunks_terminated(bytes)) << bytes.size() << " bytes";
    EXPECT_EQ(ffprobe(save(parse_http_response(bytes), "rest.mp4")).errors, "");
  }
  EXPECT_TRUE(eventually([&] { return streamer->streams() == 0; }));
  EXPECT_EQ(streamer->paused().waiting(), 0);
}

// Every slot plays (one here): a new stream is refused and told when to ask
// again. By then the player that stopped reading has been quiet for longer than
// a slot is kept for a quiet player: the new stream, asking again, watches it a
// moment, takes its slot and is answered, and the quiet player's stream ends cut
// short.
TEST_F(MediaStreamer, AStreamToldToAskAgainGetsTheSlotOfAQuietPlayer) {
  streamer->set_max_streams(1);
  const auto big = seeded_film("busy");
  loopback_connection quiet(port, 4096);
  quiet.send(stream_request(big, 90));
  std::string heard = quiet.receive_until("Transfer-Encoding: chunked", 60s);
  ASSERT_NE(heard.find("Transfer-Encoding: chunked"), std::string::npos) << heard;
  // The player reads nothing more from here on.
  const http_response busy = get(target("/stream", big, "big.mkv", "&session=91"));
  ASSERT_EQ(busy.status, 503);
  ASSERT_EQ(busy.header("Retry-After"), "5");
  EXPECT_FALSE(sink->contains("ending the one whose player waited longest"));
  // The server's writes to the quiet player wait by now: a machine too busy to
  // have sent it anything yet could not tell it from a player that reads.
  ASSERT_TRUE(eventually([&] { return streamer->paused().waiting() == 1; }, 60s));

  std::this_thread::sleep_for(std::chrono::seconds(std::stoi(*busy.header("Retry-After"))));
  loopback_connection again(port);
  again.send(stream_request(big, 91));
  const std::string raw = again.receive_all(120s);
  ASSERT_EQ(parse_http_response(raw).status, 200) << raw.substr(0, 200);
  EXPECT_TRUE(chunks_terminated(raw));
  EXPECT_TRUE(sink->contains("ending the one whose player waited longest"));
  EXPECT_FALSE(chunks_terminated(heard + quiet.receive_all(60s)));
}

// Every slot is held by a paused player; the one that paused first plays again,
// reading as a player does from what it holds, while megabytes still sit in its
// socket and the server's write waits for room. A new stream comes once the
// player has read half its buffer, or a moment after it began to play again at a
// film's pace, before its TCP has told the server of any byte it read: either way
// the new stream takes the slot of a player that still does not read, and the one
// that plays again gets everything.
TEST_F(MediaStreamer, APlayerThatPlaysAgainKeepsItsSlot) {
  const int slots = media_streamer::default_max_streams;
  const auto big = seeded_film("again");
  const struct {
    const char* name;
    std::size_t pace;        // bytes read each 100 ms
    std::size_t read_first;  // before the new stream comes
    std::chrono::milliseconds playing_first;
  } cases[] = {
      {"half its buffer read", 64 * 1024, 512 * 1024, 0ms},
      {"1.5 s at a film's pace", 16 * 1024, 1, 1500ms},
  };
  int session = 80;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The first player holds a large receive buffer; the others stop soon.
    std::vector<std::unique_ptr<loopback_connection>> players =
        pause_every_slot(big, session, 1 << 20);
    session += slots + 1;
    ASSERT_EQ(streamer->paused().waiting(), slots);

    // The first player plays again: a little at a time, at its pace.
    std::atomic<bool> fast{false};
    std::atomic<std::size_t> read_again{0};
    auto first = std::async(std::launch::async, [&] {
      std::string raw;
      while (!fast) {
        if (players[0]->receive_into(raw, c.pace, 10s) == 0) return raw;
        read_again = raw.size();
        std::this_thread::sleep_for(100ms);  // its playing pace
      }
      return raw + players[0]->receive_all(180s);
    });
    ASSERT_TRUE(eventually([&] { return read_again >= c.read_first; }, 60s));
    std::this_thread::sleep_for(c.playing_first);

    loopback_connection newcomer(port);
    newcomer.send(stream_request(big, session - 1));
    const std::string raw = newcomer.receive_all(120s);
    fast = true;
    ASSERT_EQ(parse_http_response(raw).status, 200) << raw.substr(0, 200);
    EXPECT_TRUE(chunks_terminated(raw));
    // One of the players that still did not read lost its stream; the others get
    // everything when they go on.
    std::vector<std::future<std::string>> rest;
    for (int i = 1; i < slots; ++i)
      rest.push_back(
          std::async(std::launch::async, [&, i] { return players[i]->receive_all(180s); }));
    const std::string again = first.get();
    EXPECT_TRUE(chunks_terminated(again)) << again.size() << " bytes";
    int cut = 0;
    for (auto& got : rest) cut += chunks_terminated(got.get()) ? 0 : 1;
    EXPECT_EQ(cut, 1);
    ASSERT_TRUE(eventually([&] { return streamer->streams() == 0; }));
  }
}

// A stream whose socket cannot be found cannot be shut down from outside: when its
// player stops reading, a stop still ends it with the server's write time-out.
TEST_F(MediaStreamer, StopEndsAPausedStreamWhoseSocketIsUnknown) {
  streamer->set_socket_lookup([](const mg_connection*) { return -1; });
  const auto big = seeded_film("unknown");
  loopback_connection stalled(port, 4096);
  stalled.send("GET /stream?ih=" + pelmo::engine::info_hash_hex(big.id) +
               "&file=0 HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Basic " + base64("admin:pw") +
               "\r\nConnection: close\r\n\r\n");
  ASSERT_TRUE(eventually([&] { return streamer->paused().waiting() == 1; }, 60s));
  ASSERT_NE(streamer->socket_busy(), 0);
  streamer->stop();
  // The write ends with the server's write time-out, which a loaded machine
  // stretches: the bound here only tells an end from a write that never ends.
  EXPECT_TRUE(streamer->wait_until_idle(60s * loopback::wait_scale));
  EXPECT_TRUE(eventually([&] { return streamer->streams() == 0; }));
}

// AC-3 whose sound stops for two seconds, played as AAC: the sound after the gap
// keeps its time, so it ends with the picture, as in the source.
TEST_F(MediaStreamer, TranscodedSoundKeepsItsTimeOverAGap) {
  const fs::path source = fixtures().dir / "content" / "media" / "gap.mkv";
  const http_response r = get(target("/stream", media, "gap.mkv"));
  ASSERT_EQ(r.status, 200);
  const fs::path out = save(r, "gap.mp4");
  const probe_result p = ffprobe(out);
  EXPECT_EQ(p.codecs, (std::vector<std::string>{"h264", "aac"}));
  EXPECT_EQ(p.errors, "");
  EXPECT_TRUE(p.increasing);
  EXPECT_NEAR(loopback::stream_end(out, "a"), loopback::stream_end(source, "a"), 0.1);
  EXPECT_NEAR(loopback::stream_end(out, "a"), loopback::stream_end(out, "v"), 0.15);
}

// A seek asks for a new stream of the same session while the old one waits for a
// piece that does not come: the old one ends at once and the new head comes.
TEST_F(MediaStreamer, SeekSupersedesAStalledStream) {
  streamer->set_piece_timeout(600s);
  const auto stuck = live_torrent("stuck", {"clip.ts"}, 0, /*connect=*/false);
  const std::string auth = " HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Basic " +
                           base64("admin:pw") + "\r\nConnection: close\r\n\r\n";
  loopback_connection old(port);
  old.send("GET /stream?ih=" + pelmo::engine::info_hash_hex(stuck.id) + "&file=0&session=41" +
           auth);
  ASSERT_TRUE(eventually([&] { return requests->pending_count() > 0; }));
  // The old stream's reads raised its pieces to the top, with deadlines.
  const lt::torrent_handle stuck_handle = ses->find_torrent(stuck.id);
  const auto raised = [&] {
    const auto priorities = stuck_handle.get_piece_priorities();
    return std::count(priorities.begin(), priorities.end(), lt::top_priority);
  };
  ASSERT_TRUE(eventually([&] { return raised() > 0; }));
  loopback_connection seek(port);
  seek.send("GET " + target("/stream", media, "moov_start.mp4", "&session=41&ts=1") + auth);
  std::string raw = seek.receive_until("Transfer-Encoding: chunked", 30s);
  EXPECT_NE(raw.find("Transfer-Encoding: chunked"), std::string::npos) << raw;
  EXPECT_TRUE(old.closed_by_peer(20s));
  // Its requests left the engine: no piece goes first any more, and each is back
  // at its file's priority.
  EXPECT_TRUE(eventually([&] { return raised() == 0; })) << raised() << " pieces still raised";
  const auto priorities = stuck_handle.get_piece_priorities();
  EXPECT_EQ(std::count(priorities.begin(), priorities.end(), lt::default_priority),
            static_cast<long>(priorities.size()));
  // The new stream's go when it ends.
  raw += seek.receive_all(30s);
  EXPECT_TRUE(chunks_terminated(raw));
  EXPECT_TRUE(eventually([&] { return requests->pending_count() == 0; }));
}

// A seek while the session's stream waits for a piece that no peer sends: the
// torrent has the start of a film on disk and lacks the rest, the file's index
// (at its end) included. The waiting stream ends at once and the new one is
// answered from the data on disk, though the missing pieces never come.
TEST_F(MediaStreamer, SeekIsAnsweredWhileTheStreamWaitsForAPieceThatDoesNotCome) {
  const auto t =
      loopback::make_torrent(fixtures().dir / "big", root.path() / "part.torrent", 1024 * 1024);
  // The start of the film on disk, about three fifths of it: the seek's point
  // (2 s of 8) and the stream's first fragment from there are in it.
  const fs::path copy = root.path() / "part" / "big" / "big.mkv";
  fs::create_directories(copy.parent_path());
  fs::copy_file(fixtures().dir / "big" / "big.mkv", copy);
  const auto size = static_cast<std::uintmax_t>(fs::file_size(copy));
  fs::resize_file(copy, size * 3 / 5);
  const lt::torrent_handle h = ses->add_torrent(loopback::add_params(t, root.path() / "part"));
  ASSERT_TRUE(eventually([&] {
    const lt::torrent_status st = h.status();
    return st.state == lt::torrent_status::downloading && st.num_pieces > 0;
  }));
  const int last_piece = t.info->num_pieces() - 1;
  ASSERT_FALSE(h.have_piece(lt::piece_index_t(last_piece)));

  const std::string request =
      "GET /stream?ih=" + pelmo::engine::info_hash_hex(t.id) + "&file=0&session=43";
  const std::string tail = " HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Basic " +
                           base64("admin:pw") + "\r\nConnection: close\r\n\r\n";
  loopback_connection old(port);
  old.send(request + tail);
  std::string first = old.receive_until("Transfer-Encoding: chunked", 60s);
  ASSERT_NE(first.find("Transfer-Encoding: chunked"), std::string::npos) << first;
  // The player reads on: its stream plays what is on disk, then waits for the
  // first missing piece.
  std::atomic<std::size_t> heard{0};
  auto old_rest = std::async(std::launch::async, [&] {
    while (old.receive_into(first, 1 << 20, 120s) > 0) heard = first.size();
    return first;
  });
  ASSERT_TRUE(eventually([&] { return heard > size / 4; }, 120s));
  ASSERT_TRUE(eventually([&] { return requests->pending_count() > 0; }, 60s));

  loopback_connection seek(port);
  seek.send(request + "&ts=2" + tail);
  const std::string raw = seek.receive_until("Transfer-Encoding: chunked", 60s);
  EXPECT_NE(raw.find("HTTP/1.1 200 OK"), std::string::npos) << raw;
  EXPECT_NE(raw.find("Transfer-Encoding: chunked"), std::string::npos) << raw;
  // The superseded stream ended cut short.
  EXPECT_EQ(old_rest.wait_for(60s), std::future_status::ready);
  EXPECT_FALSE(chunks_terminated(old_rest.get()));
  // The missing pieces never came.
  EXPECT_FALSE(h.have_piece(lt::piece_index_t(last_piece)));
}

}  // namespace

}  // namespace pelmo::media
