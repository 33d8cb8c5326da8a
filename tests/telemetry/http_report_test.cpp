/*
 * Tests for http_report, the asynchronous sender that turns a payload into an HTTP request and
 * reports success or failure through a completion callback. The fixture builds one sender on a
 * network_thread with a resolver and a silent logger, and scripts the shared collector singleton
 * to answer 200 before calling mark. Its destructor stops the sender and restores that answer, so
 * a stall or redirect scripted by one test does not reach the next. The tests cover the points
 * below. They check one completion per request, the request line and user agent, waiting for the
 * default browser's name, stop, periodic factories, throwing callbacks, and the log levels used
 * for repeated connection failures.
 */
#include "telemetry/http_report.hpp"

#include <atomic>
#include <future>

#include <gtest/gtest.h>
#include <spdlog/sinks/null_sink.h>

#include "net/resolver.hpp"
#include "session/default_browser.hpp"
#include "tests/support/network_thread.hpp"
#include "tests/support/test_log_sink.hpp"
#include "tests/telemetry/collector.hpp"

namespace pelmo::telemetry {

namespace {

using namespace std::chrono_literals;

// Logger with a null sink, so failed sends in these tests print nothing.
std::shared_ptr<spdlog::logger> quiet_log() {
  return std::make_shared<spdlog::logger>("http_report",
                                          std::make_shared<spdlog::sinks::null_sink_mt>());
}

// Records every completion of one request.
struct outcome {
  // Guards calls, because the completion runs on the network thread while the test reads the
  // vector.
  std::mutex mutex;
  std::vector<bool> calls;
  // Only the first completion sets this; a second set_value on a std::promise would throw, and the
  // size check prevents that.
  std::promise<bool> first;
  // The callback captures this, so the outcome must outlive every call the sender makes to it.
  http_report::completion callback() {
    return [this](bool ok) {
      std::lock_guard<std::mutex> lock(mutex);
      calls.push_back(ok);
      if (calls.size() == 1) first.set_value(ok);
    };
  }
};

class HttpReport : public ::testing::Test {
 protected:
  HttpReport() {
    collector.answer_with(
        [](const recorded_request&) { return scripted_answer::reply(200, "ok"); });
    collector.mark();
    sender = http_report::create(
        network.context(), std::make_shared<pelmo::net::resolver>(network.context()), quiet_log());
  }
  // Stopping here runs before any member is destroyed, so no completion or periodic job outlives
  // the test body's locals.
  ~HttpReport() override {
    sender->stop();
    collector.answer_with(
        [](const recorded_request&) { return scripted_answer::reply(200, "ok"); });
  }
  // Process-wide instance; payload URLs are built from its url(), which is why every test's
  // requests land here.
  telemetry_collector& collector = telemetry_collector::instance();
  network_thread network;
  std::shared_ptr<http_report> sender;
};

// One scripted server behaviour and the value the first completion must carry for it.
struct answer_case {
  const char* name;
  std::function<scripted_answer(const recorded_request&)> respond;
  bool ok;
};

TEST_F(HttpReport, CompletionOncePerAnswer) {
  // A 500 and an empty raw answer (connection closed) both count as failure; the redirect chain
  // must follow a 302 and a 307 and still end in one successful completion.
  const answer_case cases[] = {
      {"200", [](const recorded_request&) { return scripted_answer::reply(200, "ok"); }, true},
      {"500", [](const recorded_request&) { return scripted_answer::reply(500, "no"); }, false},
      {"dropped", [](const recorded_request&) { return scripted_answer::raw(""); }, false},
      {"redirect chain",
       [this](const recorded_request& r) {
         // Trace: "/n/e?i=1" has no "hop=" and is sent to hop=1; that target is sent to hop=2,
         // which matches neither check and gets 200.
         if (r.target.find("hop=") == std::string::npos)
           return scripted_answer::redirect(302, collector.url("/n/e?i=1&hop=1"));
         if (r.target.find("hop=1") != std::string::npos)
           return scripted_answer::redirect(307, collector.url("/n/e?i=1&hop=2"));
         return scripted_answer::reply(200, "ok");
       },
       true},
  };
  for (const auto& c : cases) {
    collector.answer_with(c.respond);
    nubel_ping_payload payload("x", nullptr, 1);
    outcome result;
    sender->send(payload, result.callback());
    // Taking the future after send is fine: a promise keeps its value, so a completion that
    // already fired is not lost.
    auto first = result.first.get_future();
    ASSERT_EQ(first.wait_for(10s), std::future_status::ready) << c.name;
    EXPECT_EQ(first.get(), c.ok) << c.name;
    // Waiting for idle after the first completion gives any duplicate completion time to arrive
    // before the count is checked.
    EXPECT_TRUE(sender->wait_idle(10000)) << c.name;
    std::lock_guard<std::mutex> lock(result.mutex);
    EXPECT_EQ(result.calls.size(), 1u) << c.name;
  }
}

TEST_F(HttpReport, RequestCarriesMethodBodyAndUserAgent) {
  // The numeric id 4104 becomes the i= query parameter of the target.
  nubel_ping_payload nubel("evt", {{"k", "v"}}, 4104);
  cfu_legacy_payload cfu("inst", "local", "official");
  sender->send(nubel, {});
  // Waiting for the first request before sending the second fixes their order in requests().
  ASSERT_TRUE(collector.wait_for(1));
  sender->send(cfu, {});
  ASSERT_TRUE(collector.wait_for(2));
  const auto requests = collector.requests();
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].target, "/n/e?i=4104");
  EXPECT_EQ(requests[0].body, nubel.body());
  const std::string agent = requests[0].header("User-Agent").value_or("");
  // rfind with position 0 is a prefix test: the agent must begin with this text and contain the
  // version "/1.0.0".
  EXPECT_EQ(agent.rfind("Mozilla/5.0 (Linux ", 0), 0u) << agent;
  EXPECT_NE(agent.find("/1.0.0"), std::string::npos);
  EXPECT_EQ(requests[1].method, "GET");
  // The legacy check is a GET whose data is all in the query, with the client id as h=inst, so its
  // body stays empty.
  EXPECT_EQ(requests[1].target.rfind("/cfu/checkupdate.php?channel_id=official&cl=pelmo&h=inst", 0),
            0u);
  EXPECT_EQ(requests[1].body, "");
}

