/*
 * Drives remote_connection against fake relays on loopback sockets. Each fake relay records the
 * first message of every connection as an attach request, then plays the next scripted step;
 * "hold" keeps the connection as the link down which the test sends browser requests and reads the
 * answers. The tests cover the link's state table, the attach and registration requests and their
 * retries, redirects, TLS checks, bad addresses, retry delays taken through a timer seam, and SRP
 * sign-in under back-off. The fixture runs the connection's io_context on its own thread. settle()
 * waits for work already posted, and TearDown stops the link before it stops the context.
 */
#include "remote/remote_connection.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <spdlog/logger.h>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "serving/auth.hpp"
#include "session/hex.hpp"
#include "session/web_text.hpp"
#include "tests/remote/srp_browser.hpp"
#include "tests/support/local_http_server.hpp"
#include "tests/support/loopback_listener.hpp"
#include "tests/support/scoped_env.hpp"
#include "tests/support/temp_folder.hpp"
#include "tests/support/test_certificates.hpp"
#include "tests/support/test_log_sink.hpp"
#include "tests/webui/webui_api_fixture.hpp"

namespace pelmo::remote {

namespace {

using namespace std::chrono_literals;
using pelmo::webui::webui_test::eventually;

// Loops because send may write only part of the buffer. MSG_NOSIGNAL makes writing to a closed
// peer return an error instead of raising SIGPIPE. A return of zero is also treated as failure, so
// the loop cannot spin.
bool send_all(int fd, const std::string& bytes) {
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return false;
    sent += static_cast<std::size_t>(n);
  }
  return true;
}

// One HTTP message (head and "Content-Length" body) from `fd`; `pending` keeps
// bytes read beyond it. None at end of stream or after the time-out.
std::optional<std::string> read_message(int fd, std::string& pending,
                                        std::chrono::milliseconds timeout = 20s) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    // Without a complete head, more bytes are read. The head is lower-cased only in a copy, so the
    // length lookup ignores case while the returned message keeps its own case.
    const std::size_t head_end = pending.find("\r\n\r\n");
    if (head_end != std::string::npos) {
      std::size_t length = 0;
      std::string head = pending.substr(0, head_end);
      for (char& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      // 17 is the length of "\r\ncontent-length:", and strtoul skips the space after the colon.
      // Searching with the leading CRLF keeps the start line from matching. With no such header
      // the body length is zero.
      const std::size_t at = head.find("\r\ncontent-length:");
      if (at != std::string::npos) length = std::strtoul(head.c_str() + at + 17, nullptr, 10);
      // Example: a head ending at offset 100 with length 5 needs 109 bytes buffered, counting the
      // 4-byte blank line, before a message is returned. Bytes past it stay in pending for the
      // next call.
      if (pending.size() >= head_end + 4 + length) {
        std::string message = pending.substr(0, head_end + 4 + length);
        pending.erase(0, message.size());
        return message;
      }
    }
    // The remaining time is worked out again on each pass, so the time-out bounds the whole read,
    // not each poll.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
    char buffer[8192];
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) return std::nullopt;
    pending.append(buffer, static_cast<std::size_t>(n));
  }
}

