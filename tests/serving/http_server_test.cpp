/*
 * Runs http_server end to end over loopback and checks which handlers get a request and in what
 * order. It also covers the default answers, host and request-line filtering, CORS and preflight
 * lines, exceptions in handlers, stop and restart. Further tests check how the start picks its
 * ports: it moves past taken ports and waits out TIME_WAIT holds through a closed_port_wait clock
 * the test drives. The http_server_test fixture owns the log sink, the handlers and the server;
 * start_with registers handlers before the start. Some tests spawn a python3 child that holds
 * hundreds of connections, running as another user when the test runs as root.
 */
#include "serving/http_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <civetweb.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "serving/http_server_ports.hpp"
#include "session/tcp_table.hpp"
#include "session/web_text.hpp"
#include "tests/support/http_client.hpp"
#include "tests/support/port_runs.hpp"
#include "tests/support/test_log_sink.hpp"
#include "tests/support/wait_scale.hpp"

namespace pelmo::serving {

namespace {

using namespace std::chrono_literals;
using lines = std::vector<std::string>;

// Sends the text as is through mg_write; no header is added.
void write_text(mg_connection* conn, const std::string& text) {
  mg_write(conn, text.data(), text.size());
}

// A bare 200 answer with an exact Content-Length and no CORS or Connection lines, so tests can
// predict every byte.
void answer(mg_connection* conn, const std::string& body) {
  write_text(conn, "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
                       "\r\n\r\n" + body);
}

// A handler whose answer a test scripts; it counts and records its calls.
struct scripted_handler : http_handler {
  using script = std::function<bool(mg_connection*, const mg_request_info*)>;

  // With a null script the handler declines every request (handle_http returns false) and the
  // server offers the request to the next handler.
  explicit scripted_handler(std::string n, script s = nullptr)
      : name(std::move(n)), run(std::move(s)) {}

  // Counting and journaling happen before the script runs, so a handler that then declines is
  // still recorded. The journal therefore shows the order in which handlers were offered a
  // request.
  bool handle_http(mg_connection* conn, const mg_request_info* request) override {
    ++calls;
    {
      std::lock_guard<std::mutex> lock(*journal_mutex);
      // journal stays null unless a test points it at a vector. The mutex is per handler by
      // default, so handlers sharing one journal must also be given one shared mutex.
      if (journal) journal->push_back(name);
    }
    return run ? run(conn, request) : false;
  }
  // Counted for every request this handler was registered for, whether it answered it or not.
  void on_request_end(const mg_connection*) override { ++request_ends; }

  std::string name;
  script run;
  std::atomic<int> calls{0};
  std::atomic<int> request_ends{0};
  // Held by shared_ptr so a test can swap in one mutex shared by several handlers.
  std::shared_ptr<std::mutex> journal_mutex = std::make_shared<std::mutex>();
  std::vector<std::string>* journal = nullptr;
};

using loopback::find_free_run;
using loopback::find_unheld_run;
using loopback::leave_client_time_wait;
using loopback::leave_time_wait;
using loopback::loopback_address;
using loopback::port_holder;
using loopback::wait_scale;

// Counts matching lines, not matches: a line holding the text twice counts once.
int lines_holding(test_log_sink& sink, const std::string& text) {
  int count = 0;
  for (const std::string& line : sink.lines()) count += line.find(text) != std::string::npos;
  return count;
}

class http_server_test : public ::testing::Test {
 protected:
  // The logger is named webui, so the sink's lines carry [webui], which the exception test
  // matches.
  void SetUp() override {
    sink = std::make_shared<test_log_sink>();
    server.set_logger(std::make_shared<spdlog::logger>("webui", sink));
  }
  // Runs even after a failed assertion; stop() on a stopped server does nothing harmful (see the
  // stop-twice test).
  void TearDown() override { server.stop(); }

  // Registers the handlers and starts on three ephemeral ports.
  void start_with(std::initializer_list<http_handler*> handlers) {
    for (http_handler* h : handlers) server.add_handler(h);
    // The 4 is what the slow-connection tests below call the workers ("4 and the reserve").
    server.start(0, std::nullopt, 4);
    ASSERT_TRUE(server.is_running());
    ASSERT_EQ(server.ports().size(), 3u);
    // Later requests go to the first port unless a test asks another.
    port = server.ports().front();
  }

  http_response get(const std::string& target, const http_header_list& headers = {}) {
    return http_request(port, "GET", target, headers);
  }

  // Handlers outlive the server: stop() joins the workers that may still call them.
  template <class H, class... A>
  H& make(A&&... args) {
    // Kept as shared_ptr<void>, which still runs H's destructor. owned is declared before server,
    // so the server is destroyed first and its workers can no longer call a destroyed handler.
    auto handler = std::make_shared<H>(std::forward<A>(args)...);
    owned.push_back(handler);
    return *handler;
  }

