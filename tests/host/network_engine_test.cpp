// The engine's stop is bounded: when closing its peers or trackers outlasts the
// deadline, the rest of its work is dropped, the log tells it with what was left
// open, and the engine still goes cleanly. Its
// disk threads run the engine's own code, whose accesses the sanitizers do not
// see: the cases check that none of them outlives the engine, as it would run on
// in freed memory.
#include <dirent.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <spdlog/logger.h>
#include <libtorrent/alert_types.hpp>
#include <libtorrent/posix_disk_io.hpp>
#include <libtorrent/session_params.hpp>
#include <libtorrent/settings_pack.hpp>

#include "engine/forwarding_disk_io.hpp"
#include "engine/plain_file_disk_io.hpp"
#include "host/network_engine.hpp"
#include "tests/support/held_writes_disk_io.hpp"
#include "tests/support/local_http_server.hpp"
#include "tests/support/loopback_swarm.hpp"
#include "tests/support/test_log_sink.hpp"

namespace pelmo::host {

namespace {

using namespace std::chrono_literals;

// Short enough to cost nothing; the stops below cannot end on their own.
constexpr std::chrono::milliseconds short_deadline{200};

// How many threads this process runs.
int thread_count() {
  int count = 0;
  DIR* tasks = ::opendir("/proc/self/task");
  if (tasks == nullptr) return -1;
  while (const dirent* entry = ::readdir(tasks))
    if (entry->d_name[0] != '.') ++count;
  ::closedir(tasks);
  return count;
}

// Notes how the engine aborts the disk I/O below: whether each abort waited for
// its threads.
class abort_recorder final : public pelmo::engine::forwarding_disk_io {
 public:
  abort_recorder(std::unique_ptr<lt::disk_interface> inner,
                 std::shared_ptr<std::vector<bool>> waits)
      : forwarding_disk_io(std::move(inner)), m_waits(std::move(waits)) {}
  void abort(bool wait) override {
    m_waits->push_back(wait);
    forwarding_disk_io::abort(wait);
  }

 private:
  std::shared_ptr<std::vector<bool>> m_waits;
};

// A tracker that answers every announce but the "stopped" one, which it holds.
std::unique_ptr<local_http_server> tracker_holding_stops() {
  return std::make_unique<local_http_server>([](const recorded_request& r) {
    if (r.target.find("event=stopped") != std::string::npos) {
      scripted_answer held;
      held.hold_open = true;
      return held;
    }
    return scripted_answer::reply(200, "d8:intervali1800e5:peers0:e");
  });
}

// A seeder that reads its files on its network thread: no disk threads of its own.
std::unique_ptr<lt::session> threadless_seeder() {
  lt::session_params params(loopback::test_settings());
  params.disk_io_constructor = lt::posix_disk_io_constructor;
  auto ses = std::make_unique<lt::session>(std::move(params));
  EXPECT_TRUE(loopback::wait_until(*ses, 10s, [&] { return ses->listen_port() != 0; }));
  return ses;
}

struct swarm {
  loopback::temp_folder dir;
  loopback::test_torrent torrent;
  std::unique_ptr<lt::session> seeder = threadless_seeder();
  std::unique_ptr<local_http_server> tracker = tracker_holding_stops();
  std::shared_ptr<loopback::write_hold> writes = std::make_shared<loopback::write_hold>();
  // Read once the engine has gone, after every thread that aborts it.
  std::shared_ptr<std::vector<bool>> abort_waits = std::make_shared<std::vector<bool>>();
  std::shared_ptr<test_log_sink> log = std::make_shared<test_log_sink>();

  swarm() {
    loopback::write_random_file(dir.path() / "seed" / "data.bin", 4 << 20);
    torrent = loopback::make_torrent(dir.path() / "seed" / "data.bin", dir.path() / "t.torrent",
                                     16 << 10);
    seeder->add_torrent(loopback::add_params(torrent, dir.path() / "seed"));
  }

