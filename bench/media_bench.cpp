// Media streaming figures: time to the first byte of "/stream" from a loopback
// seeder limited to 4 MiB/s (cold, then after a seek), the CPU of a remux and of
// an AC-3 to AAC transcode next to the ffmpeg command line doing the same, and
// the peak resident memory with 4 streams at once. Prints its figures; it asserts
// nothing. Needs Debian's ffmpeg.
//
//   media_bench [seconds of media, default 60]
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <spdlog/logger.h>
#include <spdlog/sinks/null_sink.h>
#include <libtorrent/session.hpp>
#include <nlohmann/json.hpp>

#include "media/media_streamer.hpp"
#include "session/file_helpers.hpp"
#include "tests/support/http_client.hpp"
#include "tests/support/loopback_swarm.hpp"
#include "tests/support/test_base64.hpp"
#include "webui/auth.hpp"
#include "webui/file_requests.hpp"
#include "webui/http_server.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using bench_clock = std::chrono::steady_clock;

double cpu_seconds(int who) {
  rusage u{};
  getrusage(who, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

long peak_rss_kib() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

double ms_since(bench_clock::time_point t) {
  return std::chrono::duration<double, std::milli>(bench_clock::now() - t).count();
}

struct stream_timing {
  double first_byte_ms = -1;
  double total_ms = 0;
  std::size_t bytes = 0;
};

// One "/stream" request on its own connection: when the head came, and how much.
stream_timing fetch_stream(int port, const std::string& target) {
  stream_timing t;
  const auto start = bench_clock::now();
  loopback_connection c(port);
  c.send("GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Basic " +
         base64("bench:pw") + "\r\nConnection: close\r\n\r\n");
  std::string raw = c.receive_until("Transfer-Encoding", 120s);
  if (raw.find("Transfer-Encoding") != std::string::npos) t.first_byte_ms = ms_since(start);
  raw += c.receive_all(600s);
  t.total_ms = ms_since(start);
  t.bytes = raw.size();
  return t;
}

}  // namespace

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::atoi(argv[1]) : 60;
  loopback::temp_folder root;
  const fs::path content = root.path() / "content";
  fs::create_directories(content / "movie");
  const fs::path movie = content / "movie" / "movie.mkv";
  const std::string make =
      "ffmpeg -nostdin -v error -y -f lavfi -i testsrc=size=640x360:rate=25:duration=" +
      std::to_string(seconds) +
      " -f lavfi -i sine=frequency=440:sample_rate=48000:duration=" + std::to_string(seconds) +
      " -c:v libx264 -preset veryfast -g 50 -b:v 1500k -c:a ac3 -ac 6 " + movie.string();
  if (std::system(make.c_str()) != 0) {
    std::fprintf(stderr, "ffmpeg could not make the media file\n");
    return 1;
  }
  const auto t = loopback::make_torrent(content / "movie", root.path() / "movie.torrent");

  lt::settings_pack limits;
  limits.set_int(lt::settings_pack::upload_rate_limit, 4 * 1024 * 1024);
  auto seeder = loopback::make_session(limits);
  seeder->add_torrent(loopback::add_params(t, content));
  auto ses = loopback::make_session();
  auto requests = std::make_shared<file_requests>();
  ses->add_extension(requests);
  auto logger =
      std::make_shared<spdlog::logger>("stream", std::make_shared<spdlog::sinks::null_sink_mt>());
  lt::auth users("blocalauth");
  users.set_user("bench", "pw", 0);
  lt::media_streamer streamer(*ses, requests.get(), logger, nullptr, &users);
  http_server server;
  server.add_handler(&streamer);
  server.start(0, std::nullopt, 8);
  if (!server.is_running()) return 1;
  const int port = server.first_port();
  std::atomic<bool> pumping{true};
  std::thread pump([&] {
    while (pumping) {
      std::vector<lt::alert*> alerts;
      ses->pop_alerts(&alerts);
      seeder->pop_alerts(&alerts);
      std::this_thread::sleep_for(20ms);
    }
  });

  lt::torrent_handle h = ses->add_torrent(loopback::add_params(t, root.path() / "downloads"));
  loopback::connect(h, *seeder);
  const std::string base = "/stream?ih=" + info_hash_hex(t.id) + "&file=0";

  const stream_timing cold = fetch_stream(port, base + "&session=1");
  std::printf("first byte, cold from a 4 MiB/s seeder: %.0f ms (whole stream %.0f ms, %zu bytes)\n",
              cold.first_byte_ms, cold.total_ms, cold.bytes);
  const stream_timing seek =
      fetch_stream(port, base + "&session=2&ts=" + std::to_string(seconds / 2));
  std::printf("first byte after a seek to %d s: %.0f ms\n", seconds / 2, seek.first_byte_ms);

  // CPU: the streamer (this process) next to the command line (a child).
  // The player names the exact video codec it takes.
  const auto meta = nlohmann::json::parse(
      http_request(port, "GET", "/metadata?ih=" + info_hash_hex(t.id) + "&file=0",
                   {{"Authorization", "Basic " + base64("bench:pw")}})
          .body);
  const std::string copy_accept =
      "&accept=video/mp4," + meta["vtracks"][0].value("codec", std::string()) + ",ac-3";
  double before = cpu_seconds(RUSAGE_SELF);
  fetch_stream(port, base + "&session=3" + copy_accept);
  const double remux_cpu = cpu_seconds(RUSAGE_SELF) - before;
  before = cpu_seconds(RUSAGE_CHILDREN);
  std::system(("ffmpeg -nostdin -v error -y -i " + movie.string() +
               " -c copy -f mp4 -movflags frag_keyframe+empty_moov /dev/null")
                  .c_str());
  const double ffmpeg_copy_cpu = cpu_seconds(RUSAGE_CHILDREN) - before;
  std::printf("remux CPU: %.2f s, ffmpeg -c copy: %.2f s (%.2fx)\n", remux_cpu, ffmpeg_copy_cpu,
              ffmpeg_copy_cpu > 0 ? remux_cpu / ffmpeg_copy_cpu : 0.0);

  before = cpu_seconds(RUSAGE_SELF);
  fetch_stream(port, base + "&session=4");
  const double transcode_cpu = cpu_seconds(RUSAGE_SELF) - before;
  before = cpu_seconds(RUSAGE_CHILDREN);
  std::system(("ffmpeg -nostdin -v error -y -i " + movie.string() +
               " -c:v copy -c:a aac -b:a 192k -ac 2 -f mp4 -movflags frag_keyframe+empty_moov "
               "/dev/null")
                  .c_str());
  const double ffmpeg_transcode_cpu = cpu_seconds(RUSAGE_CHILDREN) - before;
  std::printf("AC-3 to AAC CPU: %.2f s, ffmpeg: %.2f s (%.2fx)\n", transcode_cpu,
              ffmpeg_transcode_cpu,
              ffmpeg_transcode_cpu > 0 ? transcode_cpu / ffmpeg_transcode_cpu : 0.0);

  std::vector<std::future<stream_timing>> four;
  for (int i = 0; i < 4; ++i)
    four.push_back(std::async(std::launch::async, [&, i] {
      return fetch_stream(port, base + "&session=" + std::to_string(10 + i));
    }));
  for (auto& f : four) f.get();
  std::printf("peak resident memory with 4 streams: %ld KiB\n", peak_rss_kib());

  streamer.stop();
  requests->abort();
  server.stop();
  pumping = false;
  pump.join();
  return 0;
}
