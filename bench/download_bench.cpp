// Figures for "/download" served by the session host. Prints them; it is not a
// test and CI does not run it.
//   (1) throughput of "/download" for the whole file of a finished torrent, next
//       to reading the same file from disk (both warm: each is read once untimed
//       first, and nothing is dropped from the page cache), and for scale the same
//       bytes over a plain loopback TCP connection;
//   (2) time to the first byte of random 64 KiB ranges the host does not have yet,
//       while it downloads the torrent from a rate-limited seeder on 127.0.0.1,
//       from the moment the peer connection stands (a range asked for while the
//       seeder still chokes the host is marked so).
//
//   (3) seconds and CPU seconds to download the file from a seeder on 127.0.0.1
//       (aria2c, or with --plain-seeder this program's plain seeder, which connects
//       out to each downloader) into web_session and into bare engine sessions:
//       with default settings (default alert mask, and every alert category) and
//       with the settings the host applies, same seeder, same run. Each download
//       runs in a process of its own, started afresh from this program with a clean
//       environment, so no allocator setting or heap state passes from one to
//       another; the seeder runs beside. The order of the variants changes from
//       round to round; medians of the rounds are compared.
//
//   download_bench [--size-mib M] [--rounds R] [--ranges N] [--rate-mib S]
//                  [--log-level L] [--plain-seeder] [--skip-serving] [--skip-download]
// Defaults: 1024 MiB, 3 rounds, 8 ranges, 20 MiB/s seeder upload limit, log level 4
// (the program's); --skip-serving leaves out (1) and (2), --skip-download (3).
//
// The main thread drives the HTTP client; the host pumps its alerts on its own
// pump thread and the engine sessions run their own threads.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <libtorrent/alert_types.hpp>
#include <libtorrent/peer_class.hpp>
#include <libtorrent/peer_info.hpp>
#include <libtorrent/session.hpp>
#include <libtorrent/session_params.hpp>
#include <libtorrent/torrent_status.hpp>

#include "bench/bench_options.hpp"
#include "bench/bench_process.hpp"
#include "bench/plain_seeder.hpp"
#include "engine/torrent_id.hpp"
#include "host/web_session.hpp"
#include "tests/support/aria2_seeder.hpp"
#include "tests/support/host_fixture.hpp"
#include "tests/support/host_parts.hpp"
#include "tests/support/idle_platform.hpp"
#include "tests/support/loopback_swarm.hpp"

namespace {

// The hosts here run with no desktop.
loopback::idle_platform no_desktop;

namespace fs = std::filesystem;
using clock_type = std::chrono::steady_clock;
using namespace std::chrono_literals;

struct options {
  int size_mib = 1024;
  int rounds = 3;
  int ranges = 8;
  int rate_mib = 20;
  int log_level = 4;
  bool plain_seeder = false;
  bool skip_serving = false;
  bool skip_download = false;
};

// "admin:secret"
const char* const admin_auth = "Basic YWRtaW46c2VjcmV0";

struct stream_result {
  int status = 0;
  std::int64_t content_length = -1;
  std::int64_t body_bytes = 0;
  double first_byte = -1;  // seconds from sending until the first body byte
  double total = 0;        // seconds from sending until the body is complete
};

// One GET on a fresh connection to 127.0.0.1:port; the body is counted, not kept.
stream_result stream_get(int port, const std::string& target, const std::string& range,
                         std::chrono::milliseconds timeout) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) throw std::runtime_error("socket");
  struct closer {
    int fd;
    ~closer() { ::close(fd); }
  } close_fd{fd};
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0)
    throw std::runtime_error("connect to 127.0.0.1:" + std::to_string(port));
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));

  std::string request = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                        "\r\nAuthorization: " + admin_auth + "\r\n";
  if (!range.empty()) request += "Range: " + range + "\r\n";
  request += "Connection: close\r\n\r\n";

  stream_result r;
  const auto start = clock_type::now();
  const auto deadline = start + timeout;
  for (std::size_t sent = 0; sent < request.size();) {
    const ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) throw std::runtime_error("send");
    sent += static_cast<std::size_t>(n);
  }

  std::vector<char> buf(1 << 20);
  std::string head;
  bool in_body = false;
  for (;;) {
    if (in_body && r.content_length >= 0 && r.body_bytes >= r.content_length) break;
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock_type::now());
    if (left.count() <= 0) throw std::runtime_error("time-out reading " + target);
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    const ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
    if (n <= 0) break;
    if (in_body) {
      if (r.first_byte < 0) r.first_byte = seconds_since(start);
      r.body_bytes += n;
      continue;
    }
    head.append(buf.data(), static_cast<std::size_t>(n));
    const std::size_t end = head.find("\r\n\r\n");
    if (end == std::string::npos) continue;
    in_body = true;
    std::sscanf(head.c_str(), "HTTP/%*s %d", &r.status);
    std::string lower = head.substr(0, end);
    std::transform(lower.begin(), lower.end(), lower.begin(), ::tolower);
    const std::size_t cl = lower.find("\r\ncontent-length:");
    if (cl != std::string::npos) r.content_length = std::atoll(lower.c_str() + cl + 17);
    r.body_bytes = static_cast<std::int64_t>(head.size() - end - 4);
    if (r.body_bytes > 0) r.first_byte = seconds_since(start);
    head.clear();
  }
  r.total = seconds_since(start);
  if (r.first_byte < 0 && r.body_bytes > 0) r.first_byte = r.total;
  return r;
}

