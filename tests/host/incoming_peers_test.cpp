// Peers that connect to the host. A tracker answers a lone peer with its own
// address, so the host's first announce of a torrent nobody else has names only
// the host itself; a seeder that comes later, here aria2c, connects to the host
// and must be taken: whichever way the torrent was added, and after a restart.
#include <atomic>
#include <cctype>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <libtorrent/alert_types.hpp>
#include <libtorrent/bdecode.hpp>
#include <libtorrent/bencode.hpp>
#include <libtorrent/entry.hpp>
#include <libtorrent/torrent_status.hpp>

#include "engine/torrent_id.hpp"
#include "host/web_session.hpp"
#include "tests/support/aria2_seeder.hpp"
#include "tests/support/host_fixture.hpp"
#include "tests/support/host_parts.hpp"
#include "tests/support/http_client.hpp"
#include "tests/support/local_http_server.hpp"
#include "tests/support/loopback_swarm.hpp"

namespace pelmo::host {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

std::string percent_encoded(const std::string& text) {
  static const char digits[] = "0123456789ABCDEF";
  std::string out;
  for (const unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += digits[c >> 4];
      out += digits[c & 15];
    }
  }
  return out;
}

// A tracker that answers each announce with the announcing peer alone, as a
// tracker does while that peer is the only one it knows. While held it keeps its
// answers back (for less than the engine's time-out).
class self_naming_tracker {
 public:
  self_naming_tracker()
      : m_server([this](const recorded_request& r) {
          {
            std::unique_lock<std::mutex> lock(m_mutex);
            m_released.wait_for(lock, 8s, [this] { return !m_held; });
          }
          const std::size_t at = r.target.find("port=");
          const int port = at == std::string::npos ? 0 : std::atoi(r.target.c_str() + at + 5);
          const std::string peer = {'\x7f',
                                    '\0',
                                    '\0',
                                    '\x01',
                                    static_cast<char>((port >> 8) & 0xff),
                                    static_cast<char>(port & 0xff)};
          return scripted_answer::reply(200, "d8:intervali1800e5:peers6:" + peer + "e");
        }) {}
  ~self_naming_tracker() { release(); }
  std::string url() const { return m_server.url("/announce"); }
  void hold() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_held = true;
  }
  void release() {
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      m_held = false;
    }
    m_released.notify_all();
  }

 private:
  std::mutex m_mutex;
  std::condition_variable m_released;
  bool m_held = false;
  local_http_server m_server;  // last: its threads call the members above
};

// The .torrent `t` with `tracker` named in it; the info-hash stays.
std::string with_tracker(const loopback::test_torrent& t, const std::string& tracker) {
  lt::entry e;
  e = lt::bdecode(t.bytes);
  e["announce"] = tracker;
  std::string out;
  lt::bencode(std::back_inserter(out), e);
  return out;
}

std::string read_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Counts the host's closed connections to its own listen address while it lives.
class own_address_closes : public pelmo::engine::alert_observer {
 public:
  explicit own_address_closes(web_session& host)
      : m_host(host), m_own(loopback::endpoint_of(parts(host).session())) {
    parts(m_host).dispatcher().subscribe(this, {lt::peer_disconnected_alert::alert_type});
  }
  ~own_address_closes() override { parts(m_host).dispatcher().unsubscribe(this); }
  void handle_alert(const lt::alert* a) override {
    if (const auto* d = lt::alert_cast<lt::peer_disconnected_alert>(a); d && d->endpoint == m_own)
      ++m_count;
  }
  int count() const { return m_count; }
  int port() const { return m_own.port(); }

 private:
  web_session& m_host;
  const lt::tcp::endpoint m_own;
  std::atomic<int> m_count{0};
};

enum class add_way { file, url, magnet };

struct add_case {
  const char* name;
  add_way way;
  bool restart;  // the host is restarted after the add, before the seeder comes
};

const add_case add_cases[] = {
    {"add-file", add_way::file, false},
    {"add-url of a .torrent", add_way::url, false},
    {"add-url of a magnet link", add_way::magnet, false},
    {"add-file, then a restart", add_way::file, true},
};

void PrintTo(const add_case& c, std::ostream* out) { *out << c.name; }

class IncomingPeers : public ::testing::TestWithParam<add_case> {};

}  // namespace

