/*
 * Tests `main_window`'s message procedure. The window is wired to a recording session and shell,
 * which append each call they receive to one shared list, and to a platform `main_loop` whose
 * handler forwards messages to the window. A table test calls `proc` directly with single messages
 * and compares the resulting calls. Other tests run the loop under a guard timer, so a loop that
 * never ends returns -1, and use a private `test_done` message to end it with a chosen code.
 * Further tests cover close and restart, handing a second start's arguments to the running one
 * over `single_instance`, the installer launch on a worker thread, `basic_window_shell`, and
 * `start_program`'s detached child.
 */
#include "app/main_window.hpp"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>
#include <vector>

#include "session/system_info.hpp"
#include "tests/support/loopback_swarm.hpp"
#include "tests/support/recording_reporter.hpp"
#include "tests/support/test_log_sink.hpp"

namespace pelmo::app {

namespace win_msg = pelmo::platform::win_msg;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using strings = std::vector<std::string>;
using win_msg::WM_APP;

// Timer id used only by the tests. When it fires, the loop handler quits with -1 instead of
// passing it to the window.
constexpr std::uintptr_t window_guard_timer = 999;
// Private message id handled by the loop's handler. The fixture quits with 7 on it, and the
// handover test quits with its `wparam`.
constexpr std::uint32_t test_done = win_msg::WM_APP + 5000;

// Records every call of the window into one list, in order.
struct call_log {
  strings calls;
  void add(std::string call) { calls.push_back(std::move(call)); }
};

class recording_session : public window_session {
 public:
  recording_session(call_log& log, std::shared_ptr<test_log_sink> sink) : m_log(log) {
    // The logger is named "kavri" and writes to the test sink at trace level, so debug lines such
    // as "Destroying main window" can be checked.
    m_logger = std::make_shared<spdlog::logger>("kavri", sink);
    m_logger->set_level(spdlog::level::trace);
  }
  std::shared_ptr<spdlog::logger> logger(const std::string& name) override {
    // The window is expected to ask only for this logger name.
    EXPECT_EQ(name, "kavri");
    return m_logger;
  }
  void pump_alerts() override { m_log.add("pump_alerts"); }
  void add_torrent_from_command_line(const std::string& torrent) override {
    m_log.add("add_torrent " + torrent);
  }
  void show_webui(bool automatic, bool first_run, bool restore) override {
    m_log.add("show_webui " + std::to_string(automatic) + std::to_string(first_run) +
              std::to_string(restore));
  }
  void daily_work() override { m_log.add("daily_work"); }
  void handle_tray_message(std::uint32_t msg, std::uintptr_t wparam,
                           std::intptr_t lparam) override {
    // Tray messages are logged as their offset from `WM_APP`: `WM_APP+3` with 4 and 5 becomes
    // "tray 3 4 5".
    m_log.add("tray " + std::to_string(msg - win_msg::WM_APP) + " " + std::to_string(wparam) + " " +
              std::to_string(lparam));
  }

 private:
  call_log& m_log;
  std::shared_ptr<spdlog::logger> m_logger;
};

class recording_shell : public window_shell {
 public:
  explicit recording_shell(call_log& log) : m_log(log) {}
  std::string executable_path(std::error_code& ec) override {
    // Setting `exe_error` makes the path lookup fail and return an empty string.
    ec = exe_error;
    return exe_error ? std::string() : "/opt/pelmo/pelmo";
  }
  bool launch_pending_update() override {
    m_log.add("launch_pending_update");
    // Records which thread asked, so tests can show the installer check runs off the calling
    // thread.
    checked_on = std::this_thread::get_id();
    return installer_waits;
  }
  // This prefix ends up in the analytics action, e.g. "v3.1.6.0.6605.cau.launch.fail".
  std::string analytics_action_prefix() override { return "v3.1.6.0.6605"; }
  void report_event(const std::string& name, const nlohmann::json& body) override {
    m_log.add("report " + name + " " + body.dump());
  }
  void navigate(std::intptr_t request) override {
    m_log.add("navigate " + std::to_string(request));
  }
  void close_embedded_view() override { m_log.add("close_embedded_view"); }
  void detach_tray() override { m_log.add("detach_tray"); }
  void window_destroyed() override { m_log.add("window_destroyed"); }

  std::error_code exe_error;
  bool installer_waits = false;
  std::thread::id checked_on;

