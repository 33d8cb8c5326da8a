/*
 * Drives http_analytics_reporter against the shared telemetry_collector, with a network_thread for
 * its I/O and a client id the test changes through a mutex-guarded callback. Each test builds a
 * reporter with make(), reports events, metrics or GA events, waits until the collector has seen a
 * given count, and then matches requests by content. The timers are shortened so that the id timer
 * and the periodic ping run within milliseconds.
 */
#include "telemetry/http_analytics_reporter.hpp"

#include <atomic>
#include <future>

#include <gtest/gtest.h>
#include <spdlog/sinks/null_sink.h>

#include "net/resolver.hpp"
#include "tests/telemetry/collector.hpp"

namespace pelmo::telemetry {

namespace {

using namespace std::chrono_literals;

std::shared_ptr<spdlog::logger> quiet_log(const char* name) {
  // A logger whose null sink drops every line, keeping test output quiet.
  return std::make_shared<spdlog::logger>(name, std::make_shared<spdlog::sinks::null_sink_mt>());
}

class AnalyticsReporter : public ::testing::Test {
 protected:
  AnalyticsReporter() {
    // The collector lives for the whole process, so each test resets its answer and marks it,
    // dropping responders and late requests left by earlier tests; set_nubel_client_id("")
    // likewise resets that id.
    collector.answer_with(
        [](const recorded_request&) { return scripted_answer::reply(200, "ok"); });
    collector.mark();
    set_nubel_client_id("");
  }
  ~AnalyticsReporter() override {
    // Stopping here, before network is destroyed with the fixture, lets the reporter end its
    // requests and timers while the network context still exists.
    if (reporter) reporter->stop();
    reporter.reset();
  }

  // A reporter whose id timer ticks every 20 ms and whose "hour" is 50 ms.
  void make(std::string channel = "official") {
    reporter_environment environment;
    environment.network = &network.context();
    environment.uid.fill(7);
    environment.channel.channel_id = std::move(channel);
    environment.channel.channel_source = "static_package";
    // Called from the reporter's own threads, hence the lock it shares with set_client_id.
    environment.client_id = [this] {
      std::lock_guard<std::mutex> lock(mutex);
      return client_id;
    };
    environment.send_analytics = [this] { return send_analytics.load(); };
    // Always 100, so sampling drops no event.
    environment.sample_percent = [] { return 100; };
    environment.sender_log = quiet_log("http_report");
    environment.id_timer_period = 20ms;
    environment.periodic_unit = 50ms;
    reporter = http_analytics_reporter::create(std::move(environment), quiet_log("analytics"));
  }
  void set_client_id(const std::string& id) {
    std::lock_guard<std::mutex> lock(mutex);
    client_id = id;
  }
  static nlohmann::json body_of(const recorded_request& r) { return nlohmann::json::parse(r.body); }

