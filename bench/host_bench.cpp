// Figures for the session host. Prints them; it is not a test and CI does not run it.
//   (a) start-up with N torrents in "resume.dat": seconds from building web_session
//       until its resume store reports them loaded and the session holds all of them
//       (and until none is still checking its resume data); after a graceful stop,
//       and after the host was killed (SIGKILL) once its torrents were loaded and
//       checked, as a crash or a power cut leaves the folder;
//   (b) resident memory while idle with them, and the graceful stop with them;
//   (d) the web API's torrent list over HTTP with the N torrents loaded: the full
//       list (from this program's client and from curl), and the incremental one
//       after 1 % of the torrents changed (seconds per request and bytes, no
//       compression);
//   (e) adds over HTTP: A torrents added into a fresh host, one "add-file" request
//       each on a fresh connection, from K clients at once (each waits for its answer
//       before the next; with K = 1 an add's whole latency), into a download folder
//       D levels below the bench's folder (--add-depth), with the CPU and the
//       context switches an add costs and the heap in use and resident memory
//       before and after, then the graceful stop with them. For scale,
//       the same request to a plain loopback HTTP server and a synced one-row commit
//       in the same folder, one at a time (the commits back to back, and at the
//       adds' pace).
//       With --vs-transmission, instead: R rounds (--add-rounds) alternated, each a
//       fresh host in a fresh process of this program (client in that process), then
//       a fresh transmission-daemon from PATH on a configuration folder of its own
//       (RPC and peer port on 127.0.0.1, no DHT, local discovery, peer exchange, uTP
//       or port mapping), the same torrents added with the same client, one
//       "torrent-add" request each on a fresh connection (the session id taken once
//       before), started, into a download folder as deep: ms an add of each, the
//       median and range over the rounds and of their ratio, and after each round a
//       synced one-row commit's time (the disk's share), back to back and at the
//       host's pace of adds. Each side's add starts its torrent; the host's answer
//       waits for its resume row's synced commit, the daemon syncs nothing before it
//       answers.
//   (f) start-up after adds and a crash: F torrents added over HTTP into a fresh
//       host, which is killed (SIGKILL) once all are in its session; the folder is
//       then started as the kill left it and as a graceful stop of that start
//       leaves it, in turns, each from a copy (seconds until loaded and until
//       checked, as in (a)).
// For comparison, (a) and (b) also show a bare engine session adding the same rows
// (default alert mask, every category, and the engine settings the host runs with,
// its alert mask among them, read from a host built on the same data folder), in a
// fresh process with a clean environment as well. Each side prints its allocator
// settings and the CPU seconds it spent until all were in.
//
// The download itself, against bare sessions, is download_bench's part (3).
//
//   host_bench [--torrents N] [--idle S] [--log-level L] [--list-rounds K]
//              [--load-rounds L] [--crash-rounds C] [--run-before-kill S]
//              [--adds A] [--add-clients K] [--add-depth D] [--crash-adds F]
//              [--vs-transmission] [--add-rounds R] [--skip-load] [--skip-adds] [--keep]
// Defaults: 10000 torrents, 10 s idle, log level 4 (the program's),
// 5 list requests of each kind, 5 start-ups of each kind (medians are shown), 3
// start-ups after a kill (killed 3 s after its checks ended), 10000 adds from 8
// clients; (f) only when F is given (its kills and start-ups: --run-before-kill
// and --crash-rounds).
// Resident memory is compared as growth from before the session was built: a bare
// session's process measures its own.
// Everything lives in one folder under the system temp folder, removed at the end
// unless --keep is given (the hosts' "pelmo.log" files are there).
//
// The main thread drives and polls; the sessions run their own threads. The resume
// rows are made in a child process (forked before any thread exists) so that their
// memory does not count in (b).
#include <arpa/inet.h>
#include <malloc.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <iterator>
#include <map>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <sqlite3.h>

#include <spdlog/sinks/null_sink.h>
#include <spdlog/spdlog.h>
#include <libtorrent/add_torrent_params.hpp>
#include <libtorrent/alert_types.hpp>
#include <libtorrent/bencode.hpp>
#include <libtorrent/create_torrent.hpp>
#include <libtorrent/hasher.hpp>
#include <libtorrent/read_resume_data.hpp>
#include <libtorrent/session.hpp>
#include <libtorrent/session_params.hpp>
#include <libtorrent/torrent_info.hpp>
#include <libtorrent/torrent_status.hpp>

#include "bench/bench_options.hpp"
#include "bench/bench_process.hpp"
#include "bench/transmission_daemon.hpp"
#include "engine/alert_dispatcher.hpp"
#include "engine/alert_mask.hpp"
#include "host/web_session.hpp"
#include "session/data_paths.hpp"
#include "storage/save_resume.hpp"
#include "storage/save_settings.hpp"
#include "tests/support/host_parts.hpp"
#include "tests/support/http_client.hpp"
#include "tests/support/idle_platform.hpp"
#include "tests/support/local_http_server.hpp"
#include "tests/support/test_base64.hpp"

namespace {

// The hosts here run with no desktop.
loopback::idle_platform no_desktop;

namespace fs = std::filesystem;
using clock_type = std::chrono::steady_clock;

struct options {
  int torrents = 10000;
  int idle_seconds = 10;
  int log_level = 4;
  int list_rounds = 5;
  int load_rounds = 5;
  int crash_rounds = 3;
  int run_before_kill = 3;
  int adds = 10000;
  int add_clients = 8;
  int add_depth = 0;
  int crash_adds = 0;
  int add_rounds = 3;
  bool vs_transmission = false;
  bool skip_load = false;
  bool skip_adds = false;
  bool keep = false;
};

const char* const usage =
    "usage: host_bench [--torrents N] [--idle S] [--log-level L] [--list-rounds K]\n"
    "                  [--load-rounds L] [--crash-rounds C] [--run-before-kill S]\n"
    "                  [--adds A] [--add-clients K] [--add-depth D] [--crash-adds F]\n"
    "                  [--vs-transmission] [--add-rounds R]\n"
    "                  [--skip-load] [--skip-adds] [--keep]\n"
    "Defaults: 10000 torrents, 10 s idle, log level 4, 5 list requests,\n"
    "5 start-ups, 3 start-ups after a kill (3 s after their checks), 10000 adds from\n"
    "8 clients into a download folder 0 levels below the bench's folder, no\n"
    "start-ups after adds and a kill (F = 0); with --vs-transmission, 3 rounds of\n"
    "adds alternated with transmission-daemon's.";

bench_parse parse_options(int argc, char** argv, options& o) {
  return parse_bench_options(argc, argv, usage,
                             {{"--torrents", &o.torrents, 1},
                              {"--idle", &o.idle_seconds, 0},
                              {"--log-level", &o.log_level, 0},
                              {"--list-rounds", &o.list_rounds, 1},
                              {"--load-rounds", &o.load_rounds, 1},
                              {"--crash-rounds", &o.crash_rounds, 0},
                              {"--run-before-kill", &o.run_before_kill, 0},
                              {"--adds", &o.adds, 1},
                              {"--add-clients", &o.add_clients, 1},
                              {"--add-depth", &o.add_depth, 0},
                              {"--crash-adds", &o.crash_adds, 0},
                              {"--add-rounds", &o.add_rounds, 1}},
                             {{"--vs-transmission", &o.vs_transmission},
                              {"--skip-load", &o.skip_load},
                              {"--skip-adds", &o.skip_adds},
                              {"--keep", &o.keep}});
}

// Seconds on the monotonic clock, which `perf record --clockid monotonic` stamps its
// samples with: `perf report --time A,B` then shows one phase alone.
double monotonic_s(clock_type::time_point t) {
  return std::chrono::duration<double>(t.time_since_epoch()).count();
}

long rss_kib() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.compare(0, 6, "VmRSS:") == 0) return std::atol(line.c_str() + 6);
  }
  return -1;
}

// Bytes the allocator has handed out and not had back, every arena's: what the
// heap holds, apart from the pages it keeps free.
double heap_in_use_mib() {
  const struct mallinfo2 info = ::mallinfo2();
  return static_cast<double>(info.uordblks + info.hblkhd) / (1024.0 * 1024.0);
}