 private:
  call_log& m_log;
};

class main_window_test : public ::testing::Test {
 protected:
  // Members are built in declaration order: log, sink, session, shell, loop, window. The loop's
  // handler refers to `window`, which is built after it, but the handler only runs once `run` is
  // called after construction.
  main_window_test()
      : sink(std::make_shared<test_log_sink>()),
        session(log, sink),
        shell(log),
        loop([this](std::uint32_t m, std::uintptr_t w, std::intptr_t l) -> std::intptr_t {
          // The guard timer or `test_done` ends the run and is not passed to the window.
          if ((m == win_msg::WM_TIMER && w == window_guard_timer) || m == test_done) {
            loop.quit(m == test_done ? 7 : -1);
            return 0;
          }
          // Every other message goes through the window's procedure, just as in the program.
          const std::intptr_t answer = window.proc(m, w, l);
          // The installer check's answer ends the loop's run.
          if (m == main_window_msg::launch_update && w == main_window_msg::launch_checked)
            loop.post(test_done);
          return answer;
        }),
        window(loop, shell) {
    window.set_session(&session);
    window.set_embedded_mode(false);
  }

  // The loop's exit code once the messages queued so far have run; -1 when the
  // window procedure never asked it to end.
  int run_loop() {
    // Five seconds of guard: if no message ends the loop by then, `run` returns -1.
    loop.set_timer(window_guard_timer, 5s);
    return loop.run();
  }

  std::intptr_t send_payload(std::uint32_t code, const std::string& text) {
    // Like `WM_COPYDATA`, the payload travels by address in `lparam`. It is only valid during this
    // synchronous `proc` call.
    const copydata_payload payload{code, text};
    return window.proc(win_msg::WM_COPYDATA, 0, reinterpret_cast<std::intptr_t>(&payload));
  }