// Builds a response whose Content-Length always matches the body. Any extra headers must each end
// in CRLF, since they are pasted in as given.
std::string answer(int status, const std::string& reason, const std::string& body,
                   const std::string& headers = "") {
  return "HTTP/1.1 " + std::to_string(status) + " " + reason + "\r\n" + headers +
         "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// A relay stand-in: every connection's first message is an attach request,
// recorded; the script of that attempt says what happens next. "hold" answers 200
// and keeps the connection as the attached link, which the test then drives.
class fake_relay {
 public:
  using step = std::function<void(fake_relay& relay, int fd)>;

  // The listener is declared last, so it is built after the members serve uses and destroyed
  // before them.
  fake_relay() : m_listener([this](int fd) { serve(fd); }) {}
  // m_stopping is set and waiters are woken under the lock, so hold steps blocked on m_changed
  // return before the listener is stopped.
  ~fake_relay() {
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      m_stopping = true;
      m_changed.notify_all();
    }
    m_listener.stop();
  }

  int port() const { return m_listener.port(); }
  // Replaces whatever steps are left. Connections beyond the script get a 500 answer from serve.
  void script(std::vector<step> steps) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_script.assign(steps.begin(), steps.end());
  }
  std::vector<std::string> attaches() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_attaches;
  }
  // Waits up to 20 seconds. False means fewer attach requests than asked for arrived.
  bool wait_for_attaches(std::size_t count) {
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_changed.wait_for(lock, 20s, [&] { return m_attaches.size() >= count; });
  }
  bool wait_for_link() {
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_changed.wait_for(lock, 20s, [&] { return m_link >= 0; });
  }

  // One request down the attached link, its answer back.
  std::optional<std::string> relay(const std::string& request) {
    // m_link_mutex keeps a request and its answer together as one exchange, and guards
    // m_link_pending, which holds bytes read past an answer. m_mutex is held only while the
    // descriptor is copied, so a blocking exchange does not stop other threads from updating
    // state.
    std::lock_guard<std::mutex> use(m_link_mutex);
    int fd;
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      fd = m_link;
    }
    // -1 means no link is held at present.
    if (fd < 0 || !send_all(fd, request)) return std::nullopt;
    return read_message(fd, m_link_pending);
  }
  // Ends the attached link (the serving thread closes it).
  void drop_link() {
    // Shutting the socket down ends any read in progress on it. The descriptor is not closed here;
    // m_release lets the hold step that owns it return.
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_link >= 0) ::shutdown(m_link, SHUT_RDWR);
    m_link = -1;
    m_release = true;
    m_changed.notify_all();
  }

  // The bytes are copied into the step. An empty string sends nothing, so the connection ends with
  // no answer at all.
  static step reply(std::string bytes) {
    return [bytes](fake_relay&, int fd) { send_all(fd, bytes); };
  }
  static step hold() {
    // Answers 200 with a cookie, publishes fd as the link and clears bytes left over from an
    // earlier link. It then blocks, keeping the connection open until drop_link or the destructor
    // wakes it.
    return [](fake_relay& relay, int fd) {
      send_all(fd, answer(200, "OK", "", "Set-Cookie: relay=2; path=/\r\n"));
      std::unique_lock<std::mutex> lock(relay.m_mutex);
      relay.m_link = fd;
      relay.m_release = false;
      relay.m_link_pending.clear();
      relay.m_changed.notify_all();
      relay.m_changed.wait(lock, [&] { return relay.m_release || relay.m_stopping; });
    };
  }
  // Attaches, then never sends anything: the client's silence time-out ends it.
  static step stall() {
    // Anything the client sends is read and ignored. The read returns when the client closes the
    // connection or after 30 seconds.
    return [](fake_relay& relay, int fd) {
      send_all(fd, answer(200, "OK", ""));
      std::string pending;
      read_message(fd, pending, 30s);  // returns when the client gives up
    };
  }

 private:
  // The first complete message is recorded before the step runs, so waiters see it even while a
  // hold step blocks. A connection that closes before sending a complete message is never
  // recorded. With the script used up, the answer is a 500.
  void serve(int fd) {
    std::string pending;
    const std::optional<std::string> request = read_message(fd, pending);
    if (!request) return;
    step next = reply(answer(500, "Internal Server Error", ""));
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      m_attaches.push_back(*request);
      if (!m_script.empty()) {
        next = m_script.front();
        m_script.pop_front();
      }
      m_changed.notify_all();
    }
    next(*this, fd);
  }

  // Guards the script, the recorded attaches, the link descriptor and the release and stop flags.
  // m_changed is signalled whenever any of these change.
  std::mutex m_mutex;
  std::condition_variable m_changed;
  std::deque<step> m_script;
  std::vector<std::string> m_attaches;
  int m_link = -1;
  bool m_release = false;
  bool m_stopping = false;
  // Kept apart from m_mutex because an exchange can wait on the network for up to 20 seconds.
  std::mutex m_link_mutex;
  std::string m_link_pending;
  loopback_listener m_listener;
};

// Case-sensitive search for "\r\nName: ", so the start line never matches. An absent header gives
// an empty string, which the tests use to check for absence. Example: "...\r\nHost: a\r\n" gives
// "a". If no CRLF follows, npos makes substr take the rest of the message.
std::string header_value(const std::string& message, const std::string& name) {
  const std::string key = "\r\n" + name + ": ";
  const std::size_t at = message.find(key);
  if (at == std::string::npos) return std::string();
  const std::size_t end = message.find("\r\n", at + key.size());
  return message.substr(at + key.size(), end - at - key.size());
}

// Sixteen bytes; the client id, the name and the attach request line are all derived from them.
const remote_connection::installation_id test_id = {0, 1, 2,  3,  4,  5,  6,  7,
                                                    8, 9, 10, 11, 12, 13, 14, 15};

// Adds to the web API fixture a network context on its own thread, a logger whose sink the tests
// search, and two fake relays: one to attach to and one to register with.
class RemoteAccess : public pelmo::webui::webui_test::WebApi {
 protected:
  void SetUp() override {
    WebApi::SetUp();
    remote_log = std::make_shared<spdlog::logger>("remote", remote_sink);
    // run does not return while idle, because the work guard below holds it open.
    io_thread = std::thread([this] { ios.run(); });
  }
  void TearDown() override {
    // The link is stopped while the context still runs. Dropping the guard and stopping the
    // context lets run return, so the join can finish. The link is released only after that.
    if (link) link->stop();
    work.reset();
    ios.stop();
    if (io_thread.joinable()) io_thread.join();
    link.reset();
    WebApi::TearDown();
  }

  // Both addresses point at the fake relays on loopback. Retry delays of 20 to 40 ms keep retries
  // quick, and a zero login back-off keeps sign-in tests free of waits.
  pelmo::remote::remote_options options() {
    pelmo::remote::remote_options o;
    o.relay = "127.0.0.1:" + std::to_string(relay.port());
    o.registration = "127.0.0.1:" + std::to_string(registration.port());
    o.retry_delay_min = 20ms;
    o.retry_delay_max = 40ms;
    // The relay stand-in sends no keep-alives: a held link must outlast the
    // slowest step of a test, such as starting a program on a loaded machine.
    o.idle_timeout = 10min;
    o.login.login_backoff = 0ms;
    return o;
  }
  void start_link(pelmo::remote::remote_options o) {
    // The first lambda gives the port reported to the relay, shown as p=6881 in the attach line.
    // 6605 shows up as version=6605 there and in the User-Agent.
    link = std::make_shared<remote_connection>(
        ios, [] { return 6881; }, remote_log, test_id, 6605, settings.get(), webui.get(),
        std::move(o));
    link->start();
  }
  // A browser's requests through the relay, down the attached link.
  remote_test::browser_send through_relay() {
    // Wraps relay() as a browser transport: a GET with an optional Cookie header. No answer, or
    // one shorter than a status line, becomes a default browser_answer.
    return [this](const std::string& target, const std::string& cookie) {
      const auto reply =
          relay.relay("GET " + target + " HTTP/1.1\r\n" +
                      (cookie.empty() ? std::string() : "Cookie: " + cookie + "\r\n") + "\r\n");
      if (!reply || reply->size() < 12) return remote_test::browser_answer{};
      // Characters 9 to 11 of "HTTP/1.1 200 OK" hold the status code. The body is whatever follows
      // the blank line.
      return remote_test::browser_answer{static_cast<unsigned>(std::stoul(reply->substr(9, 3))),
                                         reply->substr(reply->find("\r\n\r\n") + 4),
                                         header_value(*reply, "Set-Cookie")};
    };
  }
  // Runs everything posted to the network context so far.
  void settle() {
    // The context runs handlers in order on one thread, so the posted lambda runs after every
    // earlier post. Work those handlers post in turn is not waited for.
    std::promise<void> done;
    boost::asio::post(ios, [&] { done.set_value(); });
    done.get_future().wait();
  }