// Reads the whole file in 1 MiB blocks; returns the bytes read.
std::int64_t read_file(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY);
  if (fd < 0) throw std::runtime_error("cannot open " + path.string());
  std::vector<char> buf(1 << 20);
  std::int64_t total = 0;
  for (;;) {
    const ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n <= 0) break;
    total += n;
  }
  ::close(fd);
  return total;
}

// Resident memory of this process in MiB (VmRSS), 0 when unreadable.
double resident_mib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::atof(line.c_str() + 6) / 1024.0;
  return 0;
}

// The same file sent over a plain loopback TCP connection (1 MiB writes from a
// second thread, counted on this one): the ceiling for any HTTP server here.
double loopback_tcp_seconds(const fs::path& file) {
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(addr);
  if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
      ::listen(listener, 1) != 0 ||
      ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
    throw std::runtime_error("loopback listener");
  std::thread sender([&] {
    const int conn = ::accept(listener, nullptr, nullptr);
    const int fd = ::open(file.c_str(), O_RDONLY);
    std::vector<char> buf(1 << 20);
    for (ssize_t n; conn >= 0 && fd >= 0 && (n = ::read(fd, buf.data(), buf.size())) > 0;) {
      for (ssize_t sent = 0; sent < n;) {
        const ssize_t w =
            ::send(conn, buf.data() + sent, static_cast<std::size_t>(n - sent), MSG_NOSIGNAL);
        if (w <= 0) break;
        sent += w;
      }
    }
    if (fd >= 0) ::close(fd);
    if (conn >= 0) ::close(conn);
  });
  const auto start = clock_type::now();
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0) {
    std::vector<char> buf(1 << 20);
    while (::recv(fd, buf.data(), buf.size(), 0) > 0) {
    }
  }
  const double seconds = seconds_since(start);
  ::close(fd);
  sender.join();
  ::close(listener);
  return seconds;
}

// --- (1) throughput -----------------------------------------------------------------

