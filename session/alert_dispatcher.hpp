#pragma once
// Fans the engine's alerts out to the components that subscribed to their type
// numbers. dispatch() runs on one pumping thread at a time and holds no lock while
// observers run. subscribe/unsubscribe take the list mutex, so they are safe from
// any thread except from inside a handler of a dispatch that is running on another
// thread (an observer may unsubscribe itself or others from its own handler).
#include <condition_variable>
#include <deque>
#include <future>
#include <initializer_list>
#include <mutex>
#include <vector>

#include <libtorrent/alert.hpp>
#include <libtorrent/alert_types.hpp>
#include <libtorrent/session.hpp>

namespace libtorrent {

class alert_observer {
 public:
  virtual ~alert_observer() = default;
  virtual void handle_alert(const lt::alert* a) = 0;

  // Written only by the dispatcher.
  std::vector<int> m_alert_types;
};

}  // namespace libtorrent

class alert_dispatcher {
 public:
  static constexpr int max_subscribed_types = 64;
  static constexpr int num_types = lt::num_alert_types;

  explicit alert_dispatcher(lt::session& ses);

  // Subscribes to the numbers up to the first 0, at most 64 of them; numbers
  // outside the engine's range and repeats are skipped.
  void subscribe(libtorrent::alert_observer* o, std::initializer_list<int> types);
  void unsubscribe(libtorrent::alert_observer* o);

  // Takes every pending alert from the session and delivers it. An exception from
  // one observer is logged and the others still get their alerts.
  void dispatch();
  // Delivers a batch that was popped elsewhere (tests, the pump).
  void deliver(const std::vector<lt::alert*>& alerts);

  // Releases every waiter with no alert; the flag never clears.
  void abort();
  bool aborted() const;

  // Blocks until an alert of `type` is delivered by a dispatch on another thread;
  // false when the dispatcher was aborted instead.
  bool wait_for(int type);

 private:
  std::vector<libtorrent::alert_observer*> observers_of(int type);

  std::vector<std::vector<libtorrent::alert_observer*>> m_observers;
  mutable std::mutex m_mutex;
  std::vector<std::deque<std::promise<const lt::alert*>>> m_waiters;
  bool m_aborted = false;
  lt::session* m_session;
};