  boost::asio::io_context ios;
  // Keeps ios.run from returning while the context has nothing queued.
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work{ios.get_executor()};
  std::thread io_thread;
  std::shared_ptr<test_log_sink> remote_sink = std::make_shared<test_log_sink>();
  std::shared_ptr<spdlog::logger> remote_log;
  fake_relay relay;
  fake_relay registration;
  std::shared_ptr<remote_connection> link;
};

// Each row gives a state, an event and the state next_link_state should return. nullopt means the
// event is refused in that state; every listed event is refused in stopped.
TEST(RemoteLink, TheLifeMovesByItsEventsAndEndsStopped) {
  using s = link_state;
  using e = link_event;
  struct row {
    link_state from;
    link_event event;
    std::optional<link_state> to;
  };
  const row rows[] = {
      {s::idle, e::switch_off, s::idle},
      {s::attached, e::switch_off, s::idle},
      {s::idle, e::resolve, s::resolving},
      {s::waiting, e::resolve, s::resolving},
      {s::attaching, e::resolve, s::resolving},
      {s::idle, e::attach, s::attaching},
      {s::resolving, e::attach, s::attaching},
      {s::attaching, e::attach, s::attaching},
      {s::registering, e::attach, s::attaching},
      {s::attached, e::attach, s::attaching},
      {s::attaching, e::attached, s::attached},
      {s::resolving, e::attached, std::nullopt},
      {s::waiting, e::attached, std::nullopt},
      {s::attaching, e::register_user, s::registering},
      {s::attached, e::register_user, std::nullopt},
      {s::resolving, e::wait, s::waiting},
      {s::attaching, e::wait, s::waiting},
      {s::registering, e::wait, s::waiting},
      {s::attached, e::wait, s::waiting},
      {s::idle, e::wait, std::nullopt},
      {s::waiting, e::wait, std::nullopt},
      {s::idle, e::stop, s::stopped},
      {s::attached, e::stop, s::stopped},
      {s::waiting, e::stop, s::stopped},
      {s::stopped, e::stop, std::nullopt},
      {s::stopped, e::attach, std::nullopt},
      {s::stopped, e::resolve, std::nullopt},
      {s::stopped, e::switch_off, std::nullopt},
      {s::stopped, e::wait, std::nullopt},
  };
  // Failures print the state and event as numbers to tell the rows apart.
  for (const row& r : rows)
    EXPECT_EQ(next_link_state(r.from, r.event), r.to)
        << static_cast<int>(r.from) << " " << static_cast<int>(r.event);
}

TEST(RemoteIdentity, NameAndClientId) {
  // Both the client id and the name are derived from the same 16-byte id.
  EXPECT_EQ(remote_connection::client_id_of(test_id), "0123456789");
  EXPECT_EQ(remote_connection::name_of(test_id), "AAECAwQFBgcI");
}

// With no user name the link stays idle and sends no attach. Setting the name and calling start
// again brings the link up.
TEST_F(RemoteAccess, OffWithoutUserName) {
  start_link(options());
  settle();
  // The second settle also covers work posted by the handlers the first settle waited for.
  settle();
  EXPECT_EQ(link->state(), link_state::idle);
  EXPECT_EQ(relay.attaches().size(), 0u);

  relay.script({fake_relay::hold()});
  settings->set_str("webui.dravis_username", "alice");
  link->start();
  ASSERT_TRUE(relay.wait_for_link());
  EXPECT_TRUE(eventually([&] { return link->attach_count() == 1; }));

  // A stop is for good: a start after it changes nothing.
  link->stop();
  EXPECT_EQ(link->state(), link_state::stopped);
  link->start();
  settle();
  EXPECT_EQ(link->state(), link_state::stopped);
}

