// Media streaming figures, each beside the ffmpeg command line doing the same
// work in the same run (the machine may be busy: compare the ratios):
//   - time to the first media byte of "/stream" for a complete local file, cold
//     and after a seek, against ffmpeg's time to its first output byte;
//   - CPU per second of media for a remux and for an AC-3 to AAC transcode;
//   - read amplification: bytes the engine read for one whole stream over the
//     file's size, with 256 KiB, 4 MiB and 16 MiB pieces;
//   - time to the first byte from a loopback seeder limited to 4 MiB/s.
// Prints its figures; it asserts nothing. Needs Debian's ffmpeg.
#include <stdio.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <spdlog/logger.h>
#include <spdlog/sinks/null_sink.h>
#include <libtorrent/session.hpp>
#include <nlohmann/json.hpp>

#include "engine/torrent_id.hpp"
#include "media/media_streamer.hpp"
#include "serving/auth.hpp"
#include "serving/file_requests.hpp"
#include "serving/http_server.hpp"
#include "tests/support/http_client.hpp"
#include "tests/support/loopback_swarm.hpp"
#include "tests/support/piece_read_counter.hpp"
#include "tests/support/test_base64.hpp"
#include "tests/support/user_table.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using bench_clock = std::chrono::steady_clock;

const char* const usage_text =
    "usage: media_bench [--seconds N]\n"
    "  --seconds N  length of the generated film in seconds (10 to 3600, default 60)\n"
    "  --help       this text\n";