class temp_root {
 public:
  temp_root() {
    std::random_device rd;
    m_path = fs::temp_directory_path() / ("pelmo-bench-" + std::to_string(rd()));
    fs::create_directories(m_path);
  }
  ~temp_root() {
    std::error_code ec;
    if (m_owner == ::getpid() && !m_keep) fs::remove_all(m_path, ec);
  }
  const fs::path& path() const { return m_path; }
  void keep() { m_keep = true; }

 private:
  fs::path m_path;
  pid_t m_owner = ::getpid();
  bool m_keep = false;
};

std::shared_ptr<lt::torrent_info> torrent_of(const lt::create_torrent& ct) {
  std::vector<char> buf;
  lt::bencode(std::back_inserter(buf), ct.generate());
  return std::make_shared<lt::torrent_info>(buf, lt::from_span);
}

int count_states(lt::session& ses, std::initializer_list<lt::torrent_status::state_t> states) {
  int n = 0;
  ses.get_torrent_status([&](const lt::torrent_status& st) {
    for (auto s : states) {
      if (st.state == s) ++n;
    }
    return false;
  });
  return n;
}

// --- (a) resume rows ------------------------------------------------------------

// Counts add alerts and their failures.
class add_counter : public pelmo::engine::alert_observer {
 public:
  void handle_alert(const lt::alert* a) override {
    const auto* added = lt::alert_cast<lt::add_torrent_alert>(a);
    if (added == nullptr) return;
    ++added_count;
    if (added->error) ++failed;
  }
  int added_count = 0;
  int failed = 0;
};

// Makes `n` complete one-piece torrents whose files lie in `content`, and has the
// real resume store write their rows into `db_path`.
void make_resume_rows(int n, const fs::path& content, const std::string& db_path) {
  fs::create_directories(content);
  std::mt19937_64 rng(42);
  std::vector<lt::add_torrent_params> params;
  params.reserve(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) {
    char name[32];
    std::snprintf(name, sizeof(name), "bench-%05d.bin", i);
    std::vector<char> data(1024);
    for (auto& c : data) c = static_cast<char>(rng());
    std::ofstream(content / name, std::ios::binary)
        .write(data.data(), static_cast<std::streamsize>(data.size()));

    lt::file_storage files;
    files.add_file(name, static_cast<std::int64_t>(data.size()));
    lt::create_torrent ct(files, 16 * 1024, lt::create_torrent::v1_only);
    ct.set_hash(lt::piece_index_t(0), lt::hasher(data).final());
    lt::add_torrent_params p;
    p.ti = torrent_of(ct);
    p.save_path = content.string();
    // Complete, as a restarted client's seeding torrents are.
    p.have_pieces.resize(p.ti->num_pieces(), true);
    params.push_back(std::move(p));
  }

  lt::settings_pack pack = loopback_pack();
  pack.set_int(lt::settings_pack::alert_mask, static_cast<int>(lt::alert_category::all));
  pack.set_int(lt::settings_pack::alert_queue_size, 4 * n + 1000);
  lt::session ses(lt::session_params(std::move(pack)));
  pelmo::engine::alert_dispatcher dispatcher(ses);
  add_counter counter;
  dispatcher.subscribe(&counter, {lt::add_torrent_alert::alert_type, 0});
  auto logger = std::make_shared<spdlog::logger>("save-resume",
                                                 std::make_shared<spdlog::sinks::null_sink_mt>());
  {
    pelmo::storage::save_resume store(ses, logger, db_path, dispatcher);
    for (auto& p : params) ses.async_add_torrent(std::move(p));
    auto pump = [&] {
      ses.wait_for_alert(std::chrono::milliseconds(100));
      dispatcher.dispatch();
    };
    if (!wait_for(std::chrono::seconds(600), pump, [&] { return counter.added_count == n; }))
      throw std::runtime_error("the torrents were not all added");
    if (counter.failed != 0) throw std::runtime_error("some torrents failed to add");
    // Rows written before the resume check ends may not hold the pieces yet.
    if (!wait_for(std::chrono::seconds(600), pump, [&] {
          return count_states(ses, {lt::torrent_status::checking_resume_data,
                                    lt::torrent_status::checking_files}) == 0;
        }))
      throw std::runtime_error("the torrents did not finish checking");
    // Every row again now that the pieces are known: one saved while its torrent
    // was still being checked holds none, and the engine need not think it changed.
    for (const lt::torrent_handle& h : ses.get_torrents()) store.store_torrent(h);
    store.flush();
    if (!wait_for(std::chrono::seconds(600), pump, [&] { return store.outstanding() == 0; }))
      throw std::runtime_error("resume data requests left unanswered");
    dispatcher.unsubscribe(&counter);
  }
}

// Rows in the database, and how many hold complete resume data. Opened for writing
// as well: a reader of a database in write-ahead mode may have to set up its
// shared index.
void count_rows(const std::string& db_path, int& rows, int& complete) {
  rows = complete = 0;
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(db_path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
    sqlite3_close(db);
    return;
  }
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db, "SELECT RESUME FROM TORRENTS;", -1, &stmt, nullptr) == SQLITE_OK) {
    while (sqlite3_step(stmt) == SQLITE_ROW) {
      ++rows;
      const auto* bytes = static_cast<const char*>(sqlite3_column_blob(stmt, 0));
      lt::error_code ec;
      auto p = lt::read_resume_data({bytes, sqlite3_column_bytes(stmt, 0)}, ec);
      if (!ec && !p.have_pieces.empty() && p.have_pieces.all_set()) ++complete;
    }
  }
  sqlite3_finalize(stmt);
  sqlite3_close(db);
}

// Child process: prepares the data folder of the start-up run.
int prepare_load_folder(const fs::path& root, int n) {
  try {
    const fs::path scratch =
        fs::exists("/dev/shm") ? fs::path("/dev/shm") / root.filename() : root / "scratch";
    fs::create_directories(scratch);
    const std::string scratch_db = (scratch / "resume.dat").string();
    const auto start = clock_type::now();
    make_resume_rows(n, root / "content", scratch_db);
    use_data_folder(root / "load");
    fs::copy_file(scratch_db, pelmo::session::resume_db_path(),
                  fs::copy_options::overwrite_existing);
    fs::remove_all(scratch);
    int rows = 0;
    int complete = 0;
    count_rows(pelmo::session::resume_db_path(), rows, complete);
    std::printf("prepared %d resume rows (%d complete) in %.1f s\n", rows, complete,
                seconds_since(start));
    std::fflush(stdout);
    return rows == n ? 0 : 1;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "preparing the resume rows failed: %s\n", e.what());
    return 1;
  }
}

// Runs `job` in a child process and returns its exit status. Called only while this
// process has no other thread.
int run_in_child(const std::function<int()>& job) {
  std::fflush(stdout);
  const pid_t child = ::fork();
  if (child < 0) throw std::runtime_error("fork");
  if (child == 0) ::_exit(job());
  int status = 0;
  ::waitpid(child, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
}

// Runs `job` in a child process and returns the figures it sends back (empty when
// it failed). Called only while this process has no other thread.
std::vector<double> figures_from_child(const std::function<std::vector<double>()>& job) {
  int fds[2];
  if (::pipe(fds) != 0) throw std::runtime_error("pipe");
  const int status = run_in_child([&] {
    ::close(fds[0]);
    const std::vector<double> figures = job();
    const auto bytes = static_cast<ssize_t>(figures.size() * sizeof(double));
    const bool sent = ::write(fds[1], figures.data(), static_cast<std::size_t>(bytes)) == bytes;
    ::close(fds[1]);
    return sent && !figures.empty() ? 0 : 1;
  });
  ::close(fds[1]);
  std::vector<double> figures;
  double value = 0;
  while (::read(fds[0], &value, sizeof(value)) == static_cast<ssize_t>(sizeof(value)))
    figures.push_back(value);
  ::close(fds[0]);
  if (status != 0) figures.clear();
  return figures;
}

// The engine settings a bare session is timed with: loopback ones with an alert
// mask, or the host's own (`host_settings`).
struct bare_mask {
  const char* label;
  lt::alert_category_t mask;
  bool host_settings = false;
};

std::vector<bare_mask> bare_masks() {
  return {{"", lt::alert_category::status | lt::alert_category::error},
          {" with every alert category", lt::alert_category::all},
          {" with the host's settings", {}, true}};
}

// Child process: the engine settings of a host built on the prepared data folder,
// once it is built (the torrents are loaded with them), written to `out`.
int save_host_settings(const options& o, const fs::path& root, const fs::path& out) {
  try {
    pelmo::host::web_session host((root / "downloads").string(), &no_desktop, nullptr, o.log_level);
    lt::session_params params;
    params.settings = pelmo::host::parts(host).session().get_settings();
    const std::vector<char> buf = lt::write_session_params_buf(params, lt::session::save_settings);
    std::ofstream(out, std::ios::binary)
        .write(buf.data(), static_cast<std::streamsize>(buf.size()));
    host.shutdown();
    return fs::file_size(out) > 0 ? 0 : 1;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "the host's settings could not be read: %s\n", e.what());
    return 1;
  }
}