void bench_throughput(const options& o, const loopback::test_torrent& t, const fs::path& seed) {
  const fs::path file = seed / t.name;
  const double mib = static_cast<double>(fs::file_size(file)) / (1 << 20);
  host_fixture f;
  pelmo::host::web_session& host = f.build();
  pelmo::host::parts(host).users().set_user("admin", "secret", 0);
  lt::torrent_handle h = parts(host).session().add_torrent(loopback::add_params(t, seed));
  const auto check = clock_type::now();
  if (!f.pump_until(600s, [&] { return h.status().is_seeding; }))
    throw std::runtime_error("the host did not start seeding");
  std::printf("(1) host seeding after a check of %.1f s\n", seconds_since(check));
  if (!host.start_with_pump_thread()) throw std::runtime_error("the host did not start");
  const int port = host.webui_port();
  const std::string target = "/download?ih=" + pelmo::engine::info_hash_hex(t.id) + "&file=0";

  // Warm both paths once, untimed.
  if (read_file(file) != static_cast<std::int64_t>(fs::file_size(file)))
    throw std::runtime_error("short read from disk");
  const stream_result warm = stream_get(port, target, "", 600s);
  if (warm.status != 200 || warm.body_bytes != warm.content_length ||
      warm.content_length != static_cast<std::int64_t>(fs::file_size(file)))
    throw std::runtime_error("warm-up /download answered " + std::to_string(warm.status) +
                             " with " + std::to_string(warm.body_bytes) + " bytes");
  std::printf("    warm-up (not counted): /download %.2f s\n", warm.total);

  std::vector<double> disk_rates;
  std::vector<double> http_rates;
  std::vector<double> tcp_rates;
  std::vector<double> http_cpu_rates;  // CPU seconds per GiB, server and client
  // The server must stream the file, not hold it: watch resident memory meanwhile.
  const double rss_before = resident_mib();
  std::atomic<bool> sampling{true};
  std::atomic<double> rss_peak{rss_before};
  std::thread sampler([&] {
    while (sampling) {
      const double now = resident_mib();
      if (now > rss_peak) rss_peak = now;
      std::this_thread::sleep_for(20ms);
    }
  });
  for (int round = 0; round < o.rounds; ++round) {
    auto start = clock_type::now();
    read_file(file);
    const double disk_s = seconds_since(start);
    const double cpu_start = process_cpu_seconds();
    const stream_result r = stream_get(port, target, "", 600s);
    const double http_cpu = process_cpu_seconds() - cpu_start;
    if (r.status != 200 || r.body_bytes != r.content_length)
      throw std::runtime_error("/download answered " + std::to_string(r.status) + " with " +
                               std::to_string(r.body_bytes) + " bytes");
    const double tcp_s = loopback_tcp_seconds(file);
    tcp_rates.push_back(mib / tcp_s);
    disk_rates.push_back(mib / disk_s);
    http_rates.push_back(mib / r.total);
    http_cpu_rates.push_back(http_cpu / mib * 1024);
    std::printf(
        "    round %d: disk read %.2f s (%.0f MiB/s), /download %.2f s (%.0f MiB/s, "
        "first byte after %.1f ms, %.2f s CPU), plain loopback TCP %.0f MiB/s\n",
        round + 1, disk_s, mib / disk_s, r.total, mib / r.total, r.first_byte * 1000, http_cpu,
        mib / tcp_s);
    std::fflush(stdout);
  }
  sampling = false;
  sampler.join();
  std::printf(
      "(1) resident memory while serving: %.0f MiB before, peak %.0f MiB (+%.0f MiB for a "
      "%.0f MiB file)\n",
      rss_before, rss_peak.load(), rss_peak.load() - rss_before, mib);
  const double disk = median(disk_rates);
  const double http = median(http_rates);
  std::printf(
      "(1) %.0f MiB, median of %d rounds: disk read %.0f MiB/s, /download %.0f MiB/s, "
      "ratio %.2f (target >= 0.50); the process's CPU (server and client) %.2f s per GiB\n",
      mib, o.rounds, disk, http, http / disk, median(http_cpu_rates));
  // Any HTTP answer crosses loopback TCP; its speed puts the ratio in scale.
  const double tcp = median(tcp_rates);
  std::printf(
      "    for scale: plain loopback TCP (no HTTP, no engine) %.0f MiB/s, %.2f of disk; "
      "/download is %.2f of it\n",
      tcp, tcp / disk, http / tcp);
  std::fflush(stdout);
}

// --- (2) time to first byte while downloading ------------------------------------------

