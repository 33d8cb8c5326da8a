/*
 * Tests alert_dispatcher, which routes libtorrent alerts from one session to observers subscribed
 * by alert type number. A subscription list is read up to its first zero and at most 64 entries:
 * duplicates collapse, out-of-range numbers are dropped, and subscribing again replaces the
 * earlier list. dispatch() pops the pending alerts and hands them to deliver(). deliver() passes
 * each alert to every observer of its type in subscription order, then calls batch_handled once on
 * each observer the batch reached. The fixture's pump_until alternates wait_for_alert and dispatch
 * until a condition holds. Other tests cover unsubscribing from handlers or other threads,
 * wait_for and abort, alert_handlers tables and logging of throwing observers.
 */
#include "engine/alert_dispatcher.hpp"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <numeric>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <spdlog/logger.h>
#include <libtorrent/add_torrent_params.hpp>
#include <libtorrent/alert_types.hpp>
#include <libtorrent/session.hpp>
#include <libtorrent/settings_pack.hpp>

#include "engine/alert_handlers.hpp"
#include "engine/alert_numbers.hpp"
#include "engine/torrent_id.hpp"
#include "tests/support/loopback_swarm.hpp"
#include "tests/support/test_log_sink.hpp"

namespace pelmo::engine {

namespace {

using namespace std::chrono_literals;

// The two alert types these tests can provoke on demand: stats through post_session_stats, and
// removed by adding then removing a torrent.
constexpr int stats_type = lt::session_stats_alert::alert_type;
constexpr int removed_type = lt::torrent_removed_alert::alert_type;

// Loopback test settings with only the alert mask replaced.
lt::settings_pack settings_with_mask(lt::alert_category_t mask) {
  lt::settings_pack p = loopback::test_settings();
  p.set_int(lt::settings_pack::alert_mask, mask);
  return p;
}

// Inclusive range; numbers(1, 64) gives the 64 values 1 through 64.
std::vector<int> numbers(int first, int last) {
  std::vector<int> v(last - first + 1);
  std::iota(v.begin(), v.end(), first);
  return v;
}

// Records what it is handed; may run an extra action first.
class recorder : public alert_observer {
 public:
  // Name and order are optional. When order is given, each alert and each batch end appends to
  // that shared vector, so several recorders can log their interleaving in one place.
  explicit recorder(std::string name = "", std::vector<std::string>* order = nullptr)
      : m_name(std::move(name)), m_order(order) {}

  // Recording happens under the mutex, but on_alert runs after it is released. A callback that
  // blocks or calls back into the dispatcher therefore does not hold the lock that count() and
  // total() need.
  void handle_alert(const lt::alert* a) override {
    {
      std::lock_guard<std::mutex> l(m_mutex);
      m_types.push_back(a->type());
      // Raw pointers into the session's alert storage, kept only to compare identity between
      // observers, never to read them later.
      m_alerts.push_back(a);
      if (m_order) m_order->push_back(m_name);
    }
    if (on_alert) on_alert(a);
  }

  // Appends "<name> end", whose position the batch test checks.
  void batch_handled() override {
    std::lock_guard<std::mutex> l(m_mutex);
    if (m_order) m_order->push_back(m_name + " end");
  }

  int count(int type) {
    std::lock_guard<std::mutex> l(m_mutex);
    return static_cast<int>(std::count(m_types.begin(), m_types.end(), type));
  }
  int total() {
    std::lock_guard<std::mutex> l(m_mutex);
    return static_cast<int>(m_types.size());
  }
  std::vector<const lt::alert*> alerts() {
    std::lock_guard<std::mutex> l(m_mutex);
    return m_alerts;
  }

  // Optional hook run after the alert is recorded.
  std::function<void(const lt::alert*)> on_alert;

 private:
  std::mutex m_mutex;
  std::string m_name;
  std::vector<std::string>* m_order;
  std::vector<int> m_types;
  std::vector<const lt::alert*> m_alerts;
};

// ses is declared before dispatcher, so it is built first and destroyed last, and the dispatcher
// always refers to a live session.
class alert_dispatcher_test : public ::testing::Test {
 protected:
  // Dispatches until `done` holds; false when the deadline passed first.
  bool pump_until(const std::function<bool()>& done, std::chrono::seconds limit = 10s) {
    // Each wait is capped at 20 ms so the predicate and the deadline are rechecked often. dispatch
    // may find nothing to deliver.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      ses.wait_for_alert(20ms);
      dispatcher.dispatch();
    }
    return true;
  }