double cpu_seconds(int who) {
  rusage u{};
  getrusage(who, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// The calling thread's CPU time.
double thread_cpu_seconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

double ms_since(bench_clock::time_point t) {
  return std::chrono::duration<double, std::milli>(bench_clock::now() - t).count();
}

double ratio(double a, double b) { return b > 0 ? a / b : 0.0; }

struct stream_timing {
  double first_byte_ms = -1;
  double total_ms = 0;
  std::size_t bytes = 0;
  // The CPU of the thread that read the answer: the player's, not the streamer's.
  double reader_cpu = 0;
};

// One "/stream" request on its own connection, read as a player reads (nothing
// kept): when the first media byte came, and how much came in all.
stream_timing fetch_stream(int port, const std::string& target) {
  stream_timing t;
  const double cpu = thread_cpu_seconds();
  const auto start = bench_clock::now();
  loopback_connection c(port);
  c.send("GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Basic " +
         base64("bench:pw") + "\r\nConnection: close\r\n\r\n");
  // The head goes out with the first media data.
  std::string raw = c.receive_until("\r\n\r\n", 120s);
  if (raw.find("Transfer-Encoding") != std::string::npos) t.first_byte_ms = ms_since(start);
  t.bytes = raw.size() + c.drain(600s);
  t.total_ms = ms_since(start);
  t.reader_cpu = thread_cpu_seconds() - cpu;
  return t;
}

// ffmpeg writing to a pipe: when its first output byte came; the whole run's CPU
// is in RUSAGE_CHILDREN afterwards.
double ffmpeg_first_byte_ms(const std::string& arguments) {
  const auto start = bench_clock::now();
  FILE* pipe = popen(("ffmpeg -nostdin -v error " + arguments + " pipe:1").c_str(), "r");
  if (pipe == nullptr) return -1;
  // Plain reads: fread() would wait for its whole buffer before the first byte counts.
  char buffer[65536];
  double first = -1;
  for (;;) {
    const ssize_t n = ::read(fileno(pipe), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    if (first < 0) first = ms_since(start);
  }
  if (pclose(pipe) != 0) return -1;
  return first;
}

struct streaming_host {
  std::unique_ptr<lt::session> ses;
  std::shared_ptr<pelmo::serving::file_requests> requests;
  std::shared_ptr<piece_read_counter> reads;
  std::unique_ptr<pelmo::media::media_streamer> streamer;
  pelmo::serving::http_server server;
  loopback::user_table users_table;
  pelmo::serving::auth& users = users_table.users;
  std::atomic<bool> pumping{true};
  std::thread pump;
  // A seeder limited to 4 MiB/s.
  std::unique_ptr<lt::session> seeder;

  streaming_host() {
    ses = loopback::make_session();
    lt::settings_pack limits;
    limits.set_int(lt::settings_pack::upload_rate_limit, 4 * 1024 * 1024);
    seeder = loopback::make_session(limits);
    requests = std::make_shared<pelmo::serving::file_requests>();
    reads = std::make_shared<piece_read_counter>();
    ses->add_extension(requests);
    ses->add_extension(reads);
    auto logger =
        std::make_shared<spdlog::logger>("stream", std::make_shared<spdlog::sinks::null_sink_mt>());
    users.set_user("bench", "pw", 0);
    streamer = std::make_unique<pelmo::media::media_streamer>(*ses, requests.get(), logger, nullptr,
                                                              users);
    server.add_handler(streamer.get());
    server.start(0, std::nullopt, 8);
    pump = std::thread([this] {
      while (pumping) {
        std::vector<lt::alert*> alerts;
        ses->pop_alerts(&alerts);
        seeder->pop_alerts(&alerts);
        std::this_thread::sleep_for(20ms);
      }
    });
  }
  ~streaming_host() {
    streamer->stop();
    requests->abort();
    server.stop();
    pumping = false;
    pump.join();
  }

  // Adds `t` complete from `content` to `where` and waits until it seeds.
  static bool add_complete(lt::session& where, const loopback::test_torrent& t,
                           const fs::path& content) {
    lt::torrent_handle h = where.add_torrent(loopback::add_params(t, content));
    for (int i = 0; i < 1200; ++i) {
      if (h.status().is_seeding) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }
  bool add_complete(const loopback::test_torrent& t, const fs::path& content) {
    return add_complete(*ses, t, content);
  }
};

}  // namespace

int main(int argc, char** argv) {
  int seconds = 60;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      std::fputs(usage_text, stdout);
      return 0;
    }
    if (arg == "--seconds" && i + 1 < argc) {
      char* end = nullptr;
      const long v = std::strtol(argv[++i], &end, 10);
      if (end == argv[i] || *end != '\0' || v < 10 || v > 3600) {
        std::fprintf(stderr, "media_bench: --seconds wants a number from 10 to 3600\n%s",
                     usage_text);
        return 2;
      }
      seconds = static_cast<int>(v);
      continue;
    }
    std::fprintf(stderr, "media_bench: unknown argument %s\n%s", argv[i], usage_text);
    return 2;
  }

  loopback::temp_folder root;
  const fs::path content = root.path() / "content";
  fs::create_directories(content / "movie");
  const fs::path movie = content / "movie" / "movie.mkv";
  // Noise keeps the encoder at its bit rate: a film of real size.
  const std::string make =
      "ffmpeg -nostdin -v error -y -f lavfi -i testsrc=size=640x360:rate=25:duration=" +
      std::to_string(seconds) +
      " -f lavfi -i sine=frequency=440:sample_rate=48000:duration=" + std::to_string(seconds) +
      " -vf noise=alls=20:allf=t -c:v libx264 -preset veryfast -g 50 -b:v 3000k -c:a ac3 -ac 6 " +
      movie.string();
  if (std::system(make.c_str()) != 0) {
    std::fprintf(stderr, "ffmpeg could not make the media file\n");
    return 1;
  }
  const double file_size = static_cast<double>(fs::file_size(movie));
  std::printf("film: %d s, %.1f MB\n", seconds, file_size / 1e6);

  streaming_host host;
  if (!host.server.is_running()) return 1;
  const int port = host.server.first_port();

  // Local complete file: first byte and CPU beside ffmpeg.
  const auto local =
      loopback::make_torrent(content / "movie", root.path() / "local.torrent", 4 * 1024 * 1024);
  if (!host.add_complete(local, content)) return 1;
  const std::string base = "/stream?ih=" + pelmo::engine::info_hash_hex(local.id) + "&file=0";
  const auto meta = nlohmann::json::parse(
      http_request(port, "GET",
                   "/metadata?ih=" + pelmo::engine::info_hash_hex(local.id) + "&file=0",
                   {{"Authorization", "Basic " + base64("bench:pw")}})
          .body);
  // The player names the exact video codec it takes.
  const std::string copy_accept =
      "&accept=video/mp4," + meta["vtracks"][0].value("codec", std::string()) + ",ac-3";
  const std::string half = std::to_string(seconds / 2);
  // AC-3 needs its first frame before the index can describe it, as in the streamer.
  const std::string copy_args = "-i " + movie.string() +
                                " -c copy -f mp4 -movflags frag_keyframe+empty_moov+delay_moov"
                                " -frag_size 524288";
  const std::string transcode_args = "-i " + movie.string() +
                                     " -c:v copy -c:a aac -ac 2 -f mp4 -movflags "
                                     "frag_keyframe+empty_moov -frag_size 524288";

  // The streamer's CPU: the process's without the thread that reads the answer, as
  // ffmpeg's figure leaves out whoever reads its pipe.
  double before = cpu_seconds(RUSAGE_SELF);
  const stream_timing cold = fetch_stream(port, base + "&session=1" + copy_accept);
  const double remux_cpu = cpu_seconds(RUSAGE_SELF) - before - cold.reader_cpu;
  before = cpu_seconds(RUSAGE_CHILDREN);
  const double ffmpeg_cold = ffmpeg_first_byte_ms(copy_args);
  const double ffmpeg_remux_cpu = cpu_seconds(RUSAGE_CHILDREN) - before;
  const stream_timing seek = fetch_stream(port, base + "&session=2&ts=" + half + copy_accept);
  const double ffmpeg_seek = ffmpeg_first_byte_ms("-ss " + half + " " + copy_args);
  std::printf("first byte, local file: %.1f ms, ffmpeg %.1f ms (%.2fx)\n", cold.first_byte_ms,
              ffmpeg_cold, ratio(cold.first_byte_ms, ffmpeg_cold));
  std::printf("first byte after a seek to %s s: %.1f ms, ffmpeg -ss %.1f ms (%.2fx)\n",
              half.c_str(), seek.first_byte_ms, ffmpeg_seek,
              ratio(seek.first_byte_ms, ffmpeg_seek));
  std::printf("remux CPU per second of media: %.2f ms, ffmpeg -c copy %.2f ms (%.2fx)\n",
              remux_cpu * 1000 / seconds, ffmpeg_remux_cpu * 1000 / seconds,
              ratio(remux_cpu, ffmpeg_remux_cpu));

  before = cpu_seconds(RUSAGE_SELF);
  const stream_timing transcoded = fetch_stream(port, base + "&session=3");
  const double transcode_cpu = cpu_seconds(RUSAGE_SELF) - before - transcoded.reader_cpu;
  before = cpu_seconds(RUSAGE_CHILDREN);
  ffmpeg_first_byte_ms(transcode_args);
  const double ffmpeg_transcode_cpu = cpu_seconds(RUSAGE_CHILDREN) - before;
  std::printf("AC-3 to AAC CPU per second of media: %.2f ms, ffmpeg %.2f ms (%.2fx)\n",
              transcode_cpu * 1000 / seconds, ffmpeg_transcode_cpu * 1000 / seconds,
              ratio(transcode_cpu, ffmpeg_transcode_cpu));

  // Read amplification: one whole stream per piece size.
  for (const int piece : {256 * 1024, 4 * 1024 * 1024, 16 * 1024 * 1024}) {
    const auto t = loopback::make_torrent(
        content / "movie", root.path() / ("p" + std::to_string(piece) + ".torrent"), piece);
    if (!host.add_complete(t, content)) return 1;
    host.reads->reset();
    const stream_timing whole =
        fetch_stream(port, "/stream?ih=" + pelmo::engine::info_hash_hex(t.id) +
                               "&file=0&session=4" + copy_accept);
    std::printf("read amplification, %d KiB pieces: %.2fx (%.1f MB read, %zu bytes streamed)\n",
                piece / 1024, static_cast<double>(host.reads->bytes()) / file_size,
                static_cast<double>(host.reads->bytes()) / 1e6, whole.bytes);
  }

  // From a loopback seeder limited to 4 MiB/s.
  const auto remote =
      loopback::make_torrent(content / "movie", root.path() / "remote.torrent", 1024 * 1024);
  if (!streaming_host::add_complete(*host.seeder, remote, content)) return 1;
  lt::torrent_handle h = host.ses->add_torrent(loopback::add_params(remote, root.path() / "dl"));
  loopback::connect(h, *host.seeder);
  host.reads->reset();
  const stream_timing downloading = fetch_stream(
      port, "/stream?ih=" + pelmo::engine::info_hash_hex(remote.id) + "&file=0&session=5");
  std::printf(
      "first byte from a 4 MiB/s seeder: %.0f ms (whole stream %.0f ms, read amplification "
      "%.2fx)\n",
      downloading.first_byte_ms, downloading.total_ms,
      static_cast<double>(host.reads->bytes()) / file_size);
  return 0;
}