  call_log log;
  std::shared_ptr<test_log_sink> sink;
  recording_session session;
  recording_shell shell;
  pelmo::platform::main_loop loop;
  main_window window;
};

// One dispatch case: the message, its parameters, whether a session is set, whether embedded mode
// is on, and the calls the window must make.
struct message_case {
  const char* label;
  std::uint32_t msg;
  std::uintptr_t wparam;
  std::intptr_t lparam;
  bool with_session;
  bool embedded;
  strings calls;
};

// From the rows: alert pumps are skipped in embedded mode, and the daily timer (id 1234) still
// runs there. Other timer ids are ignored. Tray messages from `WM_APP+3` to `WM_APP+1003` are
// forwarded and need a session. Navigation is forwarded even without one. Close in embedded mode
// first closes the embedded view.
const message_case message_cases[] = {
    {"alert pump in browser mode", win_msg::WM_APP + 1, 0, 0, true, false, {"pump_alerts"}},
    {"alert pump in embedded mode", win_msg::WM_APP + 1, 0, 0, true, true, {}},
    {"alert pump without session", win_msg::WM_APP + 1, 0, 0, false, false, {}},
    {"daily timer", win_msg::WM_TIMER, 1234, 0, true, false, {"daily_work"}},
    {"daily timer in embedded mode", win_msg::WM_TIMER, 1234, 0, true, true, {"daily_work"}},
    {"daily timer without session", win_msg::WM_TIMER, 1234, 0, false, false, {}},
    {"other timer", win_msg::WM_TIMER, 77, 0, true, false, {}},
    {"first tray message", win_msg::WM_APP + 3, 4, 5, true, false, {"tray 3 4 5"}},
    {"last tray message", win_msg::WM_APP + 1003, 6, 7, true, true, {"tray 1003 6 7"}},
    {"tray message without session", win_msg::WM_APP + 3, 4, 5, false, false, {}},
    {"navigation request", win_msg::WM_APP + 1005, 0, 4660, false, true, {"navigate 4660"}},
    {"copy data without payload", win_msg::WM_COPYDATA, 0, 0, true, false, {}},
    {"other command", main_window_msg::wm_command, 106, 0, true, false, {}},
    {"unknown message", win_msg::WM_APP + 1006, 1, 2, true, false, {}},
    {"close message", win_msg::WM_CLOSE, 0, 0, true, false, {"detach_tray", "window_destroyed"}},
    {"close message in embedded mode",
     win_msg::WM_CLOSE,
     0,
     0,
     true,
     true,
     {"close_embedded_view", "detach_tray", "window_destroyed"}},
    {"tray exit command",
     main_window_msg::wm_command,
     0x10000 | 105,
     0,
     false,
     false,
     {"detach_tray", "window_destroyed"}},
};

class message_table_test : public main_window_test,
                           public ::testing::WithParamInterface<message_case> {};

TEST_P(message_table_test, dispatches_as_the_table_says) {
  const message_case& c = GetParam();
  window.set_session(c.with_session ? &session : nullptr);
  window.set_embedded_mode(c.embedded);
  // Every table message returns 0, whether handled or not.
  EXPECT_EQ(window.proc(c.msg, c.wparam, c.lparam), 0);
  EXPECT_EQ(log.calls, c.calls);
}

INSTANTIATE_TEST_SUITE_P(table, message_table_test, ::testing::ValuesIn(message_cases),
                         [](const auto& info) {
                           // GoogleTest parameter names may hold only letters, digits and
                           // underscores, so each other character of the label becomes '_'.
                           std::string name;
                           for (const char* p = info.param.label; *p; ++p) {
                             name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
                           }
                           return name;
                         });

TEST_F(main_window_test, close_ends_the_loop_and_drops_later_messages) {
  // Arms the daily timer so that closing has one to kill and log.
  loop.set_timer(main_window_msg::daily_timer_id, 1h);
  window.proc(win_msg::WM_CLOSE, 0, 0);
  EXPECT_TRUE(window.destroyed());
  EXPECT_TRUE(sink->contains("[kavri] [debug] Destroying main window"));
  EXPECT_TRUE(sink->contains("[kavri] [info] Killed daily timer"));

  // After destruction, alert pumps, a second close and a handover all reach nothing.
  log.calls.clear();
  window.proc(win_msg::WM_APP + 1, 0, 0);
  window.proc(win_msg::WM_CLOSE, 0, 0);
  send_payload(handover_show_ui, "");
  EXPECT_TRUE(log.calls.empty()) << "the window is gone";
  // Close has already asked the loop to quit with 0, so the run ends before the guard timer.
  EXPECT_EQ(run_loop(), 0);
}

TEST_F(main_window_test, close_without_session_writes_no_log_lines) {
  // Without a session there is no logger, so closing writes nothing but still calls the shell.
  window.set_session(nullptr);
  window.close();
  EXPECT_TRUE(sink->lines().empty());
  EXPECT_EQ(log.calls, (strings{"detach_tray", "window_destroyed"}));
  EXPECT_EQ(run_loop(), 0);
}

TEST_F(main_window_test, destroy_message_ends_the_loop) {
  // `WM_DESTROY` ends the loop with 0 but neither calls the shell nor marks the window destroyed.
  window.proc(win_msg::WM_DESTROY, 0, 0);
  EXPECT_TRUE(log.calls.empty());
  EXPECT_FALSE(window.destroyed());
  EXPECT_EQ(run_loop(), 0);
}

TEST_F(main_window_test, handover_adds_a_torrent_or_shows_the_ui) {
  // Text is cut at the first NUL, so "magnet:?a" reaches the session. Empty text is dropped, and
  // so is a path holding byte 0xff. Any code other than `handover_add_torrent`, such as 42, shows
  // the UI, with arguments 0, 0, 1. Without a session nothing is called.
  const struct {
    std::uint32_t code;
    std::string text;
    bool with_session;
    strings calls;
  } cases[] = {
      {handover_add_torrent, "/x/a.torrent", true, {"add_torrent /x/a.torrent"}},
      {handover_add_torrent, std::string("magnet:?a\0tail", 14), true, {"add_torrent magnet:?a"}},
      {handover_add_torrent, "", true, {}},
      {handover_add_torrent, "/x/\xff.torrent", true, {}},
      {handover_add_torrent, "/x/a.torrent", false, {}},
      {handover_show_ui, "", true, {"show_webui 001"}},
      {42, "/x/a.torrent", true, {"show_webui 001"}},
      {handover_show_ui, "", false, {}},
  };
  for (const auto& c : cases) {
    log.calls.clear();
    window.set_session(c.with_session ? &session : nullptr);
    EXPECT_EQ(send_payload(c.code, c.text), 0);
    EXPECT_EQ(log.calls, c.calls) << c.code << " " << c.text;
  }
}

TEST_F(main_window_test, restart_closes_and_names_the_program_to_start) {
  // `WM_APP+2` closes the window and keeps the executable path for a restart.
  EXPECT_EQ(window.proc(win_msg::WM_APP + 2, 0, 0), 0);
  EXPECT_EQ(log.calls, (strings{"detach_tray", "window_destroyed"}));
  EXPECT_TRUE(window.destroyed());
  EXPECT_EQ(window.restart_executable(), "/opt/pelmo/pelmo");
  EXPECT_EQ(run_loop(), 0);
}

TEST_F(main_window_test, restart_without_the_program_path_keeps_running) {
  // `errc::no_such_file_or_directory` has value 2, which is what the log line shows.
  shell.exe_error = std::make_error_code(std::errc::no_such_file_or_directory);
  EXPECT_EQ(window.proc(win_msg::WM_APP + 2, 0, 0), 0);
  EXPECT_TRUE(sink->contains("[kavri] [error] Failed to get module file name: 2"));
  EXPECT_TRUE(log.calls.empty());
  EXPECT_FALSE(window.destroyed());
  EXPECT_EQ(window.restart_executable(), "");

  // Without a session the failure is not logged and the window still stays open.
  window.set_session(nullptr);
  sink->clear();
  window.proc(win_msg::WM_APP + 2, 0, 0);
  EXPECT_TRUE(sink->lines().empty()) << "no session, no log line";
  EXPECT_FALSE(window.destroyed());
}

// The installer check runs off the main thread; its answer comes back through
// the loop, which ends the test's run.
TEST_F(main_window_test, failed_installer_launch_reports_and_keeps_running) {
  // `WM_APP+1004` starts the installer check on another thread. The second request arrives while
  // the first runs and is ignored, so `launch_pending_update` appears once. The answer returns as
  // `launch_update` with `launch_checked`, which makes the fixture post `test_done`, so the run
  // ends with 7.
  window.proc(win_msg::WM_APP + 1004, 0, 0);
  window.proc(WM_APP + 1004, 0, 0);  // while one runs, a second is not started
  EXPECT_EQ(run_loop(), 7);
  EXPECT_EQ(log.calls, (strings{"launch_pending_update",
                                R"(report cau {"action":"v3.1.6.0.6605.cau.launch.fail"})"}));
  EXPECT_NE(shell.checked_on, std::this_thread::get_id());
  EXPECT_FALSE(window.destroyed());
}

TEST_F(main_window_test, launched_installer_reports_and_closes) {
  // When the installer waits, the window closes before reporting success. The close quits the loop
  // with 0 before `test_done` can return 7.
  shell.installer_waits = true;
  window.proc(win_msg::WM_APP + 1004, 0, 0);
  EXPECT_EQ(run_loop(), 0);
  EXPECT_EQ(log.calls, (strings{"launch_pending_update", "detach_tray", "window_destroyed",
                                R"(report cau {"action":"v3.1.6.0.6605.cau.launch.success"})"}));
  EXPECT_NE(shell.checked_on, std::this_thread::get_id());
  EXPECT_TRUE(window.destroyed());
  // Handing over to the installer is not a restart, so no executable is kept.
  EXPECT_EQ(window.restart_executable(), "");
}

TEST_F(main_window_test, posted_messages_reach_the_window_on_the_loop) {
  // Messages posted from another thread reach the window on the loop in posting order.
  std::thread poster([&] {
    loop.post(win_msg::WM_APP + 1);
    loop.post(win_msg::WM_TIMER, 1234);
    loop.post(win_msg::WM_CLOSE);
  });
  EXPECT_EQ(run_loop(), 0);
  poster.join();
  EXPECT_EQ(log.calls, (strings{"pump_alerts", "daily_work", "detach_tray", "window_destroyed"}));
}

TEST(main_window_handover, second_start_reaches_the_session_on_the_main_thread) {
  loopback::temp_folder root("pelmo-mw");
  const std::string torrent = root.file("c.torrent");
  // A minimal bencoded dictionary written as the torrent file.
  std::ofstream(torrent) << "d4:infod4:name1:xee";

  call_log log;
  auto sink = std::make_shared<test_log_sink>();
  recording_session session(log, sink);
  recording_shell shell(log);
  std::unique_ptr<main_window> window;
  const auto main_thread = std::this_thread::get_id();
  std::thread::id handled_on;
  pelmo::platform::main_loop loop(
      [&](std::uint32_t m, std::uintptr_t w, std::intptr_t l) -> std::intptr_t {
        if (m == test_done || (m == win_msg::WM_TIMER && w == window_guard_timer)) {
          loop.quit(m == test_done ? static_cast<int>(w) : -1);
          return 0;
        }
        if (m == win_msg::WM_COPYDATA) handled_on = std::this_thread::get_id();
        return window->proc(m, w, l);
      });
  window = std::make_unique<main_window>(loop, shell);
  window->set_session(&session);
  window->set_embedded_mode(false);

  // The first instance claims the run file and hands later starts' arguments to the main loop,
  // waiting up to five seconds.
  single_instance first(root.file("run"));
  ASSERT_TRUE(first.ensure(make_handover({})));
  std::error_code ec;
  ASSERT_TRUE(first.start_listening(deliver_to_main_loop(loop, 5s), ec)) << ec.message();

  // Each later start should find the first running, so `ensure` returns false. Then `w` is 0 + 0 +
  // 4 = 4, and a later start that ran on its own would add 1 or 2.
  std::thread second_start([&] {
    single_instance second(root.file("run"));
    const bool runs = second.ensure(make_handover({torrent}));
    single_instance third(root.file("run"));
    const bool third_runs = third.ensure(make_handover({}));
    loop.post(test_done, (runs ? 1 : 0) + (third_runs ? 2 : 0) + 4);
  });
  loop.set_timer(window_guard_timer, 10s);
  EXPECT_EQ(loop.run(), 4) << "both later starts ended";
  second_start.join();

  // The handover arrived on the listener but was handled on the loop's thread.
  EXPECT_EQ(handled_on, main_thread);
  // The second start's torrent is added; the third start, with no arguments, shows the UI.
  EXPECT_EQ(log.calls, (strings{"add_torrent " + torrent, "show_webui 001"}));
}

TEST(basic_window_shell, launches_nothing_and_knows_the_program) {
  basic_window_shell shell(
      std::make_shared<spdlog::logger>("kavri", std::make_shared<test_log_sink>()));
  // The basic shell has no installer to launch. Its path comes from `/proc/self/exe`, and its
  // prefix is "v3." followed by the app version.
  EXPECT_FALSE(shell.launch_pending_update());
  std::error_code ec;
  EXPECT_EQ(shell.executable_path(ec), fs::read_symlink("/proc/self/exe").string());
  EXPECT_FALSE(ec);
  EXPECT_EQ(shell.analytics_action_prefix(), "v3." + pelmo::session::app_version());
}

// The program's shell builds on this one: an installer launch that finds none
// reaches the process-wide reporter.
TEST(basic_window_shell, reports_the_installer_launch) {
  loopback::reporter_in_slot slot;
  // Built with no logger; the report goes to the reporter held in `slot`.
  basic_window_shell shell(nullptr);
  pelmo::platform::main_loop loop(
      [](std::uint32_t, std::uintptr_t, std::intptr_t) { return std::intptr_t{0}; });
  main_window window(loop, shell);
  // Sends the installer check's answer directly. The basic shell's failed launch gives one "cau"
  // fail event.
  window.proc(main_window_msg::launch_update, main_window_msg::launch_checked, 0);
  const auto events = slot.reporter->events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].name, "cau");
  EXPECT_EQ(
      events[0].object,
      (nlohmann::json{{"action", "v3." + pelmo::session::app_version() + ".cau.launch.fail"}}));
  EXPECT_EQ(events[0].id, 4104);
  EXPECT_FALSE(window.destroyed());
}