lt::settings_pack read_host_settings(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  const std::vector<char> buf((std::istreambuf_iterator<char>(in)),
                              std::istreambuf_iterator<char>());
  if (buf.empty()) throw std::runtime_error("no host settings in " + path);
  return lt::read_session_params(buf, lt::session::save_settings).settings;
}

// Child process: a bare engine session adds the same rows, as the engine's own share
// of the start-up, with the settings of `mask` (the host's from `settings_path`):
// seconds until all are added, resident MiB and its growth, seconds for the
// session's stop (its destruction), and CPU seconds until all were added.
std::vector<double> bare_load(const std::string& db_path, int n, const bare_mask& mask,
                              const std::string& settings_path) {
  try {
    const long rss_before = rss_kib();
    const double cpu_before = process_cpu_seconds();
    const auto start = clock_type::now();
    lt::settings_pack pack = loopback_pack();
    if (mask.host_settings)
      pack = read_host_settings(settings_path);
    else
      pack.set_int(lt::settings_pack::alert_mask, static_cast<int>(mask.mask));
    // Room for every add alert: a dropped one would never be counted.
    pack.set_int(lt::settings_pack::alert_queue_size,
                 std::max({pack.get_int(lt::settings_pack::alert_queue_size), 100000, 10 * n}));
    auto session = std::make_unique<lt::session>(lt::session_params(std::move(pack)));
    lt::session& ses = *session;
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(db_path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK)
      throw std::runtime_error("cannot open resume.dat");
    sqlite3_stmt* stmt = nullptr;
    sqlite3_prepare_v2(db, "SELECT RESUME FROM TORRENTS;", -1, &stmt, nullptr);
    while (stmt != nullptr && sqlite3_step(stmt) == SQLITE_ROW) {
      const auto* bytes = static_cast<const char*>(sqlite3_column_blob(stmt, 0));
      lt::error_code ec;
      auto p = lt::read_resume_data({bytes, sqlite3_column_bytes(stmt, 0)}, ec);
      if (!ec) ses.async_add_torrent(std::move(p));
    }
    sqlite3_finalize(stmt);
    sqlite3_close(db);
    int added = 0;
    std::vector<lt::alert*> alerts;
    const bool all = wait_for(
        std::chrono::seconds(600),
        [&] {
          ses.wait_for_alert(std::chrono::milliseconds(10));
          ses.pop_alerts(&alerts);
          for (const lt::alert* a : alerts) {
            if (lt::alert_cast<lt::add_torrent_alert>(a)) ++added;
          }
        },
        [&] { return added == n; });
    const double seconds = seconds_since(start);
    const double cpu = process_cpu_seconds() - cpu_before;
    const long rss = rss_kib();
    if (!all) return {};
    const auto stop_start = clock_type::now();
    session.reset();
    return {seconds, rss / 1024.0, (rss - rss_before) / 1024.0, seconds_since(stop_start), cpu};
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bare load failed: %s\n", e.what());
    return {};
  }
}

// --- (d) the torrent list over HTTP -------------------------------------------------

struct list_figures {
  double full_s = 0;
  double full_curl_s = 0;   // the same request made by curl, as any outside client would
  double plain_curl_s = 0;  // the same bytes from a plain loopback HTTP server, by curl
  std::size_t full_bytes = 0;
  std::size_t full_rows = 0;
  int changed = 0;
  double incremental_s = 0;
  std::size_t incremental_bytes = 0;
  std::size_t incremental_rows = 0;
  std::string sample_row;             // the first row of the full list
  clock_type::time_point full_start;  // the full lists' requests
  clock_type::time_point full_end;
};

// Torrent rows in one list answer: each holds one extension block.
std::size_t rows_in(std::string_view body) {
  const std::string_view marker = ",[\"\",\"\",";
  std::size_t rows = 0;
  for (std::size_t i = body.find(marker); i != std::string::npos; i = body.find(marker, i + 1))
    ++rows;
  return rows;
}

// The frame ("torrentc") an answer hands back.
int frame_of(std::string_view body) {
  const std::string_view key = "\"torrentc\":";
  const std::size_t at = body.find(key);
  int frame = 0;
  if (at != std::string_view::npos)
    std::from_chars(body.data() + at + key.size(), body.data() + body.size(), frame);
  return frame;
}

// Seconds curl takes for one GET of `target` from the host, the answer thrown away.
double curl_seconds(int port, const std::string& target, const std::string& user) {
  const std::string command = "curl -sf -o /dev/null -w '%{time_total}' -u '" + user +
                              "' 'http://127.0.0.1:" + std::to_string(port) + target + "'";
  FILE* out = ::popen(command.c_str(), "r");
  if (out == nullptr) throw std::runtime_error("curl could not be started");
  char text[64] = {};
  const std::size_t n = std::fread(text, 1, sizeof(text) - 1, out);
  const int status = ::pclose(out);
  if (status != 0 || n == 0) throw std::runtime_error("curl failed on the list");
  return std::strtod(text, nullptr);
}

