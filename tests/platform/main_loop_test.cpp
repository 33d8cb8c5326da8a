#include "platform/main_loop.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <thread>
#include <tuple>
#include <vector>

#include "tests/support/eventually.hpp"

namespace pelmo::platform {

namespace {

using namespace std::chrono_literals;
using win_msg::WM_APP;
using win_msg::WM_CLOSE;
using win_msg::WM_TIMER;

constexpr std::uint32_t WM_RECORD = WM_APP + 1;
constexpr std::uint32_t WM_DONE = WM_APP + 2;
constexpr std::uint32_t WM_DOUBLE = WM_APP + 3;
constexpr std::uint32_t WM_SEND_INSIDE = WM_APP + 4;
// Ends a test whose awaited message never came.
constexpr std::uintptr_t guard_timer = 999;
constexpr int guard_code = -1;

struct dispatched {
  std::uint32_t msg;
  std::uintptr_t wparam;
  std::intptr_t lparam;
  bool operator==(const dispatched& o) const {
    return std::tie(msg, wparam, lparam) == std::tie(o.msg, o.wparam, o.lparam);
  }
};

// The window procedure records every message on the loop's thread; `on_message`
// lets a test react (quit, send, ...). Read `seen` only after run() returned.
class main_loop_test : public ::testing::Test {
 protected:
  main_loop_test()
      : loop([this](std::uint32_t msg, std::uintptr_t wparam, std::intptr_t lparam) {
          seen.push_back({msg, wparam, lparam});
          if (msg == WM_TIMER && wparam == guard_timer) loop.quit(guard_code);
          if (msg == WM_DONE) loop.quit(static_cast<int>(wparam));
          if (msg == WM_DOUBLE) return lparam * 2;
          return on_message ? on_message(msg, wparam, lparam) : std::intptr_t{0};
        }) {}

  int run_with_guard() {
    loop.set_timer(guard_timer, 10s);
    return loop.run();
  }

  std::vector<dispatched> timers_seen(std::uintptr_t id) const {
    std::vector<dispatched> out;
    for (const auto& d : seen) {
      if (d.msg == WM_TIMER && d.wparam == id) out.push_back(d);
    }
    return out;
  }

