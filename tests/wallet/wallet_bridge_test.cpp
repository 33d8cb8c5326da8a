/*
 * Tests the wallet bridge end to end against the scripted fake wallet process, and then its pure
 * helpers through tables. Each fixture test writes a script into a temporary folder and builds a
 * wallet_bridge on the io_thread's context. It then watches three things: the alert texts, the
 * files the fake wallet writes (args.txt, received.txt), and the calls logged by recording_peer.
 * Bridge and peer members are only touched inside io.run, so they run on the network thread.
 * TearDown stops the bridge, kills its process and destroys it there. The tables at the end check
 * both state machines and the relaunch back-off.
 */
#include "wallet/wallet_bridge.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>

#include "tests/support/temp_folder.hpp"
#include "tests/wallet/wallet_test_support.hpp"
#include "wallet/wallet_exception.hpp"
#include "wallet/wallet_message.hpp"
#include "wallet/wallet_supervisor.hpp"

namespace pelmo::wallet {

namespace {

using namespace wallet_test;

// Delays run a thousand times faster: 1 s of back-off is 1 ms, the kill 10 ms.
pelmo::wallet::wallet_bridge_options fast() {
  pelmo::wallet::wallet_bridge_options o;
  o.time_scale = 1000;
  return o;
}

// Logs each qz_peer call the bridge makes as one string, so a test can compare the exact order of
// calls. Setting fail_choke makes choke throw, which exercises the bridge's handling of a failing
// handler.
class recording_peer : public pelmo::wallet::qz_peer {
 public:
  void send_extended(const std::string& name, const std::string& payload) override {
    calls.push_back("send " + name + " " + payload);
  }
  void choke() override {
    calls.push_back("choke");
    // The call is logged before the throw, so "choke" still shows in calls when it fails.
    if (fail_choke) throw std::runtime_error("choke failed");
  }
  void ban() override { calls.push_back("ban"); }
  void disconnect(const boost::system::error_code& ec) override {
    // Only the error code's number is kept, so a test can match it as plain text.
    calls.push_back("disconnect " + std::to_string(ec.value()));
  }
  std::vector<std::string> calls;  // on the network thread
  bool fail_choke = false;
};

// What the process-wide exception hook was handed (it takes a plain function).
std::mutex g_reported_mutex;
// Guarded by g_reported_mutex, and the test reads it under the same lock.
std::vector<nlohmann::json> g_reported;
void record_exception(const nlohmann::json& description) {
  std::lock_guard<std::mutex> lock(g_reported_mutex);
  g_reported.push_back(description);
}

// Tests pass peer_number_bytes here for a peer the bridge knows, or short bytes such as "abc" for
// a peer id that does not decode.
lt::entry with_peer(const char* method, const std::string& peer) {
  lt::entry e = request(method);
  e["peer_id"] = peer;
  return e;
}

struct bridge_fixture : ::testing::Test {
  loopback::temp_folder dir{"pelmo-wallet"};
  io_thread io;
  alert_log alerts;
  std::unique_ptr<wallet_bridge> bridge;