  std::shared_ptr<test_log_sink> sink;
  std::vector<std::shared_ptr<void>> owned;
  http_server server;
  int port = 0;
};

// With base 0 all three ports are ephemeral; each one must be served by the same handler list.
TEST_F(http_server_test, starts_on_three_ephemeral_ports_and_serves_each) {
  auto& hello = make<scripted_handler>("hello", [](mg_connection* c, const mg_request_info*) {
    answer(c, "hello");
    return true;
  });
  start_with({&hello});
  // first_port() names the first port of the run the server ended up on.
  EXPECT_EQ(server.first_port(), server.ports().front());
  for (int p : server.ports()) {
    http_response r = http_request(p, "GET", "/");
    EXPECT_EQ(r.status, 200) << p;
    EXPECT_EQ(r.body, "hello");
  }
}

// taken lists the port offsets held by other listeners; first_offset is where the server's
// three-port run starts afterwards.
struct fallback_case {
  std::vector<int> taken;  // offsets from the base port
  bool running;
  int first_offset;  // first_port() - base afterwards
};

// The server needs three consecutive ports and moves its run up one port at a time while any port
// in it is taken. Case {1, 4}: the runs at offsets 0 through 4 each hold 1 or 4, so it settles at
// 5 after five warnings. It tries runs starting at base through base+11, so when offsets 0 to 13
// are all taken it gives up, with first_port() left at base+11.
TEST(http_server_ports, moves_up_past_taken_ports) {
  const fallback_case cases[] = {
      {{}, true, 0},
      {{0}, true, 1},
      {{2}, true, 3},     // attempts at p, p+1, p+2 all include p+2
      {{1, 4}, true, 5},  // every triple from p to p+4 holds a taken port
      {{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13}, false, 11},
      {{11}, true, 0},
      {{13}, true, 0},
  };
  for (const fallback_case& c : cases) {
    // Sixteen free ports cover every port up to base+13 that the server may try.
    int base = find_free_run(16);
    ASSERT_NE(base, 0);
    std::vector<std::unique_ptr<port_holder>> holders;
    for (int offset : c.taken) {
      // port_holder keeps a listener on the port, which is the taken state the server must move
      // past.
      holders.push_back(std::make_unique<port_holder>(base + offset));
      ASSERT_TRUE(holders.back()->held());
    }
    auto sink = std::make_shared<test_log_sink>();
    http_server server;
    server.set_logger(std::make_shared<spdlog::logger>("webui", sink));
    server.start(base, std::nullopt, 2);
    EXPECT_EQ(server.is_running(), c.running) << "taken " << c.taken.size();
    EXPECT_EQ(server.first_port(), base + c.first_offset);
    // Each move is a warning; the library's complaints are an error only when no
    // attempt succeeds.
    EXPECT_EQ(lines_holding(*sink, "[warning] Can't listen on 127.0.0.1:"),
              c.running ? c.first_offset : 11);
    EXPECT_EQ(lines_holding(*sink, "[error]"), c.running ? 0 : 1);
    if (!c.running) {
      EXPECT_TRUE(sink->contains("[error] Can't listen on 127.0.0.1 at any port from " +
                                 std::to_string(base) + " to " + std::to_string(base + 13) +
                                 ": cannot bind to 127.0.0.1:"));
    }
    if (c.running) {
      std::vector<int> expected = {base + c.first_offset, base + c.first_offset + 1,
                                   base + c.first_offset + 2};
      EXPECT_EQ(server.ports(), expected);
      // A 404 from the middle port shows the server listens there; no handler was added, so
      // nothing claims the request.
      EXPECT_EQ(http_request(expected[1], "GET", "/").status, 404);
    } else {
      // A failed start leaves no ports even though first_port() still names the last run tried.
      EXPECT_TRUE(server.ports().empty());
    }
    server.stop();
  }
}

// A restart right after serving: the connections the last server closed still
// hold its ports in TIME_WAIT, and the new one binds them all the same.
TEST(http_server_ports, binds_ports_held_only_in_time_wait) {
  // A run of three free ports, which the server takes whole.
  const int base = find_free_run(3);
  ASSERT_NE(base, 0);
  // Leaves each port held only by a closed connection in TIME_WAIT.
  for (int i = 0; i < 3; ++i) leave_time_wait(base + i);
  {
    // A listener without SO_REUSEADDR could not have them.
    const int plain = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address = loopback_address(base);
    // The failing plain bind proves the ports really are held before the server binds them all the
    // same.
    EXPECT_NE(::bind(plain, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ::close(plain);
  }
  http_server server;
  server.start(base, std::nullopt, 2);
  ASSERT_TRUE(server.is_running());
  EXPECT_EQ(server.first_port(), base);
  // The server got the exact run it asked for: it did not move.
  EXPECT_EQ(server.ports(), (std::vector<int>{base, base + 1, base + 2}));
  EXPECT_EQ(http_request(base + 2, "GET", "/").status, 404);
  server.stop();
}

// The server's wait on a clock that moves only when the server sleeps; the
// server calls it on the test's thread.
struct stepped_clock {
  // now() reads the member, and sleep() adds the pause to it, counts the sleep and runs on_sleep,
  // so no real time passes. With a 1 s limit and the 250 ms pauses asserted below, the wait ends
  // after 4 sleeps. The lambdas capture this, so the clock must outlive every use the server makes
  // of the wait.
  closed_port_wait wait(std::chrono::milliseconds limit) {
    closed_port_wait w;
    w.limit = limit;
    w.now = [this] { return now; };
    w.sleep = [this](std::chrono::milliseconds pause) {
      now += pause;
      ++sleeps;
      if (on_sleep) on_sleep();
    };
    return w;
  }

  std::chrono::steady_clock::time_point now{};
  int sleeps = 0;
  // Lets a test change the ports' state in the middle of the wait, after a given sleep.
  std::function<void()> on_sleep;
};

// closed, reused and live are offsets held in three different ways; waits says whether the server
// should sleep at all.
struct closed_port_case {
  std::vector<int> closed;  // offsets held in TIME_WAIT by another program's client
  std::vector<int> reused;  // offsets held in TIME_WAIT by a listener's connection
  std::vector<int> live;    // offsets with a listener
  bool waits;
  int first_offset;  // first_port() - base afterwards
};

// Connections in TIME_WAIT that no option of ours binds over: the server waits
// for them (here until the limit passes) before it moves its ports; a port a live
// socket holds moves them at once.
TEST(http_server_ports, waits_only_for_ports_that_closed_connections_hold) {
  // Case 1: offset 1 is only in TIME_WAIT, so the server waits the full limit, then moves past it;
  // runs 0 and 1 hold offset 1, so it lands at 2. Case 2 shows that ports the server can bind over
  // add no wait. Cases 3 and 4 show that a live listener in the run moves it at once, even when
  // another port in the run is only in TIME_WAIT.
  const closed_port_case cases[] = {
      {{1}, {}, {}, true, 2},
      {{1}, {0, 2}, {}, true, 2},  // the ports that bind all the same are not waited for
      {{}, {}, {0}, false, 1},
      {{1}, {}, {2}, false, 3},
  };
  for (const closed_port_case& c : cases) {
    // find_unheld_run, unlike find_free_run, also avoids ports that TIME_WAIT connections hold, so
    // only the case's own holds count.
    const int base = find_unheld_run(6);
    ASSERT_NE(base, 0);
    for (int offset : c.closed) {
      ASSERT_NO_FATAL_FAILURE(leave_client_time_wait(base + offset));
      // Confirms each closed port is one the TCP table sees only in TIME_WAIT and that a listener
      // can't bind, which is what starts the wait.
      EXPECT_EQ(pelmo::session::local_tcp_port_hold(base + offset),
                pelmo::session::tcp_port_hold::time_wait_only);
      EXPECT_FALSE(can_bind_listener("127.0.0.1", base + offset));
    }
    // These TIME_WAIT holds come from a listener's connection, which the server binds over.
    for (int offset : c.reused) ASSERT_NO_FATAL_FAILURE(leave_time_wait(base + offset));
    std::vector<std::unique_ptr<port_holder>> holders;
    for (int offset : c.live) {
      holders.push_back(std::make_unique<port_holder>(base + offset));
      ASSERT_TRUE(holders.back()->held());
      EXPECT_EQ(pelmo::session::local_tcp_port_hold(base + offset),
                pelmo::session::tcp_port_hold::live);
    }
    auto sink = std::make_shared<test_log_sink>();
    stepped_clock clock;
    http_server server;
    server.set_logger(std::make_shared<spdlog::logger>("webui", sink));
    // The 1 s limit keeps the four sleeps counted below small and exact.
    server.set_closed_port_wait(clock.wait(1s));
    server.start(base, std::nullopt, 2);
    ASSERT_TRUE(server.is_running());
    EXPECT_EQ(server.first_port(), base + c.first_offset);
    EXPECT_EQ(clock.sleeps, c.waits ? 4 : 0) << "every 250 ms for 1 s";
    EXPECT_EQ(lines_holding(*sink, "[warning] Port"), c.waits ? 1 : 0);
    // In every waiting case the wait is for offset 1, and only one such line is logged.
    EXPECT_EQ(sink->contains("[warning] Port " + std::to_string(base + 1) +
                             " on 127.0.0.1 is held only by closed connections (TIME_WAIT)"),
              c.waits);
    server.stop();
  }
}

// Once the closed connections end, the server binds the ports it was asked for.
TEST(http_server_ports, binds_the_asked_for_ports_once_closed_connections_end) {
  const int base = find_unheld_run(4);
  ASSERT_NE(base, 0);
  // A socket only bound, without SO_REUSEADDR, keeps the port from the server as
  // such a connection does, and goes when the test wants; the table calls it one.
  int holder = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address = loopback_address(base + 1);
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  EXPECT_FALSE(can_bind_listener("127.0.0.1", base + 1));

  auto sink = std::make_shared<test_log_sink>();
  stepped_clock clock;
  closed_port_wait wait = clock.wait(65s);
  // The hold check is replaced so the table reports base+1 as time_wait_only exactly while the
  // test's bound socket stays open.
  wait.hold = [&](int port) {
    return port == base + 1 && holder >= 0 ? pelmo::session::tcp_port_hold::time_wait_only
                                           : pelmo::session::tcp_port_hold::none;
  };
  // Freeing the port during the third sleep must end the wait right there; the count staying at 3
  // shows the server checks again after every pause.
  clock.on_sleep = [&] {
    if (clock.sleeps == 3) {
      ::close(holder);
      holder = -1;
    }
  };
  http_server server;
  server.set_logger(std::make_shared<spdlog::logger>("webui", sink));
  server.set_closed_port_wait(wait);
  // The 65 s limit would need 260 sleeps; the test ends after 3.
  server.start(base, std::nullopt, 2);
  ASSERT_TRUE(server.is_running());
  EXPECT_EQ(server.ports(), (std::vector<int>{base, base + 1, base + 2}));
  // Three 250 ms pauses are 750 ms on the stepped clock, which the info line reports as 0 s.
  EXPECT_EQ(clock.sleeps, 3);
  EXPECT_EQ(lines_holding(*sink, "held only by closed connections (TIME_WAIT); waiting up to 65 s"),
            1);
  // The failed first attempt is no error: the ports came free.
  EXPECT_TRUE(sink->contains("[info] Port " + std::to_string(base + 1) +
                             " on 127.0.0.1 came free after 0 s"));
  EXPECT_EQ(lines_holding(*sink, "[error]"), 0);
  EXPECT_EQ(http_request(base + 1, "GET", "/").status, 404);
  server.stop();
  // The holder is normally closed inside on_sleep already; the check only covers a run that never
  // slept.
  if (holder >= 0) ::close(holder);
}

// The wait is told where the user looks at any log level: the notice logger the
// owner names, not the server's own.
TEST(http_server_ports, the_wait_goes_to_the_notice_logger) {
  const int base = find_unheld_run(4);
  ASSERT_NE(base, 0);
  // A bound socket without listen, reported as time_wait_only by the hold override below, stands
  // for the closed connection on base.
  int holder = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address = loopback_address(base);
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  auto own = std::make_shared<test_log_sink>();
  auto notice = std::make_shared<test_log_sink>();
  stepped_clock clock;
  closed_port_wait wait = clock.wait(65s);
  wait.hold = [&](int port) {
    return port == base && holder >= 0 ? pelmo::session::tcp_port_hold::time_wait_only
                                       : pelmo::session::tcp_port_hold::none;
  };
  // Frees the port during the first sleep, so the wait ends after one pause.
  clock.on_sleep = [&] {
    ::close(holder);
    holder = -1;
  };
  http_server server;
  server.set_logger(std::make_shared<spdlog::logger>("webui", own));
  // The notice logger gets the waiting warning; the server's own logger still gets the info line
  // that the port came free.
  server.set_notice_logger(std::make_shared<spdlog::logger>("LaunchWebUI", notice));
  server.set_closed_port_wait(wait);
  server.start(base, std::nullopt, 2);
  ASSERT_TRUE(server.is_running());
  EXPECT_TRUE(notice->contains("[LaunchWebUI] [warning] Port " + std::to_string(base) +
                               " on 127.0.0.1 is held only by closed connections (TIME_WAIT); "
                               "waiting up to 65 s for them to end before moving to other ports"));
  // The warning goes to the notice logger only, not to both.
  EXPECT_EQ(lines_holding(*own, "held only by closed connections"), 0);
  EXPECT_TRUE(own->contains("[info] Port " + std::to_string(base) + " on 127.0.0.1 came free"));
  server.stop();
  if (holder >= 0) ::close(holder);
}

// A start that waits for its ports, called off by the owner's stop from another
// thread: the wait ends and the server stays stopped on the asked-for ports.
TEST(http_server_ports, a_stop_during_the_wait_ends_it_and_leaves_the_server_stopped) {
  // No closed_port_wait is set, so the wait runs on real time with the 65 s limit the log names.
  const int base = find_unheld_run(6);
  ASSERT_NE(base, 0);
  ASSERT_NO_FATAL_FAILURE(leave_client_time_wait(base));
  auto sink = std::make_shared<test_log_sink>();
  http_server server;
  server.set_logger(std::make_shared<spdlog::logger>("webui", sink));
  // start() blocks on this thread during the wait, so the stop has to come from another one.
  std::thread stopper([&] {
    // Until the wait began, or long after the connection's minute.
    sink->wait_for("waiting up to 65 s", 120s);
    server.abort_start();
  });
  // Returns only once the wait has ended, here through abort_start.
  server.start(base, std::nullopt, 2);
  stopper.join();
  // Without the stop the wait would have lasted until the port came free, and the
  // server would run.
  EXPECT_FALSE(server.is_running());
  // The run was not moved: first_port() stays on the asked-for base.
  EXPECT_EQ(server.first_port(), base);
  EXPECT_TRUE(sink->contains("[info] Stopped waiting for port " + std::to_string(base) +
                             " on 127.0.0.1 after "));
  EXPECT_TRUE(sink->contains("s: the start was called off"));
  EXPECT_EQ(lines_holding(*sink, "[error]"), 0);
  EXPECT_EQ(lines_holding(*sink, "[warning] Can't listen"), 0) << "the ports were not moved";
}

// A stop before the start: a start whose ports are free still binds them, one
// that would wait does not.
TEST(http_server_ports, a_stop_before_the_start_keeps_it_from_waiting) {
  // abort_start before any start stays set: the free start at base+3 still runs, and after stop()
  // the later start at base gives up without sleeping.
  const int base = find_unheld_run(6);
  ASSERT_NE(base, 0);
  stepped_clock clock;
  http_server server;
  auto sink = std::make_shared<test_log_sink>();
  server.set_logger(std::make_shared<spdlog::logger>("webui", sink));
  server.set_closed_port_wait(clock.wait(65s));
  server.abort_start();
  // Offsets 3 to 5 are free, so this start needs no wait and binds despite the earlier
  // abort_start.
  server.start(base + 3, std::nullopt, 2);
  EXPECT_TRUE(server.is_running());
  server.stop();

  ASSERT_NO_FATAL_FAILURE(leave_client_time_wait(base + 1));
  server.start(base, std::nullopt, 2);
  EXPECT_FALSE(server.is_running());
  EXPECT_EQ(server.first_port(), base);
  // Zero sleeps: the called-off start ends before its first pause, hence the 0 s in the log line.
  EXPECT_EQ(clock.sleeps, 0);
  EXPECT_TRUE(sink->contains("[info] Stopped waiting for port " + std::to_string(base + 1) +
                             " on 127.0.0.1 after 0 s: the start was called off"));
  EXPECT_EQ(lines_holding(*sink, "[error]"), 0);
}

// A second start() on a running server restarts it on new ports; two stop() calls in a row leave
// it stopped with no ports.
TEST_F(http_server_test, start_on_running_server_restarts_and_stop_twice_is_harmless) {
  start_with({});
  int old_port = port;
  server.start(0, std::nullopt, 2);
  ASSERT_TRUE(server.is_running());
  EXPECT_EQ(http_request(server.ports().front(), "GET", "/x").status, 404);
  server.stop();
  EXPECT_FALSE(server.is_running());
  EXPECT_TRUE(server.ports().empty());
  server.stop();
  EXPECT_FALSE(server.is_running());
  // The old port no longer accepts; http_request reports the refused connection by throwing
  // runtime_error.
  EXPECT_THROW(http_request(old_port, "GET", "/"), std::runtime_error);
}

TEST_F(http_server_test, stop_waits_for_the_request_in_progress) {
  std::mutex m;
  std::condition_variable cv;
  bool entered = false, released = false;
  std::atomic<bool> finished{false};
  // Blocks inside the handler until released, so stop() is called while a worker is in the middle
  // of a request.
  auto& slow = make<scripted_handler>("slow", [&](mg_connection* c, const mg_request_info*) {
    std::unique_lock<std::mutex> lock(m);
    entered = true;
    cv.notify_all();
    cv.wait(lock, [&] { return released; });
    answer(c, "late");
    finished = true;
    return true;
  });
  start_with({&slow});

  http_response late;
  // The request runs on its own thread because it can't finish until the handler is released.
  std::thread client([&] { late = get("/slow"); });
  {
    std::unique_lock<std::mutex> lock(m);
    // stop() must only be called once the handler has really been entered, or there would be no
    // request in progress to wait for.
    ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return entered; }));
  }
  // stop() belongs to the owner's thread; the handler is let go from another.
  std::thread releaser([&] {
    {
      std::lock_guard<std::mutex> lock(m);
      released = true;
    }
    cv.notify_all();
  });
  // Blocks until the handler returns, so finished must already be true when it comes back.
  server.stop();
  releaser.join();
  EXPECT_TRUE(finished);
  EXPECT_FALSE(server.is_running());
  client.join();
  // civetweb drops writes once it is stopping: the answer arrives whole or not at all.
  EXPECT_TRUE(late.body == "late" || late.status == 0) << late.raw;
}

// origin nullptr sends no Origin header; private_network adds the Request-Private-Network header.
struct cors_case {
  const char* origin;  // nullptr: no Origin header
  bool private_network;
  lines expected_headers;
};

// Only exact, case-sensitive matches from the allowed table get the Allow-Origin and Credentials
// lines. A trailing slash, changed case, "null" or no origin leave just Vary: Origin.
// Allow-Private-Network is added only when an allowed origin asks for it.
TEST_F(http_server_test, forbidden_answer_carries_cors_lines_for_allowed_origins_only) {
  auto& refuse = make<scripted_handler>("refuse", [](mg_connection* c, const mg_request_info*) {
    send_forbidden(c);
    return true;
  });
  start_with({&refuse});
  const cors_case cases[] = {
      {"http://127.0.0.1:38565",
       false,
       {"Vary: Origin", "Access-Control-Allow-Origin: http://127.0.0.1:38565",
        "Access-Control-Allow-Credentials: true", "Content-Length: 0"}},
      {"http://127.0.0.1:19575",
       true,
       {"Vary: Origin", "Access-Control-Allow-Origin: http://127.0.0.1:19575",
        "Access-Control-Allow-Credentials: true", "Access-Control-Allow-Private-Network: true",
        "Content-Length: 0"}},
      {"https://app.pelmora.example",
       false,
       {"Vary: Origin", "Access-Control-Allow-Origin: https://app.pelmora.example",
        "Access-Control-Allow-Credentials: true", "Content-Length: 0"}},
      {"http://127.0.0.1:38565/", true, {"Vary: Origin", "Content-Length: 0"}},
      {"HTTP://127.0.0.1:38565", false, {"Vary: Origin", "Content-Length: 0"}},
      {"https://APP.pelmora.example", false, {"Vary: Origin", "Content-Length: 0"}},
      {"https://evil.example", true, {"Vary: Origin", "Content-Length: 0"}},
      {"null", false, {"Vary: Origin", "Content-Length: 0"}},
      {nullptr, true, {"Vary: Origin", "Content-Length: 0"}},
  };
  for (const cors_case& c : cases) {
    http_header_list headers;
    if (c.origin) headers.emplace_back("Origin", c.origin);
    if (c.private_network) headers.emplace_back("Access-Control-Request-Private-Network", "true");
    // The path doesn't matter: the one handler refuses every request.
    http_response r = get("/store/x", headers);
    EXPECT_EQ(r.status_line, "HTTP/1.1 403 Forbidden") << (c.origin ? c.origin : "none");
    EXPECT_EQ(r.header_lines(), c.expected_headers) << (c.origin ? c.origin : "none");
    EXPECT_EQ(r.body, "");
  }
}

// The table has 15 entries: the two loopback origins at indexes 6 and 7, and every other entry an
// https origin on one fixed domain.
TEST(http_server_origins, table_has_fifteen_entries_with_the_loopback_pair_seventh_and_eighth) {
  const auto& origins = allowed_origins();
  ASSERT_EQ(origins.size(), 15u);
  EXPECT_EQ(origins[6], "http://127.0.0.1:19575");
  EXPECT_EQ(origins[7], "http://127.0.0.1:38565");
  for (std::size_t i = 0; i < origins.size(); ++i) {
    if (i == 6 || i == 7) continue;
    EXPECT_EQ(origins[i].rfind("https://", 0), 0u) << origins[i];
    EXPECT_NE(origins[i].find("pelmora.example"), std::string::npos) << origins[i];
  }
}

struct preflight_case {
  std::vector<std::string> methods;
  const char* origin;
  bool private_network;
  lines expected_headers;
};

// methods is captured by reference and reassigned for each case, so every preflight lists that
// case's methods. The expected lines show them sorted and deduplicated, with OPTIONS always added.
// An empty list still gives "Access-Control-Allow-Methods: OPTIONS".
TEST_F(http_server_test, preflight_lists_sorted_methods_only_for_allowed_origins) {
  std::vector<std::string> methods;
  auto& preflight =
      make<scripted_handler>("preflight", [&](mg_connection* c, const mg_request_info* r) {
        // Only OPTIONS requests are answered as preflights; anything else is declined.
        if (!is_options_request(r)) return false;
        send_preflight_response(c, methods);
        return true;
      });
  start_with({&preflight});
  const preflight_case cases[] = {
      {{"GET", "POST", "PUT", "DELETE"},
       "http://127.0.0.1:38565",
       false,
       {"Content-Length: 0", "Vary: Origin", "Access-Control-Allow-Origin: http://127.0.0.1:38565",
        "Access-Control-Allow-Credentials: true",
        "Access-Control-Allow-Methods: DELETE, GET, OPTIONS, POST, PUT",
        "Access-Control-Allow-Headers: Content-Type, X-Kavri-Token",
        "Access-Control-Max-Age: 86400"}},
      {{"PUT", "GET", "DELETE", "GET", "OPTIONS"},
       "https://pelmora.example",
       true,
       {"Content-Length: 0", "Vary: Origin", "Access-Control-Allow-Origin: https://pelmora.example",
        "Access-Control-Allow-Credentials: true", "Access-Control-Allow-Private-Network: true",
        "Access-Control-Allow-Methods: DELETE, GET, OPTIONS, PUT",
        "Access-Control-Allow-Headers: Content-Type, X-Kavri-Token",
        "Access-Control-Max-Age: 86400"}},
      {{},
       "http://127.0.0.1:19575",
       false,
       {"Content-Length: 0", "Vary: Origin", "Access-Control-Allow-Origin: http://127.0.0.1:19575",
        "Access-Control-Allow-Credentials: true", "Access-Control-Allow-Methods: OPTIONS",
        "Access-Control-Allow-Headers: Content-Type, X-Kavri-Token",
        "Access-Control-Max-Age: 86400"}},
      {{"GET", "POST"}, "https://evil.example", true, {"Content-Length: 0", "Vary: Origin"}},
      {{"GET", "POST"}, nullptr, false, {"Content-Length: 0", "Vary: Origin"}},
  };
  for (const preflight_case& c : cases) {
    methods = c.methods;
    http_header_list headers = {{"Access-Control-Request-Method", "POST"}};
    if (c.origin) headers.emplace_back("Origin", c.origin);
    // The header's value is empty, yet the second case still gets Allow-Private-Network, so the
    // header only has to be present.
    if (c.private_network) headers.emplace_back("Access-Control-Request-Private-Network", "");
    http_response r = http_request(port, "OPTIONS", "/gui/", headers);
    EXPECT_EQ(r.status_line, "HTTP/1.1 200 OK");
    EXPECT_EQ(r.header_lines(), c.expected_headers) << (c.origin ? c.origin : "none");
    EXPECT_EQ(r.body, "");
  }
}

// local_uri arrives percent-decoded and normalised while the query string stays raw. Example:
// /x%20y/../gui/ becomes /gui/ and a=%41+b stays %41+b. user_data is the server itself.
TEST_F(http_server_test, handlers_see_decoded_path_raw_query_and_remote_address) {
  std::mutex m;
  std::string path, query_a, method;
  std::string remote;
  auto& inspect =
      make<scripted_handler>("inspect", [&](mg_connection* c, const mg_request_info* r) {
        std::lock_guard<std::mutex> lock(m);
        path = r->local_uri;
        query_a = pelmo::session::query_arg(r->query_string, "a");
        method = r->request_method;
        remote = r->remote_addr;
        EXPECT_EQ(r->user_data, &server);
        answer(c, "ok");
        return true;
      });
  start_with({&inspect});
  ASSERT_EQ(get("/x%20y/../gui/?a=%41+b&c=1").status, 200);
  {
    std::lock_guard<std::mutex> lock(m);
    EXPECT_EQ(path, "/gui/");
    EXPECT_EQ(query_a, "%41+b");
    EXPECT_EQ(method, "GET");
    EXPECT_EQ(remote, "127.0.0.1");
  }
  // Repeated slashes collapse, dot segments resolve, %2e%2e counts as .. and can't climb above the
  // root, and %2F is decoded into a plain slash.
  const std::pair<const char*, const char*> paths[] = {
      {"//gui//x", "/gui/x"}, {"/a/./b/../../c", "/c"}, {"/%2e%2e/x", "/x"}, {"/a%2Fb", "/a/b"}};
  for (const auto& [target, expected] : paths) {
    ASSERT_EQ(get(target).status, 200) << target;
    std::lock_guard<std::mutex> lock(m);
    EXPECT_EQ(path, expected) << target;
    // Without a query, query_arg gives an empty string.
    EXPECT_EQ(query_a, "") << target;
  }
}

TEST_F(http_server_test, first_handler_that_answers_wins) {
  std::vector<std::string> journal;
  // No script, so it declines and the request moves on to the next handler.
  auto& declines = make<scripted_handler>("declines");
  auto& claims = make<scripted_handler>("claims", [](mg_connection* c, const mg_request_info*) {
    answer(c, "from claims");
    return true;
  });
  auto& later = make<scripted_handler>("later", [](mg_connection* c, const mg_request_info*) {
    answer(c, "from later");
    return true;
  });
  // One journal, one lock for all three.
  auto shared_lock = std::make_shared<std::mutex>();
  for (scripted_handler* h : {&declines, &claims, &later}) {
    h->journal_mutex = shared_lock;
    h->journal = &journal;
  }
  start_with({&declines, &claims, &later});

  http_response r = get("/anything");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "from claims");
  EXPECT_EQ(declines.calls, 1);
  EXPECT_EQ(claims.calls, 1);
  // Once claims answers, later is never offered the request.
  EXPECT_EQ(later.calls, 0);
  std::lock_guard<std::mutex> lock(*shared_lock);
  EXPECT_EQ(journal, (lines{"declines", "claims"}));
}

