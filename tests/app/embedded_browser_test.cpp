// The embedded view host over the headless back-end, with the main window's loop
// carrying navigation requests and the back-end's completions.
#include "app/embedded_browser.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <deque>

#include "app/headless_view.hpp"
#include "app/main_window.hpp"
#include "net/http_tls.hpp"
#include "platform/main_loop.hpp"
#include "tests/app/shell_test_support.hpp"
#include "tests/support/local_http_server.hpp"
#include "tests/support/test_certificates.hpp"

namespace pelmo::app {

namespace {

using namespace std::chrono_literals;
using strings = std::vector<std::string>;
// A message number of its own above WM_APP; each one delivers exactly one queued closure.
constexpr std::uint32_t run_closure = pelmo::platform::win_msg::WM_APP + 5000;
// Tells the 20-second watchdog timer apart from any other WM_TIMER.
constexpr std::uintptr_t guard_timer = 999;

// The main window's loop in miniature: navigation requests and closures.
struct window_loop {
  // Closures may be posted from other threads; this lock keeps the push in poster() and the pop in
  // the handler apart.
  std::mutex mutex;
  std::deque<std::function<void()>> closures;
  // By default the loop never stops on its own; only run_until's predicate or the watchdog ends
  // it.
  std::function<bool()> done = [] { return false; };
  bool timed_out = false;
  pelmo::platform::main_loop loop{
      [this](std::uint32_t msg, std::uintptr_t wparam, std::intptr_t lparam) {
        // Navigation requests go to the host's real handler with their lparam unchanged.
        if (msg == main_window_msg::navigate) handle_webui_navigation(lparam);
        if (msg == run_closure) {
          std::function<void()> f;
          {
            std::lock_guard<std::mutex> lock(mutex);
            // Each run_closure message follows exactly one push, so the queue is never empty here
            // and closures run in the order they were posted.
            f = std::move(closures.front());
            closures.pop_front();
          }
          // Runs outside the lock, so a closure may post further closures without deadlock.
          f();
        }
        // When the watchdog fires, timed_out is set and the loop ends with code 1, so run_until
        // returns false.
        if (msg == pelmo::platform::win_msg::WM_TIMER && wparam == guard_timer) {
          timed_out = true;
          loop.quit(1);
        }
        // The predicate is tested after every message, including a closure that has just changed
        // the recorded calls.
        if (done()) loop.quit(0);
        return std::intptr_t{0};
      }};

  // Closures wait here (and are freed with the loop when it never runs them).
  headless_view::poster poster() {
    return [this](std::function<void()> f) {
      {
        std::lock_guard<std::mutex> lock(mutex);
        closures.push_back(std::move(f));
      }
      // Posted only after the push, so the handler always finds the closure.
      loop.post(run_closure);
    };
  }
  // Runs the loop until `until` holds (checked after each message).
  bool run_until(std::function<bool()> until) {
    done = std::move(until);
    // Each run is limited to 20 s, so a navigation that never completes fails the test instead of
    // hanging it.
    loop.set_timer(guard_timer, 20s);
    loop.run();
    return !timed_out;
  }
};

class embedded_browser_test : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    s_folder = new loopback::temp_folder("pelmo-view");
    s_certs =
        new test_certificates(make_test_certificates(s_folder->path().string(), "IP:127.0.0.1"));
    boost::system::error_code ec;
    s_trust = new std::shared_ptr<boost::asio::ssl::context>(
        pelmo::net::make_tls_client_context(s_certs->ca_file, ec));
  }
  static void TearDownTestSuite() {
    delete s_trust;
    delete s_certs;
    delete s_folder;
  }

  // These host flags outlive each test, so every test starts from cleared values.
  void SetUp() override {
    embedded_fallback_url.clear();
    embedded_remote_navigation = embedded_report_metrics = embedded_webui_shown = false;
    embedded_navigation_pending = false;
  }
  void TearDown() override {
    // Closes the view and clears the shell, so the next test's create starts without an existing
    // browser.
    close_embedded_browser();
    set_embedded_shell({});
  }

  // The host with a headless view; `show` runs when the view is ready.
  void start(const webui_sites& sites, std::function<void()> on_ready) {
    // The shell carries the logger, the two sites, this loop and a restore-window callback that
    // writes "restore window" into the call log.
    set_embedded_shell({log.log, sites, &w.loop, [this] { calls->add("restore window"); }});
    // "ready" is recorded before `on_ready` runs, which fixes its place in the expected call
    // sequence.
    handler = std::make_unique<shell_browser_handler>([this, on_ready] {
      calls->add("ready");
      on_ready();
    });
    auto* poster_loop = &w;
    ASSERT_TRUE(create_embedded_browser(
        [this, poster_loop] {
          // The view posts completions through `w`'s loop and writes each call into the shared
          // log.
          return std::make_unique<headless_view>(poster_loop->poster(), calls, true, *s_trust);
        },
        handler.get(), false));
  }
  local_http_server::tls_files tls() const { return {s_certs->cert_file, s_certs->key_file}; }
  std::size_t count(const std::string& call) {
    const auto all = calls->get();
    // Counts only exact matches, so "navigate " plus a URL does not match other URLs.
    return static_cast<std::size_t>(std::count(all.begin(), all.end(), call));
  }

  static loopback::temp_folder* s_folder;
  static test_certificates* s_certs;
  static std::shared_ptr<boost::asio::ssl::context>* s_trust;

  shell_test::store_fixture log;
  shell_test::scoped_reporter slot;
  window_loop w;
  std::shared_ptr<headless_view::log> calls = std::make_shared<headless_view::log>();
  std::unique_ptr<shell_browser_handler> handler;
};