TEST_F(RemoteAccess, RegistersThenAttachesAndAnswersInOrder) {
  settings->set_str("webui.dravis_username", "alice");
  // The first attach is refused as an unknown user and sets a cookie. The link then registers,
  // sending that cookie, and attaches again, which is held.
  relay.script(
      {fake_relay::reply(answer(400, "Bad Request", R"({"code":"/api/attach/no_such_user"})",
                                "Set-Cookie: relay=1\r\n")),
       fake_relay::hold()});
  registration.script({fake_relay::reply(answer(200, "OK", "{}"))});
  start_link(options());
  ASSERT_TRUE(relay.wait_for_link());

  const std::string port = std::to_string(relay.port());
  const std::vector<std::string> attaches = relay.attaches();
  ASSERT_EQ(attaches.size(), 2u);
  // Both attaches carry the same request line, headers and body. Authorization is Basic with the
  // user name before the colon; only that part is checked here.
  for (const std::string& a : attaches) {
    EXPECT_EQ(
        a.substr(0, a.find("\r\n")),
        "POST /attach?name=AAECAwQFBgcI&clientid=0123456789&version=6605&p=6881&ip=10.10.10.10 "
        "HTTP/1.1");
    EXPECT_EQ(header_value(a, "Host"), "127.0.0.1:" + port);
    EXPECT_EQ(header_value(a, "User-Agent"), "PelmoClient/353W(6605)");
    EXPECT_EQ(header_value(a, "Content-Type"), "application/x-www-form-urlencoded");
    EXPECT_EQ(header_value(a, "Authorization").substr(0, 6), "Basic ");
    EXPECT_EQ(pelmo::session::base64_decode_lenient(header_value(a, "Authorization").substr(6))
                  .substr(0, 6),
              "alice:");
    EXPECT_EQ(a.substr(a.find("\r\n\r\n") + 4), "clientid=0123456789");
  }
  // Only the retry carries the cookie the refusal set; the first attach has none.
  EXPECT_EQ(header_value(attaches[0], "Cookie"), "");
  EXPECT_EQ(header_value(attaches[1], "Cookie"), "relay=1");
  const std::vector<std::string> registered = registration.attaches();
  ASSERT_EQ(registered.size(), 1u);
  EXPECT_EQ(registered[0].substr(0, registered[0].find("\r\n")), "POST /api/register HTTP/1.1");
  EXPECT_EQ(header_value(registered[0], "Cookie"), "relay=1");
  EXPECT_EQ(registered[0].substr(registered[0].find("\r\n\r\n") + 4),
            "version=6605&username=alice&clientid=0123456789");

  // Keep-alive, a path outside "/gui/" and the login's first step, in order on
  // the one link.
  const auto keepalive = relay.relay("GET /gui/keepalive HTTP/1.1\r\nx-tolvek-rid: 17\r\n\r\n");
  ASSERT_TRUE(keepalive);
  EXPECT_EQ(keepalive->substr(0, 17), "HTTP/1.1 200 OK\r\n");
  EXPECT_EQ(header_value(*keepalive, "x-tolvek-rid"), "17");
  EXPECT_EQ(header_value(*keepalive, "Content-Length"), "0");
  EXPECT_EQ(header_value(*keepalive, "Connection"), "keep-alive");
  const auto outside = relay.relay("GET /elsewhere HTTP/1.1\r\n\r\n");
  ASSERT_TRUE(outside);
  EXPECT_EQ(outside->substr(0, 12), "HTTP/1.1 404");
  const auto user = relay.relay("GET /gui/srp/?user=alice HTTP/1.1\r\n\r\n");
  ASSERT_TRUE(user);
  EXPECT_EQ(user->substr(0, 12), "HTTP/1.1 200");
  // The first SRP step issues a GUID cookie whose value is 16 characters long.
  EXPECT_EQ(header_value(*user, "Set-Cookie").size(), std::string("GUID=; path=/").size() + 16);
  // Answering requests on the held link never causes another attach.
  EXPECT_EQ(link->attach_count(), 1);
}

// The relay's refusal for a user name it does not know.
std::string no_such_user() {
  return answer(400, "Bad Request", R"({"code":"/api/attach/no_such_user"})");
}

// Registration is tried again after every failure (a dropped answer, a refusal)
// and for every new user name.
TEST_F(RemoteAccess, RegistersAgainAfterFailuresAndRenames) {
  // Three refusals, then a held link. The registration answers are nothing (a read error), a 500
  // and then a 200; each failure is followed by another registration.
  settings->set_str("webui.dravis_username", "alice");
  relay.script({fake_relay::reply(no_such_user()), fake_relay::reply(no_such_user()),
                fake_relay::reply(no_such_user()), fake_relay::hold()});
  registration.script({fake_relay::reply(""),
                       fake_relay::reply(answer(500, "Internal Server Error", "")),
                       fake_relay::reply(answer(200, "OK", "{}"))});
  start_link(options());
  ASSERT_TRUE(relay.wait_for_attaches(4));
  EXPECT_TRUE(eventually([&] { return link->attach_count() == 1; }));
  EXPECT_EQ(registration.attaches().size(), 3u);
  EXPECT_TRUE(remote_sink->contains("Error read response from remote"));
  EXPECT_TRUE(remote_sink->contains("Received error status from remote: 500"));

  // A new name: the relay does not know it, so it is registered too.
  relay.script({fake_relay::reply(no_such_user()), fake_relay::hold()});
  registration.script({fake_relay::reply(answer(200, "OK", "{}"))});
  // A new name and another start make the link attach again. The relay refuses the new name, so a
  // fourth registration follows.
  settings->set_str("webui.dravis_username", "bob");
  link->start();
  ASSERT_TRUE(relay.wait_for_attaches(6));
  EXPECT_TRUE(eventually([&] { return link->attach_count() == 2; }));
  const std::vector<std::string> registered = registration.attaches();
  ASSERT_EQ(registered.size(), 4u);
  for (std::size_t i = 0; i < registered.size(); ++i)
    EXPECT_EQ(
        registered[i].substr(registered[i].find("\r\n\r\n") + 4),
        std::string("version=6605&username=") + (i < 3 ? "alice" : "bob") + "&clientid=0123456789");
  // Index 5 is the sixth attach, the held one for the new name.
  EXPECT_EQ(pelmo::session::base64_decode_lenient(
                header_value(relay.attaches().at(5), "Authorization").substr(6))
                .substr(0, 4),
            "bob:");
}