// Seconds curl takes for the list's bytes (in `body_file`) from a plain loopback HTTP
// server with nothing to build: the floor of any server here.
double plain_list_seconds(const options& o, const fs::path& body_file) {
  std::ifstream in(body_file, std::ios::binary);
  const std::string body((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Made once: each request costs one copy of it.
  const std::string answer = scripted_answer::reply(200, body).steps.front().bytes;
  local_http_server plain([&](const recorded_request&) { return scripted_answer::raw(answer); });
  std::vector<double> times;
  for (int i = 0; i < o.list_rounds; ++i)
    times.push_back(curl_seconds(plain.port(), "/", "bench:pw"));
  return median(times);
}

// Times list requests against the host's web API while it holds the loaded torrents:
// the full list, then the changes after 1 % of the torrents were stopped.
list_figures bench_list(const options& o, pelmo::host::web_session& host,
                        const std::function<void()>& pump, const fs::path& body_file) {
  pelmo::host::parts(host).users().set_user("bench", "pw", 0);
  // The bench's client runs in this process, which the program's server keeps out.
  pelmo::host::parts(host).users().refuse_own_process(false);
  const std::vector<int> ports = parts(host).server().ports();
  if (ports.empty()) throw std::runtime_error("the host's HTTP server is not listening");
  const int port = ports.front();
  const http_header_list auth = {{"Authorization", "Basic " + base64("bench:pw")}};
  const std::string target = "/gui/?token=" + parts(host).users().api_token() + "&list=1";
  // Each answer is read into one buffer kept from request to request, as a client
  // writing the list to a file would: the timing is the server's work and the
  // transfer, not the client's fresh memory.
  std::string raw;
  const auto get = [&](const std::string& t, double& seconds) {
    const auto start = clock_type::now();
    const int status = http_get_into(raw, port, t, auth, std::chrono::seconds(60));
    seconds = seconds_since(start);
    if (status != 200) throw std::runtime_error("list request answered " + std::to_string(status));
    return std::string_view(raw).substr(raw.find("\r\n\r\n") + 4);
  };

  list_figures f;
  std::vector<double> times;
  std::string_view body;
  f.full_start = clock_type::now();
  for (int i = 0; i < o.list_rounds; ++i) {
    double t = 0;
    body = get(target, t);
    times.push_back(t);
  }
  f.full_end = clock_type::now();
  f.full_s = median(times);
  times.clear();
  for (int i = 0; i < o.list_rounds; ++i) times.push_back(curl_seconds(port, target, "bench:pw"));
  f.full_curl_s = median(times);
  // Kept for the plain server's turn, after the memory figures.
  std::ofstream(body_file, std::ios::binary)
      .write(body.data(), static_cast<std::streamsize>(body.size()));
  f.full_bytes = body.size();
  f.full_rows = rows_in(body);
  const std::size_t first_row = body.find("[[");
  if (first_row != std::string::npos)
    f.sample_row =
        std::string(body.substr(first_row + 1, body.find("]]", first_row) + 1 - first_row));

  // 1 % of the torrents change: taken out of the queue in one round and put back
  // in the next, and the next state update brings them into the history.
  std::vector<lt::torrent_handle> handles = parts(host).session().get_torrents();
  f.changed = std::max(1, static_cast<int>(handles.size()) / 100);
  times.clear();
  std::size_t bytes = 0;
  std::size_t rows = 0;
  for (int i = 0; i < o.list_rounds; ++i) {
    double t = 0;
    const int frame = frame_of(get(target, t));
    for (int k = 0; k < f.changed; ++k) {
      lt::torrent_handle& h =
          handles[static_cast<std::size_t>((i / 2 * f.changed + k)) % handles.size()];
      if (i % 2 == 0)
        h.unset_flags(lt::torrent_flags::auto_managed);
      else
        h.set_flags(lt::torrent_flags::auto_managed);
    }
    const std::string since = target + "&cid=" + std::to_string(frame);
    if (!wait_for(std::chrono::seconds(60), pump, [&] {
          std::vector<lt::torrent_status> updated;
          std::vector<lt::torrent_status> pending;
          parts(host).history().updated_since(frame, updated, pending);
          return static_cast<int>(updated.size()) >= f.changed;
        }))
      throw std::runtime_error("the changed torrents did not reach the list");
    body = get(since, t);
    times.push_back(t);
    bytes = body.size();
    rows = rows_in(body);
  }
  f.incremental_s = median(times);
  f.incremental_bytes = bytes;
  f.incremental_rows = rows;
  return f;
}

// A graceful stop: the host's shutdown(), then its destruction (the engine's
// teardown).
struct stop_time {
  double shutdown = 0;
  double teardown = 0;
  clock_type::time_point start;
  clock_type::time_point end;
  double total() const { return shutdown + teardown; }
  std::string text() const {
    char out[160];
    std::snprintf(out, sizeof out,
                  "%.2f s (shutdown() %.2f s, then the teardown %.2f s; %.3f-%.3f s monotonic)",
                  total(), shutdown, teardown, monotonic_s(start), monotonic_s(end));
    return out;
  }
};

stop_time stop_host(std::unique_ptr<pelmo::host::web_session>& host) {
  stop_time t;
  t.start = clock_type::now();
  host->shutdown();
  t.shutdown = seconds_since(t.start);
  const auto teardown = clock_type::now();
  host.reset();
  t.end = clock_type::now();
  t.teardown = seconds_since(teardown);
  return t;
}

// A host started on the prepared data folder, pumped by the caller's thread.
struct started_host {
  std::unique_ptr<pelmo::host::web_session> host;
  double built = 0;        // seconds to build it
  double loaded = 0;       // seconds until every stored torrent is in and handled
  double dispatching = 0;  // seconds of that in the host's alert handling
  double cpu = 0;          // CPU seconds of this process until then
  clock_type::time_point start;
  std::function<void()> pump;
  double pumping = 0;
};

void start_host(const options& o, const fs::path& root, started_host& h) {
  const double cpu_before = process_cpu_seconds();
  h.start = clock_type::now();
  h.host = std::make_unique<pelmo::host::web_session>((root / "downloads").string(), &no_desktop,
                                                      nullptr, o.log_level);
  h.built = seconds_since(h.start);
  pelmo::host::parts(*h.host).session().apply_settings(loopback_pack());
  h.host->set_http_base_port(0);
  h.host->start();
  h.pump = [&h] {
    parts(*h.host).session().wait_for_alert(std::chrono::milliseconds(10));
    const auto t = clock_type::now();
    h.host->pump_alerts();
    h.pumping += seconds_since(t);
  };
  bool counted = false;
  const bool loaded = wait_for(std::chrono::seconds(600), h.pump, [&] {
    auto state = pelmo::storage::save_resume::load_state::not_loaded;
    std::int32_t pending = 0;
    parts(*h.host).resume().load_status(state, pending);
    if (state != pelmo::storage::save_resume::load_state::loaded) return false;
    counted = static_cast<int>(parts(*h.host).session().get_torrents().size()) == o.torrents;
    return true;
  });
  h.loaded = seconds_since(h.start);
  h.cpu = process_cpu_seconds() - cpu_before;
  h.dispatching = h.pumping;
  if (!loaded || !counted) throw std::runtime_error("the host did not load every torrent");
}

// Seconds from the start of `h` until none of its torrents checks its resume data
// or its files.
double wait_until_checked(started_host& h) {
  auto next_check = clock_type::now();
  wait_for(std::chrono::seconds(600), h.pump, [&] {
    if (clock_type::now() < next_check) return false;
    next_check = clock_type::now() + std::chrono::milliseconds(100);
    return count_states(
               pelmo::host::parts(*h.host).session(),
               {lt::torrent_status::checking_resume_data, lt::torrent_status::checking_files}) == 0;
  });
  return seconds_since(h.start);
}

// Pumps `h`'s alerts for `s` seconds.
void keep_running(started_host& h, std::chrono::seconds s) {
  const auto end = clock_type::now() + s;
  wait_for(s + std::chrono::seconds(1), h.pump, [&] { return clock_type::now() >= end; });
}

// Child process: one timed start-up on the prepared folder, stopped gracefully once
// its torrents are checked: seconds until all were loaded, of that in its alert
// handling, CPU seconds until then, seconds until the checks were done.
std::vector<double> timed_start(const options& o, const fs::path& root) {
  try {
    started_host h;
    start_host(o, root, h);
    const double ready = wait_until_checked(h);
    const std::vector<double> figures{h.loaded, h.dispatching, h.cpu, ready};
    h.host->shutdown();
    return figures;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "host start-up failed: %s\n", e.what());
    return {};
  }
}

// Child process: a host on the prepared folder killed with SIGKILL once its
// torrents are loaded and checked and it has run `o.run_before_kill` seconds more,
// as a crash leaves it.
int killed_run(const options& o, const fs::path& root) {
  try {
    started_host h;
    start_host(o, root, h);
    wait_until_checked(h);
    keep_running(h, std::chrono::seconds(o.run_before_kill));
    ::kill(::getpid(), SIGKILL);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "host start-up before the kill failed: %s\n", e.what());
  }
  return 1;
}

// The figures of timed_start() rounds.
struct start_figures {
  std::vector<double> loaded;
  std::vector<double> dispatching;
  std::vector<double> cpu;
  std::vector<double> ready;

  void add(const char* after, const std::vector<double>& f) {
    if (f.size() != 5) throw std::runtime_error("the host did not load every torrent");
    std::printf(
        "    web_session%s: all loaded in %.2f s (%.2f s CPU, %.2f s in its alert handling), "
        "checks done in %.2f s\n",
        after, f[0], f[2], f[1], f[3]);
    loaded.push_back(f[0]);
    dispatching.push_back(f[1]);
    cpu.push_back(f[2]);
    ready.push_back(f[3]);
  }
};