TEST_P(IncomingPeers, ASeederThatComesAfterTheAddDeliversTheWholeFile) {
  const add_case& c = GetParam();
  host_fixture f;
  web_session* host = &f.start_with_admin();
  // The fixture's engine settings allow several connections per address and no
  // uTP; the program keeps the engine's one peer per address and tries uTP first.
  const auto program_peer_settings = [&] {
    lt::settings_pack pack;
    pack.set_bool(lt::settings_pack::allow_multiple_connections_per_ip, false);
    pack.set_bool(lt::settings_pack::enable_outgoing_utp, true);
    pack.set_bool(lt::settings_pack::enable_incoming_utp, true);
    parts(*host).session().apply_settings(pack);
  };
  program_peer_settings();
  const int port = host->webui_port();
  const std::string token = parts(*host).users().api_token();
  const auto api = [&](const std::string& query) {
    return http_request(port, "GET", "/gui/?token=" + token + "&action=" + query,
                        admin_authorization);
  };
  ASSERT_EQ(api("setsetting&s=gui.show_add_torrent_dialog&v=0").status, 200);

  self_naming_tracker tracker;
  std::optional<own_address_closes> closes(std::in_place, *host);
  loopback::temp_folder seed;
  loopback::write_random_file(seed.path() / "late.bin", 256 * 1024);
  const loopback::test_torrent t =
      loopback::make_torrent(seed.path() / "late.bin", seed.path() / "late.torrent", 16 * 1024);
  const std::string announced = with_tracker(t, tracker.url());
  local_http_server web([&](const recorded_request&) {
    return scripted_answer::reply(200, announced, {{"Content-Type", "application/x-bittorrent"}});
  });

  switch (c.way) {
    case add_way::file: {
      const http_response r = http_request(
          port, "POST", "/gui/?token=" + token + "&action=add-file",
          {admin_authorization.front(),
           {"Content-Type", "multipart/form-data; boundary=pelmoLate"}},
          "--pelmoLate\r\nContent-Disposition: form-data; name=\"torrent_file\"; "
          "filename=\"late.torrent\"\r\nContent-Type: application/x-bittorrent\r\n\r\n" +
              announced + "\r\n--pelmoLate--\r\n");
      ASSERT_EQ(r.status, 200) << r.body;
      break;
    }
    case add_way::url:
      ASSERT_EQ(api("add-url&s=" + percent_encoded(web.url("/late.torrent"))).status, 200);
      break;
    case add_way::magnet:
      ASSERT_EQ(api("add-url&s=" +
                    percent_encoded("magnet:?xt=urn:btih:" + pelmo::engine::info_hash_hex(t.id) +
                                    "&tr=" + percent_encoded(tracker.url())))
                    .status,
                200);
      break;
  }
  ASSERT_TRUE(
      f.pump_until(30s, [&] { return parts(*host).session().find_torrent(t.id).is_valid(); }));
  if (c.restart) {
    // The restored torrent's first answer waits until the new host is watched.
    tracker.hold();
    closes.reset();
    f.reset();
    host = &f.build();
    program_peer_settings();
    closes.emplace(*host);
    tracker.release();
  }

  // The tracker names the host to itself; the host tries that address before the
  // seeder comes.
  ASSERT_TRUE(f.pump_until(60s, [&] { return closes->count() > 0; }))
      << "the host never tried its own address";
  aria2_seeder seeder(t.torrent_file, seed.path(), 0, closes->port(),
                      f.root().path() / "aria2-logs");
  const bool complete = f.pump_until(90s, [&] {
    const lt::torrent_handle h = parts(*host).session().find_torrent(t.id);
    return h.is_valid() && h.status({}).is_seeding;
  });
  ASSERT_TRUE(complete) << "announces to the seeder's tracker: " << seeder.announces() << "\n"
                        << seeder.log_tail();
  EXPECT_EQ(read_bytes(fs::path(f.downloads()) / "late.bin"), read_bytes(seed.path() / "late.bin"));
}

INSTANTIATE_TEST_SUITE_P(AddPaths, IncomingPeers, ::testing::ValuesIn(add_cases),
                         [](const ::testing::TestParamInfo<add_case>& info) {
                           std::string name;
                           for (const char* p = info.param.name; *p; ++p)
                             if (std::isalnum(static_cast<unsigned char>(*p))) name += *p;
                           return name;
                         });

}  // namespace pelmo::host