  // The fake wallet writes these arguments to args.txt after the port that the bridge puts first,
  // as the first test checks.
  void start(std::vector<std::string> args = {"--", "kav_ri/test"},
             pelmo::wallet::wallet_bridge_options options = fast()) {
    // Building the bridge is enough to launch the wallet: no test calls anything else before
    // waiting on its alerts.
    bridge = std::make_unique<wallet_bridge>(io.context(), fake_wallet_path(), std::move(args),
                                             dir.path().string(), alerts.callback(), options);
  }
  std::filesystem::path file(const char* name) const { return dir.path() / name; }
  // A substring search, since the fake wallet prints each decoded message as one line of
  // received.txt.
  bool received(const std::string& text) const {
    return read_file(file("received.txt")).find(text) != std::string::npos;
  }
  // stop comes first so the bridge does not start the wallet again. The pid is read in the same
  // round trip, the process is killed from the test thread, and the bridge is destroyed on the
  // network thread.
  void TearDown() override {
    if (!bridge) return;
    const int pid = io.run([&] {
      bridge->stop();
      return bridge->process_id();
    });
    kill_process(pid);
    io.run([&] { bridge.reset(); });
  }
};

// The script registers extensions b_x and a_y and then sends one request of each kind, some of
// them malformed. Only the well-formed ones may reach the peer. Once the host reports the peer's
// disconnection, the wallet exits 7 and is started again.
TEST_F(bridge_fixture, StartsTheWalletLinksAndCarriesRequests) {
  lt::entry reg = request("register_extensions");
  reg["msgs"] = lt::entry::list_type{lt::entry("b_x"), lt::entry("a_y")};
  reg["version"] = "1.2";
  reg["webui_port"] = 4567;
  const std::string p0 = pelmo::wallet::peer_number_bytes(0);
  lt::entry payload = with_peer("send_extended", p0);
  payload["msg_id"] = "b_x";
  payload["msg"] = "hi";
  lt::entry empty_payload = with_peer("send_extended", p0);
  empty_payload["msg_id"] = "b_x";
  empty_payload["msg"] = "";
  write_script(
      dir.path(),
      {"connect", "expect unchoke_slots", "send " + hex_of(reg), "expect on_extension_handshake",
       "send " + hex_of(with_peer("set_unchoke_priority", p0)), "send " + hex_of(payload),
       "send " + hex_of(empty_payload), "send " + hex_of(request("Choke_all")),
       "send " + hex_of(request("choke_all")), "send " + hex_of(with_peer("ban_peer", "abc")),
       "send " + hex_of(with_peer("ban_peer", p0)), "expect on_peer_disconnected", "exit 7"});
  start();
  // The alert carries the registered version and webui_port.
  ASSERT_TRUE(alerts.wait_for("running 1.2 4567"));
  EXPECT_EQ(io.run([&] { return bridge->state(); }), wallet_bridge_state::linked);
  // Names come back sorted, not in the order "b_x", "a_y" they were sent.
  EXPECT_EQ(io.run([&] { return bridge->extension_names(); }),
            (std::vector<std::string>{"a_y", "b_x"}));

  auto peer = std::make_shared<recording_peer>();
  // The first peer gets number 0, which is what p0 encodes.
  EXPECT_EQ(io.run([&] { return bridge->register_peer(peer); }), 0);
  // "ban" follows from the last request in the script, so once it shows up every earlier request
  // has been handled.
  ASSERT_TRUE(eventually(
      [&] { return io.run([&] { return !peer->calls.empty() && peer->calls.back() == "ban"; }); }));
  // Three requests cause no call at all: the empty msg, "Choke_all" (the method match is case
  // sensitive) and ban_peer with a three-byte id.
  EXPECT_EQ(io.run([&] { return peer->calls; }),
            (std::vector<std::string>{"send b_x hi", "choke", "ban"}));
  // set_unchoke_priority was sent without a priority field, and the peer's priority still reads as
  // unset_priority.
  EXPECT_EQ(io.run([&] { return peer->unchoke_priority; }), pelmo::wallet::unset_priority);
  io.run([&] {
    // This sends on_peer_disconnected, which the script waits for before it exits 7.
    bridge->on_peer_disconnected(0);
    return 0;
  });

  ASSERT_TRUE(alerts.wait_for("terminated 7"));
  // The exit leads to a relaunch. starts_in counts the "start" blocks in args.txt.
  ASSERT_TRUE(eventually([&] { return starts_in(dir.path()) >= 2; }));

  const auto args = lines_of(file("args.txt"));
  ASSERT_GE(args.size(), 4u);
  EXPECT_EQ(args[0], "start");
  // args[1] is the port the bridge listens on.
  EXPECT_GT(std::stoi(args[1]), 0);
  EXPECT_EQ(args[2], "--");
  EXPECT_EQ(args[3], "kav_ri/test");
  const auto messages = lines_of(file("received.txt"));
  ASSERT_GE(messages.size(), 4u);
  // The order on the link is supported_hooks, then unchoke_slots with 0 slots, then the handshake
  // from register_peer, then the disconnection.
  EXPECT_NE(messages[0].find("'method': 'supported_hooks'"), std::string::npos) << messages[0];
  EXPECT_NE(messages[0].find("'sent_request', 'on_piece_pass'"), std::string::npos);
  EXPECT_NE(messages[1].find("'slots': 0"), std::string::npos) << messages[1];
  EXPECT_NE(messages[2].find("on_extension_handshake"), std::string::npos) << messages[2];
  EXPECT_NE(messages[3].find("on_peer_disconnected"), std::string::npos) << messages[3];
  // The process's end after a good link is a fault, reported once.
  const auto texts = alerts.texts();
  EXPECT_EQ(std::count(texts.begin(), texts.end(), "status 1"), 1);
}

// choke throws inside the bridge. The exception hook gets one description naming the dispatcher
// and the message, the next request still reaches the peer, and status stays 0.
TEST_F(bridge_fixture, AFailingHandlerIsReportedAndTheLinkGoesOn) {
  lt::entry reg = request("register_extensions");
  reg["msgs"] = lt::entry::list_type{lt::entry("b_x")};
  reg["version"] = "1";
  lt::entry after = with_peer("send_extended", pelmo::wallet::peer_number_bytes(0));
  after["msg_id"] = "b_x";
  after["msg"] = "after";
  write_script(dir.path(), {"connect", "expect unchoke_slots", "send " + hex_of(reg),
                            "expect on_extension_handshake", "send " + hex_of(request("choke_all")),
                            "send " + hex_of(after), "wait_eof"});
  // The hook is a process-wide plain function pointer, so it is only set for the span of this
  // test.
  wallet_exception_callback = &record_exception;
  start();
  // "1 0": version "1", and webui_port 0 because reg has no port field.
  ASSERT_TRUE(alerts.wait_for("running 1 0"));
  auto peer = std::make_shared<recording_peer>();
  peer->fail_choke = true;
  io.run([&] { return bridge->register_peer(peer); });
  ASSERT_TRUE(eventually([&] {
    return io.run([&] { return !peer->calls.empty() && peer->calls.back() == "send b_x after"; });
  }));
  wallet_exception_callback = nullptr;
  std::lock_guard<std::mutex> lock(g_reported_mutex);
  EXPECT_EQ(g_reported,
            std::vector<nlohmann::json>{nlohmann::json(
                {{"where", "wallet_bridge::dispatch"}, {"exception", "choke failed"}})});
  // A throwing handler does not count as a bridge fault.
  EXPECT_EQ(io.run([&] { return bridge->status(); }), 0);
}

// The script waits for the file "go", so the test can connect first as a stranger. The bridge
// accepts that link and closes it without a word. After the real wallet links, the listener is
// gone and a later connect is refused. None of this raises an alert.
TEST_F(bridge_fixture, RefusesALinkFromAnotherProcessAndClosesTheListener) {
  write_script(dir.path(), {"waitfile go", "connect", "expect unchoke_slots", "wait_eof"});
  start();
  ASSERT_TRUE(eventually([&] { return lines_of(file("args.txt")).size() >= 2; }));
  const auto port = static_cast<std::uint16_t>(std::stoi(lines_of(file("args.txt"))[1]));

  const auto connect_to = [&](int& fd) {
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof(to)) == 0;
  };
  int impostor = -1;
  ASSERT_TRUE(connect_to(impostor));
  char byte;
  EXPECT_EQ(::read(impostor, &byte, 1), 0);  // closed without a word
  ::close(impostor);