// A registration just accepted and still unknown to the relay waits once, then
// registers again.
TEST_F(RemoteAccess, StillUnknownAfterRegisteringWaitsThenRegistersAgain) {
  // Three refusals and two successful registrations are needed before the fourth attach is held.
  settings->set_str("webui.dravis_username", "alice");
  relay.script({fake_relay::reply(no_such_user()), fake_relay::reply(no_such_user()),
                fake_relay::reply(no_such_user()), fake_relay::hold()});
  registration.script(
      {fake_relay::reply(answer(200, "OK", "{}")), fake_relay::reply(answer(200, "OK", "{}"))});
  start_link(options());
  ASSERT_TRUE(relay.wait_for_attaches(4));
  EXPECT_TRUE(eventually([&] { return link->attach_count() == 1; }));
  EXPECT_EQ(registration.attaches().size(), 2u);
}

TEST_F(RemoteAccess, RedirectsOnlyInsideTheRelaysDomain) {
  settings->set_str("webui.dravis_username", "alice");
  fake_relay second;
  const std::string second_port = std::to_string(second.port());
  relay.script(
      {fake_relay::reply(answer(302, "Found", "",
                                "Location: http://elsewhere.example:" + second_port + "/x\r\n")),
       fake_relay::reply(
           answer(302, "Found", "", "Location: http://127.0.0.1:" + second_port + "/x\r\n"))});
  second.script({fake_relay::hold()});
  start_link(options());
  ASSERT_TRUE(second.wait_for_link());
  EXPECT_EQ(relay.attaches().size(), 2u);
  // The attach that follows the redirect names the new address in its Host header.
  EXPECT_EQ(header_value(second.attaches().at(0), "Host"), "127.0.0.1:" + second_port);
  EXPECT_TRUE(remote_sink->contains("Failed to attach to tolvek, retrying in 40 ms"));
}

TEST_F(RemoteAccess, RetriesAfterBadAnswersDropsAndStalls) {
  settings->set_str("webui.dravis_username", "alice");
  // A 300 ms idle time-out makes the stalled link time out quickly. Script: a 400 with a body that
  // is not JSON, an answer that is not HTTP, a held link, a stall and a held link.
  auto o = options();
  o.idle_timeout = 300ms;
  relay.script({fake_relay::reply(answer(400, "Bad Request", "not json")),
                fake_relay::reply("garbage\r\n\r\n"), fake_relay::hold(), fake_relay::stall(),
                fake_relay::hold()});
  start_link(std::move(o));
  ASSERT_TRUE(relay.wait_for_link());
  EXPECT_TRUE(remote_sink->contains("Received unknown request error from tolvek: not json"));
  // Dropping the held link makes the link attach again. The fourth connection is the stall, which
  // the idle time-out ends, and the fifth is held.
  relay.drop_link();
  ASSERT_TRUE(relay.wait_for_attaches(4));  // the stall
  ASSERT_TRUE(relay.wait_for_attaches(5));
  ASSERT_TRUE(relay.wait_for_link());
  EXPECT_TRUE(remote_sink->contains("Error reading request from tolvek"));
  // Three successful attaches: the two holds and the stall, which also answered 200.
  EXPECT_TRUE(eventually([&] { return link->attach_count() == 3; }));
  // The password never reaches the log.
  for (const std::string& line : remote_sink->lines())
    EXPECT_EQ(line.find("alice"), std::string::npos);
}

// An "https://" relay address: TLS, with the relay's certificate checked.
TEST_F(RemoteAccess, HttpsRelayIsVerified) {
  settings->set_str("webui.dravis_username", "alice");
  std::filesystem::create_directories(root.path() / "good");
  std::filesystem::create_directories(root.path() / "other");
  // Two separate certificate sets for the same IP; only the "good" CA matches the certificate the
  // server uses.
  const test_certificates good = make_test_certificates(root.file("good"), "IP:127.0.0.1");
  const test_certificates other = make_test_certificates(root.file("other"), "IP:127.0.0.1");
  local_http_server tls_relay(
      [](const recorded_request&) {
        scripted_answer a = scripted_answer::reply(200, "");
        a.hold_open = true;
        return a;
      },
      local_http_server::tls_files{good.cert_file, good.key_file});
  // First with the CA that does not match the server, then with the right one. Any earlier link is
  // stopped before each start.
  for (const std::string& ca : {other.ca_file, good.ca_file}) {
    SCOPED_TRACE(ca);
    if (link) link->stop();
    remote_sink->clear();
    auto o = options();
    o.relay = "https://127.0.0.1:" + std::to_string(tls_relay.port());
    o.tls = std::make_shared<boost::asio::ssl::context>(boost::asio::ssl::context::tls_client);
    o.tls->load_verify_file(ca);
    // verify_peer makes the handshake fail unless the server's chain checks out against the loaded
    // CA.
    o.tls->set_verify_mode(boost::asio::ssl::verify_peer);
    start_link(std::move(o));
    if (ca == other.ca_file) {
      // Refused before any request: the relay records nothing.
      EXPECT_TRUE(remote_sink->wait_for("Failed to attach to tolvek", 20s));
      EXPECT_EQ(tls_relay.request_count(), 0u);
    } else {
      EXPECT_TRUE(eventually([&] { return link->attach_count() == 1; }, 20s));
      EXPECT_EQ(tls_relay.requests().at(0).target.substr(0, 13), "/attach?name=");
    }
  }
}

