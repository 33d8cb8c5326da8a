#pragma once
// The adds the web API answered whose torrents the history may not list yet: an
// action that names such a torrent, or a list asked, right after its add waits for
// the listing rather than missing it. Each add is remembered for `memory` at most (an add the
// engine refused is never listed), and at most `max_adds` of them at once, the
// oldest going first. Noting, looking up and forgetting cost one hash look-up;
// the old adds leave from the front of a queue kept in the order they were noted,
// whenever the memory is used, so no call walks them all.
//
// Threads: every member may be called from any thread (one mutex).
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <unordered_map>
#include <vector>

#include <libtorrent/sha1_hash.hpp>

#include "session/clock.hpp"

namespace pelmo::webui {

class answered_adds {
 public:
  using clock = std::chrono::steady_clock;
  // The history lists an add a moment after the engine's alert; a minute is ample.
  static constexpr clock::duration default_memory = std::chrono::minutes(1);
  // Far above the adds a minute brings at the server's pace; bounds the memory.
  static constexpr std::size_t default_max_adds = 1 << 16;

  // `now` is the time source; empty: the steady clock. Tests advance their own.
  explicit answered_adds(clock::duration memory = default_memory,
                         std::size_t max_adds = default_max_adds,
                         pelmo::session::steady_clock_fn now = {});
  answered_adds(const answered_adds&) = delete;
  answered_adds& operator=(const answered_adds&) = delete;

  // Remembers `id` from now on (again, when it was noted before).
  void note(const lt::sha1_hash& id);
  // Whether `id` is remembered.
  bool contains(const lt::sha1_hash& id);
  void forget(const lt::sha1_hash& id);
  // The adds remembered.
  std::size_t size();
  std::vector<lt::sha1_hash> remembered();

 private:
  struct noted {
    lt::sha1_hash id;
    clock::time_point at;
    std::uint64_t serial;  // tells a later note of the same id from this one
  };

  clock::time_point now() const;
  // Drops the adds noted longer than `m_memory` ago, and the oldest beyond `m_max_adds`.
  void prune_locked(clock::time_point now);

  const clock::duration m_memory;
  const std::size_t m_max_adds;
  const pelmo::session::steady_clock_fn m_now;

  std::mutex m_mutex;
  // The serial of each remembered add's latest note; guarded by m_mutex.
  std::unordered_map<lt::sha1_hash, std::uint64_t> m_adds;
  // Every note in the order made, also of adds forgotten or noted again since,
  // until it leaves from the front; guarded by m_mutex.
  std::deque<noted> m_order;
  std::uint64_t m_next_serial = 0;  // guarded by m_mutex
};

}  // namespace pelmo::webui
