/*
 * Routes libtorrent alerts to observers registered by alert type, with m_observers indexed by type
 * number and guarded by m_mutex. dispatch pops a batch from the session; deliver_one copies each
 * alert's list and calls its observers outside the lock, and end_batch then calls batch_handled
 * once on each distinct observer reached that is still subscribed. call_observers marks a delivery
 * in progress and bumps m_delivery_seq when done, so an unsubscribe on another thread can wait
 * until no handler may still run on the removed observer. wait_for blocks a caller until one alert
 * of a type arrives through a stack wait_alert_observer, and abort releases every such waiter and
 * fulfils every pending promise.
 */
#include "engine/alert_dispatcher.hpp"

#include "session/utf_text.hpp"

#include <algorithm>
#include <exception>

namespace pelmo::engine {

wait_alert_observer::wait_alert_observer(alert_dispatcher& d, int type, std::mutex& m,
                                         std::condition_variable& cv)
    : m_dispatcher(d), m_type(type), m_mutex(m), m_cv(cv) {}

// m_type is read under the waiter's mutex because handle_alert sets it to -1 on delivery from the
// delivery thread.
wait_alert_observer::~wait_alert_observer() {
  bool pending;
  {
    std::lock_guard<std::mutex> l(m_mutex);
    pending = m_type >= 0;
  }
  // Released by abort: a dispatch on another thread may still be handing us an
  // alert; unsubscribe waits for that to end.
  if (pending) m_dispatcher.unsubscribe(this);
}

void wait_alert_observer::handle_alert(const lt::alert* a) {
  // Once m_type is -1, later alerts still reaching it through a copied list in the same batch are
  // ignored.
  if (m_type < 0 || a->type() != m_type) return;
  // Runs on the delivery thread, so unsubscribe removes it without waiting for the delivery it is
  // part of.
  m_dispatcher.unsubscribe(this);
  // The waiter may destroy this object as soon as the mutex is released, so the
  // unlock is the last thing done here.
  std::lock_guard<std::mutex> l(m_mutex);
  // -1 marks delivery, both for the waiter's predicate and for the destructor, which then skips
  // unsubscribe.
  m_type = -1;
  m_cv.notify_all();
}

// Called by abort with the dispatcher's mutex held; it takes only the waiter's own mutex.
void wait_alert_observer::release() {
  std::lock_guard<std::mutex> l(m_mutex);
  m_released = true;
  m_cv.notify_all();
}

// One observer list and one waiter queue per alert type number, 0 to num_types - 1.
alert_dispatcher::alert_dispatcher(lt::session& ses)
    : m_observers(num_types), m_waiters(num_types), m_session(&ses) {}

void alert_dispatcher::set_logger(std::shared_ptr<spdlog::logger> logger) {
  // Locked because deliver copies m_logger under the same mutex on the delivery thread.
  std::lock_guard<std::mutex> l(m_mutex);
  m_logger = std::move(logger);
}

void alert_dispatcher::subscribe(alert_observer* o, std::initializer_list<int> types) {
  subscribe_numbers(o, types.begin(), types.end());
}

void alert_dispatcher::subscribe(alert_observer* o, const alert_handlers& handlers) {
  const std::vector<int>& types = handlers.types();
  subscribe_numbers(o, types.data(), types.data() + types.size());
}

// Takes at most max_subscribed_types numbers before locking, stopping at the first 0; e.g. {5, 0,
// 7} subscribes only type 5.
void alert_dispatcher::subscribe_numbers(alert_observer* o, const int* first, const int* last) {
  int wanted[max_subscribed_types];
  int count = 0;
  for (const int* t = first; t != last; ++t) {
    if (*t == 0 || count == max_subscribed_types) break;
    wanted[count++] = *t;
  }

  std::lock_guard<std::mutex> l(m_mutex);
  // Leaving the old lists first keeps a second subscribe from stranding the
  // observer in lists that unsubscribe no longer knows about.
  remove_locked(o);
  for (int i = 0; i < count; ++i) {
    const int t = wanted[i];
    // Out-of-range numbers are skipped, and a repeated number is recorded once, so one alert never
    // reaches the observer twice through this list.
    if (t < 0 || t >= num_types) continue;
    auto& recorded = o->m_alert_types;
    if (std::find(recorded.begin(), recorded.end(), t) != recorded.end()) continue;
    recorded.push_back(t);
    m_observers[t].push_back(o);
  }
}

void alert_dispatcher::unsubscribe(alert_observer* o) {
  std::unique_lock<std::mutex> l(m_mutex);
  remove_locked(o);
  // Waiting on the delivery thread itself would deadlock, as that thread must finish the delivery;
  // a handler unsubscribing during its own call returns at once.
  if (m_delivering && m_delivery_thread != std::this_thread::get_id()) {
    const unsigned long seq = m_delivery_seq;
    // Either the delivery has ended or a later one has begun, and either way the one running at
    // removal is over.
    m_delivery_done.wait(l, [&] { return !m_delivering || m_delivery_seq != seq; });
  }
}

std::vector<int> alert_dispatcher::subscribed_types(const alert_observer* o) const {
  std::lock_guard<std::mutex> l(m_mutex);
  return o->m_alert_types;
}

void alert_dispatcher::remove_locked(alert_observer* o) {
  for (int t : o->m_alert_types) {
    // subscribe_numbers never records type 0 or out-of-range numbers, so they have no list to
    // leave.
    if (t <= 0 || t >= num_types) continue;
    auto& list = m_observers[t];
    auto it = std::find(list.begin(), list.end(), o);
    if (it != list.end()) list.erase(it);
  }
  o->m_alert_types.clear();
}

void alert_dispatcher::dispatch() {
  PELMO_ASSERT_SERIAL(m_pumping);
  std::vector<lt::alert*> alerts;
  m_session->pop_alerts(&alerts);
  deliver(alerts);
}

void alert_dispatcher::deliver(const std::vector<lt::alert*>& alerts) {
  PELMO_ASSERT_SERIAL(m_pumping);
  // Copied once so a set_logger during the batch cannot change the logger mid-way.
  std::shared_ptr<spdlog::logger> logger;
  {
    std::lock_guard<std::mutex> l(m_mutex);
    logger = m_logger;
  }
  // Each distinct observer reached by any alert of the batch, in first-reached order.
  std::vector<alert_observer*> reached;
  for (const lt::alert* a : alerts) deliver_one(a, logger, reached);
  end_batch(reached, logger);
}

void alert_dispatcher::deliver_one(const lt::alert* a,
                                   const std::shared_ptr<spdlog::logger>& logger,
                                   std::vector<alert_observer*>& reached) {
  std::vector<alert_observer*> copy;
  {
    std::lock_guard<std::mutex> l(m_mutex);
    const int type = a->type();
    if (type < 0 || type >= num_types || m_observers[type].empty()) return;
    // A copy, so that a handler may unsubscribe itself or others.
    copy = m_observers[type];
  }
  for (alert_observer* o : copy)
    if (std::find(reached.begin(), reached.end(), o) == reached.end()) reached.push_back(o);
  call_observers(copy, logger, a->what(), [a](alert_observer* o) { o->handle_alert(a); });
}

void alert_dispatcher::end_batch(std::vector<alert_observer*>& reached,
                                 const std::shared_ptr<spdlog::logger>& logger) {
  if (reached.empty()) return;
  {
    // One unsubscribed during the batch may be gone.
    std::lock_guard<std::mutex> l(m_mutex);
    // Keeps only observers still in some list; an observer unsubscribed during the batch may be
    // destroyed, so its pointer is only compared here, never dereferenced.
    reached.erase(std::remove_if(reached.begin(), reached.end(),
                                 [&](alert_observer* o) {
                                   return std::none_of(
                                       m_observers.begin(), m_observers.end(),
                                       [o](const std::vector<alert_observer*>& list) {
                                         return std::find(list.begin(), list.end(), o) !=
                                                list.end();
                                       });
                                 }),
                  reached.end());
  }
  call_observers(reached, logger, "the end of a batch",
                 [](alert_observer* o) { o->batch_handled(); });
}

void alert_dispatcher::call_observers(const std::vector<alert_observer*>& observers,
                                      const std::shared_ptr<spdlog::logger>& logger,
                                      const char* what,
                                      const std::function<void(alert_observer*)>& call) {
  if (observers.empty()) return;
  {
    std::lock_guard<std::mutex> l(m_mutex);
    // m_delivering and the thread id tell unsubscribe on another thread that a handler may be
    // running.
    m_delivering = true;
    m_delivery_thread = std::this_thread::get_id();
  }
  for (alert_observer* o : observers) {
    // One failing observer must not cost the others their alerts (resume saves,
    // shutdown waits).
    try {
      call(o);
    } catch (const std::exception& e) {
      if (logger)
        logger->error("alert observer failed on {}: {}", what,
                      session::printable_log_text(e.what()));
    } catch (...) {
      if (logger) logger->error("alert observer failed on {}: unknown exception", what);
    }
  }
  {
    std::lock_guard<std::mutex> l(m_mutex);
    m_delivering = false;
    // The sequence number lets a waiter see that this delivery ended even if another begins before
    // it wakes.
    ++m_delivery_seq;
  }
  m_delivery_done.notify_all();
}

void alert_dispatcher::abort() {
  std::lock_guard<std::mutex> l(m_mutex);
  m_aborted = true;
  // Each queue is moved out and cleared before its promises get nullptr, so nothing is left
  // queued.
  for (auto& queue : m_waiters) {
    auto waiting = std::move(queue);
    queue.clear();
    for (auto& p : waiting) p.set_value(nullptr);
  }
  // Wakes every wait_for in progress; each then returns false and its observer's destructor
  // unsubscribes it.
  for (wait_alert_observer* w : m_waits) w->release();
}

bool alert_dispatcher::aborted() const {
  std::lock_guard<std::mutex> l(m_mutex);
  return m_aborted;
}

bool alert_dispatcher::wait_for(int type) {
  // Type 0 cannot be subscribed and numbers outside the range are never delivered.
  if (type <= 0 || type >= num_types) return false;

  std::mutex m;
  std::condition_variable cv;
  // Lives on this frame; when no alert came, its destructor at return unsubscribes it, waiting out
  // any delivery in flight.
  wait_alert_observer w(*this, type, m, cv);
  {
    std::lock_guard<std::mutex> l(m_mutex);
    if (m_aborted) return false;
    // The aborted check and the registration share one lock, so an abort either is seen here or
    // finds this waiter in m_waits and releases it.
    m_waits.push_back(&w);
  }
  subscribe(&w, {type});

  bool delivered;
  {
    std::unique_lock<std::mutex> l(m);
    // Waits on the observer's own mutex and condition variable, holding no dispatcher lock while
    // alerts are delivered.
    cv.wait(l, [&] { return w.delivered() || w.released(); });
    delivered = w.delivered();
  }

  std::lock_guard<std::mutex> l(m_mutex);
  // Removed before return so a later abort never touches the destroyed observer.
  m_waits.erase(std::find(m_waits.begin(), m_waits.end(), &w));
  return delivered;
}

}  // namespace pelmo::engine