  std::function<std::intptr_t(std::uint32_t, std::uintptr_t, std::intptr_t)> on_message;
  std::vector<dispatched> seen;
  main_loop loop;
};

TEST_F(main_loop_test, posts_from_several_threads_keep_their_order) {
  constexpr int threads = 4;
  constexpr int per_thread = 200;
  std::thread coordinator([&] {
    std::vector<std::thread> posters;
    for (int t = 0; t < threads; ++t) {
      posters.emplace_back([&, t] {
        for (int i = 0; i < per_thread; ++i) EXPECT_TRUE(loop.post(WM_RECORD, t, i));
      });
    }
    for (auto& p : posters) p.join();
    loop.post(WM_DONE, 7);
  });
  EXPECT_EQ(run_with_guard(), 7);
  coordinator.join();

  std::vector<int> next(threads, 0);
  for (const auto& d : seen) {
    if (d.msg != WM_RECORD) continue;
    ASSERT_LT(d.wparam, static_cast<std::uintptr_t>(threads));
    EXPECT_EQ(d.lparam, next[d.wparam]) << "thread " << d.wparam;
    ++next[d.wparam];
  }
  for (int t = 0; t < threads; ++t) EXPECT_EQ(next[t], per_thread);
}

TEST_F(main_loop_test, send_from_another_thread_gets_the_result) {
  std::optional<std::intptr_t> result;
  std::thread sender([&] {
    result = loop.send(WM_DOUBLE, 0, 21, 5s);
    loop.post(WM_DONE, 0);
  });
  EXPECT_EQ(run_with_guard(), 0);
  sender.join();
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(*result, 42);
}

TEST_F(main_loop_test, send_on_the_loop_thread_runs_at_once) {
  std::optional<std::intptr_t> inner;
  on_message = [&](std::uint32_t msg, std::uintptr_t, std::intptr_t) -> std::intptr_t {
    if (msg == WM_SEND_INSIDE) {
      inner = loop.send(WM_DOUBLE, 0, 5, 0ms);
      loop.quit(3);
    }
    return 0;
  };
  loop.post(WM_SEND_INSIDE);
  EXPECT_EQ(run_with_guard(), 3);
  ASSERT_TRUE(inner.has_value());
  EXPECT_EQ(*inner, 10);
  EXPECT_EQ(seen.back(), (dispatched{WM_DOUBLE, 0, 5}));
}

TEST_F(main_loop_test, send_times_out_while_the_loop_does_not_run_and_is_withdrawn) {
  EXPECT_FALSE(loop.send(WM_DOUBLE, 0, 1, 20ms).has_value());
  loop.post(WM_DONE, 4);
  EXPECT_EQ(run_with_guard(), 4);
  EXPECT_EQ(seen, (std::vector<dispatched>{{WM_DONE, 4, 0}}));
}

TEST_F(main_loop_test, quit_runs_queued_messages_first_then_the_loop_refuses_more) {
  loop.post(WM_RECORD, 1, 10);
  loop.post(WM_RECORD, 2, 20);
  loop.quit(5);
  EXPECT_FALSE(loop.ended());
  EXPECT_EQ(loop.run(), 5);
  EXPECT_EQ(seen, (std::vector<dispatched>{{WM_RECORD, 1, 10}, {WM_RECORD, 2, 20}}));

  EXPECT_TRUE(loop.ended());
  EXPECT_FALSE(loop.post(WM_RECORD, 3, 30));
  EXPECT_FALSE(loop.send(WM_DOUBLE, 0, 1, 1s).has_value());
  EXPECT_EQ(loop.run(), 5);
  EXPECT_EQ(seen.size(), 2u);
}

TEST_F(main_loop_test, negative_exit_code_survives) {
  loop.quit(-42);
  EXPECT_EQ(loop.run(), -42);
}

TEST_F(main_loop_test, waiting_sender_is_released_when_the_loop_ends) {
  loop.quit(0);
  std::optional<std::intptr_t> result{123};
  std::thread sender([&] { result = loop.send(WM_DOUBLE, 0, 1, 30s); });
  // Give the send time to queue behind the quit; if it comes after the end it
  // fails at once, which is the same answer.
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(loop.run(), 0);
  sender.join();
  EXPECT_TRUE(seen.empty());
  EXPECT_FALSE(result.has_value());
}

TEST_F(main_loop_test, timer_repeats_with_its_id) {
  on_message = [&](std::uint32_t msg, std::uintptr_t wparam, std::intptr_t) -> std::intptr_t {
    if (msg == WM_TIMER && wparam == 8 && timers_seen(8).size() == 3) loop.quit(8);
    return 0;
  };
  loop.set_timer(8, 5ms);
  EXPECT_EQ(run_with_guard(), 8);
  EXPECT_EQ(timers_seen(8), (std::vector<dispatched>(3, dispatched{WM_TIMER, 8, 0})));
}

TEST_F(main_loop_test, setting_a_timer_again_takes_the_new_interval) {
  on_message = [&](std::uint32_t msg, std::uintptr_t wparam, std::intptr_t) -> std::intptr_t {
    if (msg == WM_TIMER && wparam == 7) loop.quit(7);
    return 0;
  };
  loop.set_timer(7, std::chrono::hours(1));
  loop.set_timer(7, 5ms);
  EXPECT_EQ(run_with_guard(), 7);
}

// Due timers fire earliest first: a short timer 7 left behind by a replacement or
// a kill would fire before timer 8, which was set after it with the same interval.
TEST_F(main_loop_test, replaced_or_killed_timer_no_longer_fires) {
  for (const bool kill : {false, true}) {
    std::vector<std::uintptr_t> ids;
    main_loop* self = nullptr;
    main_loop local([&](std::uint32_t msg, std::uintptr_t wparam, std::intptr_t) {
      if (msg == WM_TIMER) ids.push_back(wparam);
      if (msg == WM_TIMER && wparam == 8) self->quit(0);
      if (msg == WM_TIMER && wparam == guard_timer) self->quit(guard_code);
      return std::intptr_t{0};
    });
    self = &local;
    local.set_timer(guard_timer, 10s);
    local.set_timer(7, 10ms);
    if (kill) {
      local.kill_timer(7);
    } else {
      local.set_timer(7, std::chrono::hours(1));
    }
    local.set_timer(8, 10ms);
    EXPECT_EQ(local.run(), 0) << "kill=" << kill;
    EXPECT_EQ(ids, std::vector<std::uintptr_t>{8}) << "kill=" << kill;
  }
}

// The loop waits for its one timer to fall due while another thread kills it: the
// wait must not read that timer once it is gone.
TEST_F(main_loop_test, a_timer_killed_while_the_loop_waits_for_it_is_not_read) {
  std::thread other([&] {
    for (int i = 0; i < 20; ++i) {
      loop.set_timer(7, std::chrono::hours(1));
      // Once this is answered the loop goes back to waiting for timer 7.
      loop.send(WM_DOUBLE, 0, i, 5s);
      std::this_thread::sleep_for(2ms);
      loop.kill_timer(7);
    }
    loop.post(WM_DONE, 0);
  });
  EXPECT_EQ(loop.run(), 0);
  other.join();
  EXPECT_TRUE(timers_seen(7).empty());
}

TEST_F(main_loop_test, posted_messages_go_before_due_timers) {
  on_message = [&](std::uint32_t msg, std::uintptr_t wparam, std::intptr_t) -> std::intptr_t {
    if (msg == WM_TIMER && wparam == 1) loop.quit(1);
    return 0;
  };
  loop.set_timer(1, 1ms);
  std::this_thread::sleep_for(5ms);  // let the timer fall due before run()
  loop.post(WM_RECORD, 0, 0);
  EXPECT_EQ(run_with_guard(), 1);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0], (dispatched{WM_RECORD, 0, 0}));
  EXPECT_EQ(seen[1], (dispatched{WM_TIMER, 1, 0}));
}