  // Creating "go" lets the script connect.
  std::ofstream(file("go")).put('\n');
  ASSERT_TRUE(eventually([&] { return received("'method': 'unchoke_slots'"); }));
  int late = -1;
  // By the time unchoke_slots arrives, the wallet has linked and the listener is closed.
  EXPECT_FALSE(connect_to(late));
  ::close(late);
  EXPECT_EQ(alerts.texts(), std::vector<std::string>{});
}

// The script drops its socket and then sleeps 20000 ms. The bridge reports "lost", kills the
// still-running process and starts it again, and fast() keeps the wait before the kill short.
TEST_F(bridge_fixture, KillsAWalletThatDropsTheLinkAndStartsItAgain) {
  write_script(dir.path(), {"connect", "expect unchoke_slots", "close", "sleep 20000"});
  start();
  ASSERT_TRUE(alerts.wait_for("lost"));
  // An end by signal is reported as 128 plus the signal number.
  ASSERT_TRUE(alerts.wait_for("terminated " + std::to_string(128 + SIGKILL)));
  ASSERT_TRUE(eventually([&] { return starts_in(dir.path()) >= 2; }));
}

TEST_F(bridge_fixture, AWalletLeftRunningOutlivesItsClosedOutput) {
  // As the program has it from its start: the wallet keeps SIGPIPE ignored.
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  struct sigaction before {};
  ASSERT_EQ(::sigaction(SIGPIPE, &ignore, &before), 0);
  // Setting SIGPIPE to SIG_IGN in the test process carries over to the spawned wallet, since an
  // ignored signal stays ignored across exec. After "go", print writes to an output the destroyed
  // bridge no longer reads. Without the ignore, SIGPIPE would end the wallet and WIFSIGNALED would
  // be true.
  write_script(dir.path(),
               {"connect", "expect unchoke_slots", "waitfile go", "print still here", "exit 7"});
  start();
  ASSERT_TRUE(eventually([&] { return received("'method': 'unchoke_slots'"); }));
  // The bridge goes and leaves its wallet running; the wallet writes afterwards.
  const int pid = io.run([&] {
    const int p = bridge->process_id();
    // Destroying the bridge without stop leaves the process running. The test process is its
    // parent, so waitpid below can reap it.
    bridge.reset();
    return p;
  });
  ASSERT_GT(pid, 0);
  std::ofstream(file("go")) << "";
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_FALSE(WIFSIGNALED(status)) << WTERMSIG(status);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 7);
  ::sigaction(SIGPIPE, &before, nullptr);
}