// While the program awaits the default browser's name, a report is sent once the
// desktop answered, and its user agent names the browser.
TEST_F(HttpReport, AReportWaitsForTheAwaitedBrowserName) {
  auto release = std::make_shared<std::promise<void>>();
  std::shared_future<void> released = release->get_future().share();
  // The fake runner blocks until release is set, so the browser query is still pending when send
  // runs, then answers with a desktop entry name.
  pelmo::session::set_browser_command_runner(
      [released](const std::vector<std::string>&, std::string& output) {
        released.wait();
        output = "opera.desktop\n";
        return true;
      });
  // Guard object: its destructor restores the real runner even when an ASSERT ends the test early.
  struct end_of_test {
    ~end_of_test() { pelmo::session::set_browser_command_runner(nullptr); }
  } ending;
  // Holding and starting the query before send puts the program in the state where the browser
  // name is awaited.
  pelmo::session::hold_default_browser_query();
  pelmo::session::start_default_browser_query();
  nubel_ping_payload payload("x", nullptr, 1);
  sender->send(payload, {});
  // Released only after send, so the report can go out only once the runner has answered, and its
  // agent must then carry the browser name.
  release->set_value();
  ASSERT_TRUE(collector.wait_for(1));
  const std::string agent = collector.requests()[0].header("User-Agent").value_or("");
  EXPECT_NE(agent.find(") Opera/1.0.0"), std::string::npos) << agent;
}

TEST_F(HttpReport, StopDropsRequestsInFlightAndRefusesNewOnes) {
  // hold_open makes the collector keep the connection without answering, so the request stays in
  // flight.
  collector.answer_with([](const recorded_request&) {
    scripted_answer stall;
    stall.hold_open = true;
    return stall;
  });
  nubel_ping_payload payload("x", nullptr, 1);
  outcome stalled;
  sender->send(payload, stalled.callback());
  ASSERT_TRUE(collector.wait_for(1));
  // The stalled request keeps the sender busy, so a short idle wait fails.
  EXPECT_FALSE(sender->wait_idle(100));
  sender->stop();
  // After stop the sender is idle with no wait at all, and the dropped request never completes.
  EXPECT_TRUE(sender->wait_idle(0));
  outcome late;
  sender->send(payload, late.callback());
  auto refused = late.first.get_future();
  // A send after stop has already completed with false by the time it is checked with a zero wait.
  ASSERT_EQ(refused.wait_for(0s), std::future_status::ready);
  EXPECT_FALSE(refused.get());
  // Periodic jobs are refused once stopped as well.
  EXPECT_FALSE(sender->schedule_periodic(1s, make_periodic_cfu_payload, {}));
  std::lock_guard<std::mutex> lock(stalled.mutex);
  EXPECT_TRUE(stalled.calls.empty());
}

