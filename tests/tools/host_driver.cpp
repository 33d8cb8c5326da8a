// Test program: runs the session host headless in $APPDATA/Pelmora, bound to
// loopback with DHT, LSD, UPnP and NAT-PMP off, and prints one status line per
// torrent every second so that scripts can follow it:
//   torrent <id> state=<n> progress=<ppm> paused=<0|1> done=<bytes> error=<text>
// Environment: PELMO_TEST_LISTEN (default "127.0.0.1:0"), PELMO_TEST_LOG_LEVEL,
// PELMO_TEST_AUTOLOAD_INTERVAL (seconds between scans of the auto-load folder;
// unset keeps the host's own interval, so scripts that drop a .torrent while the
// host runs need not wait the default 20 s).
#include <cstdio>
#include <cstdlib>
#include <string>

#include <libtorrent/torrent_status.hpp>

#include "app/headless_host.hpp"
#include "session/file_helpers.hpp"
#include "session/host/web_session.hpp"

namespace {

std::string env_or(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  return v && *v ? v : fallback;
}

void use_loopback_only(web_session& host) {
  lt::settings_pack pack;
  pack.set_str(lt::settings_pack::listen_interfaces, env_or("PELMO_TEST_LISTEN", "127.0.0.1:0"));
  pack.set_bool(lt::settings_pack::enable_dht, false);
  pack.set_bool(lt::settings_pack::enable_lsd, false);
  pack.set_bool(lt::settings_pack::enable_upnp, false);
  pack.set_bool(lt::settings_pack::enable_natpmp, false);
  pack.set_bool(lt::settings_pack::allow_multiple_connections_per_ip, true);
  pack.set_str(lt::settings_pack::outgoing_interfaces, "lo");
  host.session().apply_settings(std::move(pack));
}

void apply_test_knobs(web_session& host) {
  use_loopback_only(host);
  const char* interval = std::getenv("PELMO_TEST_AUTOLOAD_INTERVAL");
  if (interval && *interval) host.autoload().set_interval(std::atoi(interval));
}

void print_status(web_session& host) {
  for (const auto& st :
       host.session().get_torrent_status([](const lt::torrent_status&) { return true; })) {
    std::printf("torrent %s state=%d progress=%d paused=%d done=%lld error=%s\n",
                info_hash_hex(torrent_id(st.info_hashes)).c_str(), static_cast<int>(st.state),
                st.progress_ppm, (st.flags & lt::torrent_flags::paused) ? 1 : 0,
                static_cast<long long>(st.total_wanted_done),
                st.errc ? st.errc.message().c_str() : "-");
  }
  std::printf("tick\n");
  std::fflush(stdout);
}

}  // namespace

int main() {
  host_run_options options;
  options.log_level = std::atoi(env_or("PELMO_TEST_LOG_LEVEL", "1").c_str());
  options.on_built = apply_test_knobs;
  options.on_tick = print_status;
  int code = run_headless_host(options);
  std::printf("exit %d\n", code);
  return code;
}
