// The host's wallet launch decision, the wallet process it starts, and what the
// wallet's alerts do to the web API's state.
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/post.hpp>
#include <nlohmann/json.hpp>

#include "tests/support/host_fixture.hpp"
#include "tests/support/host_parts.hpp"
#include "tests/support/recording_reporter.hpp"
#include "tests/support/test_log_sink.hpp"
#include "wallet/wallet_alerts.hpp"

namespace pelmo::host {

namespace {

using namespace std::chrono_literals;

std::vector<std::string> lines_of(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::vector<std::string> out;
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// A wallet that links, registers with web UI port 4567 and stays until the link ends.
void write_wallet_script(const std::string& folder) {
  std::ofstream(std::filesystem::path(folder) / "fake_wallet.script")
      << "connect\nexpect unchoke_slots\n"
      // d6:method19:register_extensions7:version1:110:webui_porti4567ee
      << "send "
         "64363a6d6574686f6431393a72656769737465725f657874656e73696f6e73373a76657273696f6e313a31313"
         "03a77656275695f706f727469343536376565\n"
      << "wait_eof\n";
}

// Each row stores a region, an optional bucket, a sample percent and the switch, then checks
// whether a wallet runs, which event comes first and what the store holds afterwards; the first
// row puts bucket 37 just under percent 38 and expects a launch, the last stores percent 150 and
// expects no launch.
TEST(WebSessionWallet, TheDecisionFollowsRegionBucketPercentAndSwitch) {
  struct {
    const char* geo;
    int bucket;   // -1: none stored
    int percent;  // stored "/wallet/sample_percent"
    int enable;   // "wallet.enable"
    // Whether a wallet process is expected to exist once the decision is made.
    bool runs;
  } const cases[] = {
      // The full tables are the wallet library's; here: the host reads and repairs the store.
      {"", 37, 38, 1, true},
      {"\"kp\"", -1, 100, 1, false},
      {"", 5, 100, 0, false},
      {"", -1, 150, 1, false},
  };
  // Every case builds its own reporter slot, fixture and log sink, so no event, log line or stored
  // value carries over into the next case.
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.geo) + " " + std::to_string(c.bucket) + " " +
                 std::to_string(c.percent) + " " + std::to_string(c.enable));
    loopback::reporter_in_slot reporting;
    host_fixture f;
    web_session& host = f.build();
    auto sink = std::make_shared<test_log_sink>();
    parts(host).loggers().add_sink(sink);
    // The script and the executable are set before the switch or the launch thread can act, so a
    // launch in this case runs the scripted wallet.
    write_wallet_script(f.data_dir());
    parts(host).set_wallet_executable(FAKE_WALLET_PATH);
    host.store().put("/store/nubel/geo", c.geo);
    if (c.bucket >= 0) host.store().put_int("wallet_bucket", c.bucket);
    host.store().put_int("/wallet/sample_percent", c.percent);
    if (c.enable == 0)
      host.settings().set_int("wallet.enable", 0);  // decides by itself
    else
      host.start_wallet_thread();
    // A blocked region is refused at once; otherwise the launch thread reports
    // its decision.
    const bool rejected = c.geo[0] == '"';
    if (!rejected) {
      // A case that is not refused must report at least one event within 20 seconds before its
      // state is checked.
      ASSERT_TRUE(reporting.reporter->wait_for_events(1, 20s));
    }
    // After this call the log, the wallet and the stored values no longer change, so the checks
    // below read a settled state.
    parts(host).prevent_wallet_thread();  // waits for the launch thread
    EXPECT_TRUE(sink->contains(rejected ? "Rejected geo" : "Exiting wallet check thread"));
    // A non-empty wallet stands for a running process; the expected value comes from the row's
    // runs flag.
    EXPECT_EQ(!parts(host).wallet().empty(), c.runs);
    const std::vector<std::string> events = reporting.reporter->event_names();
    // The default of -1 tells "no bucket stored" apart from any drawn bucket, which lies in 0 to
    // 99.
    const int bucket = host.store().get_int("wallet_bucket", -1);
    if (rejected) {
      // Refused before the bucket is drawn.
      EXPECT_TRUE(events.empty());
      EXPECT_EQ(bucket, -1);
      continue;
    }
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.front(), c.runs ? "wallet_launched" : "wallet_stopped");
    // A bucket drawn here, as in the last row, where none was stored, must fall in 0 to 99
    // inclusive.
    EXPECT_TRUE(bucket >= 0 && bucket <= 99) << bucket;
    if (c.bucket >= 0) {
      EXPECT_EQ(bucket, c.bucket);
    }
    const int percent = host.store().get_int("/wallet/sample_percent", -1);
    // A stored percent above 100 is expected back as 0: the last row stores 150 and reads 0, while
    // 38 and 100 stay as they were.
    EXPECT_EQ(percent, c.percent > 100 ? 0 : c.percent);
  }
}