void bench_load(const options& o, const fs::path& root) {
  if (run_in_child([&] { return prepare_load_folder(root, o.torrents); }) != 0)
    throw std::runtime_error("the resume rows could not be prepared");

  enter_data_folder(root / "load");
  // The bare sessions and all but the last host start-up run in children forked
  // before this process starts any thread.
  const std::string host_settings = (root / "host-settings.dat").string();
  if (run_in_child([&] { return save_host_settings(o, root, host_settings); }) != 0)
    throw std::runtime_error("the host's engine settings could not be read");
  const std::vector<bare_mask> masks = bare_masks();
  std::vector<std::vector<double>> bare_seconds(masks.size());
  std::vector<std::vector<double>> bare_growth(masks.size());
  std::vector<std::vector<double>> bare_stop(masks.size());
  std::vector<std::vector<double>> bare_cpu(masks.size());
  start_figures graceful;
  for (int round = 0; round < o.load_rounds; ++round) {
    for (std::size_t m = 0; m < masks.size(); ++m) {
      const std::vector<double> f = figures_from_fresh_process(
          {"bare-load", pelmo::session::resume_db_path(), std::to_string(o.torrents),
           std::to_string(m), host_settings});
      if (f.size() != 5) throw std::runtime_error("the bare session did not add every torrent");
      std::printf(
          "    bare engine session%s adding the same rows: all added in %.2f s (%.2f s CPU), "
          "%.1f MiB resident (+%.1f MiB), stopped in %.2f s\n",
          masks[m].label, f[0], f[4], f[1], f[2], f[3]);
      bare_seconds[m].push_back(f[0]);
      bare_growth[m].push_back(f[2]);
      bare_stop[m].push_back(f[3]);
      bare_cpu[m].push_back(f[4]);
    }
    if (round + 1 == o.load_rounds) break;
    graceful.add("", figures_from_child([&] { return timed_start(o, root); }));
  }
  // Each start-up after a kill stops gracefully, as the ones above do.
  start_figures crashed;
  for (int round = 0; round < o.crash_rounds; ++round) {
    run_in_child([&] { return killed_run(o, root); });
    crashed.add(" after a kill", figures_from_child([&] { return timed_start(o, root); }));
  }

  const long rss_before = rss_kib();
  started_host h;
  start_host(o, root, h);
  pelmo::host::web_session& host = *h.host;
  const long rss_loaded = rss_kib();
  const double ready_s = wait_until_checked(h);
  graceful.add("", {h.loaded, h.dispatching, h.cpu, ready_s});

  // The history's next state update brings the loaded torrents' present state.
  const auto settled = clock_type::now() + std::chrono::seconds(2);
  wait_for(std::chrono::seconds(3), h.pump, [&] { return clock_type::now() >= settled; });
  const fs::path list_file = root / "list.json";
  list_figures lists = bench_list(o, host, h.pump, list_file);

  const auto idle_end = clock_type::now() + std::chrono::seconds(o.idle_seconds);
  wait_for(std::chrono::seconds(o.idle_seconds + 1), h.pump,
           [&] { return clock_type::now() >= idle_end; });
  const long rss_idle = rss_kib();
  const int seeding =
      count_states(pelmo::host::parts(host).session(), {lt::torrent_status::seeding});

  const stop_time stop = stop_host(h.host);
  lists.plain_curl_s = plain_list_seconds(o, list_file);

  const double host_s = median(graceful.loaded);
  const double bare_same_settings = median(bare_seconds.back());
  std::printf(
      "(a) start-up with %d torrents, median of %d: web_session all loaded in %.2f s (%.2f s "
      "CPU, %.2f s in its alert handling; this run built it in %.2f s, resume checks done in "
      "%.2f s); bare session %.2f s, %.2f s with every alert category, %.2f s (%.2f s CPU) "
      "with the host's settings: %.2fx that (target: at most 1.3x), %.2fx its CPU\n",
      o.torrents, o.load_rounds, host_s, median(graceful.cpu), median(graceful.dispatching),
      h.built, ready_s, median(bare_seconds[0]), median(bare_seconds[1]), bare_same_settings,
      median(bare_cpu.back()), host_s / bare_same_settings,
      median(graceful.cpu) / median(bare_cpu.back()));
  if (!crashed.loaded.empty()) {
    std::printf(
        "    after a kill (SIGKILL once loaded and checked), median of %d: all loaded in %.2f s "
        "(%.2f s CPU, %.2f s in its alert handling), checks done in %.2f s; after a graceful "
        "stop, median of %d: %.2f s (%.2f s CPU), checks done in %.2f s: %+.2f s, %+.2f s\n",
        o.crash_rounds, median(crashed.loaded), median(crashed.cpu), median(crashed.dispatching),
        median(crashed.ready), o.load_rounds, host_s, median(graceful.cpu), median(graceful.ready),
        median(crashed.loaded) - host_s, median(crashed.ready) - median(graceful.ready));
  }
  const double host_growth = (rss_idle - rss_before) / 1024.0;
  const double bare_growth_mib = median(bare_growth.back());
  std::printf(
      "(b) resident memory: %.1f MiB before the host, %.1f MiB when loaded, %.1f MiB after the "
      "lists and %d s idle; %d torrents seeding. Growth +%.1f MiB, the bare session's with "
      "the host's settings +%.1f MiB: ours %+.1f MiB, %.1f KiB a torrent (target: at most "
      "+10 MiB)\n",
      rss_before / 1024.0, rss_loaded / 1024.0, rss_idle / 1024.0, o.idle_seconds, seeding,
      host_growth, bare_growth_mib, host_growth - bare_growth_mib,
      (host_growth - bare_growth_mib) * 1024.0 / o.torrents);
  std::printf(
      "    graceful stop with %d torrents: %s (target: at most 1.5 s); the bare session "
      "with the host's settings stops in %.2f s\n",
      o.torrents, stop.text().c_str(), median(bare_stop.back()));
  std::printf(
      "(d) list over HTTP with %d torrents, median of %d: full %.4f s, with curl %.4f s, %zu "
      "bytes (%zu rows; target < 0.05 s; %.3f-%.3f s monotonic); incremental with %d changed "
      "%.4f s, %zu bytes (%zu rows)\n"
      "    for scale: the same bytes from a plain loopback HTTP server, with curl %.4f s (ours "
      "%.2fx)\n",
      o.torrents, o.list_rounds, lists.full_s, lists.full_curl_s, lists.full_bytes, lists.full_rows,
      monotonic_s(lists.full_start), monotonic_s(lists.full_end), lists.changed,
      lists.incremental_s, lists.incremental_bytes, lists.incremental_rows, lists.plain_curl_s,
      lists.full_curl_s / lists.plain_curl_s);
  std::printf("    first row: %s\n", lists.sample_row.c_str());
  std::fflush(stdout);
}

// --- (e) adds over HTTP -----------------------------------------------------------

// `n` distinct one-file torrents, bencoded (no content: they are only added).
std::vector<std::string> make_add_torrents(int n) {
  std::mt19937_64 rng(11);
  std::vector<std::string> out;
  out.reserve(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) {
    char name[32];
    std::snprintf(name, sizeof(name), "add-%05d.bin", i);
    lt::file_storage files;
    files.add_file(name, 16 * 1024);
    lt::create_torrent ct(files, 16 * 1024, lt::create_torrent::v1_only);
    lt::sha1_hash hash;
    for (auto& b : hash) b = static_cast<std::uint8_t>(rng());
    ct.set_hash(lt::piece_index_t(0), hash);
    std::string buf;
    lt::bencode(std::back_inserter(buf), ct.generate());
    out.push_back(std::move(buf));
  }
  return out;
}

// Rows in the database (read while the host runs).
int rows_in_db(const std::string& db_path) {
  int rows = 0;
  int complete = 0;
  count_rows(db_path, rows, complete);
  return rows;
}

// Context switches of this process so far, every thread's, voluntary or not: each
// is a thread that had to wait for another.
long context_switches() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return usage.ru_nvcsw + usage.ru_nivcsw;
}

// Context switches of each thread of this process so far, by thread id, with the
// thread's name: where the hand-offs between threads happen.
struct thread_switches {
  std::string name;
  long switches = 0;
};
std::map<long, thread_switches> switches_by_thread() {
  std::map<long, thread_switches> out;
  for (const fs::directory_entry& task : fs::directory_iterator("/proc/self/task")) {
    thread_switches t;
    std::getline(std::ifstream(task.path() / "comm"), t.name);
    std::ifstream status(task.path() / "status");
    for (std::string line; std::getline(status, line);) {
      if (line.rfind("voluntary_ctxt_switches:", 0) == 0 ||
          line.rfind("nonvoluntary_ctxt_switches:", 0) == 0)
        t.switches += std::atol(line.c_str() + line.find(':') + 1);
    }
    out[std::atol(task.path().filename().c_str())] = t;
  }
  return out;
}

// "name xT K.K" for each thread name, by the switches an add cost its threads
// between `before` and `after` (threads started meanwhile count from zero, ended
// ones not at all), most first.
std::string switches_text(const std::map<long, thread_switches>& before,
                          const std::map<long, thread_switches>& after, double adds) {
  std::map<std::string, std::pair<int, long>> by_name;
  for (const auto& [tid, t] : after) {
    const auto earlier = before.find(tid);
    auto& named = by_name[t.name];
    ++named.first;
    named.second += t.switches - (earlier == before.end() ? 0 : earlier->second.switches);
  }
  std::vector<std::pair<std::string, std::pair<int, long>>> sorted(by_name.begin(), by_name.end());
  std::sort(sorted.begin(), sorted.end(),
            [](const auto& a, const auto& b) { return a.second.second > b.second.second; });
  std::string out;
  for (const auto& [name, figures] : sorted) {
    char part[128];
    std::snprintf(part, sizeof part, "%s%s x%d %.1f", out.empty() ? "" : ", ", name.c_str(),
                  figures.first, static_cast<double>(figures.second) / adds);
    out += part;
  }
  return out;
}