// The wallet prints the port of a listener the test already holds. The bridge reads that port and
// connects there instead of waiting for the wallet to link. Its first frame is supported_hooks,
// and the wallet is started only once before it exits 4.
TEST_F(bridge_fixture, ConnectsToAnAlreadyRunningWallet) {
  boost::asio::io_context ctx;
  boost::asio::ip::tcp::acceptor running(ctx, {boost::asio::ip::address_v4::loopback(), 0});
  const auto port = running.local_endpoint().port();
  write_script(dir.path(), {"print " + std::to_string(port), "exit 4"});
  start();
  boost::asio::ip::tcp::socket link(ctx);
  running.accept(link);
  unsigned char header[2];
  boost::asio::read(link, boost::asio::buffer(header));
  // A frame header is a little-endian length: the low byte plus the high byte times 256.
  std::string body(header[0] | (header[1] << 8), '\0');
  boost::asio::read(link, boost::asio::buffer(body.data(), body.size()));
  EXPECT_NE(body.find("supported_hooks"), std::string::npos);
  EXPECT_EQ(starts_in(dir.path()), 1);
  EXPECT_TRUE(alerts.wait_for("terminated 4"));
}

// After stop, register_peer and sent_unchoke send nothing. The wallet's wait_eof ends when the
// link closes, and it exits 9. While stopped, that end raises no "status 1" and causes no restart.
// start then moves the bridge out of stopped, and the wallet runs again.
TEST_F(bridge_fixture, AStoppedBridgeSendsNothingAndStartsAgainOnStart) {
  write_script(dir.path(), {"connect", "expect unchoke_slots", "wait_eof", "exit 9"});
  start();
  ASSERT_TRUE(eventually([&] { return received("'method': 'unchoke_slots'"); }));
  auto peer = std::make_shared<recording_peer>();
  io.run([&] {
    bridge->stop();
    bridge->register_peer(peer);
    // Checked below: no sent_unchoke ever reaches received.txt.
    bridge->sent_unchoke(0);
    return 0;
  });
  ASSERT_TRUE(alerts.wait_for("terminated 9"));
  // No restart while stopped, and a stopped bridge's ends are no fault.
  EXPECT_EQ(starts_in(dir.path()), 1);
  const auto texts = alerts.texts();
  EXPECT_EQ(std::count(texts.begin(), texts.end(), "status 1"), 0);
  EXPECT_FALSE(received("'method': 'sent_unchoke'"));
  EXPECT_EQ(io.run([&] { return bridge->state(); }), wallet_bridge_state::stopped);

  EXPECT_NE(io.run([&] {
    // Per the state table, start from stopped leads to watching, and the relaunch follows from
    // there.
    bridge->start();
    return bridge->state();
  }),
            wallet_bridge_state::stopped);
  ASSERT_TRUE(eventually([&] { return starts_in(dir.path()) >= 2; }));
}

// Three paths are refused before any start: a copy that every user may write (mode 0777), a
// relative path, and a missing file. Each one gives "status 1", leaves the bridge stopped and has
// no process, so pid is -1.
TEST_F(bridge_fixture, AnUnsafeExecutableIsNotStarted) {
  const auto exe = dir.path() / "wallet";
  std::filesystem::copy_file(fake_wallet_path(), exe);
  ::chmod(exe.c_str(), 0777);
  for (const std::string& path :
       {exe.string(), std::string("relative/helper"), (dir.path() / "missing").string()}) {
    SCOPED_TRACE(path);
    alert_log seen;
    auto b = std::make_unique<wallet_bridge>(io.context(), path, std::vector<std::string>{},
                                             dir.path().string(), seen.callback(), fast());
    EXPECT_TRUE(seen.wait_for("status 1"));
    // A launch that cannot start the wallet stops the bridge until start().
    EXPECT_TRUE(eventually(
        [&] { return io.run([&] { return b->state() == wallet_bridge_state::stopped; }); }));
    EXPECT_EQ(io.run([&] {
      const int pid = b->process_id();
      b.reset();
      return pid;
    }),
              -1);
  }
  // Had any of the three run, the fake wallet would have created args.txt.
  EXPECT_FALSE(std::filesystem::exists(file("args.txt")));
}