void bench_first_byte(const options& o, const loopback::test_torrent& t, const fs::path& seed) {
  const std::int64_t size = t.info->files().file_size(lt::file_index_t(0));
  const int rate = o.rate_mib << 20;
  auto seeder = loopback::make_session();
  {
    lt::settings_pack pack;
    pack.set_int(lt::settings_pack::upload_rate_limit, rate);
    seeder->apply_settings(pack);
    // Peers on 127.0.0.1 fall in the local class, which the global limit skips.
    lt::peer_class_info local = seeder->get_peer_class(lt::session::local_peer_class_id);
    local.upload_limit = rate;
    seeder->set_peer_class(lt::session::local_peer_class_id, local);
  }
  lt::torrent_handle seeding = seeder->add_torrent(loopback::add_params(t, seed));
  if (!loopback::wait_until(*seeder, 600s, [&] { return seeding.status().is_seeding; }))
    throw std::runtime_error("the seeder did not start seeding");

  host_fixture f;
  pelmo::host::web_session& host = f.build();
  pelmo::host::parts(host).users().set_user("admin", "secret", 0);
  if (!host.start_with_pump_thread()) throw std::runtime_error("the host did not start");
  const int port = host.webui_port();
  const std::string target = "/download?ih=" + pelmo::engine::info_hash_hex(t.id) + "&file=0";

  const auto added = clock_type::now();
  lt::torrent_handle h = parts(host).session().add_torrent(loopback::add_params(t, f.downloads()));
  loopback::connect(h, *seeder);
  std::vector<lt::alert*> dropped;
  if (!loopback::wait_until(*seeder, 60s, [&] { return h.status().num_peers > 0; }))
    throw std::runtime_error("the host did not connect to the seeder");
  std::printf("(2) peer connected %.2f s after the add; seeder limited to %d MiB/s, piece %d KiB\n",
              seconds_since(added), o.rate_mib, t.info->piece_length() / 1024);

  const int piece = t.info->piece_length();
  const std::int64_t range_len = std::min<std::int64_t>(64 * 1024, size);
  std::mt19937_64 rng(std::random_device{}());
  std::vector<double> first;
  std::vector<double> whole;
  for (int i = 0; i < o.ranges; ++i) {
    // A random range whose pieces the host does not have yet.
    const lt::torrent_status st = h.status(lt::torrent_handle::query_pieces);
    if (st.is_seeding) break;
    std::int64_t offset = -1;
    for (int attempt = 0; attempt < 1000 && offset < 0; ++attempt) {
      const std::int64_t cand =
          std::uniform_int_distribution<std::int64_t>(0, size - range_len)(rng);
      const int p0 = static_cast<int>(cand / piece);
      const int p1 = static_cast<int>((cand + range_len - 1) / piece);
      bool missing = true;
      for (int p = p0; p <= p1; ++p) {
        if (st.pieces.size() > p && st.pieces.get_bit(lt::piece_index_t(p))) missing = false;
      }
      if (missing) offset = cand;
    }
    if (offset < 0) break;
    const std::string range =
        "bytes=" + std::to_string(offset) + "-" + std::to_string(offset + range_len - 1);
    bool choked = true;
    std::vector<lt::peer_info> peers;
    h.get_peer_info(peers);
    for (const lt::peer_info& p : peers) {
      if (!(p.flags & lt::peer_info::remote_choked)) choked = false;
    }
    const stream_result r = stream_get(port, target, range, 60s);
    if (r.status != 206 || r.body_bytes != range_len)
      throw std::runtime_error("range answered " + std::to_string(r.status) + " with " +
                               std::to_string(r.body_bytes) + " bytes");
    first.push_back(r.first_byte);
    whole.push_back(r.total);
    std::printf("    range at %7.1f MiB (%5.1f %% done%s): first byte %6.1f ms, all %6.1f ms\n",
                static_cast<double>(offset) / (1 << 20), st.progress * 100,
                choked ? ", still choked by the seeder" : "", r.first_byte * 1000, r.total * 1000);
    std::fflush(stdout);
    seeder->pop_alerts(&dropped);
  }
  if (first.empty()) throw std::runtime_error("no range was measured: the download ended first");
  std::printf(
      "(2) %zu ranges of 64 KiB: first byte min %.1f / median %.1f / max %.1f ms; "
      "whole range min %.1f / median %.1f / max %.1f ms (target first byte < 1000 ms)\n",
      first.size(), *std::min_element(first.begin(), first.end()) * 1000, median(first) * 1000,
      *std::max_element(first.begin(), first.end()) * 1000,
      *std::min_element(whole.begin(), whole.end()) * 1000, median(whole) * 1000,
      *std::max_element(whole.begin(), whole.end()) * 1000);
  std::fflush(stdout);
  // The host goes first: its torrent still talks to the seeder.
  f.reset();
}

// --- (3) the download itself, against bare sessions ------------------------------------

// The seeder of part (3): aria2c, or this program's plain seeder; either connects
// out to each downloader once it is told its listen port. aria2c seeds one
// downloader: each download has one of its own (which checks the content first).
class part3_seeder {
 public:
  part3_seeder(const loopback::test_torrent& t, const fs::path& root, bool plain)
      : m_torrent(t), m_root(root) {
    if (plain) m_plain = std::make_unique<plain_seeder>(t.info, root / "seed");
  }

