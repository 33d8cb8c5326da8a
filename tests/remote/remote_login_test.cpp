#include "remote/remote_login.hpp"

#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <spdlog/logger.h>
#include <nlohmann/json.hpp>

#include "storage/save_settings_interface.hpp"
#include "tests/remote/srp_browser.hpp"
#include "tests/support/file_mode.hpp"
#include "tests/support/memory_settings.hpp"
#include "tests/support/planted_entries.hpp"
#include "tests/support/temp_folder.hpp"
#include "tests/support/test_log_sink.hpp"

namespace pelmo::remote {

namespace {

namespace http = boost::beast::http;
using namespace std::chrono_literals;

using loopback::memory_settings;
using loopback::planted_entries;
using loopback::planted_entry;
using loopback::text_of;

using remote_test::browser_answer;
using remote_test::srp_browser;

class RemoteLogin : public ::testing::Test {
 protected:
  void SetUp() override {
    settings.set_str("webui.dravis_username", "alice");
    settings.set_str("webui.dravis_password", "pw");
  }
  // Hands requests straight to the login, as the relay link does.
  remote_test::browser_send to(remote_login& login) {
    return [&login](const std::string& target, const std::string& cookie) {
      pelmo::remote::relay_request request{http::verb::get, target, 11};
      if (!cookie.empty()) request.set(http::field::cookie, cookie);
      pelmo::remote::relay_response response{http::status::ok, 11};
      const std::size_t q = target.find('?');
      login.handle(target.substr(0, q), q == std::string::npos ? "" : target.substr(q + 1), request,
                   response);
      return browser_answer{response.result_int(), response.body(),
                            std::string(response[http::field::set_cookie])};
    };
  }
  browser_answer call(remote_login& login, const std::string& target,
                      const std::string& guid = "g1") {
    return to(login)(target, guid.empty() ? std::string() : "GUID=" + guid);
  }
  // A browser that comes with the cookie `guid` and skips the "user" step.
  srp_browser browser_with(remote_login& login, const std::string& guid) {
    srp_browser browser(to(login), settings.get_str("webui.dravis_username", ""));
    browser.set_guid(guid);
    browser.set_salt(login.salt());
    return browser;
  }
  // The login's "pub" and "verify" steps under `guid`: the verify step's answer.
  browser_answer sign_in(remote_login& login, const std::string& guid,
                         const std::string& password) {
    return browser_with(login, guid).prove(password);
  }
  bool signed_in(remote_login& login, const std::string& guid) {
    return call(login, "/gui/token.html", guid).status == 200;
  }
  // Limits on the test's clock: `free_failures` wrong proofs, then a wait of
  // `first`, doubling up to `max`.
  pelmo::remote::login_limits on_clock(int free_failures, std::chrono::milliseconds first,
                                       std::chrono::milliseconds max) {
    pelmo::remote::login_limits limits;
    limits.account_free_failures = free_failures;
    limits.login_backoff = first;
    limits.login_backoff_max = max;
    limits.now = [this] { return now; };
    return limits;
  }