TEST(start_program, starts_detached_without_our_descriptors) {
  loopback::temp_folder root("pelmo-mw");
  const std::string script = root.file("again.sh");
  // `$0` is the script's path, so both output files land beside it. Field 6 of `/proc/$$/stat` is
  // the session id.
  std::ofstream(script) << "#!/bin/sh\n"
                           "ls /proc/$$/fd > \"$0.fds\"\n"
                           "cut -d' ' -f6 /proc/$$/stat > \"$0.sid\"\n";
  fs::permissions(script, fs::perms(0700));

  // A descriptor a careless program would hand down.
  const int leaky = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(leaky, 0);
  // Descriptor 200 is opened without close-on-exec, so only `start_program` itself can keep it
  // from the child.
  ASSERT_EQ(::dup2(leaky, 200), 200);

  std::error_code ec;
  const pid_t pid = start_program(script, ec);
  ::close(200);
  ::close(leaky);
  // Both copies are closed before asserting, so a failed assertion does not leave them open.
  ASSERT_GT(pid, 0) << ec.message();
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);

  std::stringstream fds;
  fds << std::ifstream(script + ".fds").rdbuf();
  strings listed;
  for (std::string fd; fds >> fd;) listed.push_back(fd);
  EXPECT_FALSE(listed.empty());
  EXPECT_EQ(std::find(listed.begin(), listed.end(), "200"), listed.end())
      << "inherited descriptor 200";
  std::ifstream sid_file(script + ".sid");
  pid_t sid = 0;
  sid_file >> sid;
  // A session id equal to the child's pid means the child leads a new session.
  EXPECT_EQ(sid, pid) << "runs in a session of its own";
}

TEST(start_program, reports_a_missing_program) {
  std::error_code ec;
  // A missing program gives -1 and `no_such_file_or_directory` in `ec`.
  EXPECT_EQ(start_program("/nonexistent/pelmo", ec), -1);
  EXPECT_EQ(ec, std::make_error_code(std::errc::no_such_file_or_directory));
}

}  // namespace

}  // namespace pelmo::app
