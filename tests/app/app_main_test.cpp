/*
 * Tests the app's entry helpers: escaping and building the web UI entry URL, ending the message
 * loop on a timer exception, turning torrent arguments into absolute paths, and starting the URL
 * opener. The opener tests write a shell script into a temporary folder. The script appends its
 * first argument and its argument count to a record file. The tests poll that file, because the
 * opener runs as a separate process that is reaped in the background.
 */
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>
#include <thread>

#include <gtest/gtest.h>

#include "app/app_main.hpp"
#include "app/webui_opener.hpp"
#include "platform/detached_process.hpp"
#include "platform/main_loop.hpp"
#include "platform/url_opener.hpp"
#include "tests/support/temp_folder.hpp"
#include "tests/support/test_log_sink.hpp"

namespace pelmo::app {

namespace fs = std::filesystem;

TEST(WebuiEntryUrl, QueryEscapingKeepsOnlyUnreservedBytes) {
  EXPECT_EQ(url_query_escape("aZ09-._~"), "aZ09-._~");
  // Every other byte becomes %XX in uppercase hex, one byte at a time, so a two-byte UTF-8
  // character gives two escapes, %C3%A9.
  EXPECT_EQ(url_query_escape("a:b c/\xc3\xa9"), "a%3Ab%20c%2F%C3%A9");
  EXPECT_EQ(url_query_escape(""), "");
}

TEST(WebuiEntryUrl, BuildsTheEntryUrl) {
  struct row {
    webui_entry_request request;
    std::string url;
  };
  const std::string hash(40, 'a');
  const row rows[] = {
      {{"http://127.0.0.1:38565/", "1.6.0.6605", "", false, "", "", "", true},
       "http://127.0.0.1:38565/gui/index.html?v=1.6.0.6605&firstrun=1&localauth=%3A"},
      {{"http://127.0.0.1:38565//", "1.6.0.6605", "PQW1", false, "local", "", "", false},
       "http://127.0.0.1:38565/gui/index.html?v=1.6.0.6605&localauth=local%3A"},
      {{"https://ui.pelmora.example", "1", "PQW1", true, "u", "p w", hash, false},
       "https://ui.pelmora.example/gui/index.html?v=1&context_id=PQW1&media=" + hash +
           "#localauth=u%3Ap%20w"},
      // Only 40 hexadecimal digits count as media; the credentials reach no other
      // host than this machine's (the fragment stays in the browser).
      {{"http://h", "", "", false, "", "", std::string(39, 'a'), false},
       "http://h/gui/index.html?v=#localauth=%3A"},
      {{"http://h", "", "", false, "", "", std::string(39, 'a') + "g", false},
       "http://h/gui/index.html?v=#localauth=%3A"},
      {{"http://localhost:38565", "", "", false, "", "", "", false},
       "http://localhost:38565/gui/index.html?v=&localauth=%3A"},
  };
  for (const auto& r : rows) EXPECT_EQ(make_webui_entry_url(r.request), r.url);
}

TEST(MessageLoop, AnExceptionFromATimerEndsTheLoopForAnOrderlyShutdown) {
  int after = 0;
  pelmo::platform::main_loop loop(
      [&after](std::uint32_t msg, std::uintptr_t, std::intptr_t) -> std::intptr_t {
        // Every WM_TIMER throws; the first one ends the loop.
        if (msg == pelmo::platform::win_msg::WM_TIMER) throw std::runtime_error("timer went wrong");
        ++after;
        return 0;
      });
  auto sink = std::make_shared<test_log_sink>();
  spdlog::logger log("kavri", sink);
  loop.set_timer(7, std::chrono::milliseconds(1));
  // The exception is caught and logged, and the loop ends. Posting fails afterwards, and after
  // stays 0 because no other message reached the procedure before the timer fired.
  EXPECT_EQ(run_message_loop(loop, log, 1), 1);
  EXPECT_TRUE(sink->contains("unhandled exception in the message loop: timer went wrong"));
  EXPECT_TRUE(loop.ended());
  EXPECT_FALSE(loop.post(pelmo::platform::win_msg::WM_APP));
  EXPECT_EQ(after, 0);
}

TEST(TorrentArguments, RelativePathsJoinTheStartFolder) {
  EXPECT_EQ(absolute_torrent_argument("a.torrent", "/home/u"), "/home/u/a.torrent");
  // A trailing slash on the start folder is not doubled.
  EXPECT_EQ(absolute_torrent_argument("d/a.torrent", "/home/u/"), "/home/u/d/a.torrent");
  EXPECT_EQ(absolute_torrent_argument("/x/a.torrent", "/home/u"), "/x/a.torrent");
  EXPECT_EQ(absolute_torrent_argument("magnet:?xt=urn:btih:00", "/home/u"),
            "magnet:?xt=urn:btih:00");
  EXPECT_EQ(absolute_torrent_argument("https://h/a.torrent", "/home/u"), "https://h/a.torrent");
  // Schemes are case-blind: these are no paths.
  EXPECT_EQ(absolute_torrent_argument("MAGNET:?xt=urn:btih:00", "/home/u"),
            "MAGNET:?xt=urn:btih:00");
  EXPECT_EQ(absolute_torrent_argument("HTTP://h/a.torrent", "/home/u"), "HTTP://h/a.torrent");
  // A file manager's file URIs are the files they name.
  EXPECT_EQ(absolute_torrent_argument("file:///home/u/My%20Show%25.torrent", "/x"),
            "/home/u/My Show%.torrent");
  // An empty or localhost host names this machine, in any letter case; any other host leaves the
  // argument as given.
  EXPECT_EQ(absolute_torrent_argument("FILE://localhost/t/a.torrent", "/x"), "/t/a.torrent");
  EXPECT_EQ(absolute_torrent_argument("file://other/t/a.torrent", "/x"),
            "file://other/t/a.torrent");
}

class UrlOpenerTest : public ::testing::Test {
 protected:
  static bool open(const pelmo::platform::url_opener& opener, const std::string& url,
                   std::error_code& ec) {
    // A negative pid means nothing was started, and ec tells why.
    const pid_t pid = opener.start(url, ec);
    if (pid < 0) return false;
    // Reaped in the background, so the finished child does not linger as a zombie while the test
    // goes on.
    pelmo::platform::reap_in_background(pid);
    return true;
  }

