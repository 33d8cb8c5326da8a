#include "serving/file_requests.hpp"

#include <atomic>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <libtorrent/alert_types.hpp>
#include <libtorrent/disk_interface.hpp>
#include <libtorrent/session_params.hpp>
#include <libtorrent/torrent_status.hpp>

#include "engine/forwarding_disk_io.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/loopback_swarm.hpp"

namespace pelmo::serving {
namespace {

using namespace std::chrono_literals;
using loopback::eventually;

class holding_disk_io;

// Reads handed to the disk I/O while `holding`, kept back until `release` is set;
// a plugin's tick hands them on, on the engine's network thread as the disk I/O
// wants. `reads` counts every read by piece.
struct held_reads {
  struct job {
    lt::storage_index_t storage;
    lt::peer_request request;
    std::function<void(lt::disk_buffer_holder, const lt::storage_error&)> handler;
    lt::disk_job_flags_t flags;
  };
  std::atomic<bool> holding{false};
  std::atomic<bool> release{false};
  std::mutex mutex;
  std::vector<job> jobs;
  std::map<int, int> reads;
  holding_disk_io* disk = nullptr;

  int reads_of(int piece) {
    std::lock_guard<std::mutex> l(mutex);
    return reads[piece];
  }
};

class holding_disk_io final : public pelmo::engine::forwarding_disk_io {
 public:
  holding_disk_io(std::unique_ptr<lt::disk_interface> inner, std::shared_ptr<held_reads> held)
      : forwarding_disk_io(std::move(inner)), m_held(std::move(held)) {
    m_held->disk = this;
  }
  ~holding_disk_io() override { m_held->disk = nullptr; }
  void async_read(lt::storage_index_t s, const lt::peer_request& r,
                  std::function<void(lt::disk_buffer_holder, const lt::storage_error&)> handler,
                  lt::disk_job_flags_t flags) override {
    {
      std::lock_guard<std::mutex> l(m_held->mutex);
      ++m_held->reads[static_cast<int>(r.piece)];
      if (m_held->holding && !m_held->release) {
        m_held->jobs.push_back({s, r, std::move(handler), flags});
        return;
      }
    }
    forwarding_disk_io::async_read(s, r, std::move(handler), flags);
  }
  // Hands the reads kept back on; the network thread's.
  void release_held() {
    std::vector<held_reads::job> jobs;
    {
      std::lock_guard<std::mutex> l(m_held->mutex);
      jobs.swap(m_held->jobs);
    }
    for (held_reads::job& j : jobs)
      forwarding_disk_io::async_read(j.storage, j.request, std::move(j.handler), j.flags);
  }

 private:
  std::shared_ptr<held_reads> m_held;
};

class releasing_plugin final : public lt::plugin {
 public:
  explicit releasing_plugin(std::shared_ptr<held_reads> held) : m_held(std::move(held)) {}
  feature_flags_t implemented_features() override { return tick_feature; }
  void on_tick() override {
    if (m_held->release && m_held->disk != nullptr) m_held->disk->release_held();
  }

 private:
  std::shared_ptr<held_reads> m_held;
};

// A torrent whose files were checked has its waiting requests asked for again a
// few seconds later, in case the check lost their reads. A request made after the
// check is not one of them: its piece is read once, however long the read takes.
TEST(FileRequests, ARequestAfterTheCheckIsReadOnceHoweverLongItsReadTakes) {
  loopback::temp_folder dir;
  loopback::write_random_file(dir.path() / "seed" / "data.bin", 3 * 16384);
  const auto t =
      loopback::make_torrent(dir.path() / "seed" / "data.bin", dir.path() / "data.torrent", 16384);
  auto held = std::make_shared<held_reads>();
  lt::session_params params(loopback::test_settings());
  params.disk_io_constructor = [held](lt::io_context& ios, const lt::settings_interface& s,
                                      lt::counters& c) -> std::unique_ptr<lt::disk_interface> {
    return std::make_unique<holding_disk_io>(lt::default_disk_io_constructor(ios, s, c), held);
  };
  lt::session ses(std::move(params));
  auto requests = std::make_shared<file_requests>();
  ses.add_extension(requests);
  ses.add_extension(std::make_shared<releasing_plugin>(held));
  // Whatever way the case ends, the reads kept back are handed on before the
  // session goes.
  struct releaser {
    held_reads& held;
    ~releaser() {
      held.release = true;
      eventually([&] {
        std::lock_guard<std::mutex> l(held.mutex);
        return held.jobs.empty();
      });
    }
  } release_at_end{*held};

  const lt::torrent_handle h = ses.add_torrent(loopback::add_params(t, dir.path() / "seed"));
  // The status is answered on the thread that tells the plugins of the check.
  ASSERT_TRUE(eventually([&] { return h.status().state == lt::torrent_status::seeding; }));
  held->holding = true;
  std::future<piece_entry> piece = requests->read_piece(h, 0, 500);
  ASSERT_TRUE(piece.valid());
  ASSERT_TRUE(eventually([&] { return held->reads_of(0) == 1; }));
  // Past the second look at the checked torrent's requests, and a few ticks more.
  std::this_thread::sleep_for(8s);
  EXPECT_EQ(held->reads_of(0), 1);

  held->release = true;
  ASSERT_EQ(piece.wait_for(20s), std::future_status::ready);
  EXPECT_EQ(piece.get().size, 16384);
  EXPECT_EQ(held->reads_of(0), 1);
  requests->abort();
}

// A reader that looked the torrent up just before its removal asks for pieces
// after it, while a job of the engine still holds the torrent (its handle still
// looks valid and takes deadlines): the requests end at once rather than wait out
// their lifetime.
TEST(FileRequests, RequestsForATorrentRemovedWhileItsObjectLingersEndAtOnce) {
  loopback::temp_folder dir;
  loopback::write_random_file(dir.path() / "seed" / "data.bin", 3 * 16384);
  const auto t =
      loopback::make_torrent(dir.path() / "seed" / "data.bin", dir.path() / "data.torrent", 16384);
  lt::session ses(lt::session_params(loopback::test_settings()));
  auto requests = std::make_shared<file_requests>();
  ses.add_extension(requests);
  const lt::torrent_handle h = ses.add_torrent(loopback::add_params(t, dir.path() / "empty"));
  std::future<piece_entry> before = requests->read_piece(h, 0, 500);
  ASSERT_TRUE(before.valid());

  std::shared_ptr<lt::torrent> lingering = h.native_handle();
  ses.remove_torrent(h);
  bool removed = false;
  ASSERT_TRUE(loopback::wait_until(
      ses, 20s, [&] { return removed; },
      [&](const std::vector<lt::alert*>& alerts) {
        for (lt::alert* a : alerts)
          removed = removed || lt::alert_cast<lt::torrent_removed_alert>(a);
      }));
  ASSERT_TRUE(h.is_valid());
  EXPECT_EQ(before.wait_for(0s), std::future_status::ready);
  EXPECT_FALSE(requests->read_piece(h, 1, 500).valid());
  EXPECT_EQ(requests->want_piece(h, 2, 500), 0u);
  EXPECT_EQ(requests->pending_count(), 0u);

  // Once the object is gone, the mark goes with it.
  lingering.reset();
  EXPECT_TRUE(eventually([&] { return !h.is_valid(); }));
  EXPECT_FALSE(requests->read_piece(h, 1, 500).valid());
  requests->abort();
}

}  // namespace
}  // namespace pelmo::serving