  const char* name() const { return m_plain ? "the plain seeder" : "aria2c"; }
  // Told each downloader's listen port.
  void downloader_listens(int port) {
    if (m_plain) {
      m_plain->connect_to(port);
      return;
    }
    m_aria2.reset();
    m_aria2 = std::make_unique<aria2_seeder>(m_torrent.torrent_file, m_root / "seed", 0, port,
                                             m_root / "aria2c");
  }

 private:
  const loopback::test_torrent& m_torrent;
  fs::path m_root;
  std::unique_ptr<plain_seeder> m_plain;
  std::unique_ptr<aria2_seeder> m_aria2;
};

struct download_time {
  double first_byte = 0;  // seconds from the add until the first verified bytes
  double total = 0;       // seconds from the add until complete
  double cpu = 0;         // CPU seconds of the downloading process meanwhile
};

// Times one download of `ti` into `ses`, into an empty `folder`: once the torrent
// takes peers, `connect` has the seeder connect to the session's listen port;
// `pump` handles the alerts.
download_time time_download(lt::session& ses, const std::shared_ptr<lt::torrent_info>& ti,
                            const fs::path& folder, const std::function<void(int)>& connect,
                            const std::function<void()>& pump) {
  fs::remove_all(folder);
  fs::create_directories(folder);
  ::sync();  // the previous run's dirty pages must not slow this one
  download_time t;
  const double cpu_start = process_cpu_seconds();
  const auto start = clock_type::now();
  lt::add_torrent_params p;
  p.ti = ti;
  p.save_path = folder.string();
  lt::torrent_handle h = ses.add_torrent(std::move(p));
  // A torrent that is paused (until the queue starts it) or checking its files
  // drops peers.
  const auto accepts_peers = [&] {
    const lt::torrent_status st = h.status();
    return !(st.flags & lt::torrent_flags::paused) &&
           st.state != lt::torrent_status::checking_files &&
           st.state != lt::torrent_status::checking_resume_data;
  };
  if (!wait_for(60s, pump, accepts_peers)) throw std::runtime_error("the download did not start");
  connect(ses.listen_port());
  auto next_check = clock_type::now();
  const bool done = wait_for(3600s, pump, [&] {
    if (clock_type::now() < next_check) return false;
    next_check = clock_type::now() + 20ms;
    const lt::torrent_status st = h.status();
    if (t.first_byte == 0 && st.total_wanted_done > 0) t.first_byte = seconds_since(start);
    return st.is_seeding;
  });
  t.total = seconds_since(start);
  t.cpu = process_cpu_seconds() - cpu_start;
  if (!done) throw std::runtime_error("the download did not complete");
  fs::remove_all(folder);
  return t;
}

// The downloaders timed, each in a fresh process.
enum class downloader { host, bare_defaults, bare_every_alert, bare_host_settings };

download_time bare_download(const std::shared_ptr<lt::torrent_info>& ti, const fs::path& folder,
                            downloader kind, int log_level,
                            const std::function<void(int)>& connect) {
  lt::settings_pack pack;
  if (kind == downloader::bare_host_settings) pack = pelmo::host::make_session_settings(log_level);
  for (const auto& [index, value] :
       std::initializer_list<std::pair<int, bool>>{{lt::settings_pack::enable_dht, false},
                                                   {lt::settings_pack::enable_lsd, false},
                                                   {lt::settings_pack::enable_upnp, false},
                                                   {lt::settings_pack::enable_natpmp, false}})
    pack.set_bool(index, value);
  pack.set_str(lt::settings_pack::listen_interfaces, "127.0.0.1:0");
  if (kind == downloader::bare_every_alert) {
    pack.set_int(lt::settings_pack::alert_mask, static_cast<int>(lt::alert_category::all));
    pack.set_int(lt::settings_pack::alert_queue_size, 100000);
  }
  lt::session ses(lt::session_params(std::move(pack)));
  std::vector<lt::alert*> alerts;
  return time_download(ses, ti, folder, connect, [&] {
    ses.wait_for_alert(10ms);
    ses.pop_alerts(&alerts);
  });
}