// on_request_end reaches every registered handler, including one that declined, and it can come
// after the client already has the answer.
TEST_F(http_server_test, every_handler_hears_the_request_end) {
  auto& a = make<scripted_handler>("a");
  auto& b = make<scripted_handler>("b", [](mg_connection* c, const mg_request_info*) {
    answer(c, "b");
    return true;
  });
  start_with({&a, &b});
  ASSERT_EQ(get("/").status, 200);
  ASSERT_EQ(get("/").status, 200);
  // The end callback runs after the answer went out; wait for it.
  auto deadline = std::chrono::steady_clock::now() + 10s;
  // Polls for up to 10 s rather than asserting at once.
  while ((a.request_ends < 2 || b.request_ends < 2) &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_EQ(a.request_ends, 2);
  EXPECT_EQ(b.request_ends, 2);
}

TEST_F(http_server_test, removed_handlers_are_no_longer_offered_requests) {
  std::vector<std::string> journal;
  auto shared_lock = std::make_shared<std::mutex>();
  auto& a = make<scripted_handler>("a");
  auto& b = make<scripted_handler>("b");
  auto& claims = make<scripted_handler>("claims", [](mg_connection* c, const mg_request_info*) {
    answer(c, "claims");
    return true;
  });
  scripted_handler never_added("never");
  for (scripted_handler* h : {&a, &b, &claims}) {
    h->journal_mutex = shared_lock;
    h->journal = &journal;
  }
  // a is registered twice, so it is offered each request twice.
  start_with({&a, &b, &a, &claims});

  // Clears the journal before the request, so each result shows the handlers offered that one
  // request.
  auto walk = [&] {
    {
      std::lock_guard<std::mutex> lock(*shared_lock);
      journal.clear();
    }
    http_response r = get("/");
    std::lock_guard<std::mutex> lock(*shared_lock);
    return std::make_pair(r.status, journal);
  };
  EXPECT_EQ(walk(), std::make_pair(200, lines{"a", "b", "a", "claims"}));
  // Only the first a goes; the second registration still sees requests, after b.
  server.remove_handler(&a);  // the first occurrence only
  EXPECT_EQ(walk(), std::make_pair(200, lines{"b", "a", "claims"}));
  // Removing a handler that was never added changes nothing.
  server.remove_handler(&never_added);
  EXPECT_EQ(walk(), std::make_pair(200, lines{"b", "a", "claims"}));
  server.remove_handler(&claims);
  // With claims gone nobody answers, and the server falls back to 404 after both decline.
  EXPECT_EQ(walk(), std::make_pair(404, lines{"b", "a"}));
  server.remove_handler(&a);
  server.remove_handler(&b);
  EXPECT_EQ(walk(), std::make_pair(404, lines{}));
}

// While its owner stops, the server answers every request "unavailable" instead of
// "not found", with the CORS lines the web UI needs to read the status.
TEST_F(http_server_test, refused_requests_are_answered_unavailable_until_the_next_start) {
  auto& claims = make<scripted_handler>("claims", [](mg_connection* c, const mg_request_info*) {
    answer(c, "claims");
    return true;
  });
  start_with({&claims});
  ASSERT_EQ(get("/gui/").status, 200);

  server.refuse_requests();
  server.remove_handler(&claims);
  for (const char* target : {"/gui/?action=list", "/store/x", "/"}) {
    const http_response r = get(target, {{"Origin", "http://127.0.0.1:38565"}});
    EXPECT_EQ(r.status_line, "HTTP/1.1 503 Service Unavailable") << target;
    EXPECT_EQ(
        r.header_lines(),
        (lines{"Vary: Origin", "Access-Control-Allow-Origin: http://127.0.0.1:38565",
               "Access-Control-Allow-Credentials: true", "Content-Length: 0", "Connection: close"}))
        << target;
  }
  EXPECT_EQ(claims.calls, 1);

  // A new start ends the refusal: with the handler added back, the same path answers 200 again.
  server.add_handler(&claims);
  server.start(0, std::nullopt, 4);
  ASSERT_TRUE(server.is_running());
  port = server.ports().front();
  EXPECT_EQ(get("/gui/").status, 200);
}

TEST_F(http_server_test, exception_in_a_handler_is_answered_with_500_json) {
  // Throws a non-std exception for kind=int and a runtime_error otherwise, covering both kinds the
  // server catches.
  auto& thrower =
      make<scripted_handler>("thrower", [](mg_connection*, const mg_request_info* r) -> bool {
        if (pelmo::session::query_arg(r->query_string, "kind") == "int") throw 42;
        throw std::runtime_error("bad input");
      });
  auto& later = make<scripted_handler>("later");
  start_with({&thrower, &later});

  for (const char* target : {"/x?kind=std", "/x?kind=int"}) {
    http_response r = get(target, {{"Origin", "http://127.0.0.1:38565"}});
    // Both kinds give 500 with a JSON body and CORS lines, and the next handler is never offered
    // the request.
    EXPECT_EQ(r.status_line, "HTTP/1.1 500 Internal Server Error") << target;
    EXPECT_EQ(r.header("Content-Type"), "application/json");
    EXPECT_EQ(r.header("Access-Control-Allow-Origin"), "http://127.0.0.1:38565");
    EXPECT_EQ(nlohmann::json::parse(r.body), nlohmann::json({{"error", "internal error"}}));
  }
  EXPECT_EQ(later.calls, 0);
  // A std::exception is logged with its what(); anything else is logged as unknown exception.
  EXPECT_TRUE(sink->contains("[webui] [error] Exception thrown in request handler: bad input"));
  EXPECT_TRUE(sink->contains("Exception thrown in request handler: unknown exception"));
  // The workers live on.
  thrower.run = nullptr;
  EXPECT_EQ(get("/").status, 404);
}

struct host_case {
  // nullptr sends an HTTP/1.0 request with no Host line at all, which is allowed.
  const char* host;  // nullptr: no Host line (HTTP/1.0)
  bool allowed;
};

TEST_F(http_server_test, foreign_host_names_are_refused_before_any_handler) {
  auto& ok = make<scripted_handler>("ok", [](mg_connection* c, const mg_request_info*) {
    answer(c, "ok");
    return true;
  });
  start_with({&ok});
  const std::string own = "127.0.0.1:" + std::to_string(port);
  const host_case cases[] = {
      {own.c_str(), true},
      {"127.0.0.1", true},
      {"127.0.0.1:1", true},
      {"localhost", true},
      {"localhost:38565", true},
      {"LocalHost:80", true},
      {"[::1]", true},
      {"[::1]:38565", true},
      {"127.0.0.2", true},
      {"[::ffff:127.0.0.1]", true},
      {nullptr, true},
      {"evil.example", false},
      {"evil.example:38565", false},
      {"127.0.0.1.evil.example", false},
      {"localhost.evil.example", false},
      {"127.1", false},
      {"0.0.0.0", false},
      {"127.0.0.1:", false},
      {"127.0.0.1:80a", false},
      {"[::1", false},
      {"[::1]x", false},
      {"", false},
  };
  for (const host_case& c : cases) {
    int before = ok.calls;
    // Sent raw, since the case needs exact control over the Host line or its absence.
    std::string request =
        c.host ? "GET / HTTP/1.1\r\nHost: " + std::string(c.host) + "\r\nConnection: close\r\n\r\n"
               : std::string("GET / HTTP/1.0\r\n\r\n");
    http_response r = http_send_raw(port, request);
    if (c.allowed) {
      EXPECT_EQ(r.status, 200) << (c.host ? c.host : "none");
      EXPECT_EQ(ok.calls, before + 1);
    } else {
      EXPECT_EQ(r.status_line, "HTTP/1.1 403 Forbidden (invalid host)") << c.host;
      EXPECT_EQ(r.header_lines(), lines{"Content-Length: 0"}) << c.host;
      EXPECT_EQ(ok.calls, before) << c.host;
    }
  }
}

TEST_F(http_server_test, unclaimed_requests_get_the_default_answers) {
  auto& declines = make<scripted_handler>("declines");
  start_with({&declines});

  // A foreign origin's OPTIONS that no handler claims gets the default Allow list, with no CORS
  // lines.
  http_response options = http_request(
      port, "OPTIONS", "/gui/",
      {{"Origin", "https://evil.example"}, {"Access-Control-Request-Method", "DELETE"}});
  EXPECT_EQ(options.status_line, "HTTP/1.1 200 OK");
  EXPECT_EQ(options.header_lines(),
            (lines{"Allow: GET, POST, HEAD, CONNECT, PUT, DELETE, OPTIONS", "Content-Length: 0"}));

  for (const char* method : {"GET", "POST", "PUT", "DELETE", "HEAD"}) {
    http_response r = http_request(port, method, "/index.html");
    EXPECT_EQ(r.status_line, "HTTP/1.1 404 Not Found") << method;
    EXPECT_EQ(r.header_lines(), lines{"Content-Length: 0"}) << method;
  }
  // Six calls, one OPTIONS and five other methods, show that the declining handler was offered
  // each request before the defaults.
  EXPECT_EQ(declines.calls, 6);
}

// Absolute-form, asterisk and relative targets are rejected without a 200 and never reach a
// handler.
TEST_F(http_server_test, requests_naming_another_resource_never_reach_a_handler) {
  auto& claims = make<scripted_handler>("claims", [](mg_connection* c, const mg_request_info*) {
    answer(c, "x");
    return true;
  });
  start_with({&claims});
  for (const char* target : {"http://evil.example/", "http://127.0.0.1/x", "*", "x"}) {
    http_response r = http_send_raw(port, "GET " + std::string(target) +
                                              " HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                                              "Connection: close\r\n\r\n");
    EXPECT_NE(r.status, 200) << target;
  }
  EXPECT_EQ(claims.calls, 0);
}

TEST_F(http_server_test, slow_clients_do_not_keep_others_waiting) {
  auto& handler = make<scripted_handler>("ping", [](mg_connection* c, const mg_request_info* r) {
    if (std::strcmp(r->local_uri, "/ping") != 0) {
      // Answered without reading the announced body, so the server has to close that connection
      // itself.
      send_forbidden(c);  // refused with its body unread
      return true;
    }
    answer(c, "pong");
    return true;
  });
  start_with({&handler});

  // Thirty clients stall in their headers, thirty announce a large body that is
  // refused, and all of them trickle bytes.
  std::vector<std::unique_ptr<loopback_connection>> slow_headers, slow_bodies;
  for (int i = 0; i < 30; ++i) {
    // Each slow-header connection sends a request line and Host but never the blank line ending
    // the head.
    slow_headers.push_back(std::make_unique<loopback_connection>(port));
    slow_headers.back()->send("GET /ping HTTP/1.1\r\nHost: 127.0.0.1\r\n");
    slow_bodies.push_back(std::make_unique<loopback_connection>(port));
    slow_bodies.back()->send(
        "POST /upload HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 1000000\r\n\r\nabc");
  }
  std::mutex m;
  std::condition_variable cv;
  bool done = false;
  std::thread trickler([&] {
    std::unique_lock<std::mutex> lock(m);
    // wait_for returns true only once done is set, so the loop sends a byte to every connection
    // every 200 ms until stop_trickling.
    while (!cv.wait_for(lock, 200ms, [&] { return done; })) {
      for (auto* list : {&slow_headers, &slow_bodies}) {
        for (auto& c : *list) {
          try {
            // send throws once the server has closed the connection; that is expected and ignored.
            c->send(list == &slow_headers ? "X: y\r\n" : "z");
          } catch (const std::runtime_error&) {
            // closed by the server
          }
        }
      }
    }
  });
  auto stop_trickling = [&] {
    {
      std::lock_guard<std::mutex> lock(m);
      done = true;
    }
    cv.notify_all();
    trickler.join();
  };

  // A normal client is answered while they go on.
  const http_response r = http_request(port, "GET", "/ping", {}, {}, 5s);
  EXPECT_EQ(r.body, "pong");
  // Refusals are answered at once and their connections closed, body unread.
  for (auto& c : slow_bodies) {
    // Each refused upload gets its 403 head, and then the server ends the connection while the
    // client is still trickling.
    EXPECT_EQ(c->receive_until("\r\n\r\n", 10s).rfind("HTTP/1.1 403 Forbidden\r\n", 0), 0u);
    EXPECT_TRUE(c->closed_by_peer(10s));
  }
  // Headers that never end are cut off.
  for (auto& c : slow_headers) EXPECT_TRUE(c->closed_by_peer(10s));
  // The trickler is joined before the last request, which shows the server answers once the load
  // is gone.
  stop_trickling();
  EXPECT_EQ(get("/ping").body, "pong");
}

// Another process that holds `count` connections to the port, sends `first` on
// each as it opens it and then, every half second, one more byte of `trickle`;
// whichever one the server ends (anything read counts, an answer as much as the
// end) it opens again at once, and it tells on request how many the server has
// ended so far. With `as_nobody` it runs as the user nobody (through setpriv).
class holding_clients {
 public:
  holding_clients(int port, int count, const std::string& first = {},
                  const std::string& trickle = {}, bool as_nobody = false) {
    // The child dials count connections, writes "held" once all are open, and then answers each
    // line on stdin with the number ended so far. Any readable connection counts as ended and is
    // redialled at once. While trickle bytes remain, poll wakes every 100 ms to send the next byte
    // every half second; after that it blocks.
    static const char* const script = R"(
import os, select, socket, sys, time
port, count = int(sys.argv[1]), int(sys.argv[2])
first, trickle = sys.argv[3].encode(), sys.argv[4].encode()
def dial():
    s = socket.create_connection(("127.0.0.1", port))
    if first:
        s.sendall(first)
    return s
held = {}
poller = select.poll()
def hold(s):
    held[s.fileno()] = s
    poller.register(s, select.POLLIN)
for _ in range(count):
    hold(dial())
poller.register(0, select.POLLIN)
os.write(1, b"held\n")
ended, asked, sent, next_byte = 0, b"", 0, time.monotonic() + 0.5
while True:
    for fd, _ in poller.poll(100 if sent < len(trickle) else None):
        if fd == 0:
            data = os.read(0, 64)
            if not data:
                sys.exit(0)
            asked += data
            while b"\n" in asked:
                asked = asked.split(b"\n", 1)[1]
                os.write(1, b"%d\n" % ended)
            continue
        ended += 1
        poller.unregister(fd)
        held.pop(fd).close()
        try:
            hold(dial())
        except OSError:
            pass
    if sent < len(trickle) and time.monotonic() >= next_byte:
        for s in held.values():
            try:
                s.send(trickle[sent:sent + 1])
            except OSError:
                pass
        sent, next_byte = sent + 1, next_byte + 0.5
)";
    // ends[1] becomes the child's stdin and stdout; the parent keeps ends[0]. dup2 clears
    // close-on-exec on the copies, so only fds 0 and 1 reach the child.
    int ends[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0)
      throw std::runtime_error("socketpair failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, ends[1], 0);
    posix_spawn_file_actions_adddup2(&actions, ends[1], 1);
    const std::string port_text = std::to_string(port), count_text = std::to_string(count);
    std::vector<const char*> argv;
    // setpriv drops to the user nobody with no supplementary groups before the interpreter runs.
    if (as_nobody) argv = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
    // The system's own interpreter: one in root's home is not nobody's to run.
    for (const char* a : {as_nobody ? "/usr/bin/python3" : "python3", "-c", script,
                          port_text.c_str(), count_text.c_str(), first.c_str(), trickle.c_str()})
      argv.push_back(a);
    argv.push_back(nullptr);
    // posix_spawnp looks up argv.front() on PATH: setpriv when as_nobody is set, python3
    // otherwise.
    const int spawned = posix_spawnp(&m_pid, argv.front(), &actions, nullptr,
                                     const_cast<char* const*>(argv.data()), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(ends[1]);
    m_fd = ends[0];
    if (spawned != 0) {
      // m_pid is set to -1 so that no later waitpid is called for a process that never started.
      m_pid = -1;
      throw std::runtime_error(std::string(argv.front()) + " could not be started");
    }
  }
  // Closing m_fd ends the child's stdin, and its read loop exits on the empty read; waitpid then
  // reaps it.
  ~holding_clients() {
    ::close(m_fd);  // the child reads the end of its input and exits
    if (m_pid > 0) waitpid(m_pid, nullptr, 0);
  }
  holding_clients(const holding_clients&) = delete;
  holding_clients& operator=(const holding_clients&) = delete;

  // True once every connection is open.
  bool held(std::chrono::milliseconds timeout) { return line(timeout) == "held"; }
  // How many connections the server has ended so far; -1 when no answer came.
  int ended(std::chrono::milliseconds timeout) {
    // MSG_NOSIGNAL turns a dead child into a failed send and -1 instead of a SIGPIPE.
    if (::send(m_fd, "count\n", 6, MSG_NOSIGNAL) != 6) return -1;
    const std::string text = line(timeout);
    // An empty line means timeout or EOF, so it is reported as -1 and not parsed.
    return text.empty() ? -1 : std::stoi(text);
  }

 private:
  // Reads one byte at a time up to a newline, recomputing the time left before each poll. A
  // timeout, EOF or error all return an empty string, which callers treat as no answer.
  std::string line(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::string text;
    char c = 0;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      pollfd p{m_fd, POLLIN, 0};
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return {};
      if (::recv(m_fd, &c, 1, 0) != 1) return {};
      if (c == '\n') return text;
      text += c;
    }
  }

  pid_t m_pid = -1;
  int m_fd = -1;
};

// Three hundred connections that never send a byte must sit outside the workers, or each would
// wait out the head time-out in turn.
TEST_F(http_server_test, connections_that_send_nothing_hold_no_worker) {
  auto& ping = make<scripted_handler>("ping", [](mg_connection* c, const mg_request_info*) {
    answer(c, "pong");
    return true;
  });
  start_with({&ping});
  // Far more than the workers (4 and the reserve), each of which would wait the
  // head time-out for its connection in turn.
  holding_clients clients(port, 300);
  // wait_scale stretches every limit for slow machines.
  ASSERT_TRUE(clients.held(30s * wait_scale));

  const http_response r = http_request(port, "GET", "/ping", {}, {}, 10s * wait_scale);
  EXPECT_EQ(r.body, "pong") << r.raw;
  // Answered while every silent connection is still open: none went to a worker.
  EXPECT_EQ(clients.ended(10s * wait_scale), 0);
  EXPECT_FALSE(sink->contains("hold a worker"));

  // The stop is not held up by them either.
  std::mutex m;
  std::condition_variable cv;
  bool stopped = false, in_time = false;
  // in_time is true only if stopped is set before the scaled 10 s limit, so it times how long
  // stop() took with the connections open.
  std::thread watch([&] {
    std::unique_lock<std::mutex> lock(m);
    in_time = cv.wait_for(lock, 10s * wait_scale, [&] { return stopped; });
  });
  server.stop();
  {
    std::lock_guard<std::mutex> lock(m);
    stopped = true;
  }
  cv.notify_all();
  watch.join();
  EXPECT_TRUE(in_time);
  EXPECT_FALSE(server.is_running());
}

// What another account's connections send before they wait: a byte, half a
// request line, a head a byte at a time, a whole head and the first bytes of a
// long body the handler reads.
struct holding_case {
  const char* name;
  const char* first;
  const char* trickle;
};

TEST_F(http_server_test, connections_of_other_accounts_keep_no_request_of_the_owner_waiting) {
  // Running clients as nobody needs root, so the test is skipped otherwise.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to hold connections as another user";
  auto& handler = make<scripted_handler>("ping", [](mg_connection* c, const mg_request_info* r) {
    if (std::strcmp(r->local_uri, "/upload") == 0) {
      char body[4096];
      // Reads the upload in 4096-byte chunks until a short read, so the slow-body clients keep
      // this handler reading.
      while (read_request_body(c, body, sizeof body) == sizeof body) {
      }
    }
    answer(c, "pong");
    return true;
  });
  // The holders' heads and bodies may take longer than the test runs: only the
  // owner's request can end them.
  server.set_request_timeout(10min);
  start_with({&handler});

  const holding_case cases[] = {
      {"a byte", "G", ""},
      {"half a request line", "GET /pi", ""},
      {"a head a byte at a time", "G", "ET /ping HTTP/1.1\r\nHost: 127.0.0.1\r\n"},
      {"a slow body",
       "POST /upload HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 100000000\r\n\r\nab", "cd"},
  };
  for (const holding_case& c : cases) {
    SCOPED_TRACE(c.name);
    // Far more than the workers (4 and the reserve).
    holding_clients clients(port, 300, c.first, c.trickle, true);
    ASSERT_TRUE(clients.held(30s * wait_scale));
    const http_response r = http_request(port, "GET", "/ping", {}, {}, 20s * wait_scale);
    EXPECT_EQ(r.body, "pong") << r.raw;
    // Answered while every one of theirs is still open.
    EXPECT_EQ(clients.ended(10s * wait_scale), 0);
  }
}

TEST_F(http_server_test, another_accounts_whole_requests_are_answered_beside_its_held_ones) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to send requests as another user";
  auto& ping = make<scripted_handler>("ping", [](mg_connection* c, const mg_request_info*) {
    answer(c, "pong");
    return true;
  });
  server.set_request_timeout(10min);
  start_with({&ping});
  // One hundred half-started connections from the other account stay open throughout.
  holding_clients held(port, 100, "G", "", true);
  ASSERT_TRUE(held.held(30s * wait_scale));
  // Another account's whole requests, one after another, each on a connection of
  // its own: answered, and every one counted off its share again (more than the
  // share of workers).
  holding_clients asking(port, 1, "GET /ping HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", "", true);
  ASSERT_TRUE(asking.held(30s * wait_scale));
  const auto deadline = std::chrono::steady_clock::now() + 30s * wait_scale;
  int answered = 0;
  // Answers must pass three times connection_reserve while the held ones stay open; the loop gives
  // up on the deadline or when the child stops answering.
  while (answered < 3 * http_server::connection_reserve &&
         std::chrono::steady_clock::now() < deadline) {
    answered = asking.ended(10s * wait_scale);
    if (answered < 0) break;
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_GE(answered, 3 * http_server::connection_reserve);
  // The held connections were left alone even while the same account's requests were served.
  EXPECT_EQ(held.ended(10s * wait_scale), 0);
  EXPECT_EQ(get("/ping").body, "pong");
}

// No set_request_timeout here, so the default head time-out ends these unfinished heads.
TEST_F(http_server_test, another_accounts_heads_that_never_end_are_cut_off) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to hold connections as another user";
  auto& ping = make<scripted_handler>("ping", [](mg_connection* c, const mg_request_info*) {
    answer(c, "pong");
    return true;
  });
  start_with({&ping});
  // Held off the workers, they still get the head time-out, and then their end.
  holding_clients clients(port, 20, "GET /ping HTTP/1.1\r\n", "", true);
  ASSERT_TRUE(clients.held(30s * wait_scale));
  const auto deadline = std::chrono::steady_clock::now() + 60s * wait_scale;
  int ended = 0;
  while (ended < 20 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(100ms);
    ended = clients.ended(10s * wait_scale);
    if (ended < 0) break;
  }
  EXPECT_GE(ended, 20);
  // No head ever finished, so the handler was never called.
  EXPECT_EQ(ping.calls, 0);
}

TEST_F(http_server_test, a_late_first_byte_and_a_slow_head_still_get_their_answer) {
  auto& ping = make<scripted_handler>("ping", [](mg_connection* c, const mg_request_info* r) {
    answer(c, std::string("pong ") + mg_get_header(c, "X-Slow"));
    return true;
  });
  start_with({&ping});
  loopback_connection c(port);
  // Silent for longer than the head time-out: its clock starts with the first byte.
  std::this_thread::sleep_for(std::chrono::milliseconds(http_server::request_timeout_ms + 1000));
  // Then the head in pieces, over more than a second.
  for (const char* piece :
       {"GET /ping HT", "TP/1.1\r\nHost: 127.", "0.0.1\r\nX-Slow: ", "yes\r\n", "\r\n"}) {
    c.send(piece);
    std::this_thread::sleep_for(300ms);
  }
  const std::string answer = c.receive_until("pong yes", 10s * wait_scale);
  EXPECT_EQ(answer.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << answer;
  EXPECT_NE(answer.find("pong yes"), std::string::npos) << answer;
  // One answer per connection: none idles in a worker waiting for a next request.
  EXPECT_TRUE(c.closed_by_peer(10s * wait_scale));
}

struct odd_request_case {
  const char* request;
  const char* status_line;
  lines headers;
};

TEST_F(http_server_test, odd_request_lines_get_fixed_answers) {
  auto& claims = make<scripted_handler>("claims", [](mg_connection* c, const mg_request_info*) {
    answer(c, "x");
    return true;
  });
  start_with({&claims});
  // The fixed error answers carry only these two header lines.
  const lines plain = {"Content-Length: 0", "Connection: close"};
  // A status line with extra words or an extra field gives 400 and HTTP/7.1 gives 505.
  // Absolute-form, asterisk and CONNECT targets give 400, while OPTIONS * gets the default Allow
  // answer.
  const odd_request_case cases[] = {
      // Request bytes are never echoed, not even line breaks.
      {"GET / HTTP/1.1 X-Evil: 1\r\nHost: 127.0.0.1\r\n\r\n", "HTTP/1.1 400 Bad Request", plain},
      {"GET / x HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", "HTTP/1.1 400 Bad Request", plain},
      {"GET / HTTP/7.1\r\nHost: 127.0.0.1\r\n\r\n", "HTTP/1.1 505 HTTP Version Not Supported",
       plain},
      {"GET http://evil.example/ HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", "HTTP/1.1 400 Bad Request",
       plain},
      {"GET * HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", "HTTP/1.1 400 Bad Request", plain},
      {"OPTIONS * HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n",
       "HTTP/1.1 200 OK",
       {"Allow: GET, POST, HEAD, CONNECT, PUT, DELETE, OPTIONS", "Content-Length: 0"}},
      {"CONNECT evil.example:443 HTTP/1.1\r\nHost: evil.example:443\r\n\r\n",
       "HTTP/1.1 400 Bad Request", plain},
  };
  for (const odd_request_case& c : cases) {
    const http_response r = http_send_raw(port, c.request);
    EXPECT_EQ(r.status_line, c.status_line) << c.request;
    EXPECT_EQ(r.header_lines(), c.headers) << c.request;
    EXPECT_EQ(r.body, "") << c.request;
    // Nothing from the request, here the word in the injected header, appears in the answer.
    EXPECT_EQ(r.raw.find("Evil"), std::string::npos) << c.request;
  }
  EXPECT_EQ(claims.calls, 0);
}

// A websocket text frame from a client (masked).
std::string client_frame(const std::string& payload) {
  std::string frame;
  frame += static_cast<char>(0x81);
  frame += static_cast<char>(0x80 | payload.size());
  const char mask[4] = {1, 2, 3, 4};
  frame.append(mask, 4);
  for (std::size_t i = 0; i < payload.size(); ++i)
    frame += static_cast<char>(payload[i] ^ mask[i % 4]);
  return frame;
}

// A complete upgrade request for /ws; the test checks the accept value the server derives from
// this key.
const char* websocket_handshake =
    "GET /ws HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
    "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";

struct websocket_echo : http_handler {
  // Accepts the upgrade only for /ws.
  bool on_websocket_connect(const mg_connection*, const mg_request_info* r) override {
    return std::string(r->local_uri) == "/ws";
  }
  bool on_websocket_data(mg_connection* c, int bits, char* data, std::size_t length) override {
    // Echoes text frames and returns false for any other opcode.
    if ((bits & 0x0f) != MG_WEBSOCKET_OPCODE_TEXT) return false;
    mg_websocket_write(c, MG_WEBSOCKET_OPCODE_TEXT, data, length);
    return true;
  }
};

TEST_F(http_server_test, websockets_open_only_when_a_handler_accepts) {
  auto& plain = make<scripted_handler>("plain");
  auto& echo = make<websocket_echo>();
  // plain is first and declines, so the upgrade reaches echo.
  start_with({&plain, &echo});

  {
    loopback_connection c(port);
    c.send(websocket_handshake);
    std::string head = c.receive_until("\r\n\r\n", 10s);
    ASSERT_EQ(head.rfind("HTTP/1.1 101 Switching Protocols\r\n", 0), 0u) << head;
    EXPECT_NE(head.find("Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo="), std::string::npos);
    c.send(client_frame("ping"));
    // The server's reply is unmasked: 0x81, length 4, then the payload.
    EXPECT_EQ(c.receive_until("ping", 10s), std::string("\x81\x04ping", 6));
  }

  server.remove_handler(&echo);
  loopback_connection refused(port);
  refused.send(websocket_handshake);
  std::string rest = refused.receive_all(10s);
  // With echo removed no handler accepts the upgrade, so no 101 comes back.
  EXPECT_EQ(rest.find("101"), std::string::npos) << rest;
}

}  // namespace

}  // namespace pelmo::serving