// A text file with mode 0700 passes the path and permission checks, but exec fails on it. The only
// alert is "status 1", with no "lost", and status reads 1.
TEST_F(bridge_fixture, AWalletThatFailsToStartEndsFailedWithoutALostLink) {
  // Passes the file checks, but the system cannot run it.
  const auto exe = dir.path() / "broken";
  std::ofstream(exe) << "not a program\n";
  ::chmod(exe.c_str(), 0700);
  auto b = std::make_unique<wallet_bridge>(io.context(), exe.string(), std::vector<std::string>{},
                                           dir.path().string(), alerts.callback(), fast());
  ASSERT_TRUE(alerts.wait_for("status 1"));
  // Whatever the failed start left behind has run by now.
  io.run([] { return 0; });
  io.run([] { return 0; });
  // Exactly one alert, and no lost link or termination after it.
  EXPECT_EQ(alerts.texts(), std::vector<std::string>{"status 1"});
  EXPECT_EQ(io.run([&] {
    const int status = b->status();
    b.reset();
    return status;
  }),
            1);
}

// options.prepare runs once per pass and returns the path to start. An empty string counts as a
// failed check, so nothing is started and "status 1" follows. A path is started in place of the
// given one, which does not exist.
TEST_F(bridge_fixture, ACheckedCopyIsStartedAndAFailedCheckStartsNothing) {
  for (const bool checked : {false, true}) {
    SCOPED_TRACE(checked);
    alert_log seen;
    pelmo::wallet::wallet_bridge_options options = fast();
    // Copying and checking runs apart from the network thread.
    const std::thread::id network = io.run([] { return std::this_thread::get_id(); });
    std::atomic<bool> apart{false};
    options.prepare = [checked, network, &apart] {
      apart = std::this_thread::get_id() != network;
      return checked ? fake_wallet_path() : std::string();
    };
    // Nothing exists at "unchecked", so a started process can only come from prepare's path.
    auto b = std::make_unique<wallet_bridge>(io.context(), (dir.path() / "unchecked").string(),
                                             std::vector<std::string>{"--", "kav_ri/test"},
                                             dir.path().string(), seen.callback(), options);
    if (checked) {
      ASSERT_TRUE(eventually([&] { return starts_in(dir.path()) >= 1; }));
    } else {
      ASSERT_TRUE(seen.wait_for("status 1"));
    }
    const int pid = io.run([&] {
      b->stop();
      const int p = b->process_id();
      b.reset();
      return p;
    });
    // A positive pid appears only when prepare returned a path.
    EXPECT_EQ(pid > 0, checked);
    EXPECT_TRUE(apart);
    kill_process(pid);
  }
}

// next_wallet_bridge_state gives the new state, or nullopt when the event is not taken in that
// state. For example, launch from stopped or closed is refused, and stop from stopped is refused.
TEST(WalletBridge, TheLifeMovesByItsEvents) {
  using s = wallet_bridge_state;
  using e = wallet_bridge_event;
  struct row {
    wallet_bridge_state from;
    wallet_bridge_event event;
    std::optional<wallet_bridge_state> to;
  };
  const row rows[] = {
      {s::launching, e::launch, s::launching},
      {s::linked, e::launch, s::launching},
      {s::watching, e::launch, s::launching},
      {s::relaunching, e::launch, s::launching},
      {s::stopped, e::launch, std::nullopt},
      {s::closed, e::launch, std::nullopt},
      {s::launching, e::connected, s::linked},
      {s::linked, e::connected, std::nullopt},
      {s::watching, e::connected, std::nullopt},
      {s::stopped, e::connected, std::nullopt},
      {s::launching, e::link_lost, s::watching},
      {s::linked, e::link_lost, s::watching},
      {s::watching, e::link_lost, s::watching},
      {s::relaunching, e::link_lost, std::nullopt},
      {s::stopped, e::link_lost, std::nullopt},
      {s::launching, e::process_ended, s::watching},
      {s::linked, e::process_ended, s::watching},
      {s::relaunching, e::process_ended, std::nullopt},
      {s::stopped, e::process_ended, std::nullopt},
      {s::watching, e::relaunch, s::relaunching},
      {s::launching, e::relaunch, std::nullopt},
      {s::linked, e::relaunch, std::nullopt},
      {s::relaunching, e::relaunch, std::nullopt},
      {s::stopped, e::relaunch, std::nullopt},
      {s::launching, e::stop, s::stopped},
      {s::linked, e::stop, s::stopped},
      {s::relaunching, e::stop, s::stopped},
      {s::stopped, e::stop, std::nullopt},
      {s::closed, e::stop, std::nullopt},
      {s::stopped, e::start, s::watching},
      {s::linked, e::start, std::nullopt},
      {s::relaunching, e::start, std::nullopt},
      {s::closed, e::start, std::nullopt},
      {s::launching, e::close, s::closed},
      {s::linked, e::close, s::closed},
      {s::stopped, e::close, s::closed},
      {s::closed, e::close, std::nullopt},
  };
  for (const row& r : rows)
    EXPECT_EQ(next_wallet_bridge_state(r.from, r.event), r.to)
        << static_cast<int>(r.from) << " " << static_cast<int>(r.event);
}