download_time host_download(const std::shared_ptr<lt::torrent_info>& ti, const fs::path& root,
                            int round, int log_level, const std::function<void(int)>& connect) {
  use_data_folder(root / ("host-" + std::to_string(round)));
  pelmo::host::web_session host((root / "downloads").string(), &no_desktop, nullptr, log_level);
  pelmo::host::parts(host).session().apply_settings(loopback_pack());
  host.set_http_base_port(0);
  host.start();
  const download_time t =
      time_download(parts(host).session(), ti, root / "host-download", connect, [&] {
        parts(host).session().wait_for_alert(10ms);
        host.pump_alerts();
      });
  host.shutdown();
  return t;
}

// Child process: one download of the seeder's torrent. Sends its listen port first,
// then the total and first-byte seconds and the CPU seconds.
int download_child(downloader kind, const fs::path& root, int round, int log_level, int fd) {
  try {
    const auto ti = std::make_shared<lt::torrent_info>((root / "payload.torrent").string());
    const auto connect = [fd](int port) {
      if (!send_figures(fd, {static_cast<double>(port)}))
        throw std::runtime_error("the parent is gone");
    };
    const download_time t =
        kind == downloader::host
            ? host_download(ti, root, round, log_level, connect)
            : bare_download(ti, root / ("bare-download-" + std::to_string(static_cast<int>(kind))),
                            kind, log_level, connect);
    return send_figures(fd, {t.total, t.first_byte, t.cpu}) ? 0 : 1;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "download failed: %s\n", e.what());
    return 1;
  }
}

download_time download_in_fresh_process(part3_seeder& s, const fs::path& root, downloader kind,
                                        int round, int log_level) {
  std::vector<std::string> env;
  // No DHT routers: nothing leaves the machine.
  if (kind == downloader::host)
    env.push_back("PELMO_ENDPOINTS=" + (root / "endpoints.json").string());
  const std::vector<double> f = figures_from_fresh_process(
      {"download", std::to_string(static_cast<int>(kind)), root.string(), std::to_string(round),
       std::to_string(log_level)},
      env, [&](double port) { s.downloader_listens(static_cast<int>(port)); });
  if (f.size() != 3) throw std::runtime_error("a download failed");
  return {f[1], f[0], f[2]};
}

void print_download(const char* what, const download_time& t, double mib) {
  std::printf(
      "    %-36s %6.2f s, %5.0f MiB/s, %6.2f s CPU; first bytes after %.2f s, then %5.0f MiB/s\n",
      what, t.total, mib / t.total, t.cpu, t.first_byte, mib / (t.total - t.first_byte));
}

void bench_download(const options& o, const loopback::test_torrent& t, const fs::path& root) {
  std::ofstream(root / "endpoints.json") << R"({"dht_router_maker": "", "dht_router_sibling": ""})";
  part3_seeder s(t, root, o.plain_seeder);
  std::printf("(3) %d MiB from %s on 127.0.0.1, each download in a fresh process\n", o.size_mib,
              s.name());
  std::printf("    allocator of this process: %s\n", allocator_settings().c_str());
  std::printf("    allocator of a fresh process (every download): ");
  std::fflush(stdout);
  figures_from_fresh_process({"allocator"});
  // The seeder's first pass over its file costs more than later ones: not timed.
  const download_time warm =
      download_in_fresh_process(s, root, downloader::bare_defaults, 0, o.log_level);
  std::printf("    warm-up download (not counted): %.2f s\n", warm.total);
  std::fflush(stdout);

  struct variant {
    const char* name;
    downloader kind;
    std::vector<double> seconds;
    std::vector<double> cpu;
    std::vector<double> transfer;  // seconds after the first bytes
  };
  std::vector<variant> variants = {
      {"web_session", downloader::host, {}, {}, {}},
      {"bare session, default settings", downloader::bare_defaults, {}, {}, {}},
      {"bare session, every alert category", downloader::bare_every_alert, {}, {}, {}},
      {"bare session, the host's settings", downloader::bare_host_settings, {}, {}, {}},
  };
  const double mib = o.size_mib;
  for (int round = 0; round < o.rounds; ++round) {
    std::printf("(3) round %d of %d:\n", round + 1, o.rounds);
    // Each round starts with another variant, so that none always runs first.
    for (std::size_t k = 0; k < variants.size(); ++k) {
      variant& v = variants[(k + static_cast<std::size_t>(round)) % variants.size()];
      const download_time d = download_in_fresh_process(s, root, v.kind, round, o.log_level);
      v.seconds.push_back(d.total);
      v.cpu.push_back(d.cpu);
      v.transfer.push_back(d.total - d.first_byte);
      print_download(v.name, d, mib);
      std::fflush(stdout);
    }
  }
  const auto ratio = [&](std::size_t k, const std::vector<double> variant::*figure) {
    return median(variants[k].*figure) / median(variants[1].*figure);
  };
  std::printf(
      "(3) medians of %d round(s): web_session %.2f s / %.2f s CPU, bare %.2f s / %.2f s CPU, "
      "bare with every alert %.2f s / %.2f s CPU, bare with the host's settings %.2f s / "
      "%.2f s CPU\n"
      "    web_session vs bare: %.2fx time, %.2fx CPU (target: at most 1.1x each); every "
      "alert: %.2fx / %.2fx; the host's settings: %.2fx / %.2fx\n",
      o.rounds, median(variants[0].seconds), median(variants[0].cpu), median(variants[1].seconds),
      median(variants[1].cpu), median(variants[2].seconds), median(variants[2].cpu),
      median(variants[3].seconds), median(variants[3].cpu), ratio(0, &variant::seconds),
      ratio(0, &variant::cpu), ratio(2, &variant::seconds), ratio(2, &variant::cpu),
      ratio(3, &variant::seconds), ratio(3, &variant::cpu));
  // The wait for the seeder's first bytes is the same for every downloader.
  std::printf(
      "    after the first bytes: web_session %.2f s, bare %.2f s (%.2fx); every alert %.2fx, the "
      "host's settings %.2fx\n",
      median(variants[0].transfer), median(variants[1].transfer), ratio(0, &variant::transfer),
      ratio(2, &variant::transfer), ratio(3, &variant::transfer));
  std::fflush(stdout);
}