  memory_settings settings;
  remote_login::clock::time_point now = remote_login::clock::now();
};

TEST_F(RemoteLogin, UserStepNamesGroupAndSalt) {
  remote_login login(&settings, nullptr);
  pelmo::remote::relay_request request{http::verb::get, "/gui/srp/?user=x", 11};
  request.set(http::field::cookie, "GUID=unknown");
  pelmo::remote::relay_response response{http::status::ok, 11};
  login.srp_user(request, response);
  const auto numbers = nlohmann::json::parse(response.body());
  ASSERT_EQ(numbers.size(), 3u);
  EXPECT_EQ(numbers[0], pelmo::remote::bn_to_decimal(pelmo::remote::srp_n()));
  EXPECT_EQ(numbers[1], "2");
  EXPECT_EQ(numbers[2], pelmo::remote::bn_to_decimal(login.salt()));
  const std::string cookie(response[http::field::set_cookie]);
  EXPECT_EQ(cookie.size(), std::string("GUID=; path=/").size() + 16);
  EXPECT_EQ(login.token().size(), 64u);
  EXPECT_EQ(login.session_count(), 0u);
}

TEST_F(RemoteLogin, RefusesBadValues) {
  remote_login login(&settings, nullptr);
  const std::string too_big = pelmo::remote::bn_to_decimal(
      pelmo::remote::bn_from_bytes(std::string(161, '\x01').data(), 161).get());
  struct {
    std::string target, guid;
    unsigned status;
    std::string body;
  } cases[] = {
      {"/gui/srp/?pub=2", "", 400, "No GUID"},
      {"/gui/srp/?pub=0", "g1", 400, "Invalid user public key"},
      {"/gui/srp/?pub=" + pelmo::remote::bn_to_decimal(pelmo::remote::srp_n()), "g1", 400,
       "Invalid user public key"},
      {"/gui/srp/?pub=12x", "g1", 400, "Invalid user public key"},
      {"/gui/srp/?pub=" + too_big, "g1", 400, "Invalid user public key (too big)"},
      {"/gui/srp/?verify=1", "g1", 404, "User session not found"},
      {"/gui/srp/?pub=2", "g1", 200, ""},
      {"/gui/token.html", "g1", 404, "User session not found"},
      {"/gui/srp/?verify=" + too_big, "g1", 400, "Invalid proof (wrong length)"},
      {"/gui/srp/?verify=1", "g1", 404, "User session not found"},
      {"/gui/srp/", "g1", 400, ""},
      {"/gui/token.html", "", 400, "No GUID"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    const browser_answer r = call(login, c.target, c.guid);
    EXPECT_EQ(r.status, c.status);
    if (c.status != 200) {
      EXPECT_EQ(r.body, c.body);
    }
  }
  EXPECT_EQ(login.session_count(), 0u);
}

TEST_F(RemoteLogin, SignsInWithTheRightPasswordOnly) {
  remote_login login(&settings, nullptr);
  EXPECT_EQ(sign_in(login, "owner", "pw").status, 200u);
  EXPECT_TRUE(signed_in(login, "owner"));
  const browser_answer wrong = sign_in(login, "other", "guess");
  EXPECT_EQ(wrong.status, 400u);
  EXPECT_EQ(wrong.body, "Invalid SRP proof");
  EXPECT_FALSE(signed_in(login, "other"));
}

// Anyone who reaches the relay may open sessions: they push out only sessions
// that have not signed in.
TEST_F(RemoteLogin, NewSessionsNeverPushOutASignedInOne) {
  remote_login login(&settings, nullptr);
  ASSERT_EQ(sign_in(login, "owner", "pw").status, 200u);
  for (int i = 0; i < 16; ++i)
    EXPECT_EQ(call(login, "/gui/srp/?pub=2", "new" + std::to_string(i)).status, 200u);
  EXPECT_EQ(login.session_count(), 16u);
  EXPECT_TRUE(signed_in(login, "owner"));

  // A table of signed-in sessions only takes no new one.
  pelmo::remote::login_limits limits;
  limits.max_sessions = 2;
  remote_login small(&settings, nullptr, limits);
  ASSERT_EQ(sign_in(small, "a", "pw").status, 200u);
  ASSERT_EQ(sign_in(small, "b", "pw").status, 200u);
  const browser_answer full = call(small, "/gui/srp/?pub=2", "c");
  EXPECT_EQ(full.status, 503u);
  EXPECT_EQ(full.body, "Too many sessions");
  EXPECT_TRUE(signed_in(small, "a"));
  EXPECT_TRUE(signed_in(small, "b"));
}

// Wrong proofs make their own session wait; the owner signs in from another.
TEST_F(RemoteLogin, WrongProofsSlowOnlyTheirSession) {
  pelmo::remote::login_limits limits;
  limits.login_backoff = 1h;
  remote_login login(&settings, nullptr, limits);
  ASSERT_EQ(call(login, "/gui/srp/?pub=2", "guesser").status, 200u);
  EXPECT_EQ(call(login, "/gui/srp/?verify=1", "guesser").body, "Invalid SRP proof");
  for (const std::string target : {"/gui/srp/?pub=2", "/gui/srp/?pub=3"}) {
    const browser_answer r = call(login, target, "guesser");
    EXPECT_EQ(r.status, 429u);
    EXPECT_EQ(r.body, "Too many login attempts");
  }
  EXPECT_EQ(call(login, "/gui/srp/?verify=1", "guesser").status, 404u);
  EXPECT_EQ(sign_in(login, "owner", "pw").status, 200u);
  EXPECT_TRUE(signed_in(login, "owner"));
  EXPECT_EQ(call(login, "/gui/srp/?pub=2", "guesser").status, 429u);
}

// A fresh session for every guess gets round the session's own wait: wrong
// proofs over all sessions make every new browser's proof wait, a growing and
// capped time, after which the owner signs in. The owner's sign-in forgives
// none of the guesses.
TEST_F(RemoteLogin, GuessesFromFreshSessionsSlowTheAccountDown) {
  remote_login login(&settings, nullptr, on_clock(3, 1s, 4s));
  int guess = 0;
  const auto guess_once = [&] { return sign_in(login, "guess" + std::to_string(guess++), "nope"); };
  for (int i = 0; i < 4; ++i) EXPECT_EQ(guess_once().body, "Invalid SRP proof") << i;
  const browser_answer refused = sign_in(login, "owner", "pw");
  EXPECT_EQ(refused.status, 429u);
  EXPECT_EQ(refused.body, "Too many login attempts");
  EXPECT_EQ(guess_once().status, 429u);
  now += 999ms;
  EXPECT_EQ(sign_in(login, "owner", "pw").status, 429u);
  now += 1ms;
  EXPECT_EQ(sign_in(login, "owner", "pw").status, 200u);
  EXPECT_TRUE(signed_in(login, "owner"));

  // The count goes on where it was: the next guesses wait 2, 4, 4 s.
  for (const auto wait : {2s, 4s, 4s}) {
    EXPECT_EQ(guess_once().body, "Invalid SRP proof");
    now += wait - 1ms;
    EXPECT_EQ(guess_once().status, 429u);
    now += 1ms;
  }
  EXPECT_EQ(sign_in(login, "owner2", "pw").status, 200u);
  EXPECT_TRUE(signed_in(login, "owner"));
}

// A browser that signed in before keeps its GUID and is not held by the wait
// that strangers' guesses bring on the account, however often it signs in; the
// strangers' count is not reset by it.
TEST_F(RemoteLogin, KnownBrowserIsNotHeldByStrangersGuesses) {
  remote_login login(&settings, nullptr, on_clock(2, 10s, 80s));
  srp_browser owner(to(login), "alice");
  ASSERT_EQ(owner.sign_in("pw").status, 200u);
  const std::string guid = owner.guid();
  ASSERT_EQ(guid.size(), 16u);

  // Three strangers' wrong proofs: the third makes the account wait 10 s.
  int stranger = 0;
  const auto guess = [&] {
    return browser_with(login, "stranger" + std::to_string(stranger++)).prove("nope");
  };
  for (int i = 0; i < 3; ++i) ASSERT_EQ(guess().body, "Invalid SRP proof") << i;
  EXPECT_EQ(guess().status, 429u);
  srp_browser newcomer(to(login), "alice");
  EXPECT_EQ(newcomer.sign_in("pw").status, 429u);
  EXPECT_NE(newcomer.guid(), guid);

  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(owner.user_step().status, 200u);
    EXPECT_EQ(owner.guid(), guid);
    const browser_answer again = owner.prove("pw");
    EXPECT_EQ(again.status, 200u) << again.body;
    EXPECT_TRUE(signed_in(login, guid));
    EXPECT_EQ(guess().status, 429u);
  }

  // The strangers' next checked guess waits twice as long as the last.
  now += 10s;
  EXPECT_EQ(guess().body, "Invalid SRP proof");
  now += 19999ms;
  EXPECT_EQ(guess().status, 429u);
  EXPECT_EQ(newcomer.sign_in("pw").status, 429u);
  now += 1ms;
  EXPECT_EQ(newcomer.sign_in("pw").status, 200u);
}

// Whoever sends a known GUID (the relay reads every cookie) has that GUID's own
// count: starting a fresh session under it each time does not get round it, its
// wrong proofs count for the account as well, and the owner's other known
// browser is not held by them.
TEST_F(RemoteLogin, GuessesUnderAKnownGuidWaitOnThatGuid) {
  remote_login login(&settings, nullptr, on_clock(2, 10s, 80s));
  srp_browser owner(to(login), "alice");
  srp_browser laptop(to(login), "alice");
  ASSERT_EQ(owner.sign_in("pw").status, 200u);
  ASSERT_EQ(laptop.sign_in("pw").status, 200u);

  srp_browser guesser = browser_with(login, owner.guid());
  // Each guess comes 10 s after the last, once the session's own wait is over,
  // in a fresh session: a bad public value ends the one before.
  const auto guess = [&] {
    now += 10s;
    EXPECT_EQ(guesser.request("/gui/srp/?pub=0").body, "Invalid user public key");
    return guesser.prove("nope");
  };
  // The third makes the GUID wait 10 s, the fourth 20 s.
  for (int i = 0; i < 4; ++i) ASSERT_EQ(guess().body, "Invalid SRP proof") << i;
  EXPECT_EQ(guess().status, 429u);
  EXPECT_EQ(owner.sign_in("pw").status, 429u);
  EXPECT_EQ(laptop.sign_in("pw").status, 200u);
  srp_browser newcomer(to(login), "alice");
  EXPECT_EQ(newcomer.sign_in("pw").status, 429u);

  now += 10s;
  EXPECT_EQ(owner.sign_in("pw").status, 200u);
  // The owner's sign-in reset nothing: the next wrong proof makes the GUID wait
  // 40 s.
  EXPECT_EQ(guess().body, "Invalid SRP proof");
  EXPECT_EQ(guess().status, 429u);
  now += 29999ms;
  EXPECT_EQ(owner.sign_in("pw").status, 429u);
  now += 1ms;
  EXPECT_EQ(owner.sign_in("pw").status, 200u);
}

// Only the most recent sign-ins are remembered: a browser pushed out of that
// list is a new browser again, and waits with them.
TEST_F(RemoteLogin, KnownBrowsersAreBounded) {
  pelmo::remote::login_limits limits = on_clock(0, 1h, 1h);
  limits.known_browsers = 2;
  remote_login login(&settings, nullptr, limits);
  std::vector<srp_browser> browsers;
  for (int i = 0; i < 3; ++i) {
    browsers.emplace_back(to(login), "alice");
    ASSERT_EQ(browsers.back().sign_in("pw").status, 200u);
  }
  ASSERT_EQ(sign_in(login, "stranger", "nope").body, "Invalid SRP proof");

  const std::string forgotten = browsers[0].guid();
  EXPECT_EQ(browsers[0].sign_in("pw").status, 429u);
  EXPECT_NE(browsers[0].guid(), forgotten);
  for (int i = 1; i < 3; ++i) {
    const std::string guid = browsers[i].guid();
    EXPECT_EQ(browsers[i].sign_in("pw").status, 200u) << i;
    EXPECT_EQ(browsers[i].guid(), guid);
  }
}

// The known browsers outlive a restart, in an owner-only file: after it, the
// owner's browser signs in with its old GUID while strangers' wrong proofs make
// every new browser wait. The file keeps only the most recent of them.
TEST_F(RemoteLogin, KnownBrowsersAreKeptAcrossRestarts) {
  loopback::temp_folder folder("pelmo-known-browsers");
  pelmo::remote::login_limits limits = on_clock(0, 1h, 1h);
  limits.known_browsers = 2;
  limits.known_browsers_file = folder.file("remote_browsers.dat");
  std::vector<std::string> guids;
  {
    remote_login login(&settings, nullptr, limits);
    for (int i = 0; i < 3; ++i) {
      srp_browser browser(to(login), "alice");
      ASSERT_EQ(browser.sign_in("pw").status, 200u);
      guids.push_back(browser.guid());
    }
  }
  struct stat st {};
  ASSERT_EQ(::stat(limits.known_browsers_file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Whole, in place, and nothing half-done beside it.
  EXPECT_EQ(text_of(limits.known_browsers_file), guids[1] + "\n" + guids[2] + "\n");
  EXPECT_FALSE(std::filesystem::exists(limits.known_browsers_file + ".tmp"));

  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE(run);
    remote_login login(&settings, nullptr, limits);
    ASSERT_EQ(sign_in(login, "stranger0", "nope").body, "Invalid SRP proof");
    EXPECT_EQ(sign_in(login, "stranger1", "nope").status, 429u);
    srp_browser newcomer(to(login), "alice");
    EXPECT_EQ(newcomer.sign_in("pw").status, 429u);
    for (int i = 1; i < 3; ++i) {
      srp_browser owner(to(login), "alice");
      owner.set_guid(guids[static_cast<std::size_t>(i)]);
      const browser_answer in = owner.sign_in("pw");
      EXPECT_EQ(in.status, 200u) << in.body;
      EXPECT_EQ(owner.guid(), guids[static_cast<std::size_t>(i)]);
    }
    srp_browser forgotten(to(login), "alice");
    forgotten.set_guid(guids[0]);
    EXPECT_EQ(forgotten.sign_in("pw").status, 429u) << "pushed out by the later ones";
  }
}

// A save that cannot be made is logged; the file keeps the browsers it held.
TEST_F(RemoteLogin, FailedSaveOfTheKnownBrowsersIsLoggedAndKeepsTheFile) {
  loopback::temp_folder folder("pelmo-known-browsers");
  pelmo::remote::login_limits limits = on_clock(5, 1h, 1h);
  limits.known_browsers_file = folder.file("remote_browsers.dat");
  auto sink = std::make_shared<test_log_sink>();
  auto log = std::make_shared<spdlog::logger>("remote", sink);
  remote_login login(&settings, nullptr, limits, log);
  srp_browser first(to(login), "alice");
  ASSERT_EQ(first.sign_in("pw").status, 200u);
  const std::string kept = text_of(limits.known_browsers_file);
  ASSERT_EQ(kept, first.guid() + "\n");

  // The temporary file cannot be made, not even by root.
  std::filesystem::create_directories(limits.known_browsers_file + ".tmp/blocker");
  srp_browser second(to(login), "alice");
  ASSERT_EQ(second.sign_in("pw").status, 200u);
  EXPECT_TRUE(sink->contains("[remote] [warning] could not keep the known browsers in " +
                             limits.known_browsers_file));
  EXPECT_EQ(text_of(limits.known_browsers_file), kept);
}

// Something other than a file of ours at the browsers file's name: a named pipe
// (which would hold the start for ever) or a link (whose GUIDs someone else
// chose) is set aside and logged; no browser is known from it, the login works.
TEST_F(RemoteLogin, OnlyARegularFileOfOursIsReadAsTheKnownBrowsers) {
  loopback::temp_folder folder("pelmo-known-browsers");
  pelmo::remote::login_limits limits = on_clock(5, 1h, 1h);
  limits.known_browsers_file = folder.file("remote_browsers.dat");
  std::string guid;
  {
    remote_login login(&settings, nullptr, limits);
    srp_browser browser(to(login), "alice");
    ASSERT_EQ(browser.sign_in("pw").status, 200u);
    guid = browser.guid();
  }
  const std::string elsewhere = folder.file("planted.dat");
  std::filesystem::rename(limits.known_browsers_file, elsewhere);
  for (const planted_entry& c : planted_entries(elsewhere)) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(limits.known_browsers_file);
    c.plant(limits.known_browsers_file);
    auto sink = std::make_shared<test_log_sink>();
    remote_login login(&settings, nullptr, limits,
                       std::make_shared<spdlog::logger>("remote", sink));
    EXPECT_TRUE(sink->contains("[remote] [warning] set aside " + limits.known_browsers_file + ": " +
                               c.said + ", not a file of ours"))
        << ::testing::PrintToString(sink->lines());
    srp_browser owner(to(login), "alice");
    owner.set_guid(guid);
    EXPECT_EQ(owner.sign_in("pw").status, 200u);
    EXPECT_NE(owner.guid(), guid) << "a GUID taken from what was set aside";
    // The sign-in's save put a file of ours in its place; the link's target is untouched.
    EXPECT_TRUE(std::filesystem::is_regular_file(
        std::filesystem::symlink_status(limits.known_browsers_file)));
    EXPECT_EQ(text_of(elsewhere), guid + "\n");
  }
}

// Strangers' new sessions push out neither a signed-in session nor the session
// of a known browser that is signing in again.
TEST_F(RemoteLogin, StrangersDoNotPushOutAKnownBrowserSigningIn) {
  pelmo::remote::login_limits limits;
  limits.max_sessions = 3;
  remote_login login(&settings, nullptr, limits);
  srp_browser owner(to(login), "alice");
  ASSERT_EQ(owner.sign_in("pw").status, 200u);
  ASSERT_EQ(sign_in(login, "stranger", "nope").body, "Invalid SRP proof");

  // The owner's "pub": its session is signing in again, not signed in.
  ASSERT_EQ(owner.user_step().status, 200u);
  std::string verify;
  srp_browser recorder(
      [&](const std::string& target, const std::string& cookie) {
        if (target.rfind("/gui/srp/?verify=", 0) == 0) {
          verify = target;
          return browser_answer{200, "", ""};
        }
        return to(login)(target, cookie);
      },
      "alice");
  recorder.set_guid(owner.guid());
  recorder.set_salt(login.salt());
  ASSERT_EQ(recorder.prove("pw").status, 200u);
  ASSERT_FALSE(verify.empty());

  for (int i = 0; i < 5; ++i)
    EXPECT_EQ(call(login, "/gui/srp/?pub=2", "new" + std::to_string(i)).status, 200u) << i;
  EXPECT_EQ(login.session_count(), 3u);
  EXPECT_EQ(owner.request(verify).status, 200u);
  EXPECT_TRUE(signed_in(login, owner.guid()));
}

TEST_F(RemoteLogin, LoginWorkIsBoundedOverAllSessions) {
  pelmo::remote::login_limits limits;
  limits.login_work_budget = 3;
  limits.login_work_window = 1h;
  remote_login login(&settings, nullptr, limits);
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(call(login, "/gui/srp/?pub=2", "g" + std::to_string(i)).status, 200u);
  for (const std::string target : {"/gui/srp/?pub=2", "/gui/srp/?verify=1"}) {
    const browser_answer r = call(login, target, target.back() == '2' ? "g9" : "g0");
    EXPECT_EQ(r.status, 429u);
    EXPECT_EQ(r.body, "Too many login attempts");
  }
  EXPECT_EQ(login.session_count(), 3u);
}

TEST_F(RemoteLogin, SessionsAreCapped) {
  pelmo::remote::login_limits limits;
  limits.max_sessions = 4;
  remote_login login(&settings, nullptr, limits);
  for (int i = 0; i < 6; ++i)
    EXPECT_EQ(call(login, "/gui/srp/?pub=2", "g" + std::to_string(i)).status, 200u);
  EXPECT_EQ(login.session_count(), 4u);
}

}  // namespace

}  // namespace pelmo::remote