TEST_F(HttpReport, PeriodicFactoryRunsEveryPeriodEvenWhenItThrows) {
  std::atomic<int> calls{0};
  ASSERT_TRUE(sender->schedule_periodic(
      50ms,
      [&calls](const boost::system::error_code& ec,
               const http_report_user_context& context) -> std::unique_ptr<http_report_payload> {
        // The second call throws; the schedule must survive it and keep calling the factory every
        // 50 ms.
        if (++calls == 2) throw std::runtime_error("once");
        return make_periodic_cfu_payload(ec, context);
      },
      {"inst", "local", "vaso"}));
  // Three requests from at least four calls: calls 1, 3 and 4 send, and the throwing call sends
  // nothing.
  ASSERT_TRUE(collector.wait_for(3));
  EXPECT_GE(calls.load(), 4);
  const auto requests = collector.requests();
  // The context {"inst", "local", "vaso"} appears in the query as h, iid and channel_id.
  EXPECT_NE(requests[0].target.find("channel_id=vaso&cl=pelmo&h=inst&iid=local"),
            std::string::npos);
}

TEST_F(HttpReport, CompletionThatThrowsIsContained) {
  nubel_ping_payload payload("x", nullptr, 1);
  std::promise<void> called;
  // The callback throws after signalling; the sender must contain the exception and still reach
  // idle.
  sender->send(payload, [&called](bool) {
    called.set_value();
    throw std::runtime_error("caller bug");
  });
  ASSERT_EQ(called.get_future().wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(sender->wait_idle(10000));
}

// A payload for any address: here a loopback port that refuses connections.
class addressed_payload final : public http_report_payload {
 public:
  explicit addressed_payload(std::string url) : m_url(std::move(url)) {}
  // Empty body, matching the GET method below.
  const std::string& body() override { return m_body; }
  const std::string& url() const override { return m_url; }
  const char* kind_name() const override { return "test"; }
  const char* method() const override { return "GET"; }
  // Ignores the id so the URL stays exactly as given.
  void set_client_id(const std::string&) override {}

 private:
  std::string m_url;
  std::string m_body;
};

TEST(HttpReportFailures, AnUnreachableServiceIsSaidOnceAtWarningThenAtDebug) {
  // Bound but not listening: connections are refused, and the port stays ours.
  network_thread network;
  boost::asio::ip::tcp::socket held(network.context());
  held.open(boost::asio::ip::tcp::v4());
  held.bind({boost::asio::ip::make_address("127.0.0.1"), 0});
  // Port 0 lets the system pick a free port, which is read back to build the URL.
  const std::string url =
      "http://127.0.0.1:" + std::to_string(held.local_endpoint().port()) + "/n/e";
  auto sink = std::make_shared<test_log_sink>();
  auto log = std::make_shared<spdlog::logger>("http_report", sink);
  log->set_level(spdlog::level::trace);
  auto sender = http_report::create(network.context(),
                                    std::make_shared<pelmo::net::resolver>(network.context()), log);
  // Three sends to the refused port all fail; only the first is logged at warning, the next two at
  // debug, and none at error.
  for (int i = 0; i < 3; ++i) {
    addressed_payload payload(url);
    outcome result;
    sender->send(payload, result.callback());
    auto first = result.first.get_future();
    ASSERT_EQ(first.wait_for(30s), std::future_status::ready);
    EXPECT_FALSE(first.get());
  }
  // Stopping before reading the sink ensures no log line is written while the lines are counted.
  sender->stop();
  int warnings = 0;
  int quiet = 0;
  for (const auto& line : sink->lines()) {
    // A line matches when it starts with the logger name, the level and the "http_report - "
    // prefix.
    if (line.find("[http_report] [warning] http_report - ") == 0) ++warnings;
    if (line.find("[http_report] [debug] http_report - ") == 0) ++quiet;
    EXPECT_EQ(line.find("[error]"), std::string::npos) << line;
  }
  EXPECT_EQ(warnings, 1);
  EXPECT_EQ(quiet, 2);
}

}  // namespace

}  // namespace pelmo::telemetry