// An "https://" registration address: TLS with the certificate checked, and
// after a refused hand-shake the registration is tried again.
TEST_F(RemoteAccess, HttpsRegistrationIsVerified) {
  settings->set_str("webui.dravis_username", "alice");
  std::filesystem::create_directories(root.path() / "good");
  std::filesystem::create_directories(root.path() / "other");
  const test_certificates good = make_test_certificates(root.file("good"), "IP:127.0.0.1");
  const test_certificates other = make_test_certificates(root.file("other"), "IP:127.0.0.1");
  local_http_server service(
      [](const recorded_request&) { return scripted_answer::reply(200, "{}"); },
      local_http_server::tls_files{good.cert_file, good.key_file});
  for (const std::string& ca : {other.ca_file, good.ca_file}) {
    SCOPED_TRACE(ca);
    if (link) link->stop();
    remote_sink->clear();
    // A fresh relay for each round. It refuses twice before holding, so the first round can see a
    // second registration attempt.
    fake_relay attach_relay;
    attach_relay.script(
        {fake_relay::reply(no_such_user()), fake_relay::reply(no_such_user()), fake_relay::hold()});
    auto o = options();
    o.relay = "127.0.0.1:" + std::to_string(attach_relay.port());
    o.registration = "https://127.0.0.1:" + std::to_string(service.port());
    o.tls = std::make_shared<boost::asio::ssl::context>(boost::asio::ssl::context::tls_client);
    o.tls->load_verify_file(ca);
    o.tls->set_verify_mode(boost::asio::ssl::verify_peer);
    // Taken before the start, because the service's count carries over from the earlier round.
    const int connections = service.connection_count();
    start_link(std::move(o));
    if (ca == other.ca_file) {
      // Refused before any request, and tried again after the back-off.
      ASSERT_TRUE(attach_relay.wait_for_attaches(2));
      // Two new connections with no requests show that the registration was tried again after the
      // failed handshake.
      EXPECT_TRUE(eventually([&] { return service.connection_count() >= connections + 2; }));
      EXPECT_TRUE(remote_sink->contains("Error connecting to remote"));
      EXPECT_EQ(service.request_count(), 0u);
    } else {
      ASSERT_TRUE(attach_relay.wait_for_link());
      ASSERT_EQ(service.request_count(), 1u);
      const recorded_request r = service.requests().at(0);
      EXPECT_EQ(r.target, "/api/register");
      EXPECT_EQ(r.header("Host"), "127.0.0.1:" + std::to_string(service.port()));
      EXPECT_EQ(r.body, "version=6605&username=alice&clientid=0123456789");
    }
    link->stop();
  }
}

// An address whose port is not a port is refused whole, not read as far as its
// digits go: the relay's leaves the link off, the registration's is a failure
// like any other.
TEST_F(RemoteAccess, AddressesWithBadPortsAreRefused) {
  settings->set_str("webui.dravis_username", "alice");
  auto o = options();
  // A trailing "x" after the port digits makes the whole address bad.
  o.relay = "127.0.0.1:" + std::to_string(relay.port()) + "x";
  start_link(std::move(o));
  ASSERT_TRUE(remote_sink->wait_for("Bad tolvek address", 20s));
  // Once the error is logged, settle lets the link's resulting state show; it stays idle without
  // attaching.
  settle();
  EXPECT_EQ(link->state(), link_state::idle);
  EXPECT_EQ(relay.attaches().size(), 0u);
  link->stop();

  // Now the registration address is bad. The relay refuses twice, and the registration service
  // sees no connection at all.
  relay.script({fake_relay::reply(no_such_user()), fake_relay::reply(no_such_user())});
  o = options();
  o.registration = "127.0.0.1:" + std::to_string(registration.port()) + "x";
  start_link(std::move(o));
  ASSERT_TRUE(relay.wait_for_attaches(2));
  EXPECT_TRUE(remote_sink->contains("Bad remote address"));
  EXPECT_EQ(registration.attaches().size(), 0u);
}