// Milliseconds of one synced commit of a one-row transaction, as an add's row is
// written (write-ahead log, full sync), in a database in `folder`: what the disk
// alone costs each add. The median of `n`, after `n` commits that grew the log
// and a checkpoint, so that the log is written over as in a running host. With
// `every_ms`, each commit starts that long after the one before, as adds come
// one at a time: a sync then often writes the log's changed times too (a file
// system without a journal does), which back-to-back commits within one clock
// tick do not.
double synced_commit_ms(const fs::path& folder, int n, double every_ms = 0) {
  sqlite3* db = nullptr;
  const std::string path = (folder / "synced-commit.db").string();
  if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) {
    sqlite3_close(db);
    throw std::runtime_error("cannot open " + path);
  }
  sqlite3_exec(db, "PRAGMA journal_mode=WAL;PRAGMA synchronous=FULL;", nullptr, nullptr, nullptr);
  sqlite3_exec(db, "CREATE TABLE T(K TEXT PRIMARY KEY, V BLOB);", nullptr, nullptr, nullptr);
  sqlite3_stmt* insert = nullptr;
  sqlite3_prepare_v2(db, "INSERT INTO T VALUES(?1, ?2);", -1, &insert, nullptr);
  const std::string value(600, 'v');
  std::vector<double> times;
  const auto pace = std::chrono::duration_cast<clock_type::duration>(
      std::chrono::duration<double, std::milli>(every_ms));
  auto next = clock_type::now();
  for (int i = 0; i < 2 * n && insert != nullptr; ++i) {
    if (i == n) {
      sqlite3_wal_checkpoint_v2(db, nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
      times.clear();
    }
    const std::string key = std::to_string(i);
    std::this_thread::sleep_until(next);
    const auto start = clock_type::now();
    next = start + pace;
    sqlite3_exec(db, "BEGIN;", nullptr, nullptr, nullptr);
    sqlite3_bind_text(insert, 1, key.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_blob(insert, 2, value.data(), static_cast<int>(value.size()), SQLITE_STATIC);
    const bool stored = sqlite3_step(insert) == SQLITE_DONE;
    sqlite3_reset(insert);
    if (!stored || sqlite3_exec(db, "COMMIT;", nullptr, nullptr, nullptr) != SQLITE_OK) break;
    times.push_back(seconds_since(start) * 1000);
  }
  sqlite3_finalize(insert);
  sqlite3_close(db);
  fs::remove(path + "-wal");
  fs::remove(path + "-shm");
  fs::remove(path);
  if (static_cast<int>(times.size()) != n) throw std::runtime_error("the synced commits failed");
  return median(times);
}

// Serves `n` connections on `listener` one after another on the calling thread:
// reads a request's head and its "Content-Length" body, answers `answer` in one
// write and closes. Ends early when an accept or read fails.
void serve_plainly(int listener, int n, const std::string& answer) {
  std::string request;
  char buffer[16384];
  for (int served = 0; served < n; ++served) {
    const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    request.clear();
    std::size_t wanted = std::string::npos;
    while (request.size() < wanted) {
      const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
      if (got <= 0) break;
      request.append(buffer, static_cast<std::size_t>(got));
      const std::size_t head_end = request.find("\r\n\r\n");
      if (wanted != std::string::npos || head_end == std::string::npos) continue;
      const std::size_t length_at = request.find("Content-Length: ");
      const std::size_t length =
          length_at < head_end ? std::strtoul(request.c_str() + length_at + 16, nullptr, 10) : 0;
      wanted = head_end + 4 + length;
    }
    const bool whole = request.size() >= wanted;
    if (whole) ::send(fd, answer.data(), answer.size(), MSG_NOSIGNAL);
    ::close(fd);
    if (!whole) return;
  }
}

// Milliseconds of one request of `body` to a plain loopback HTTP server that
// answers at once on the thread that accepted it, a fresh connection each, the
// client as for the adds: what HTTP over loopback alone costs each add. The
// median of `n`.
double plain_post_ms(const std::string& target, const http_header_list& headers,
                     const std::string& body, int n) {
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
      ::listen(listener, 16) != 0 ||
      ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
    if (listener >= 0) ::close(listener);
    throw std::runtime_error("the plain server could not listen");
  }
  const std::string answer =
      "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 11\r\n\r\n{\"build\":1}";
  std::thread server([&] { serve_plainly(listener, n, answer); });
  std::vector<double> times;
  try {
    for (int i = 0; i < n; ++i) {
      const auto start = clock_type::now();
      const http_response r = http_request(ntohs(address.sin_port), "POST", target, headers, body,
                                           std::chrono::seconds(60));
      if (r.status != 200) throw std::runtime_error("the plain server did not answer");
      times.push_back(seconds_since(start) * 1000);
    }
  } catch (...) {
    ::shutdown(listener, SHUT_RDWR);
    server.join();
    ::close(listener);
    throw;
  }
  server.join();
  ::close(listener);
  return median(times);
}

// The "add-file" request of a script that adds to a running host: the host's port,
// the target with the API token and the headers with the credentials of a user
// "bench" made for it.
struct http_adds {
  int port = 0;
  std::string target;
  http_header_list headers;
};

const char* const add_boundary = "pelmo-bench-boundary";

// Makes the user and turns the add dialog off, as a user who adds from scripts has
// it, so that each add goes straight to the session.
http_adds prepare_http_adds(pelmo::host::web_session& host) {
  parts(host).users().set_user("bench", "pw", 0);
  parts(host).users().refuse_own_process(false);  // the client runs in this process
  http_adds adds;
  adds.port = parts(host).server().ports().front();
  const std::string token = parts(host).users().api_token();
  adds.headers = {{"Authorization", "Basic " + base64("bench:pw")}};
  // Stored at once, as a user who turned the add dialog off has it.
  if (http_request(adds.port, "GET",
                   "/gui/?token=" + token + "&action=setsetting&s=gui.show_add_torrent_dialog&v=0",
                   adds.headers)
          .status != 200)
    throw std::runtime_error("the add dialog could not be turned off");
  adds.headers.push_back(
      {"Content-Type", std::string("multipart/form-data; boundary=") + add_boundary});
  adds.target = "/gui/?token=" + token + "&action=add-file";
  return adds;
}

// Milliseconds of one signed-in "ping" to the host, a fresh connection each, the
// client as for the adds: what its HTTP path alone costs each add. The median of `n`.
double ping_ms(const http_adds& adds, int n) {
  const std::string target = adds.target.substr(0, adds.target.find("&action=")) + "&action=ping";
  std::vector<double> times;
  for (int i = 0; i < n; ++i) {
    const auto start = clock_type::now();
    if (http_request(adds.port, "GET", target, {adds.headers.front()}).status != 200)
      throw std::runtime_error("the host did not answer its ping");
    times.push_back(seconds_since(start) * 1000);
  }
  return median(times);
}

std::string add_file_body(const std::string& torrent) {
  const std::string boundary = add_boundary;
  return "--" + boundary +
         "\r\nContent-Disposition: form-data; name=\"torrent_file\"; filename=\"t.torrent\"\r\n"
         "Content-Type: application/x-bittorrent\r\n\r\n" +
         torrent + "\r\n--" + boundary + "--\r\n";
}

// Adds each of `torrents` with one request on a fresh connection, from `clients`
// threads at once (each waits for its answer before its next); how many were
// refused.
int add_over_http(const http_adds& adds, const std::vector<std::string>& torrents, int clients) {
  std::atomic<std::size_t> next{0};
  std::atomic<int> refused{0};
  std::vector<std::thread> threads;
  for (int c = 0; c < clients; ++c) {
    threads.emplace_back([&] {
      for (std::size_t i; (i = next++) < torrents.size();) {
        try {
          const http_response r =
              http_request(adds.port, "POST", adds.target, adds.headers, add_file_body(torrents[i]),
                           std::chrono::seconds(60));
          if (r.status != 200 || r.body.find("\"error\"") != std::string::npos) ++refused;
        } catch (const std::exception&) {
          ++refused;
        }
      }
    });
  }
  for (std::thread& t : threads) t.join();
  return refused.load();
}