// As the program's entry does: the stop signals are blocked before any thread of
// this test program exists, so a signal sent to the process waits for the watcher.
const bool main_loop_test_signals_held = (main_loop::hold_stop_signals(), true);

// A stop as another program sends it: to the process, not to a thread.
void send_stop(int signal) { ASSERT_EQ(::kill(::getpid(), signal), 0); }

class main_loop_signal_test : public main_loop_test, public ::testing::WithParamInterface<int> {
 protected:
  main_loop_signal_test() { main_loop::hold_stop_signals(); }
  ~main_loop_signal_test() override { main_loop::remove_signal_handlers(); }
};

TEST_P(main_loop_signal_test, signal_posts_wm_close) {
  ASSERT_TRUE(main_loop_test_signals_held);
  on_message = [&](std::uint32_t msg, std::uintptr_t, std::intptr_t) -> std::intptr_t {
    if (msg == WM_CLOSE) loop.quit(0);
    return 0;
  };
  loop.install_signal_handlers();
  send_stop(GetParam());
  EXPECT_EQ(run_with_guard(), 0);
  main_loop::remove_signal_handlers();
  EXPECT_EQ(seen, (std::vector<dispatched>{{WM_CLOSE, 0, 0}}));
}

// A stop that comes before any loop exists (the program's first moments) waits,
// and reaches the loop once it attaches, once: the hook has run when attaching
// returns.
TEST_P(main_loop_signal_test, signal_held_before_the_loop_attaches_posts_wm_close_then) {
  on_message = [&](std::uint32_t msg, std::uintptr_t, std::intptr_t) -> std::intptr_t {
    if (msg == WM_CLOSE) loop.quit(0);
    return 0;
  };
  send_stop(GetParam());
  std::atomic<int> hooks{0};
  loop.install_signal_handlers([&] { ++hooks; });
  EXPECT_EQ(hooks.load(), 1);
  EXPECT_EQ(run_with_guard(), 0);
  main_loop::remove_signal_handlers();
  EXPECT_EQ(hooks.load(), 1);
  EXPECT_EQ(seen, (std::vector<dispatched>{{WM_CLOSE, 0, 0}}));
}