  // Both posts are queued as alerts once a synchronous call has gone through the
  // network thread after them.
  void post_two_stats() {
    ses.post_session_stats();
    ses.post_session_stats();
    // get_settings is synchronous, so it returns only after the network thread has handled both
    // posts.
    ses.get_settings();
  }

  lt::session ses{loopback::test_settings()};
  alert_dispatcher dispatcher{ses};
};

// input is what subscribe receives, and recorded is what subscribed_types must then report.
struct subscribe_case {
  const char* name;
  std::initializer_list<int> input;
  std::vector<int> recorded;
};

TEST_F(alert_dispatcher_test, SubscribeRecordsTypesUpToZeroAndAtMost64) {
  // For {4, 4, 200, 0}, one 4 is kept, 200 is dropped and 0 ends the list. In the last row the 64
  // fours use up the read limit, so 70 and the zero are never read and only {4} remains. The
  // fourth row shows 100 refused while 99 is kept.
  const subscribe_case cases[] = {
      {"repeat and out of range", {4, 4, 200, 0}, {4}},
      {"stops at the first zero", {5, 0, 6}, {5}},
      {"zero first", {0, 4}, {}},
      {"negative and too large skipped", {-3, 100, 99, 4}, {99, 4}},
      {"first 64 of 70 without a closing zero",
       {1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15, 16, 17, 18,
        19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32, 33, 34, 35, 36,
        37, 38, 39, 40, 41, 42, 43, 44, 45, 46, 47, 48, 49, 50, 51, 52, 53, 54,
        55, 56, 57, 58, 59, 60, 61, 62, 63, 64, 65, 66, 67, 68, 69, 70},
       numbers(1, 64)},
      {"repeats count toward the 64",
       {4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4,  4,
        4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4,  4,
        4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 70, 0},
       {4}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    recorder r;
    dispatcher.subscribe(&r, c.input);
    EXPECT_EQ(dispatcher.subscribed_types(&r), c.recorded);
    // The list must be empty after unsubscribing so that each case starts from nothing with a
    // fresh recorder.
    dispatcher.unsubscribe(&r);
    EXPECT_TRUE(dispatcher.subscribed_types(&r).empty());
  }
}

TEST_F(alert_dispatcher_test, RepeatedTypeDeliversOnce) {
  recorder r;
  // removed_type is listed twice, yet it must be delivered once. A total of 1 also shows no other
  // alert reaches the recorder.
  dispatcher.subscribe(&r, {removed_type, removed_type, 200, 0});

  lt::add_torrent_params atp;
  // An arbitrary v1 hash; the torrent only has to exist so that removing it posts the alert.
  atp.info_hashes.v1 = lt::sha1_hash("01234567890123456789");
  atp.save_path = ".";
  lt::torrent_handle h = ses.add_torrent(atp);
  ses.remove_torrent(h);

  ASSERT_TRUE(pump_until([&] { return r.count(removed_type) > 0; }));
  EXPECT_EQ(r.count(removed_type), 1);
  EXPECT_EQ(r.total(), 1);
  dispatcher.unsubscribe(&r);
}

// first64 keeps only 1..64, and the test relies on stats_type lying among the dropped numbers
// above 64. The control observer proves the alert was actually delivered.
TEST_F(alert_dispatcher_test, TypesBeyondThe64thAreNotDelivered) {
  recorder control;
  dispatcher.subscribe(&control, {stats_type});
  recorder first64;
  dispatcher.subscribe(&first64,
                       {1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15, 16, 17, 18,
                        19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32, 33, 34, 35, 36,
                        37, 38, 39, 40, 41, 42, 43, 44, 45, 46, 47, 48, 49, 50, 51, 52, 53, 54,
                        55, 56, 57, 58, 59, 60, 61, 62, 63, 64, 65, 66, 67, 68, 69, 70});

  ses.post_session_stats();
  // Waiting on control guarantees the stats alert has gone out before first64's miss is asserted.
  ASSERT_TRUE(pump_until([&] { return control.count(stats_type) > 0; }));
  EXPECT_EQ(first64.count(stats_type), 0);
  dispatcher.unsubscribe(&first64);
  dispatcher.unsubscribe(&control);
}

TEST_F(alert_dispatcher_test, ObserversOfOneTypeGetEachAlertInSubscriptionOrder) {
  std::vector<std::string> order;
  recorder a("a", &order);
  recorder b("b", &order);
  dispatcher.subscribe(&a, {stats_type});
  dispatcher.subscribe(&b, {stats_type});

  // The expected a, b, a, b shows each alert reaches every observer before the next alert is
  // handed out.
  post_two_stats();
  // b was subscribed after a, so once b has both alerts, a has them too.
  ASSERT_TRUE(pump_until([&] { return b.count(stats_type) == 2; }));
  // The ends of the batches are shown by the test below.
  order.erase(
      std::remove_if(order.begin(), order.end(),
                     [](const std::string& o) { return o.find(" end") != std::string::npos; }),
      order.end());
  EXPECT_EQ(order, (std::vector<std::string>{"a", "b", "a", "b"}));
  // Both observers were handed the very same alert objects.
  EXPECT_EQ(a.alerts(), b.alerts());
  dispatcher.unsubscribe(&a);
  dispatcher.unsubscribe(&b);
}

// leaving unsubscribes during its first alert, so it gets one alert and no end marker. idle's type
// is not in the batch, so it gets neither. a and b each get one end, after all alerts.
TEST_F(alert_dispatcher_test, BatchEndReachesOnceEachObserverTheBatchReached) {
  std::vector<std::string> order;
  recorder a("a", &order);
  recorder b("b", &order);
  recorder leaving("leaving", &order);
  recorder idle("idle", &order);
  dispatcher.subscribe(&a, {stats_type});
  dispatcher.subscribe(&leaving, {stats_type});
  dispatcher.subscribe(&b, {stats_type});
  dispatcher.subscribe(&idle, {removed_type});
  leaving.on_alert = [&](const lt::alert*) { dispatcher.unsubscribe(&leaving); };

  post_two_stats();
  std::vector<lt::alert*> batch;
  // The alerts are popped and delivered directly so that both are certain to be in one batch;
  // pumping could split them.
  ses.pop_alerts(&batch);
  ASSERT_EQ(std::count_if(batch.begin(), batch.end(),
                          [](const lt::alert* x) { return x->type() == stats_type; }),
            2);
  dispatcher.deliver(batch);
  EXPECT_EQ(order, (std::vector<std::string>{"a", "leaving", "b", "a", "b", "a end", "b end"}));
  dispatcher.unsubscribe(&a);
  dispatcher.unsubscribe(&b);
  dispatcher.unsubscribe(&idle);
}

struct unsubscribe_case {
  const char* name;
  bool first_removes_itself;  // else it removes the second observer
  int first_gets;
  int second_gets;
};

// Unsubscribing inside a handler affects only later alerts. If first removes second during alert
// one, second still gets that alert (1) but not the next, while first gets both (2). If first
// removes itself, the totals are the other way round.
TEST_F(alert_dispatcher_test, UnsubscribeInsideHandlerSparesTheCurrentAlert) {
  const unsubscribe_case cases[] = {
      {"itself", true, 1, 2},
      {"the next observer", false, 2, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    recorder first;
    recorder second;
    dispatcher.subscribe(&first, {stats_type});
    dispatcher.subscribe(&second, {stats_type});
    first.on_alert = [&](const lt::alert*) {
      dispatcher.unsubscribe(c.first_removes_itself ? static_cast<alert_observer*>(&first)
                                                    : &second);
    };

    ses.post_session_stats();
    // A sum of 2 means both observers saw the first alert.
    ASSERT_TRUE(pump_until([&] { return first.total() + second.total() == 2; }));
    EXPECT_EQ(first.total(), 1);
    EXPECT_EQ(second.total(), 1);

    ses.post_session_stats();
    // Only the observer still subscribed can reach 2, so the test waits on it.
    recorder& still_there = c.first_removes_itself ? second : first;
    ASSERT_TRUE(pump_until([&] { return still_there.total() == 2; }));
    EXPECT_EQ(first.total(), c.first_gets);
    EXPECT_EQ(second.total(), c.second_gets);
    dispatcher.unsubscribe(&first);
    dispatcher.unsubscribe(&second);
  }
}

TEST(alert_dispatcher_quiet_session, DispatchWithNothingPendingCallsNobody) {
  // No alert categories: the session posts nothing unless asked.
  lt::session quiet(settings_with_mask(lt::alert_category_t{}));
  alert_dispatcher d(quiet);
  recorder low;
  recorder high;
  d.subscribe(
      &low, {1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22,
             23, 24, 25, 26, 27, 28, 29, 30, 31, 32, 33, 34, 35, 36, 37, 38, 39, 40, 41, 42, 43, 44,
             45, 46, 47, 48, 49, 50, 51, 52, 53, 54, 55, 56, 57, 58, 59, 60, 61, 62, 63, 64});
  d.subscribe(&high, {65, 66, 67, 68, 69, 70, 71, 72, 73, 74, 75, 76, 77, 78, 79, 80, 81, 82,
                      83, 84, 85, 86, 87, 88, 89, 90, 91, 92, 93, 94, 95, 96, 97, 98, 99});

  // Synchronous call: any work the session had queued is done before dispatching, so an empty
  // result means no alerts. The 99 types are split over two observers because one subscription
  // keeps at most 64.
  quiet.get_settings();
  for (int i = 0; i < 3; ++i) d.dispatch();
  // An empty batch must call nobody, not even batch_handled.
  d.deliver({});
  EXPECT_EQ(low.total(), 0);
  EXPECT_EQ(high.total(), 0);

  // The same observers do hear an alert once there is one.
  quiet.post_session_stats();
  quiet.get_settings();
  // One dispatch is enough because get_settings made sure the posted stats alert is queued.
  d.dispatch();
  EXPECT_EQ(high.count(stats_type), 1);
  // stats_type falls in high's range, so low gets nothing.
  EXPECT_EQ(low.total(), 0);
  d.unsubscribe(&low);
  d.unsubscribe(&high);
}

// Hands each alert to a handler table and records what handle() answered.
class table_observer : public alert_observer {
 public:
  // Keeps a reference, so the handler table must outlive the observer.
  explicit table_observer(const alert_handlers& handlers) : m_handlers(handlers) {}
  void handle_alert(const lt::alert* a) override {
    // Logs each alert's type with handle()'s answer.
    answers.push_back({a->type(), m_handlers.handle(a)});
  }
  std::vector<std::pair<int, bool>> answers;

 private:
  const alert_handlers& m_handlers;
};

// As the expected answers show, a handler returning void makes handle() answer true, one returning
// bool passes its value on, and a type without a handler gets false.
TEST_F(alert_dispatcher_test, TypedHandlersSubscribeTheirTypesAndGetTheTypedAlert) {
  alert_handlers handlers;
  std::vector<std::string> calls;
  handlers.on<lt::session_stats_alert>(
      [&](const lt::session_stats_alert&) { calls.push_back("old"); });
  handlers.on<lt::torrent_removed_alert>([&](const lt::torrent_removed_alert& a) {
    calls.push_back("removed " + engine::info_hash_hex(a.info_hashes.v1));
    return false;
  });
  // Never posted by this engine: the number is subscribed all the same.
  handlers.on_number(alert_numbers::mmap_cache, [&](const lt::alert&) { calls.push_back("mmap"); });
  // A second handler for a type replaces the first and keeps its place.
  handlers.on<lt::session_stats_alert>([&](const lt::session_stats_alert& a) {
    calls.push_back(a.counters().empty() ? "no counters" : "counters");
  });
  // Types are listed in the order first registered. Replacing the stats handler left it first.
  EXPECT_EQ(handlers.types(),
            (std::vector<int>{stats_type, removed_type, alert_numbers::mmap_cache}));

  table_observer typed(handlers);
  // subscribe takes the table itself and subscribes exactly its types.
  dispatcher.subscribe(&typed, handlers);
  EXPECT_EQ(dispatcher.subscribed_types(&typed), handlers.types());

  // An observer of more types than the table handles: handle() says false for them.
  table_observer wider(handlers);
  // add_torrent_alert has no entry in the table, so handle() answers false for it.
  dispatcher.subscribe(&wider, {stats_type, removed_type, lt::add_torrent_alert::alert_type});

  lt::add_torrent_params atp;
  atp.info_hashes.v1 = lt::sha1_hash("01234567890123456789");
  atp.save_path = ".";
  lt::torrent_handle h = ses.add_torrent(atp);
  ses.remove_torrent(h);
  ses.post_session_stats();
  // typed was subscribed before wider for both shared types, so once wider has its three alerts,
  // typed has its two.
  ASSERT_TRUE(pump_until([&] { return wider.answers.size() == 3; }));

  using answers = std::vector<std::pair<int, bool>>;
  EXPECT_EQ(typed.answers, (answers{{removed_type, false}, {stats_type, true}}));
  EXPECT_EQ(wider.answers, (answers{{lt::add_torrent_alert::alert_type, false},
                                    {removed_type, false},
                                    {stats_type, true}}));
  const std::string removed = "removed " + engine::info_hash_hex(atp.info_hashes.v1);
  // Each alert runs the shared handler once per observer, hence the pairs. "old" never appears
  // because the replacement handler took over.
  EXPECT_EQ(calls, (std::vector<std::string>{removed, removed, "counters", "counters"}));
  dispatcher.unsubscribe(&typed);
  dispatcher.unsubscribe(&wider);
}

TEST_F(alert_dispatcher_test, SubscribingAgainReplacesTheEarlierTypes) {
  recorder control;
  dispatcher.subscribe(&control, {stats_type});
  {
    recorder r;
    dispatcher.subscribe(&r, {stats_type});
    dispatcher.subscribe(&r, {removed_type});
    EXPECT_EQ(dispatcher.subscribed_types(&r), std::vector<int>{removed_type});

    ses.post_session_stats();
    ASSERT_TRUE(pump_until([&] { return control.total() == 1; }));
    EXPECT_EQ(r.total(), 0);
    dispatcher.unsubscribe(&r);
    dispatcher.unsubscribe(&r);  // a second call does nothing
  }
  // `r` is gone; its old list must not hold it any more.
  ses.post_session_stats();
  // The second alert is delivered with r destroyed, so no stale entry for it is reached.
  ASSERT_TRUE(pump_until([&] { return control.total() == 2; }));
  dispatcher.unsubscribe(&control);
}

TEST_F(alert_dispatcher_test, WaitForReturnsOnceAnotherThreadDispatchesTheType) {
  recorder control;
  dispatcher.subscribe(&control, {stats_type});
  // wait_for blocks its thread until an alert of the type is dispatched, then returns true.
  auto waiter = std::async(std::launch::async, [&] { return dispatcher.wait_for(stats_type); });

  // A new stats alert is posted on every pass because the waiter may subscribe only after an
  // earlier alert has gone out.
  ASSERT_TRUE(pump_until([&] {
    if (waiter.wait_for(0s) == std::future_status::ready) return true;
    ses.post_session_stats();
    return false;
  }));
  EXPECT_TRUE(waiter.get());
  EXPECT_GE(control.count(stats_type), 1);

  // The waiter's observer left with it: later alerts reach only the others.
  const int seen = control.total();
  ses.post_session_stats();
  ASSERT_TRUE(pump_until([&] { return control.total() > seen; }));
  dispatcher.unsubscribe(&control);
}

TEST_F(alert_dispatcher_test, AbortReleasesABlockedWaiter) {
  auto waiter = std::async(std::launch::async, [&] { return dispatcher.wait_for(stats_type); });
  // Still blocked: nothing has been delivered.
  EXPECT_EQ(waiter.wait_for(50ms), std::future_status::timeout);

  // abort wakes the blocked waiter, which returns false, and aborted() then reports true.
  dispatcher.abort();
  ASSERT_EQ(waiter.wait_for(10s), std::future_status::ready);
  EXPECT_FALSE(waiter.get());
  EXPECT_TRUE(dispatcher.aborted());

  // Once aborted, a wait returns at once; delivery itself goes on.
  EXPECT_FALSE(dispatcher.wait_for(stats_type));
  recorder r;
  dispatcher.subscribe(&r, {stats_type});
  ses.post_session_stats();
  // Subscriptions and delivery still work after abort.
  ASSERT_TRUE(pump_until([&] { return r.total() == 1; }));
  dispatcher.unsubscribe(&r);
}

TEST_F(alert_dispatcher_test, WaitForATypeThatCannotComeReturnsFalse) {
  // 0, negative numbers, num_types and 200 are outside the valid range, so the wait returns false
  // at once instead of blocking.
  for (int type : {0, -1, alert_dispatcher::num_types, 200}) {
    SCOPED_TRACE(type);
    EXPECT_FALSE(dispatcher.wait_for(type));
  }
}

// An unsubscribe from another thread must block until the handler now running has returned.
TEST_F(alert_dispatcher_test, UnsubscribeFromAnotherThreadWaitsForTheRunningDelivery) {
  std::mutex m;
  std::condition_variable cv;
  bool entered = false;
  bool go = false;
  recorder slow;
  // Signals that delivery has entered the handler, then holds it there until go is set.
  slow.on_alert = [&](const lt::alert*) {
    std::unique_lock<std::mutex> l(m);
    entered = true;
    cv.notify_all();
    cv.wait(l, [&] { return go; });
  };
  dispatcher.subscribe(&slow, {stats_type});

  ses.post_session_stats();
  // Pumping runs on its own thread, so this thread stays free to watch the blocked delivery.
  auto pump =
      std::async(std::launch::async, [&] { return pump_until([&] { return slow.total() > 0; }); });
  {
    std::unique_lock<std::mutex> l(m);
    ASSERT_TRUE(cv.wait_for(l, 10s, [&] { return entered; }));
  }

  auto leaving = std::async(std::launch::async, [&] { dispatcher.unsubscribe(&slow); });
  // Still pending after 50 ms while the handler is held, so unsubscribe is waiting on it.
  EXPECT_EQ(leaving.wait_for(50ms), std::future_status::timeout);
  {
    std::lock_guard<std::mutex> l(m);
    go = true;
  }
  cv.notify_all();
  // Once the handler is released, the unsubscribe can finish.
  ASSERT_EQ(leaving.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(pump.get());
  EXPECT_TRUE(dispatcher.subscribed_types(&slow).empty());
}

struct throwing_case {
  const char* name;
  std::function<void()> fail;
  bool with_logger;
  const char* line;  // expected twice, once per alert; nullptr: no line
};

// A throw from one observer is caught per alert. It is logged when a logger is set and otherwise
// ignored, and the later observers still receive the alert.
TEST_F(alert_dispatcher_test, ThrowingObserverIsLoggedAndTheOthersStillGetTheBatch) {
  const throwing_case cases[] = {
      {"standard exception", [] { throw std::runtime_error("boom"); }, true,
       "[web_session] [error] alert observer failed on session_stats: boom"},
      {"anything else", [] { throw 42; }, true,
       "[web_session] [error] alert observer failed on session_stats: unknown exception"},
      {"no logger", [] { throw std::runtime_error("boom"); }, false, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto sink = std::make_shared<test_log_sink>();
    // A null logger means failures are swallowed with no output.
    dispatcher.set_logger(c.with_logger ? std::make_shared<spdlog::logger>("web_session", sink)
                                        : nullptr);
    recorder thrower;
    // The throw comes after the recorder has stored the alert, so thrower's count still reaches 2.
    thrower.on_alert = [&](const lt::alert*) { c.fail(); };
    recorder next;
    dispatcher.subscribe(&thrower, {stats_type});
    dispatcher.subscribe(&next, {stats_type});

    post_two_stats();
    // A single dispatch suffices because post_two_stats made sure both alerts are queued.
    dispatcher.dispatch();  // one batch holding both alerts

    EXPECT_EQ(thrower.count(stats_type), 2);
    EXPECT_EQ(next.count(stats_type), 2);
    const auto lines = sink->lines();
    if (c.line) {
      // One line per failing alert, under the logger name, naming the alert type and the exception
      // text or "unknown exception".
      EXPECT_EQ(lines, (std::vector<std::string>{c.line, c.line}));
    } else {
      EXPECT_TRUE(lines.empty());
    }
    dispatcher.unsubscribe(&thrower);
    dispatcher.unsubscribe(&next);
  }
}

}  // namespace

}  // namespace pelmo::engine