// A trust store that cannot be loaded fails a TLS link with a word in the log,
// never with a hand-shake that checks nothing.
TEST_F(RemoteAccess, UnloadableTrustStoreFailsTheLink) {
  // The "threadsafe" style runs the death test in a freshly started copy of the test binary, not a
  // fork of this multi-threaded process.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  settings->set_str("webui.dravis_username", "alice");
  std::filesystem::create_directories(root.path() / "certs");
  const test_certificates certs = make_test_certificates(root.file("certs"), "IP:127.0.0.1");
  const std::string table = root.file("endpoints.json");
  // The endpoints table points the trust store at a file that is never created.
  std::ofstream(table) << R"({"ca_bundle": ")" << root.file("missing.pem") << R"("})";
  // The endpoints table is read once per process: the link runs in a fresh one,
  // which has the variable from its start.
  scoped_env env("PELMO_ENDPOINTS", table.c_str());
  // The child reports through its exit code: 0 only if both log lines appear and the TLS server
  // saw no connection. std::_Exit skips destructors and atexit handlers in the child.
  EXPECT_EXIT(
      {
        local_http_server tls_relay(
            [](const recorded_request&) { return scripted_answer::reply(200, ""); },
            local_http_server::tls_files{certs.cert_file, certs.key_file});
        auto o = options();
        o.relay = "https://127.0.0.1:" + std::to_string(tls_relay.port());
        start_link(std::move(o));
        const bool refused = remote_sink->wait_for("No TLS trust store for 127.0.0.1", 20s) &&
                             remote_sink->wait_for("Failed to attach to tolvek", 20s);
        link->stop();
        std::_Exit(refused && tls_relay.connection_count() == 0 ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

// The link's retry waits, armed through its timer seam: the test reads each
// delay and fires the wait itself.
class recorded_retries {
 public:
  // Each armed wait is stored with its delay instead of starting a timer. Nothing runs until the
  // test calls fire.
  std::function<void(std::chrono::milliseconds, std::function<void()>)> seam() {
    return [this](std::chrono::milliseconds delay, std::function<void()> retry) {
      std::lock_guard<std::mutex> lock(m_mutex);
      m_armed.emplace_back(delay, std::move(retry));
      m_changed.notify_all();
    };
  }
  // The delay of wait `n` (from 0), once it is armed.
  std::optional<std::chrono::milliseconds> delay(std::size_t n) {
    std::unique_lock<std::mutex> lock(m_mutex);
    // Blocks up to 20 seconds until wait n is armed; nullopt if it never is.
    if (!m_changed.wait_for(lock, 20s, [&] { return m_armed.size() > n; })) return std::nullopt;
    return m_armed[n].first;
  }
  // The callback is copied out and called after the lock is released. It may arm a new wait
  // through the seam, which takes the same lock. It runs on the test's thread, not the context's.
  // at throws for a wait that was never armed.
  void fire(std::size_t n) {
    std::function<void()> retry;
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      retry = m_armed.at(n).second;
    }
    retry();
  }

 private:
  std::mutex m_mutex;
  std::condition_variable m_changed;
  std::vector<std::pair<std::chrono::milliseconds, std::function<void()>>> m_armed;
};

// Once every relay address has failed the link waits five minutes before it
// resolves the relay again; a link that broke after it was attached is tried
// again after a short wait.
TEST_F(RemoteAccess, WaitsFiveMinutesOnlyAfterEveryAddressFailed) {
  settings->set_str("webui.dravis_username", "alice");
  recorded_retries retries;
  auto o = options();
  o.retry_delay_min = 5s;
  o.retry_delay_max = 5min;
  o.retry_timer = retries.seam();
  // Script: a 500, a hold, a 503 and a hold. The loopback relay has one address, so one failure
  // means every address failed.
  relay.script({fake_relay::reply(answer(500, "Internal Server Error", "")), fake_relay::hold(),
                fake_relay::reply(answer(503, "Service Unavailable", "")), fake_relay::hold()});
  start_link(std::move(o));

  // With every address failed, the first wait is retry_delay_max, 5 minutes. The link waits and
  // has made one attach.
  EXPECT_EQ(retries.delay(0), std::optional<std::chrono::milliseconds>(5min));
  EXPECT_TRUE(remote_sink->contains("Failed to attach to tolvek, retrying in 5 minutes"));
  settle();
  EXPECT_EQ(link->state(), link_state::waiting);
  EXPECT_EQ(relay.attaches().size(), 1u);

  retries.fire(0);
  ASSERT_TRUE(relay.wait_for_link());
  EXPECT_TRUE(eventually([&] { return link->attach_count() == 1; }));
  relay.drop_link();
  // After a held link breaks, the wait is retry_delay_min, 5 seconds.
  EXPECT_EQ(retries.delay(1), std::optional<std::chrono::milliseconds>(5s));
  EXPECT_TRUE(remote_sink->contains("Failed to attach to tolvek, retrying in 5 seconds"));

  // The address that broke is tried again; when it fails, so has every address.
  retries.fire(1);
  EXPECT_EQ(retries.delay(2), std::optional<std::chrono::milliseconds>(5min));
  EXPECT_EQ(relay.attaches().size(), 3u);
  // A wait the link has left behind starts nothing.
  retries.fire(1);
  settle();
  EXPECT_EQ(link->state(), link_state::waiting);

  retries.fire(2);
  ASSERT_TRUE(relay.wait_for_link());
  EXPECT_TRUE(eventually([&] { return link->attach_count() == 2; }));
  relay.drop_link();
  // The second held link breaks, so a 5-second wait follows, after four attaches.
  EXPECT_EQ(retries.delay(3), std::optional<std::chrono::milliseconds>(5s));
  EXPECT_EQ(relay.attaches().size(), 4u);
}

// A browser that signed in before signs in again through the relay while the
// wrong proofs of strangers make every new browser wait.
TEST_F(RemoteAccess, KnownBrowserSignsInWhileStrangersGuess) {
  settings->set_str("webui.dravis_username", "alice");
  settings->set_str("webui.dravis_password", "correct horse");
  auto o = options();
  // One failure is allowed for the account before an hour's back-off. After the strangers' wrong
  // proofs, a newcomer with the right password is turned away.
  o.login.account_free_failures = 1;
  o.login.login_backoff = 1h;
  o.login.login_backoff_max = 1h;
  relay.script({fake_relay::hold()});
  start_link(std::move(o));
  ASSERT_TRUE(relay.wait_for_link());

  remote_test::srp_browser owner(through_relay(), "alice");
  ASSERT_EQ(owner.sign_in("correct horse").status, 200u);
  const std::string guid = owner.guid();

  for (int i = 0; i < 2; ++i) {
    remote_test::srp_browser stranger(through_relay(), "alice");
    EXPECT_EQ(stranger.sign_in("tr0ub4dor").body, "Invalid SRP proof") << i;
  }
  remote_test::srp_browser newcomer(through_relay(), "alice");
  EXPECT_EQ(newcomer.sign_in("correct horse").body, "Too many login attempts");

  // The owner's browser, known by its GUID, signs in despite the account's back-off.
  const remote_test::browser_answer again = owner.sign_in("correct horse");
  EXPECT_EQ(again.status, 200u) << again.body;
  EXPECT_EQ(owner.guid(), guid);
  EXPECT_EQ(owner.request("/gui/token.html").status, 200u);
  EXPECT_EQ(link->attach_count(), 1);
}

// The program remembers the browsers that signed in across a restart: strangers
// guessing at the relay after it do not keep the owner's browser out.
TEST_F(RemoteAccess, KnownBrowserSignsInAfterARestartWhileStrangersGuess) {
  settings->set_str("webui.dravis_username", "alice");
  settings->set_str("webui.dravis_password", "correct horse");
  const loopback::temp_folder data("pelmo-remote-data");
  auto o = options();
  o.login.account_free_failures = 1;
  o.login.login_backoff = 1h;
  o.login.login_backoff_max = 1h;
  // The known browsers are kept in this file, which the new connection object made after the
  // restart reads.
  o.login.known_browsers_file = data.file("remote_browsers.dat");
  relay.script({fake_relay::hold(), fake_relay::hold()});
  start_link(o);
  ASSERT_TRUE(relay.wait_for_link());
  remote_test::srp_browser owner(through_relay(), "alice");
  ASSERT_EQ(owner.sign_in("correct horse").status, 200u);
  const std::string guid = owner.guid();

  // The program stops and starts again: a new link, a new login.
  link->stop();
  relay.drop_link();
  start_link(o);
  ASSERT_TRUE(relay.wait_for_link());
  // The second attach is the restarted link's.
  ASSERT_TRUE(relay.wait_for_attaches(2));

  for (int i = 0; i < 2; ++i) {
    remote_test::srp_browser stranger(through_relay(), "alice");
    EXPECT_EQ(stranger.sign_in("tr0ub4dor").body, "Invalid SRP proof") << i;
  }
  remote_test::srp_browser newcomer(through_relay(), "alice");
  EXPECT_EQ(newcomer.sign_in("correct horse").body, "Too many login attempts");

  remote_test::srp_browser returning(through_relay(), "alice");
  // A new browser object given the old GUID signs in as the returning owner.
  returning.set_guid(guid);
  const remote_test::browser_answer again = returning.sign_in("correct horse");
  EXPECT_EQ(again.status, 200u) << again.body;
  EXPECT_EQ(returning.guid(), guid);
  EXPECT_EQ(returning.request("/gui/token.html").status, 200u);
}

// A remote browser stand-in (Python, its own SRP and AES) through a relay that
// carries its requests down the link.
TEST_F(RemoteAccess, RemoteBrowserListsAndControlsTorrents) {
  const auto t = content("remote-seed");
  const lt::torrent_handle h = add(t);
  const std::string hash = pelmo::session::to_hex(t.id.data(), t.id.size());
  ASSERT_TRUE(history_has(t.id));

  settings->set_str("webui.dravis_username", "alice");
  settings->set_str("webui.dravis_password", "correct horse");
  relay.script({fake_relay::hold()});
  start_link(options());
  ASSERT_TRUE(relay.wait_for_link());

  // The browser side: each request down the link with a request id, the answer back.
  std::atomic<int> rid{0};
  loopback_listener browser([&](int fd) {
    std::string pending;
    while (const auto request = read_message(fd, pending)) {
      const std::size_t line_end = request->find("\r\n");
      // A request marked "fail" meets a failing statistics source.
      tasks.throw_on_export = request->substr(0, line_end).find("?fail") != std::string::npos;
      // The id header is inserted right after the request line, ahead of the browser's own
      // headers.
      const std::string relayed = request->substr(0, line_end + 2) +
                                  "x-tolvek-rid: " + std::to_string(++rid) + "\r\n" +
                                  request->substr(line_end + 2);
      const auto reply = relay.relay(relayed);
      if (!reply || !send_all(fd, *reply)) return;
    }
  });
  // The script is found through PELMO_SOURCE_DIR, which must be set.
  const char* source = std::getenv("PELMO_SOURCE_DIR");
  ASSERT_NE(source, nullptr);
  const std::string command =
      std::string("python3 ") + source + "/tests/tools/remote_client.py --port " +
      std::to_string(browser.port()) + " --user alice --password 'correct horse' --hash " + hash +
      " --failing-list";
  // std::system returns a wait status, which is 0 only when the script exits with code 0.
  EXPECT_EQ(std::system(command.c_str()), 0);
  browser.stop();

  // The paused flag shows that a control request sent through the relay took effect.
  EXPECT_TRUE(eventually(
      [&] { return (h.status().flags & lt::torrent_flags::paused) != lt::torrent_flags_t{}; }));
  // The query-only remove was ignored: the torrent is still there.
  EXPECT_TRUE(h.is_valid());
  // The failed list's detail went to the web UI's log only.
  EXPECT_TRUE(sink->contains("[webui] [error] Exception thrown stats went wrong "));
  // The whole browser session ran over the first attach.
  EXPECT_EQ(link->attach_count(), 1);
}

}  // namespace

}  // namespace pelmo::remote
