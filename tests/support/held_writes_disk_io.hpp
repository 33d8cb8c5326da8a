#pragma once
// The engine's default disk I/O, except that while a test holds them, the
// completions of its writes wait: the bytes are written (or wait in the engine's
// memory), but the engine's own handler, and whatever the disk I/O above does
// when a write is done, runs only once the test releases them. The engine may
// meanwhile hash the pieces and take them as had.
//
// Threads: the disk I/O runs on the engine's network thread; hold() and release()
// may be called from any thread. A released completion runs on the
// network thread.
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include <libtorrent/io_context.hpp>
#include <libtorrent/session_params.hpp>

namespace loopback {

class write_hold {
 public:
  // From now on, write completions wait.
  void hold();
  // Runs the waiting completions (on the network thread) and stops holding.
  void release();
  // How many completions wait.
  std::size_t held();

 private:
  friend class held_writes_disk_io;
  // On the network thread: false when the completion is held.
  bool pass(lt::io_context& ios, std::function<void()> completion);
  // On the network thread, as the disk I/O goes: the held completions never run.
  void drop();

  std::mutex m_mutex;
  bool m_holding = false;
  lt::io_context* m_ios = nullptr;
  std::vector<std::function<void()>> m_held;
};

// The default disk I/O whose write completions `hold` can hold back.
lt::disk_io_constructor_type held_writes_disk_io_constructor(std::shared_ptr<write_hold> hold);

}  // namespace loopback