// Once its owner is going, the loop gets no stop; the process still is not ended
// by the signal.
TEST_P(main_loop_signal_test, signal_after_detaching_reaches_no_loop_and_ends_nothing) {
  std::atomic<int> hooks{0};
  loop.install_signal_handlers([&] { ++hooks; });
  main_loop::detach_signal_handlers();
  send_stop(GetParam());
  loop.post(WM_RECORD, 0, 0);
  loop.post(WM_DONE, 0);
  EXPECT_EQ(run_with_guard(), 0);
  main_loop::remove_signal_handlers();
  EXPECT_EQ(hooks.load(), 0);
  EXPECT_EQ(seen, (std::vector<dispatched>{{WM_RECORD, 0, 0}, {WM_DONE, 0, 0}}));
}

// A stop sent and not yet taken (no watcher yet) already refuses: nothing starts
// once a stop was sent, whenever the watcher gets to it.
TEST_P(main_loop_signal_test, a_sent_stop_refuses_starts_before_it_is_taken) {
  int started = 0;
  EXPECT_TRUE(main_loop::unless_stopping([&] { ++started; }));
  EXPECT_FALSE(main_loop::stop_began());
  send_stop(GetParam());
  EXPECT_TRUE(main_loop::stop_began());
  EXPECT_FALSE(main_loop::unless_stopping([&] { ++started; }));
  loop.install_signal_handlers();
  EXPECT_FALSE(main_loop::unless_stopping([&] { ++started; }));
  main_loop::remove_signal_handlers();
  EXPECT_EQ(started, 1);
  // The next run starts without a stop.
  main_loop::hold_stop_signals();
  EXPECT_TRUE(main_loop::unless_stopping([&] { ++started; }));
  EXPECT_EQ(started, 2);
}

INSTANTIATE_TEST_SUITE_P(signals, main_loop_signal_test,
                         ::testing::Values(SIGTERM, SIGINT, SIGHUP));

// The shutdown's start is a stop too: nothing starts after it.
TEST(main_loop_stop, detaching_refuses_starts_until_the_next_run) {
  main_loop::hold_stop_signals();
  main_loop loop([](std::uint32_t, std::uintptr_t, std::intptr_t) { return std::intptr_t{0}; });
  loop.install_signal_handlers();
  int started = 0;
  EXPECT_TRUE(main_loop::unless_stopping([&] { ++started; }));
  main_loop::detach_signal_handlers();
  EXPECT_TRUE(main_loop::stop_began());
  EXPECT_FALSE(main_loop::unless_stopping([&] { ++started; }));
  main_loop::remove_signal_handlers();
  EXPECT_EQ(started, 1);
  main_loop::hold_stop_signals();
  EXPECT_FALSE(main_loop::stop_began());
}

// A stop sent while a start runs waits for it: the watcher takes the signal, and
// the loop hears of it, only after the start returned.
TEST(main_loop_stop, a_stop_during_a_start_is_taken_after_it) {
  main_loop::hold_stop_signals();
  main_loop loop([](std::uint32_t, std::uintptr_t, std::intptr_t) { return std::intptr_t{0}; });
  std::atomic<bool> hooked{false};
  loop.install_signal_handlers([&] { hooked = true; });
  bool hooked_during_start = true;
  EXPECT_TRUE(main_loop::unless_stopping([&] {
    send_stop(SIGTERM);
    // Time for the watcher to try; it cannot take the signal meanwhile.
    std::this_thread::sleep_for(50ms);
    hooked_during_start = hooked.load();
  }));
  EXPECT_FALSE(hooked_during_start);
  EXPECT_TRUE(loopback::eventually([&] { return hooked.load(); }));
  EXPECT_FALSE(main_loop::unless_stopping([] {}));
  main_loop::remove_signal_handlers();
}

}  // namespace

}  // namespace pelmo::platform