  // The host's disk I/O over one whose write completions the test may hold.
  std::unique_ptr<network_engine> engine(std::chrono::milliseconds deadline) {
    lt::settings_pack settings = loopback::test_settings();
    // A held "stopped" announce keeps the stop going far past the deadline.
    settings.set_int(lt::settings_pack::stop_tracker_timeout, 3600);
    lt::session_params params(std::move(settings));
    params.disk_io_constructor = pelmo::engine::plain_file_disk_io_constructor(
        nullptr,
        [held = loopback::held_writes_disk_io_constructor(writes), waits = abort_waits](
            lt::io_context& ios, const lt::settings_interface& settings,
            lt::counters& counters) -> std::unique_ptr<lt::disk_interface> {
          return std::make_unique<abort_recorder>(held(ios, settings, counters), waits);
        });
    return std::make_unique<network_engine>(
        std::move(params), nullptr, std::make_shared<spdlog::logger>("engine", log), deadline);
  }
};

bool tracker_answered(network_engine& e) {
  bool answered = false;
  return loopback::wait_until(
      e.session(), 60s, [&] { return answered; },
      [&](const std::vector<lt::alert*>& alerts) {
        for (const lt::alert* a : alerts)
          if (lt::alert_cast<lt::tracker_reply_alert>(a)) answered = true;
      });
}

// Downloads until a block's write is done but its completion held: the peer that
// sent it is never let go, and the engine's stop never finishes closing peers.
void hold_a_write(swarm& s, network_engine& e, const lt::torrent_handle& h) {
  loopback::connect(h, *s.seeder);
  ASSERT_TRUE(
      loopback::wait_until(e.session(), 60s, [&] { return h.status().total_wanted_done > 0; }));
  s.writes->hold();
  ASSERT_TRUE(loopback::wait_until(e.session(), 60s, [&] { return s.writes->held() > 0; }));
}

struct stop_case {
  const char* name;
  std::chrono::milliseconds deadline;
  // Brings the engine's torrent to where its stop cannot end on its own.
  std::function<void(swarm& s, network_engine& e, const lt::torrent_handle& h)> hang;
  // What the warning says was left open (any when empty).
  const char* left;
};

const stop_case stop_cases[] = {
    {"a tracker that never answers the stopped announce", short_deadline,
     [](swarm&, network_engine& e, const lt::torrent_handle&) { ASSERT_TRUE(tracker_answered(e)); },
     "no peer connection or disk write was left"},
    {"a peer never let go, mid-download", short_deadline, hold_a_write, ": 1 peer connection and "},
    {"both", short_deadline,
     [](swarm& s, network_engine& e, const lt::torrent_handle& h) {
       ASSERT_TRUE(tracker_answered(e));
       hold_a_write(s, e, h);
     },
     ": 1 peer connection and "},
    // Cut short wherever the stop is: the disk may hold jobs done and not yet
    // answered, and jobs it never took.
    {"no time at all, mid-download", 0ms,
     [](swarm& s, network_engine& e, const lt::torrent_handle& h) {
       ASSERT_TRUE(tracker_answered(e));
       loopback::connect(h, *s.seeder);
       ASSERT_TRUE(loopback::wait_until(e.session(), 60s,
                                        [&] { return h.status().total_wanted_done > 0; }));
     },
     ""},
};

class StopPastDeadline : public ::testing::TestWithParam<stop_case> {};

TEST_P(StopPastDeadline, DropsTheRestTellsItAndLeavesNoDiskThread) {
  swarm s;
  const int before = thread_count();
  auto engine = s.engine(GetParam().deadline);
  lt::add_torrent_params params = loopback::add_params(s.torrent, s.dir.path() / "get");
  params.trackers.push_back(s.tracker->url("/announce"));
  const lt::torrent_handle h = engine->session().add_torrent(params);
  GetParam().hang(s, *engine, h);
  if (HasFatalFailure()) return;
  engine.reset();
  const std::vector<std::string> lines = s.log->lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].rfind("[engine] [warning] the engine's stop was cut short after ", 0), 0u)
      << lines[0];
  EXPECT_NE(lines[0].find(GetParam().left), std::string::npos) << lines[0];
  // Every abort of the disk I/O waited for its threads: none is left to run on.
  ASSERT_FALSE(s.abort_waits->empty());
  for (const bool waited : *s.abort_waits) EXPECT_TRUE(waited);
  s.tracker.reset();  // with the threads of its connections
  EXPECT_LE(thread_count(), before);
}

// A stop within its deadline is not told.
TEST(NetworkEngine, StopInTimeTellsNothing) {
  swarm s;
  auto engine = s.engine(network_engine::default_stop_deadline);
  const lt::torrent_handle h =
      engine->session().add_torrent(loopback::add_params(s.torrent, s.dir.path() / "get"));
  loopback::connect(h, *s.seeder);
  ASSERT_TRUE(loopback::wait_until(engine->session(), 60s,
                                   [&] { return h.status().total_wanted_done > 0; }));
  engine.reset();
  EXPECT_TRUE(s.log->lines().empty());
}

INSTANTIATE_TEST_SUITE_P(NetworkEngine, StopPastDeadline, ::testing::ValuesIn(stop_cases),
                         [](const auto& info) { return std::to_string(info.index); });

}  // namespace

}  // namespace pelmo::host