// One run of (e): `torrents` added over HTTP into a fresh host whose data folder is
// `folder`/adds, into a download folder `o.add_depth` levels below `folder`.
struct http_add_run {
  fs::path downloads;
  http_adds adds;
  double add_s = 0;
  clock_type::time_point start;
  clock_type::time_point end;
  double cpu_ms = 0;             // per add, the clients' share included: they run in this process
  double switches = 0;           // per add
  std::string switches_by_name;  // per add, the host's threads by name
  int refused = 0;
  int rows = 0;  // in "resume.dat" when the last add was answered
  std::size_t in_session = 0;
  double ping_ms = 0;  // median of a signed-in "ping" on a fresh connection, before the adds
  // The heap in use and the resident memory before the adds and once all are in the
  // session (MiB).
  double heap_before = 0;
  double heap_after = 0;
  double rss_before = 0;
  double rss_after = 0;
  stop_time stop;
};

http_add_run run_http_adds(const options& o, const fs::path& folder,
                           const std::vector<std::string>& torrents) {
  http_add_run run;
  use_data_folder(folder / "adds");
  // Each add walks its download folder's path from the root: a deeper one costs more.
  run.downloads = folder;
  for (int level = 0; level < o.add_depth; ++level)
    run.downloads /= "level" + std::to_string(level);
  run.downloads /= "add-downloads";
  // There already, as a user's download folder is.
  fs::create_directories(run.downloads);
  auto host = std::make_unique<pelmo::host::web_session>(run.downloads.string(), &no_desktop,
                                                         nullptr, o.log_level);
  pelmo::host::parts(*host).session().apply_settings(loopback_pack());
  host->set_http_base_port(0);
  if (!host->start_with_pump_thread()) throw std::runtime_error("the host did not start");
  run.adds = prepare_http_adds(*host);
  run.ping_ms = ping_ms(run.adds, std::min<int>(static_cast<int>(torrents.size()), 300));
  run.heap_before = heap_in_use_mib();
  run.rss_before = rss_kib() / 1024.0;
  const double cpu_before = process_cpu_seconds();
  const long switches_before = context_switches();
  const std::map<long, thread_switches> threads_before = switches_by_thread();
  run.start = clock_type::now();
  run.refused = add_over_http(run.adds, torrents, o.add_clients);
  run.end = clock_type::now();
  run.add_s = seconds_since(run.start);
  const double n = static_cast<double>(torrents.size());
  run.cpu_ms = (process_cpu_seconds() - cpu_before) * 1000 / n;
  run.switches = static_cast<double>(context_switches() - switches_before) / n;
  run.switches_by_name = switches_text(threads_before, switches_by_thread(), n);
  run.rows = rows_in_db(pelmo::session::resume_db_path());
  wait_for(
      std::chrono::seconds(600), [] { std::this_thread::sleep_for(std::chrono::milliseconds(50)); },
      [&] { return parts(*host).session().get_torrents().size() >= torrents.size(); });
  run.in_session = parts(*host).session().get_torrents().size();
  run.heap_after = heap_in_use_mib();
  run.rss_after = rss_kib() / 1024.0;
  run.stop = stop_host(host);
  return run;
}

// Path components below "/" of `p`.
std::size_t levels_of(const fs::path& p) {
  return static_cast<std::size_t>(std::distance(p.begin(), p.end()) - 1);
}

void bench_adds(const options& o, const fs::path& root) {
  const std::vector<std::string> torrents = make_add_torrents(o.adds);
  const http_add_run run = run_http_adds(o, root, torrents);
  // One request at a time, after the host is gone: nothing else runs meanwhile.
  const int floor_rounds = std::min(o.adds, 300);
  const double add_ms = run.add_s * 1000 / o.adds;
  const double commit_ms = synced_commit_ms(root, floor_rounds);
  const double paced_commit_ms = synced_commit_ms(root, floor_rounds, add_ms);
  const double post_ms =
      plain_post_ms(run.adds.target, run.adds.headers, add_file_body(torrents[0]), floor_rounds);
  std::printf(
      "(e) %d adds over HTTP, one \"add-file\" request each, from %d clients, into a download "
      "folder %zu levels deep: %.2f s, %.2f ms an "
      "add (target: about 1 ms; %.3f-%.3f s monotonic); %d refused; %d rows in \"resume.dat\" "
      "when the last was answered; %zu in the session\n"
      "    an add cost %.3f ms of CPU (this process, clients included) and %.1f context "
      "switches (of the threads still running after the adds: %s)\n"
      "    heap in use %.1f MiB before the adds, %.1f MiB once all were in the session (%+.1f "
      "KiB an add); resident %.1f MiB, then %.1f MiB\n"
      "    for scale, one at a time, median of %d: the same request to a plain loopback HTTP "
      "server answering on its accepting thread %.3f ms, a synced one-row commit in the same "
      "folder %.3f ms back to back and %.3f ms one every %.2f ms, as the adds came (together "
      "%.3f ms)\n"
      "    graceful stop with them: %s (target: at most 1.5 s)\n",
      o.adds, o.add_clients, levels_of(run.downloads), run.add_s, add_ms, monotonic_s(run.start),
      monotonic_s(run.end), run.refused, run.rows, run.in_session, run.cpu_ms, run.switches,
      run.switches_by_name.c_str(), run.heap_before, run.heap_after,
      (run.heap_after - run.heap_before) * 1024 / o.adds, run.rss_before, run.rss_after,
      floor_rounds, post_ms, commit_ms, paced_commit_ms, add_ms, post_ms + paced_commit_ms,
      run.stop.text().c_str());
  std::fflush(stdout);
}

// Child process: one run of (e) in `folder`; its figures: ms an add, CPU ms an add,
// refused adds, rows when the last was answered, ms of a signed-in ping.
std::vector<double> http_adds_in_child(const options& o, const fs::path& folder) {
  const http_add_run run = run_http_adds(o, folder, make_add_torrents(o.adds));
  return {run.add_s * 1000 / o.adds, run.cpu_ms, static_cast<double>(run.refused),
          static_cast<double>(run.rows), run.ping_ms};
}

// The same adds into transmission-daemon, on its own configuration folder in
// `folder`, into a download folder as deep as the host's: ms an add, refused adds,
// torrents it held after the last add was answered.
std::vector<double> transmission_adds(const options& o, const fs::path& folder,
                                      const std::vector<std::string>& torrents) {
  fs::path downloads = folder;
  for (int level = 0; level < o.add_depth; ++level) downloads /= "level" + std::to_string(level);
  downloads /= "add-downloads";
  fs::create_directories(downloads);
  transmission_daemon daemon(folder / "config");
  int refused = 0;
  const auto start = clock_type::now();
  for (const std::string& t : torrents) refused += daemon.add(t, downloads.string()) ? 0 : 1;
  const double add_s = seconds_since(start);
  const int held = daemon.torrent_count();
  const int status = daemon.stop();
  if (status != 0)
    std::fprintf(stderr, "    transmission-daemon ended with status %d (see %s)\n", status,
                 (folder / "config" / "daemon.log").c_str());
  return {add_s * 1000 / static_cast<double>(torrents.size()), static_cast<double>(refused),
          static_cast<double>(held)};
}

// "median (min-max)" of `v`.
std::string spread(const std::vector<double>& v) {
  char out[64];
  std::snprintf(out, sizeof out, "%.3f (%.3f-%.3f)", median(v),
                *std::min_element(v.begin(), v.end()), *std::max_element(v.begin(), v.end()));
  return out;
}