  telemetry_collector& collector = telemetry_collector::instance();
  network_thread network;
  std::mutex mutex;
  std::string client_id;
  std::atomic<bool> send_analytics{true};
  std::shared_ptr<http_analytics_reporter> reporter;
};

TEST_F(AnalyticsReporter, LocalIdIsTheDigestOfTheUid) {
  std::array<std::uint8_t, 16> uid{};
  // 40 characters: the hex form of a 20-byte digest.
  EXPECT_EQ(http_analytics_reporter::local_id_for(uid).size(), 40u);
  // SHA-1 of "CFU" and sixteen zero bytes.
  EXPECT_EQ(http_analytics_reporter::local_id_for(uid), "da62e8b7a6588f68651e606d790da4cba3cb4b96");
}

TEST_F(AnalyticsReporter, StoreClientIdSendsAtOnce) {
  set_client_id("store-id");
  // The client id is already set when the reporter is made, so the event goes out with no flush or
  // timer wait; event names gain a "web_" prefix.
  make();
  reporter->report_event("startup", {{"action", "a"}}, nubel_id);
  ASSERT_TRUE(collector.wait_for(1));
  const auto r = collector.requests().at(0);
  EXPECT_EQ(r.target, "/n/e?i=4104");
  const auto body = body_of(r);
  EXPECT_EQ(body["eventName"], "web_startup");
  EXPECT_EQ(body["h"], "store-id");
  EXPECT_EQ(body["channel_id"], "official");
  EXPECT_EQ(body["action"], "a");
}

TEST_F(AnalyticsReporter, FlushSendsTheQueueInOrderWithTheLocalId) {
  make();
  reporter->report_event("one", nullptr, nubel_id);
  reporter->report_cfu();
  reporter->report_event("two", nullptr, nubel_id);
  // With no client id yet, events wait in a queue; flush sends them all with the local id.
  EXPECT_TRUE(collector.requests().empty());
  reporter->flush();
  ASSERT_TRUE(collector.wait_for(3));
  // Lets every request the reporter started finish before the test checks its results and ends.
  ASSERT_TRUE(reporter->wait_for_pending(10000));
  auto requests = collector.requests();
  // Requests run side by side: match them by content, not arrival.
  int nubel = 0, cfu = 0;
  for (const auto& r : requests) {
    if (r.method == "GET") {
      ++cfu;
      EXPECT_NE(r.target.find("&h=" + reporter->local_id() + "&"), std::string::npos);
    } else {
      ++nubel;
      EXPECT_EQ(body_of(r)["h"], reporter->local_id());
    }
  }
  EXPECT_EQ(nubel, 2);
  EXPECT_EQ(cfu, 1);
}

TEST_F(AnalyticsReporter, IdTimerAdoptsLocalIdAndSchedulesThePeriodicPing) {
  make();
  // A period of 1 with a unit of 50 ms brings frequent pings, so the three requests waited for are
  // the queued event and at least two pings.
  reporter->configure_periodic_report(1);
  reporter->report_event("queued", nullptr, nubel_id);
  // Six ticks, then the queue goes out with the local id; then pings every "hour".
  ASSERT_TRUE(collector.wait_for(3));
  const auto requests = collector.requests();
  int pings = 0;
  for (const auto& r : requests) {
    if (r.method == "GET") {
      ++pings;
      EXPECT_NE(r.target.find("&h=" + reporter->local_id()), std::string::npos);
    } else {
      EXPECT_EQ(body_of(r)["eventName"], "web_queued");
      EXPECT_EQ(body_of(r)["h"], reporter->local_id());
    }
  }
  EXPECT_GE(pings, 2);
}

TEST_F(AnalyticsReporter, LaterStoreClientIdWins) {
  make();
  // The event is queued while there is no id; the id set afterwards is taken up before the queue
  // goes out, so the first request carries "ga-id".
  reporter->report_event("first", nullptr, nubel_id);
  set_client_id("ga-id");
  ASSERT_TRUE(collector.wait_for(1));
  EXPECT_EQ(body_of(collector.requests().at(0))["h"], "ga-id");

  // After the local id was taken, a client id appearing later replaces it.
  collector.mark();
  set_client_id("");
  // The old reporter stops before make() replaces it.
  reporter->stop();
  make();
  // flush makes this new reporter take the local id at once.
  reporter->flush();
  reporter->report_event("local", nullptr, nubel_id);
  ASSERT_TRUE(collector.wait_for(1));
  EXPECT_EQ(body_of(collector.requests().at(0))["h"], reporter->local_id());
  ASSERT_TRUE(reporter->wait_for_pending(10000));
  // The store id is set only after that request has finished, so the later event shows that it
  // replaces a local id already in use.
  set_client_id("late-ga");
  reporter->report_event("late", nullptr, nubel_id);
  ASSERT_TRUE(collector.wait_for(2));
  const auto late = body_of(collector.requests().at(1));
  EXPECT_EQ(late["eventName"], "web_late");
  EXPECT_EQ(late["h"], "late-ga");
}

TEST_F(AnalyticsReporter, MetricsGoAtOnceWithTheLocalIdAndComplete) {
  make();
  std::promise<bool> delivered;
  // report_metrics returns true when it takes the report, and its callback gives the delivery
  // result; the promise lets the test wait for that call.
  ASSERT_TRUE(reporter->report_metrics({{"m", 1}}, nubel_id,
                                       [&delivered](bool ok) { delivered.set_value(ok); }));
  auto result = delivered.get_future();
  ASSERT_EQ(result.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(result.get());
  const auto body = body_of(collector.requests().at(0));
  EXPECT_EQ(body["eventName"], "client_metrics_full");
  EXPECT_EQ(body["h"], reporter->local_id());
  EXPECT_EQ(body["schema_version"], 1);
  EXPECT_EQ(body["channel_source"], "static_package");
  EXPECT_EQ(body["m"], 1);
}

TEST_F(AnalyticsReporter, AnalyticsEventsTable) {
  struct ga_case {
    const char* name;
    std::string client_id;  // empty: local id after flush
    std::string label;
    bool sent;
    const char* target_prefix;
  } cases[] = {
      {"store id", "ga", "lab", true, "/ga/collect"},
      {"local id", "", "lab", true, "/n/e?i=4104"},
      {"local id, empty label", "", "", false, ""},
  };
  for (const auto& c : cases) {
    collector.mark();
    set_client_id(c.client_id);
    make();
    reporter->flush();
    // Each case ends with a nubel "marker" event, so the wait has something to count even when the
    // GA event is dropped; once the marker and all pending requests are done, any GA request has
    // already been recorded.
    reporter->report_ga_event(true, "cat", "act", c.label, true);
    reporter->report_event("marker", nullptr, nubel_id);
    ASSERT_TRUE(collector.wait_for(c.sent ? 2 : 1)) << c.name;
    ASSERT_TRUE(reporter->wait_for_pending(10000));
    const auto requests = collector.requests();
    EXPECT_EQ(requests.size(), c.sent ? 2u : 1u) << c.name;
    bool found = false;
    for (const auto& r : requests) {
      // rfind at position 0 is a starts-with test. The empty prefix of the last row matches every
      // request, but the eventName check then skips the marker, so found stays false.
      if (r.target.rfind(c.target_prefix, 0) != 0) continue;
      if (c.client_id.empty()) {
        // With only the local id, the GA event goes to the nubel collector, named from the
        // category, action and label followed by ".0".
        if (body_of(r)["eventName"] != "cat.act.lab.0") continue;
        EXPECT_EQ(body_of(r)["channel_id"], "official");
      } else {
        // With a store id, the GA event goes to /ga/collect as a form body carrying cid.
        EXPECT_NE(r.body.find("cid=ga&"), std::string::npos) << r.body;
      }
      found = true;
    }
    EXPECT_EQ(found, c.sent) << c.name;
    // Stopped before the next row's make() replaces it.
    reporter->stop();
  }
}

TEST_F(AnalyticsReporter, AnalyticsEventsNeedTheSendFlag) {
  set_client_id("ga");
  // Set before make(), so the send_analytics callback returns false and the GA event is dropped;
  // only the marker arrives.
  send_analytics = false;
  make();
  reporter->report_ga_event(true, "c", "a", "l", true);
  reporter->report_event("marker", nullptr, nubel_id);
  ASSERT_TRUE(collector.wait_for(1));
  ASSERT_TRUE(reporter->wait_for_pending(10000));
  EXPECT_EQ(collector.requests().size(), 1u);
}

TEST_F(AnalyticsReporter, NothingAfterStop) {
  set_client_id("ga");
  make();
  reporter->stop();
  bool called = false;
  // After stop, report_metrics refuses the report and never calls its callback, and
  // wait_for_pending(0) succeeds at once because nothing is in flight.
  EXPECT_FALSE(reporter->report_metrics({}, nubel_id, [&called](bool) { called = true; }));
  reporter->report_event("x", nullptr, nubel_id);
  reporter->report_cfu();
  reporter->flush();
  EXPECT_TRUE(reporter->wait_for_pending(0));
  EXPECT_FALSE(called);
  reporter.reset();
  // Nothing was sent: a request in flight would have arrived by the time a
  // later one does.
  make();
  reporter->report_event("after", nullptr, nubel_id);
  ASSERT_TRUE(collector.wait_for(1));
  ASSERT_TRUE(reporter->wait_for_pending(10000));
  EXPECT_EQ(collector.requests().size(), 1u);
  EXPECT_EQ(body_of(collector.requests().at(0))["eventName"], "web_after");
}

TEST_F(AnalyticsReporter, ShutdownWithAStalledCollectorEndsWithinItsBound) {
  // Holds every connection open without answering, so both requests stay pending.
  collector.answer_with([](const recorded_request&) {
    scripted_answer stall;
    stall.hold_open = true;
    return stall;
  });
  set_client_id("ga");
  make();
  bool completed = false;
  reporter->report_metrics({}, nubel_id, [&completed](bool) { completed = true; });
  reporter->report_event("shutdown", nullptr, nubel_id);
  ASSERT_TRUE(collector.wait_for(2));
  // Still pending after 200 ms, which shows the stall; stop must then end them within 5 s, and the
  // metrics callback is expected never to have run.
  EXPECT_FALSE(reporter->wait_for_pending(200));
  reporter->stop();
  EXPECT_TRUE(reporter->wait_for_pending(5000));
  reporter.reset();
  EXPECT_FALSE(completed);
}

TEST_F(AnalyticsReporter, ReporterDestroyedWhileItsTimerWaits) {
  make();
  reporter->report_event("queued", nullptr, nubel_id);  // starts the id timer
  reporter.reset();
  // The timer's handler finds no reporter; its first tick would have used it.
  network.settle(20ms);
  // Nothing may arrive: the queued event went away with the reporter.
  EXPECT_TRUE(collector.requests().empty());
}

}  // namespace

}  // namespace pelmo::telemetry