// Child process entry: "--child <job> <arguments...> <fd>".
int child_main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 2, argv + argc);
  try {
    if (args.size() == 6 && args[0] == "download")
      return download_child(static_cast<downloader>(std::stoi(args[1])), args[2],
                            std::stoi(args[3]), std::stoi(args[4]), std::stoi(args[5]));
    if (args.size() == 2 && args[0] == "allocator") {
      std::printf("%s\n", allocator_settings().c_str());
      return 0;
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "download_bench child: %s\n", e.what());
    return 1;
  }
  std::fprintf(stderr, "download_bench: bad child arguments\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 2 && std::strcmp(argv[1], "--child") == 0) return child_main(argc, argv);
  options o;
  const bench_parse parsed = parse_bench_options(
      argc, argv,
      "usage: download_bench [--size-mib M] [--rounds R] [--ranges N] [--rate-mib S]\n"
      "                      [--log-level L] [--plain-seeder] [--skip-serving]\n"
      "                      [--skip-download]\n"
      "Defaults: 1024 MiB, 3 rounds, 8 ranges, 20 MiB/s seeder upload limit, log level 4,\n"
      "aria2c seeding in (3).",
      {{"--size-mib", &o.size_mib, 1},
       {"--rounds", &o.rounds, 1},
       {"--ranges", &o.ranges, 1},
       {"--rate-mib", &o.rate_mib, 1},
       {"--log-level", &o.log_level, 0}},
      {{"--plain-seeder", &o.plain_seeder},
       {"--skip-serving", &o.skip_serving},
       {"--skip-download", &o.skip_download}});
  if (parsed != bench_parse::run) return bench_parse_status(parsed);
  try {
    loopback::temp_folder data("pelmo-bench");
    const fs::path seed = data.path() / "seed";
    const auto prep = clock_type::now();
    loopback::write_random_file(seed / "payload.bin", static_cast<std::int64_t>(o.size_mib) << 20);
    const loopback::test_torrent t =
        loopback::make_torrent(seed / "payload.bin", data.path() / "payload.torrent");
    std::printf("download_bench: %u cores, %d MiB in %d pieces of %d KiB, prepared in %.1f s\n",
                std::thread::hardware_concurrency(), o.size_mib, t.info->num_pieces(),
                t.info->piece_length() / 1024, seconds_since(prep));
    std::fflush(stdout);
    if (!o.skip_serving) {
      bench_throughput(o, t, seed);
      bench_first_byte(o, t, seed);
    }
    if (!o.skip_download) bench_download(o, t, data.path());
  } catch (const std::exception& e) {
    std::fprintf(stderr, "download_bench: %s\n", e.what());
    return 1;
  }
  return 0;
}