// (e) against transmission-daemon: `o.add_rounds` rounds, each a fresh host in a
// fresh process and then a fresh daemon, the same torrents into download folders
// as deep, one client.
void bench_adds_against_transmission(const options& o, const fs::path& root,
                                     const std::string& endpoints_env) {
  const std::vector<std::string> torrents = make_add_torrents(o.adds);
  std::vector<double> ours;
  std::vector<double> theirs;
  std::vector<double> ratios;
  std::size_t depth = 0;
  for (int round = 0; round < o.add_rounds; ++round) {
    const fs::path our_folder = root / ("pelmo-" + std::to_string(round));
    const std::vector<double> f = figures_from_fresh_process(
        {"http-adds", our_folder.string(), std::to_string(o.adds), std::to_string(o.add_clients),
         std::to_string(o.add_depth), std::to_string(o.log_level)},
        {endpoints_env});
    if (f.size() != 5) throw std::runtime_error("the host's adds failed");
    const fs::path their_folder = root / ("trans-" + std::to_string(round));
    const std::vector<double> t = transmission_adds(o, their_folder, torrents);
    depth = levels_of(their_folder) + static_cast<std::size_t>(o.add_depth) + 1;
    // What the disk asked for a synced commit just then: the host's add waits for one.
    const double commit_ms = synced_commit_ms(our_folder, std::min(o.adds, 100));
    const double paced_commit_ms = synced_commit_ms(our_folder, std::min(o.adds, 100), f[0]);
    std::printf(
        "    round %d: pelmo %.3f ms an add (%.3f ms CPU, clients included; %.0f refused, %.0f "
        "rows when the last was answered; its signed-in ping %.3f ms), transmission-daemon %.3f ms "
        "an add (%.0f refused, %.0f held after the last): %.2fx; then a synced one-row commit in "
        "the host's folder %.3f ms back to back, %.3f ms at the host's pace of adds\n",
        round + 1, f[0], f[1], f[2], f[3], f[4], t[0], t[1], t[2], f[0] / t[0], commit_ms,
        paced_commit_ms);
    std::fflush(stdout);
    ours.push_back(f[0]);
    theirs.push_back(t[0]);
    ratios.push_back(f[0] / t[0]);
  }
  std::printf(
      "(e) against transmission-daemon: %d adds each, one \"add-file\" / \"torrent-add\" "
      "request each on a fresh connection from %d client(s), into a download folder %zu levels "
      "deep, %d rounds alternated, median (min-max): pelmo %s ms an add, transmission-daemon "
      "%s ms an add, pelmo / transmission %s\n",
      o.adds, o.add_clients, depth, o.add_rounds, spread(ours).c_str(), spread(theirs).c_str(),
      spread(ratios).c_str());
  std::fflush(stdout);
}

// --- (f) the start after adds and a kill ------------------------------------------

// Child process: a host on a new data folder `folder` gets `torrents` over HTTP
// from `clients` at once and is killed with SIGKILL once all are in its session and
// it has run `o.run_before_kill` seconds more, as a crash right after a script's
// adds leaves the folder.
int added_then_killed(const options& o, const fs::path& root, const fs::path& folder,
                      const std::vector<std::string>& torrents) {
  try {
    use_data_folder(folder);
    auto host = std::make_unique<pelmo::host::web_session>((root / "downloads").string(),
                                                           &no_desktop, nullptr, o.log_level);
    pelmo::host::parts(*host).session().apply_settings(loopback_pack());
    host->set_http_base_port(0);
    if (!host->start_with_pump_thread()) throw std::runtime_error("the host did not start");
    if (add_over_http(prepare_http_adds(*host), torrents, o.add_clients) != 0)
      throw std::runtime_error("adds were refused");
    const auto all_in = [&] {
      return parts(*host).session().get_torrents().size() >= torrents.size();
    };
    if (!wait_for(
            std::chrono::seconds(600),
            [] { std::this_thread::sleep_for(std::chrono::milliseconds(50)); }, all_in))
      throw std::runtime_error("the adds did not all reach the session");
    std::this_thread::sleep_for(std::chrono::seconds(o.run_before_kill));
    ::kill(::getpid(), SIGKILL);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "adds before the kill failed: %s\n", e.what());
  }
  return 1;
}

// Puts a copy of `from` (a data folder) in place of `to`.
void copy_folder(const fs::path& from, const fs::path& to) {
  fs::remove_all(to);
  fs::copy(from, to, fs::copy_options::recursive);
}

// The folder of F torrents added over HTTP by a run that was then killed, started
// as it was left and as a graceful stop of it leaves it, in turns from copies of
// the two, `o.crash_rounds` times each. Runs only while this process has no other
// thread.
void bench_start_after_adds(const options& o, const fs::path& root) {
  const std::vector<std::string> torrents = make_add_torrents(o.crash_adds);
  const fs::path folder = root / "crash-adds";
  if (run_in_child([&] { return added_then_killed(o, root, folder, torrents); }) == 1)
    throw std::runtime_error("the run that adds and is killed failed");
  enter_data_folder(folder);
  const fs::path data = pelmo::session::app_data_dir();
  const fs::path killed = root / "crash-adds-killed";
  const fs::path stopped = root / "crash-adds-stopped";
  copy_folder(data, killed);
  options counted = o;
  counted.torrents = o.crash_adds;
  const auto timed = [&] { return figures_from_child([&] { return timed_start(counted, root); }); };
  start_figures after_kill;
  start_figures after_stop;
  after_kill.add(" after adds and a kill", timed());
  copy_folder(data, stopped);
  for (int round = 1; round < o.crash_rounds; ++round) {
    copy_folder(stopped, data);
    after_stop.add(" after a graceful stop of it", timed());
    copy_folder(killed, data);
    after_kill.add(" after adds and a kill", timed());
  }
  copy_folder(stopped, data);
  after_stop.add(" after a graceful stop of it", timed());
  std::printf(
      "(f) start-up with %d torrents added over HTTP just before a kill (SIGKILL %d s after the "
      "last was in), median of %d: all loaded in %.2f s (%.2f s CPU), checks done in %.2f s; "
      "the same folder after a graceful stop, median of %d: %.2f s (%.2f s CPU), checks done in "
      "%.2f s: %+.2f s, %+.2f s\n",
      o.crash_adds, o.run_before_kill, static_cast<int>(after_kill.loaded.size()),
      median(after_kill.loaded), median(after_kill.cpu), median(after_kill.ready),
      static_cast<int>(after_stop.loaded.size()), median(after_stop.loaded), median(after_stop.cpu),
      median(after_stop.ready), median(after_kill.loaded) - median(after_stop.loaded),
      median(after_kill.ready) - median(after_stop.ready));
  std::fflush(stdout);
}

// Child process entry: "--child <job> <arguments...> <fd>".
int child_main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 2, argv + argc);
  try {
    if (args.size() == 6 && args[0] == "bare-load") {
      const int n = std::stoi(args[2]);
      const bare_mask mask = bare_masks().at(std::stoul(args[3]));
      const std::vector<double> f = bare_load(args[1], n, mask, args[4]);
      return !f.empty() && send_figures(std::stoi(args[5]), f) ? 0 : 1;
    }
    if (args.size() == 7 && args[0] == "http-adds") {
      options o;
      o.adds = std::stoi(args[2]);
      o.add_clients = std::stoi(args[3]);
      o.add_depth = std::stoi(args[4]);
      o.log_level = std::stoi(args[5]);
      return send_figures(std::stoi(args[6]), http_adds_in_child(o, args[1])) ? 0 : 1;
    }
    if (args.size() == 2 && args[0] == "allocator") {
      std::printf("%s\n", allocator_settings().c_str());
      return 0;
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "host_bench child: %s\n", e.what());
    return 1;
  }
  std::fprintf(stderr, "host_bench: bad child arguments\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 2 && std::strcmp(argv[1], "--child") == 0) return child_main(argc, argv);
  options o;
  const bench_parse parsed = parse_options(argc, argv, o);
  if (parsed != bench_parse::run) return bench_parse_status(parsed);
  temp_root root;
  if (o.keep) root.keep();
  // Nothing may leave the machine: no DHT routers.
  const fs::path endpoints = root.path() / "endpoints.json";
  std::ofstream(endpoints) << R"({"dht_router_maker": "", "dht_router_sibling": ""})";
  ::setenv("PELMO_ENDPOINTS", endpoints.c_str(), 1);
  std::printf("host_bench: %u cores, folder %s\n", std::thread::hardware_concurrency(),
              root.path().c_str());
  std::printf("    allocator of this process (the host in (a), (b), (d), (e)): %s\n",
              allocator_settings().c_str());
  std::printf("    allocator of a fresh process (the bare sessions): ");
  std::fflush(stdout);
  figures_from_fresh_process({"allocator"});
  try {
    // First: it forks, and the others run hosts in this process.
    if (o.crash_adds > 0) bench_start_after_adds(o, root.path());
    if (!o.skip_load) bench_load(o, root.path());
    if (!o.skip_adds && o.vs_transmission)
      bench_adds_against_transmission(o, root.path(), "PELMO_ENDPOINTS=" + endpoints.string());
    else if (!o.skip_adds)
      bench_adds(o, root.path());
  } catch (const std::exception& e) {
    std::fprintf(stderr, "host_bench: %s\n", e.what());
    return 1;
  }
  return 0;
}
