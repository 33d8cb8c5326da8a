// Test program: runs the session host headless in $APPDATA/Pelmora, bound to
// loopback with DHT, LSD, UPnP and NAT-PMP off, and prints one status line per
// torrent every second so that scripts can follow it:
//   torrent <id> state=<n> progress=<ppm> paused=<0|1> done=<bytes> error=<text>
// It also prints "http_port <n>" (0 while the HTTP server is not running).
// PELMO_TEST_HTTP_PORT sets the HTTP server's base port (0: ephemeral ports);
// PELMO_TEST_INT_SETTINGS ("key=value,...") sets integer settings at start.
// Environment: PELMO_TEST_LISTEN (default "127.0.0.1:0"), PELMO_TEST_LOG_LEVEL,
// PELMO_TEST_AUTOLOAD_INTERVAL (seconds between scans of the auto-load folder;
// unset keeps the host's own interval, so scripts that drop a .torrent while the
// host runs need not wait the default 20 s), PELMO_TEST_RESUME_INTERVAL (seconds
// between the requests to modified torrents for resume data; unset keeps a minute).
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <libtorrent/torrent_status.hpp>

#include "app/headless_host.hpp"
#include "engine/torrent_id.hpp"
#include "host/web_session.hpp"
#include "tests/support/host_parts.hpp"

namespace {

std::string env_or(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  return v && *v ? v : fallback;
}

// Where the engine listens and connects from, from its start on.
void set_loopback_interfaces(lt::settings_pack& pack) {
  pack.set_str(lt::settings_pack::listen_interfaces, env_or("PELMO_TEST_LISTEN", "127.0.0.1:0"));
  pack.set_str(lt::settings_pack::outgoing_interfaces, "lo");
}

void use_loopback_only(pelmo::host::web_session& host) {
  lt::settings_pack pack;
  set_loopback_interfaces(pack);
  pack.set_bool(lt::settings_pack::enable_dht, false);
  pack.set_bool(lt::settings_pack::enable_lsd, false);
  pack.set_bool(lt::settings_pack::enable_upnp, false);
  pack.set_bool(lt::settings_pack::enable_natpmp, false);
  pack.set_bool(lt::settings_pack::allow_multiple_connections_per_ip, true);
  parts(host).session().apply_settings(std::move(pack));
}

void apply_test_knobs(pelmo::host::web_session& host) {
  use_loopback_only(host);
  const char* http_port = std::getenv("PELMO_TEST_HTTP_PORT");
  if (http_port && *http_port) host.set_http_base_port(std::atoi(http_port));
  // "key=value,key=value": integer settings, as the web UI would set them.
  std::string ints = env_or("PELMO_TEST_INT_SETTINGS", "");
  for (std::size_t start = 0; start < ints.size();) {
    std::size_t end = ints.find(',', start);
    if (end == std::string::npos) end = ints.size();
    std::string pair = ints.substr(start, end - start);
    std::size_t eq = pair.find('=');
    if (eq != std::string::npos)
      host.settings().set_int(pair.substr(0, eq).c_str(), std::atoll(pair.c_str() + eq + 1));
    start = end + 1;
  }
  const char* interval = std::getenv("PELMO_TEST_AUTOLOAD_INTERVAL");
  if (interval && *interval) parts(host).autoload().set_interval(std::atoi(interval));
  const char* resume_interval = std::getenv("PELMO_TEST_RESUME_INTERVAL");
  if (resume_interval && *resume_interval)
    parts(host).resume().set_modified_interval(std::chrono::seconds(std::atoi(resume_interval)));
}

void print_status(pelmo::host::web_session& host) {
  for (const auto& st :
       parts(host).session().get_torrent_status([](const lt::torrent_status&) { return true; })) {
    // A torrent stopped for damaged files carries its reason beside the engine.
    lt::error_code error =
        st.errc
            ? st.errc
            : parts(host).resume().missing_files_error(pelmo::engine::torrent_id(st.info_hashes));
    std::printf(
        "torrent %s state=%d progress=%d paused=%d done=%lld error=%s\n",
        pelmo::engine::info_hash_hex(pelmo::engine::torrent_id(st.info_hashes)).c_str(),
        static_cast<int>(st.state), st.progress_ppm, (st.flags & lt::torrent_flags::paused) ? 1 : 0,
        static_cast<long long>(st.total_wanted_done), error ? error.message().c_str() : "-");
  }
  std::printf("http_port %d\n", host.webui_port());
  std::printf("tick\n");
  std::fflush(stdout);
}

}  // namespace

int main() {
  pelmo::app::host_run_options options;
  options.log_level = std::atoi(env_or("PELMO_TEST_LOG_LEVEL", "1").c_str());
  options.engine_settings = pelmo::host::make_session_settings(options.log_level);
  set_loopback_interfaces(*options.engine_settings);
  options.on_built = apply_test_knobs;
  options.on_tick = print_status;
  int code = pelmo::app::run_headless_host(options);
  std::printf("exit %d\n", code);
  return code;
}