loopback::temp_folder* embedded_browser_test::s_folder = nullptr;
test_certificates* embedded_browser_test::s_certs = nullptr;
std::shared_ptr<boost::asio::ssl::context>* embedded_browser_test::s_trust = nullptr;

TEST_F(embedded_browser_test, LoaderPageThenReadyThenNavigation) {
  local_http_server local(
      [](const recorded_request&) { return scripted_answer::reply(200, "ui"); });
  const std::string url = local.url("/gui/index.html?v=1&localauth=a%3Ab");
  start({"https://127.0.0.1:1", "https://127.0.0.1:2"}, [url] {
    // Set before posting; the test expects the navigation to clear it.
    embedded_navigation_pending = true;
    post_webui_navigation(url, true, url);
  });
  // Two invalidations are awaited: one after the loader page and one after the real navigation.
  ASSERT_TRUE(w.run_until([&] { return count("invalidate") >= 2; }));
  EXPECT_EQ(calls->get(),
            (strings{"create", "settings dev_tools=0 script=1",
                     "navigate_to_string " + std::to_string(std::strlen(embedded_loader_page)),
                     "invalidate", "ready", "navigate " + url, "restore window", "visible 1",
                     "invalidate"}));
  EXPECT_TRUE(embedded_webui_shown);
  EXPECT_FALSE(embedded_navigation_pending);
  EXPECT_FALSE(embedded_remote_navigation);
  EXPECT_EQ(local.request_count(), 1u);
  EXPECT_TRUE(slot.reporter->metric_objects().empty());  // not the remote entry

  EXPECT_FALSE(embedded_browser_navigate(""));
  close_embedded_browser();
  // Closing loads the loader page once more, so it is the last recorded call.
  EXPECT_EQ(calls->get().back(),
            "navigate_to_string " + std::to_string(std::strlen(embedded_loader_page)));
  EXPECT_FALSE(embedded_browser_exists());
}

TEST_F(embedded_browser_test, RemoteFailureFallsBackToLocalOnce) {
  local_http_server remote([](const recorded_request&) { return scripted_answer::reply(500, ""); },
                           tls());
  local_http_server local([](const recorded_request&) { return scripted_answer::reply(404, ""); });
  const std::string remote_base = "https://127.0.0.1:" + std::to_string(remote.port());
  // The credentials travel in the fragment, which must not reach the server.
  const std::string entry = remote_base + "/app/gui/index.html?v=1#localauth=a%3Ab";
  const std::string fallback = local.url("/gui/index.html?v=1&localauth=a%3Ab");
  start({remote_base, "https://127.0.0.1:2"},
        [&] { post_webui_navigation(entry, false, fallback); });
  // Ready, the remote entry (500), the fallback (404): three navigations completed.
  ASSERT_TRUE(w.run_until([&] { return count("invalidate") >= 3; }));
  EXPECT_EQ(count("navigate " + entry), 1u);
  EXPECT_EQ(count("navigate " + fallback), 1u);
  EXPECT_EQ(remote.request_count(), 1u);
  // Only the path and query arrive at the server; the "#localauth" part stays in the browser.
  EXPECT_EQ(remote.requests().at(0).target, "/app/gui/index.html?v=1");  // no fragment sent
  EXPECT_EQ(slot.reporter->metric_actions(), (strings{"webui_entry.v1.pelmo.navigation.attempt",
                                                      "webui_entry.v1.pelmo.navigation.failed"}));
  EXPECT_EQ(slot.reporter->metric_objects().at(1).value("failure_reason", ""),
            "webview_navigation_failed");
  EXPECT_EQ(slot.reporter->metric_objects().at(1).value("surface", ""), "embedded");
  EXPECT_TRUE(log.sink->contains(
      "webui_entry navigation=failed fallback_reason=webview_navigation_failed"));
  // After the fallback, both remote flags are cleared.
  EXPECT_FALSE(embedded_remote_navigation);
  EXPECT_FALSE(embedded_report_metrics);
}

TEST_F(embedded_browser_test, PostWithoutAWindow) {
  // The null loop makes the post fail, which is reported as post_message_failed and clears the
  // pending flag.
  set_embedded_shell({log.log, {"https://r.example", "https://p.example"}, nullptr, {}});
  embedded_navigation_pending = true;
  post_webui_navigation("https://r.example/app/gui/index.html?v=1", true, "");
  EXPECT_FALSE(embedded_navigation_pending);
  EXPECT_EQ(slot.reporter->metric_actions(), (strings{"webui_entry.v1.pelmo.navigation.attempt",
                                                      "webui_entry.v1.pelmo.navigation.failed"}));
  EXPECT_EQ(slot.reporter->metric_objects().at(1).value("failure_reason", ""),
            "post_message_failed");
}

TEST_F(embedded_browser_test, CreationFailures) {
  // An empty factory makes creation fail before any view exists.
  EXPECT_FALSE(create_embedded_browser(embedded_view_factory{}, nullptr, false));
  // A headless view built with false as its third argument makes creation fail too.
  EXPECT_FALSE(create_embedded_browser(
      [this] { return std::make_unique<headless_view>(w.poster(), calls, false); }, nullptr,
      false));
  EXPECT_FALSE(embedded_browser_exists());
  // With no browser, show and resize both return false.
  EXPECT_FALSE(embedded_browser_show(true));
  EXPECT_FALSE(embedded_browser_resize({0, 0, 10, 10}));
}

}  // namespace

}  // namespace pelmo::app