// A throwing handler is posted first and a second handler after it; the second one running shows
// the loop went on after the exception.
TEST(WebSessionWallet, AnExceptionOnTheNetworkThreadIsLoggedReportedAndTheLoopGoesOn) {
  loopback::reporter_in_slot reporting;
  host_fixture f;
  web_session& host = f.build();
  auto sink = std::make_shared<test_log_sink>();
  parts(host).loggers().add_sink(sink);
  boost::asio::post(host.network_context(), [] { throw std::runtime_error("handler broke"); });
  std::promise<void> later;
  boost::asio::post(host.network_context(), [&] { later.set_value(); });
  ASSERT_EQ(later.get_future().wait_for(20s), std::future_status::ready);
  EXPECT_TRUE(sink->wait_for("A handler on the network thread failed: handler broke", 20s));
  // The report must be an "exception" event with id 4104 whose object names the network thread and
  // the exception text exactly.
  const auto reported = [&] {
    for (const auto& e : reporting.reporter->events())
      if (e.name == "exception" && e.id == 4104 &&
          e.object == nlohmann::json({{"where", "network thread"}, {"exception", "handler broke"}}))
        return true;
    return false;
  };
  // The report may arrive after the log line, so the check is polled through the fixture for up to
  // 20 seconds instead of being read once.
  EXPECT_TRUE(f.pump_until(20s, reported));
}

TEST(WebSessionWallet, StartsLinksStopsAndRestartsTheWallet) {
  loopback::reporter_in_slot reporting;
  host_fixture f;
  web_session& host = f.build();
  write_wallet_script(f.data_dir());
  parts(host).set_wallet_executable(FAKE_WALLET_PATH);
  // Bucket 3 under percent 100 makes the decision come out as a launch, so this test always
  // expects a running wallet.
  host.store().put_int("wallet_bucket", 3);
  host.store().put_int("/wallet/sample_percent", 100);
  // The device id is read before the launch; it forms the last expected argument of the wallet.
  const std::string device = host.store().get("/store/uuid", "");

  host.start_wallet_thread();
  // Port 4567 appears only once the scripted wallet has linked and sent its register message.
  ASSERT_TRUE(f.pump_until(20s, [&] { return parts(host).webui().wallet_webui_port() == 4567; }));
  // The wallet writes its arguments, one per line, to args.txt in the data folder; only the second
  // line onward is checked, and the second must be a positive number.
  const auto args = lines_of(std::filesystem::path(f.data_dir()) / "args.txt");
  ASSERT_EQ(args.size(), 6u);
  EXPECT_GT(std::stoi(args[1]), 0);
  // The fixture's host logs at debug level: the link is logged too.
  EXPECT_EQ(std::vector<std::string>(args.begin() + 2, args.end()),
            (std::vector<std::string>{"--log-qz-connection", "--", "kav_ri/1.6.0.6605",
                                      "voze/" + device}));
  EXPECT_FALSE(parts(host).webui().wallet_failed());

  // Off: the link ends, the wallet exits, and the port is gone.
  host.settings().set_int("wallet.enable", 0);
  // Turning the switch off must bring the port back to 0 and must not count as a failure.
  ASSERT_TRUE(f.pump_until(20s, [&] { return parts(host).webui().wallet_webui_port() == 0; }));
  EXPECT_FALSE(parts(host).webui().wallet_failed());

  // On again: the same plugin starts a new wallet.
  ASSERT_TRUE(f.pump_until(20s, [&] {
    // The switch is set again on every poll, not once, until the new wallet has registered its
    // port.
    host.settings().set_int("wallet.enable", 1);
    return parts(host).webui().wallet_webui_port() == 4567;
  }));
  const auto events = reporting.reporter->event_names();
  EXPECT_EQ(events.front(), "wallet_launched");
  // The first event is the launch, and a stop must appear somewhere later in the list.
  EXPECT_NE(std::find(events.begin(), events.end(), "wallet_stopped"), events.end());
  // The host is torn down here, while the restarted wallet still runs, so its shutdown happens
  // inside the test.
  f.reset();
}

// Alerts are fed in directly with no wallet process: running sets the port, status 1 sets failed,
// a lost connection clears the port, status 0 clears failed.
TEST(WebSessionWallet, AlertsReachTheWebApiState) {
  host_fixture f;
  web_session& host = f.build();
  parts(host).on_wallet_alert(pelmo::wallet::alert_wallet_running("1", 4567));
  EXPECT_EQ(parts(host).webui().wallet_webui_port(), 4567);
  parts(host).on_wallet_alert(pelmo::wallet::alert_wallet_status_changed(1));
  EXPECT_TRUE(parts(host).webui().wallet_failed());
  parts(host).on_wallet_alert(pelmo::wallet::alert_wallet_connection_lost({}));
  EXPECT_EQ(parts(host).webui().wallet_webui_port(), 0);
  parts(host).on_wallet_alert(pelmo::wallet::alert_wallet_status_changed(0));
  EXPECT_FALSE(parts(host).webui().wallet_failed());
  // Port 80 is set and then cleared by a terminated alert carrying exit_stop_wallet.
  parts(host).on_wallet_alert(pelmo::wallet::alert_wallet_running("1", 80));
  parts(host).on_wallet_alert(
      pelmo::wallet::alert_wallet_terminated(pelmo::wallet::exit_stop_wallet, {}));
  EXPECT_EQ(parts(host).webui().wallet_webui_port(), 0);
}

}  // namespace

}  // namespace pelmo::host
