#pragma once
// The adds by URL whose .torrent file is still being fetched: their info-hash is
// unknown until the file arrives, so an action that names a torrent nobody lists
// yet waits here until the fetches queued before it have ended (or one of them has
// added that torrent), rather than missing a torrent the user added a moment ago.
// A wait ends at its deadline and at stop(); at most `max_waiters` wait at once, so
// that such actions cannot hold every worker of the web server. The web API
// refuses an action that may not wait, or whose wait reached its deadline, before
// it did anything (fetch_wait_refused): it is never answered as done. A fetch
// ends once its add was handed to the engine (or failed). Begin, end and each
// wake cost a look at the oldest fetch and at the waiters.
//
// Threads: every member may be called from any thread; one mutex guards all.
// Waits hold no other lock, and end() takes none but this one.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <set>
#include <stdexcept>
#include <vector>

#include <libtorrent/sha1_hash.hpp>

namespace pelmo::webui {

// An action naming a torrent not listed yet that could not wait for the fetches
// that may bring it: it did nothing, and its caller may send it again
// `retry_after_seconds` later.
class fetch_wait_refused : public std::runtime_error {
 public:
  static constexpr int retry_after_seconds = 5;
  using std::runtime_error::runtime_error;
};

class fetching_adds {
 public:
  using clock = std::chrono::steady_clock;
  // Well below the web server's workers: the rest still answer while these wait.
  static constexpr std::size_t default_max_waiters = 16;

  enum class wait_result {
    added,      // a fetch queued before the wait added the torrent
    none_left,  // no fetch queued before the wait is under way (also: none was)
    stopped,
    timed_out,
    too_many_waiting,  // not waited
  };

  explicit fetching_adds(std::size_t max_waiters = default_max_waiters);
  fetching_adds(const fetching_adds&) = delete;
  fetching_adds& operator=(const fetching_adds&) = delete;

  // A fetch is queued; answers the ticket that end() takes.
  std::uint64_t begin();
  // The fetch of `ticket` is over, having added `added` (all zeros: nothing).
  void end(std::uint64_t ticket, const lt::sha1_hash& added);
  // The fetches end without their completions: wakes every wait, and later ones
  // return at once.
  void stop();

  // Waits while a fetch queued before this call is under way, until one of them
  // adds `id`, the deadline passes or stop().
  wait_result wait_for(const lt::sha1_hash& id, clock::time_point deadline);
  // The calls waiting now.
  std::size_t waiting();

 private:
  struct waiter {
    lt::sha1_hash id;
    bool added = false;
  };

  const std::size_t m_max_waiters;
  std::mutex m_mutex;
  std::condition_variable m_changed;  // an end, or the stop
  std::set<std::uint64_t> m_running;  // tickets not ended; guarded by m_mutex
  std::uint64_t m_next_ticket = 1;    // guarded by m_mutex
  std::vector<waiter*> m_waiters;     // on the waiting calls' stacks; guarded by m_mutex
  bool m_stopped = false;             // guarded by m_mutex
};

}  // namespace pelmo::webui