  void SetUp() override {
    m_script = (m_dir / "opener.sh").string();
    m_record = (m_dir / "opened.txt").string();
    // The script records "$1|$#", so a recorded "url|1" shows that the URL arrived as exactly one
    // unchanged argument.
    std::ofstream(m_script) << "#!/bin/sh\nprintf '%s|%s\\n' \"$1\" \"$#\" >> '" << m_record
                            << "'\n";
    // owner_all makes the script executable; without it the opener could not start it.
    fs::permissions(m_script, fs::perms::owner_all);
  }

  // Polls every 20 ms until the record has a first line or the deadline passes, returning an empty
  // string on timeout, because the script runs asynchronously.
  std::string recorded(std::chrono::seconds deadline) {
    const auto until = std::chrono::steady_clock::now() + deadline;
    for (;;) {
      std::ifstream in(m_record);
      std::string line;
      if (std::getline(in, line)) return line;
      if (std::chrono::steady_clock::now() >= until) return {};
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

  loopback::temp_folder m_folder{"pelmo-opener"};
  const fs::path m_dir = m_folder.path();
  std::string m_script;
  std::string m_record;
};

TEST_F(UrlOpenerTest, PassesTheUrlAsOneArgument) {
  const pelmo::platform::url_opener opener(m_script);
  std::error_code ec;
  // The URL holds a space, ';' and "$(x)", which a shell would split or expand.
  const std::string url = "http://127.0.0.1:1/gui/index.html?v=1&localauth=a%3A b;$(x)";
  ASSERT_TRUE(open(opener, url, ec)) << ec.message();
  EXPECT_EQ(recorded(std::chrono::seconds(10)), url + "|1");
}

TEST_F(UrlOpenerTest, RefusesOtherSchemesWithoutStartingAnything) {
  const pelmo::platform::url_opener opener(m_script);
  // The list includes an argument starting with '-', which an opener could read as an option, and
  // the empty string. Each one is refused with protocol_not_supported.
  for (const char* url : {"javascript:alert(1)", "-x http://h", "ftp://h/x", "", "mailto:a@b"}) {
    std::error_code ec;
    EXPECT_FALSE(open(opener, url, ec)) << url;
    EXPECT_EQ(ec, std::errc::protocol_not_supported) << url;
  }
  for (const char* url : {"HTTPS://h/", "file:///tmp/x"}) {
    std::error_code ec;
    EXPECT_TRUE(open(opener, url, ec)) << url;
  }
  // Shows that at least one accepted URL reached the script.
  EXPECT_FALSE(recorded(std::chrono::seconds(10)).empty());
}

TEST_F(UrlOpenerTest, ReportsAMissingOpener) {
  const pelmo::platform::url_opener opener((m_dir / "no-such-opener").string());
  std::error_code ec;
  EXPECT_FALSE(open(opener, "http://127.0.0.1/", ec));
  EXPECT_EQ(ec, std::errc::no_such_file_or_directory);
}

TEST(UrlOpenerCommand, ComesFromTheEnvironment) {
  ::setenv("PELMO_OPENER", "/bin/true", 1);
  // PELMO_OPENER overrides the command and, once unset, the default xdg-open returns. The variable
  // is unset again because the environment is shared by the whole test process.
  EXPECT_EQ(pelmo::platform::url_opener().command(), "/bin/true");
  ::unsetenv("PELMO_OPENER");
  EXPECT_EQ(pelmo::platform::url_opener().command(), "xdg-open");
}

}  // namespace pelmo::app
