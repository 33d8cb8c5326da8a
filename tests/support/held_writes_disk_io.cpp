/*
 * Holds back the completions of the engine's disk writes. held_writes_disk_io wraps each write
 * handler so that it first asks the shared write_hold whether to run. While holding, write_hold
 * stores the completion and the network context it came from, and release() posts the stored ones
 * back there in their order. The disk I/O's destructor drops whatever still waits, and those
 * completions never run.
 */
#include "tests/support/held_writes_disk_io.hpp"

#include <utility>

#include <boost/asio/post.hpp>
#include <libtorrent/session.hpp>

#include "engine/forwarding_disk_io.hpp"

namespace loopback {

void write_hold::hold() {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_holding = true;
}

void write_hold::release() {
  std::vector<std::function<void()>> held;
  lt::io_context* ios = nullptr;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_holding = false;
    // The list is swapped out under the lock and posted outside it, so a completion that leads to
    // another write can take this mutex again.
    held.swap(m_held);
    ios = m_ios;
  }
  // m_ios is set only together with a held completion, so a non-empty list always has a context to
  // post to.
  if (held.empty()) return;
  // In the order the engine finished them, as it would have run them.
  boost::asio::post(*ios, [held = std::move(held)] {
    for (const auto& completion : held) completion();
  });
}

std::size_t write_hold::held() {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_held.size();
}

void write_hold::drop() {
  std::vector<std::function<void()>> held;
  // `held` is declared before the lock, so the dropped completions are destroyed after the mutex
  // is released.
  std::lock_guard<std::mutex> lock(m_mutex);
  held.swap(m_held);
  m_ios = nullptr;
}

bool write_hold::pass(lt::io_context& ios, std::function<void()> completion) {
  std::lock_guard<std::mutex> lock(m_mutex);
  if (!m_holding) return true;
  m_ios = &ios;
  m_held.push_back(std::move(completion));
  return false;
}

class held_writes_disk_io final : public pelmo::engine::forwarding_disk_io {
 public:
  held_writes_disk_io(lt::io_context& ios, std::unique_ptr<lt::disk_interface> inner,
                      std::shared_ptr<write_hold> hold)
      : pelmo::engine::forwarding_disk_io(std::move(inner)), m_ios(ios), m_hold(std::move(hold)) {}
  // Completions still held go with the engine, as its own would at its end.
  ~held_writes_disk_io() override { m_hold->drop(); }

  bool async_write(lt::storage_index_t s, const lt::peer_request& r, const char* buf,
                   std::shared_ptr<lt::disk_observer> o,
                   std::function<void(const lt::storage_error&)> handler,
                   lt::disk_job_flags_t flags) override {
    return m_inner->async_write(
        s, r, buf, std::move(o),
        [this, h = std::move(handler)](const lt::storage_error& e) {
          std::function<void()> completion = [h, e] { h(e); };
          // A completion that is not held runs right away, inside the inner disk I/O's handler.
          if (m_hold->pass(m_ios, completion)) completion();
        },
        flags);
  }

 private:
  lt::io_context& m_ios;
  std::shared_ptr<write_hold> m_hold;
};

lt::disk_io_constructor_type held_writes_disk_io_constructor(std::shared_ptr<write_hold> hold) {
  // Every engine built with this constructor wraps the default disk I/O and shares the same
  // write_hold.
  return [hold](lt::io_context& ios, const lt::settings_interface& settings,
                lt::counters& counters) -> std::unique_ptr<lt::disk_interface> {
    return std::make_unique<held_writes_disk_io>(
        ios, lt::default_disk_io_constructor(ios, settings, counters), hold);
  };
}

}  // namespace loopback