// An end counts as ended only once both the exit and the closing of output have arrived, in either
// order. If output stays open after the exit, output_deadline forces ended from ending. spawned
// starts a new run from any state except closed.
TEST(WalletBridge, TheProcessLifeReportsAnEndOnceItsOutputIsIn) {
  using s = wallet_process_state;
  using e = wallet_process_event;
  struct row {
    wallet_process_state from;
    wallet_process_event event;
    std::optional<wallet_process_state> to;
  };
  const row rows[] = {
      {s::none, e::spawned, s::running},
      {s::running, e::spawned, s::running},
      {s::ending, e::spawned, s::running},
      {s::ended, e::spawned, s::running},
      {s::closed, e::spawned, std::nullopt},
      {s::running, e::output_closed, s::running_without_output},
      {s::ending, e::output_closed, s::ended},
      {s::none, e::output_closed, std::nullopt},
      {s::running_without_output, e::output_closed, std::nullopt},
      {s::ended, e::output_closed, std::nullopt},
      {s::running, e::exited, s::ending},
      {s::running_without_output, e::exited, s::ended},
      {s::none, e::exited, std::nullopt},
      {s::ending, e::exited, std::nullopt},
      {s::ended, e::exited, std::nullopt},
      {s::ending, e::output_deadline, s::ended},
      {s::running, e::output_deadline, std::nullopt},
      {s::ended, e::output_deadline, std::nullopt},
      {s::none, e::close, s::closed},
      {s::running, e::close, s::closed},
      {s::ending, e::close, s::closed},
      {s::closed, e::close, std::nullopt},
      {s::closed, e::output_deadline, std::nullopt},
  };
  for (const row& r : rows)
    EXPECT_EQ(next_wallet_process_state(r.from, r.event), r.to)
        << static_cast<int>(r.from) << " " << static_cast<int>(r.event);
}

// All values are in nanoseconds, and the third argument is the one-hour cap. A quick failure
// raises the previous delay tenfold from a minimum of 1 s, and a long enough run resets it to 1 s.
TEST(WalletRelaunchDelay, GrowsTenfoldOnQuickFailuresAndResetsAfterARun) {
  constexpr std::int64_t s = 1000000000;
  constexpr std::int64_t hour = 3600 * s;
  struct {
    std::int64_t previous, ran, expected;
  } const cases[] = {
      {0, s, s},                   // first failure: 1 s
      {s, 2 * s, 10 * s},          // then 10 s
      {10 * s, 2 * s, 100 * s},    // 100 s
      {100 * s, 2 * s, 1000 * s},  // 1000 s
      {1000 * s, 300 * s, s},      // 5 minutes of running: 1500 s off, back to 1 s
      {1000 * s, 61 * s, hour},    // 939 s, ten times, is over the cap
      {hour, 2 * s, hour},         // capped at one hour
      {hour, 49 * hour, s},        // a run of more than 48 hours
      {0, 0, s},                   // never a tight loop
  };
  for (const auto& c : cases)
    EXPECT_EQ(pelmo::wallet::next_relaunch_delay(c.previous, c.ran, hour), c.expected)
        << c.previous << " " << c.ran;
}

}  // namespace

}  // namespace pelmo::wallet
