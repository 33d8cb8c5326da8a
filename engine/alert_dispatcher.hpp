#pragma once
// Fans the engine's alerts out to the components that subscribed to their type
// numbers. The host owns one for its session. dispatch() and deliver() run on one
// pumping thread at a time (checked) and hold no lock while observers run.
// subscribe/unsubscribe take the list mutex and may be called from any thread,
// also from inside a handler.
// unsubscribe called from another thread while an alert is being delivered waits
// until that delivery ends, so the observer may be destroyed once it returns; do not
// call it while holding a lock that the observer's handler takes.
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <spdlog/logger.h>
#include <libtorrent/alert.hpp>
#include <libtorrent/alert_types.hpp>
#include <libtorrent/session.hpp>

#include "engine/alert_handlers.hpp"
#include "session/thread_checker.hpp"

namespace pelmo::engine {

class alert_dispatcher;

class alert_observer {
 public:
  virtual ~alert_observer() = default;
  virtual void handle_alert(const lt::alert* a) = 0;
  // After a batch of alerts of which this observer was handed at least one, on the
  // same thread: work gathered over the batch is done once here.
  virtual void batch_handled() {}

 private:
  friend class alert_dispatcher;
  // The types it is subscribed to; the dispatcher's alone, under its mutex.
  std::vector<int> m_alert_types;
};

// Lives on the stack of a thread blocked in alert_dispatcher::wait_for. Its handler
// runs on the dispatching thread; release() runs on the thread that aborts.
class wait_alert_observer : public alert_observer {
 public:
  wait_alert_observer(alert_dispatcher& d, int type, std::mutex& m, std::condition_variable& cv);
  ~wait_alert_observer() override;

  void handle_alert(const lt::alert* a) override;
  // Wakes the waiter without an alert.
  void release();

  // Both read under the mutex given at construction.
  bool delivered() const { return m_type == -1; }
  bool released() const { return m_released; }

 private:
  alert_dispatcher& m_dispatcher;
  int m_type;  // -1 once delivered
  bool m_released = false;
  std::mutex& m_mutex;
  std::condition_variable& m_cv;
};

class alert_dispatcher {
 public:
  static constexpr int max_subscribed_types = 64;
  static constexpr int num_types = lt::num_alert_types;

  explicit alert_dispatcher(lt::session& ses);

  // Where an exception escaping an observer is reported; none by default.
  void set_logger(std::shared_ptr<spdlog::logger> logger);

  // Subscribes to the numbers up to the first 0, at most 64 of them; numbers
  // outside the engine's range and repeats are skipped. A second call replaces
  // the observer's earlier subscription.
  void subscribe(alert_observer* o, std::initializer_list<int> types);
  // Subscribes to the types `handlers` has a handler for, by the same rules.
  void subscribe(alert_observer* o, const alert_handlers& handlers);
  void unsubscribe(alert_observer* o);
  // The types the observer is subscribed to, in the order they were given.
  std::vector<int> subscribed_types(const alert_observer* o) const;

  // Takes every pending alert from the session and delivers it. An exception from
  // one observer is logged and the others still get their alerts.
  void dispatch();
  // Delivers a batch that was popped elsewhere (tests, the pump).
  void deliver(const std::vector<lt::alert*>& alerts);

  // Releases every waiter with no alert; the flag never clears.
  void abort();
  bool aborted() const;

  // Blocks until an alert of `type` is delivered by a dispatch on another thread;
  // false when the dispatcher was aborted instead (or the type can never come).
  bool wait_for(int type);

 private:
  void subscribe_numbers(alert_observer* o, const int* first, const int* last);
  void remove_locked(alert_observer* o);
  void deliver_one(const lt::alert* a, const std::shared_ptr<spdlog::logger>& logger,
                   std::vector<alert_observer*>& reached);
  // Calls batch_handled of those of `reached` still subscribed.
  void end_batch(std::vector<alert_observer*>& reached,
                 const std::shared_ptr<spdlog::logger>& logger);
  // Runs `call` for each observer with the delivery marked as running, so that an
  // unsubscribe from another thread waits for it; exceptions are logged.
  void call_observers(const std::vector<alert_observer*>& observers,
                      const std::shared_ptr<spdlog::logger>& logger, const char* what,
                      const std::function<void(alert_observer*)>& call);

  std::vector<std::vector<alert_observer*>> m_observers;
  mutable std::mutex m_mutex;
  std::vector<std::deque<std::promise<const lt::alert*>>> m_waiters;
  bool m_aborted = false;
  lt::session* m_session;

  // Threads blocked in wait_for, released by abort().
  std::vector<wait_alert_observer*> m_waits;
  std::shared_ptr<spdlog::logger> m_logger;
  // Set while one alert is being handed to observers; unsubscribe from another
  // thread waits for the sequence number to move on.
  bool m_delivering = false;
  std::thread::id m_delivery_thread;
  unsigned long m_delivery_seq = 0;
  std::condition_variable m_delivery_done;
  session::serial_checker m_pumping;
};

}  // namespace pelmo::engine
