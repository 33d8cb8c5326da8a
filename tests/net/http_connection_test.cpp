/*
 * Checks http_connection against local servers and proxies. The covered behaviour includes the
 * request head it writes, redirects and where credentials may follow them, chunked and gzip
 * bodies, size caps, streaming pieces, time-outs, TLS peer checks and the default trust store,
 * proxy handshakes, trying several addresses, and the state table. perform drives a single request
 * on the fixture's own io_context. table_resolver maps test names to loopback addresses, and the
 * handler records each call together with the state it saw. The connection must be owned by a
 * shared_ptr before send, and it keeps itself alive afterwards. A client context trusting the test
 * CA is built once per suite and shared.
 */
#include "net/http_connection.hpp"

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include <boost/asio/post.hpp>
#include <boost/asio/ssl/error.hpp>
#include <libtorrent/error_code.hpp>
#include <libtorrent/gzip.hpp>

#include "net/http_errors.hpp"
#include "net/http_tls.hpp"
#include "tests/support/gzip_data.hpp"
#include "tests/support/local_http_server.hpp"
#include "tests/support/local_proxy.hpp"
#include "tests/support/loopback_swarm.hpp"
#include "tests/support/scoped_env.hpp"
#include "tests/support/test_certificates.hpp"

namespace pelmo::net {

namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
using boost::system::error_code;

asio::ip::address ip(const char* text) { return asio::ip::make_address(text); }

// Test names, all leading to loopback addresses; an IP address stands for itself.
class table_resolver final : public resolver_interface {
 public:
  explicit table_resolver(asio::io_context& ios) : m_ios(ios) {}

  // A host that parses as an IP address resolves to itself, and a name in m_table resolves to its
  // listed addresses. Anything else gives host_not_found. The answer is posted to m_ios, so the
  // handler never runs inside async_resolve itself.
  void async_resolve(const std::string& host, resolver_flags flags, callback handler) override {
    error_code ec;
    std::vector<asio::ip::address> addresses;
    const auto address = asio::ip::make_address(host, ec);
    if (!ec) {
      addresses.push_back(address);
    } else if (auto it = m_table.find(host); it != m_table.end()) {
      // make_address has already put its parse error in ec for a name, so a table hit must clear
      // it or the addresses would come with an error.
      ec.clear();
      addresses = it->second;
    } else {
      ec = asio::error::host_not_found;
    }
    // handler, ec and addresses are captured by value, so they are still valid when the posted
    // call runs after async_resolve has returned.
    asio::post(m_ios, [handler, ec, addresses] { handler(ec, addresses); });
  }
  // Nothing to cancel: every answer has already been posted by the time async_resolve returns.
  void abort() override {}

 private:
  asio::io_context& m_ios;
  // multi lists a refused address before the working one, so it exercises moving on to the next
  // address. Both of dead's addresses are refused. v6only has only an IPv6 address and is paired
  // with an IPv4 bind in tries_each_address.
  std::map<std::string, std::vector<asio::ip::address>> m_table = {
      {"right.pelmora.example", {ip("127.0.0.1")}},
      {"wrong.pelmora.example", {ip("127.0.0.1")}},
      {"other.pelmora.example", {ip("127.0.0.1")}},
      // Nothing listens on 127.0.0.2 or 127.0.0.3: connecting there is refused.
      {"multi.pelmora.example", {ip("127.0.0.2"), ip("127.0.0.1")}},
      {"dead.pelmora.example", {ip("127.0.0.2"), ip("127.0.0.3")}},
      {"v6only.pelmora.example", {ip("::1")}},
  };
};

// One handler call: its error, status, body as text, Location header and the connection's state
// during the call.
struct call {
  error_code ec;
  int status = 0;
  std::string body;
  std::string location;
  http_state state = http_state::idle;  // as the handler saw it
};

// bottled and filter go to the http_connection constructor in perform rather than through send, so
// they are added here next to the http_request fields.
struct request : http_request {
  request() { user_agent = "pelmo-test/1.0"; }
  bool bottled = true;
  http_filter_handler filter;
};

std::string text_of(lt::span<const char> bytes) { return std::string(bytes.begin(), bytes.end()); }

// An error from asio's SSL category carries a packed OpenSSL error code. ERR_GET_REASON extracts
// the reason, which must be the failed certificate check for the error to count.
bool is_certificate_failure(const error_code& ec) {
  return ec.category() == asio::error::get_ssl_category() &&
         ERR_GET_REASON(static_cast<unsigned long>(ec.value())) == SSL_R_CERTIFICATE_VERIFY_FAILED;
}

proxy_settings proxy_to(const local_proxy& proxy, lt::settings_pack::proxy_type_t type,
                        std::string username = {}, std::string password = {}) {
  proxy_settings settings;
  settings.hostname = "127.0.0.1";
  settings.port = static_cast<std::uint16_t>(proxy.port());
  settings.type = type;
  settings.username = std::move(username);
  settings.password = std::move(password);
  return settings;
}

class http_connection_test : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    s_folder = new loopback::temp_folder("pelmo-http");
    s_certs = new test_certificates(make_test_certificates(
        s_folder->path().string(), "DNS:right.pelmora.example,IP:127.0.0.1"));
    error_code ec;
    s_trusting =
        new std::shared_ptr<asio::ssl::context>(make_tls_client_context(s_certs->ca_file, ec));
    ASSERT_FALSE(ec) << ec.message();
  }
  static void TearDownTestSuite() {
    delete s_trusting;
    delete s_certs;
    delete s_folder;
  }

  // The certificate and key a local_http_server presents when it serves TLS.
  static local_http_server::tls_files tls_files() {
    return {s_certs->cert_file, s_certs->key_file};
  }
  // A client context that trusts the test CA, shared by every connection that
  // needs one (loading the system's store for each would be slow).
  static std::shared_ptr<asio::ssl::context> trusting_context() { return *s_trusting; }

  // Runs one request until its handler reports the end (bottled: the one call;
  // streaming: a call with an error) or `deadline` passes, then lets whatever is
  // still pending finish, so that a second call would be seen.
  std::vector<call> perform(const request& r, std::chrono::milliseconds deadline = 10s) {
    std::vector<call> calls;
    bool ended = false;
    // The handler copies bottled, so it does not depend on r while the connection runs.
    auto handler = [&calls, &ended, bottled = r.bottled](
                       const error_code& ec, const http_parser& parser, lt::span<const char> body,
                       http_connection& connection) {
      calls.push_back(
          {ec, parser.status_code(), text_of(body), parser.header("location"), connection.state()});
      // A bottled handler is called once, so any call ends the wait. A streaming handler is called
      // once per body piece and ends with an error, eof at a normal end, as
      // streams_raw_body_pieces checks.
      if (bottled || ec) ended = true;
    };
    auto connection =
        std::make_shared<http_connection>(ios, resolver, handler, r.bottled, r.filter);
    // send is checked to return without running the handler, because perform counts on every call
    // coming from the run loop below.
    connection->send(r);
    EXPECT_TRUE(calls.empty()) << "the handler ran inside send()";
    // The connection keeps itself alive while it works.
    std::weak_ptr<http_connection> weak = connection;
    connection.reset();

    // An io_context that has run out of work stays stopped until restart, and run_one_for would
    // otherwise return at once.
    ios.restart();
    const auto end = std::chrono::steady_clock::now() + deadline;
    while (!ended && std::chrono::steady_clock::now() < end)
      if (ios.run_one_for(50ms) == 0 && ios.stopped()) break;
    ios.restart();
    // This extra 100 ms lets a second, unexpected call arrive, so tests that expect one call also
    // catch a duplicate.
    ios.run_for(100ms);
    // A connection still alive at this point, such as a stream cut off at the deadline, is
    // force-closed. The final run lets the close finish before the next case starts on the same
    // ios.
    if (auto left = weak.lock()) left->close(true);
    ios.restart();
    ios.run_for(100ms);
    return calls;
  }

  static loopback::temp_folder* s_folder;
  static test_certificates* s_certs;
  static std::shared_ptr<asio::ssl::context>* s_trusting;

  // ios is declared before resolver, which keeps a reference to it.
  asio::io_context ios;
  table_resolver resolver{ios};
};

loopback::temp_folder* http_connection_test::s_folder = nullptr;
test_certificates* http_connection_test::s_certs = nullptr;
std::shared_ptr<asio::ssl::context>* http_connection_test::s_trusting = nullptr;

// Each case's filter copies the request text and clears the endpoints, so nothing is sent and no
// handler call happens; the whole head is then compared. Accept-Encoding: gzip appears only for
// bottled requests that allow it. A port equal to the scheme's default is dropped from Host (http
// on 80), but https on 80 keeps it. The fragment is cut off, an empty user_agent leaves out its
// header, and an IPv6 host keeps its brackets. With both URL credentials and an argument, the
// header matches the one URL credentials give in credentials_stay_with_their_origin.
TEST_F(http_connection_test, builds_the_request_head) {
  struct {
    const char* method;
    const char* url;
    const char* body;
    const char* authorization;
    const char* user_agent;
    bool bottled;
    const char* expected;
    // A relayed request: a header of its own, no gzip asked, no length without a body.
    bool relayed = false;
  } const cases[] = {
      {"GET", "https://right.pelmora.example/x?y=1", "", "", "pelmo-test/1.0", true,
       "GET /x?y=1 HTTP/1.1\r\nHost: right.pelmora.example\r\nUser-Agent: pelmo-test/1.0\r\n"
       "Accept-Encoding: gzip\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"},
      {"GET", "http://right.pelmora.example:8080/", "", "", "pelmo-test/1.0", false,
       "GET / HTTP/1.1\r\nHost: right.pelmora.example:8080\r\nUser-Agent: pelmo-test/1.0\r\n"
       "Content-Length: 0\r\nConnection: close\r\n\r\n"},
      {"GET", "http://right.pelmora.example:80/p#frag", "", "", "", true,
       "GET /p HTTP/1.1\r\nHost: right.pelmora.example\r\nAccept-Encoding: gzip\r\n"
       "Content-Length: 0\r\nConnection: close\r\n\r\n"},
      {"GET", "https://right.pelmora.example:80/", "", "", "", false,
       "GET / HTTP/1.1\r\nHost: right.pelmora.example:80\r\nContent-Length: 0\r\n"
       "Connection: close\r\n\r\n"},
      {"POST", "http://u:p@right.pelmora.example/r", "0123456789", "x:y", "", false,
       "POST /r HTTP/1.1\r\nHost: right.pelmora.example\r\nAuthorization: Basic dTpw\r\n"
       "Content-Length: 10\r\nConnection: close\r\n\r\n0123456789"},
      {"PUT", "http://right.pelmora.example", "{}", "x:y", "", false,
       "PUT / HTTP/1.1\r\nHost: right.pelmora.example\r\nAuthorization: Basic eDp5\r\n"
       "Content-Length: 2\r\nConnection: close\r\n\r\n{}"},
      {"GET", "http://[::1]:8080/", "", "", "", false,
       "GET / HTTP/1.1\r\nHost: [::1]:8080\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"},
      {"GET", "http://right.pelmora.example/c?v=1", "", "", "", true,
       "GET /c?v=1 HTTP/1.1\r\nHost: right.pelmora.example\r\nOrigin: http://127.0.0.1\r\n"
       "Connection: close\r\n\r\n",
       true},
  };
  for (const auto& c : cases) {
    std::string written;
    request r;
    r.method = c.method;
    r.url = c.url;
    r.body = c.body;
    r.authorization = c.authorization;
    r.user_agent = c.user_agent;
    r.bottled = c.bottled;
    if (c.relayed) {
      r.headers = {{"Origin", "http://127.0.0.1"}};
      r.accept_gzip = false;
      r.content_length = false;
    }
    // Read the request and leave no address: the request ends without a call.
    r.filter = [&](http_connection& connection, std::vector<asio::ip::tcp::endpoint>& endpoints) {
      written = connection.request_text();
      endpoints.clear();
    };
    EXPECT_TRUE(perform(r).empty()) << c.url;
    EXPECT_EQ(written, c.expected) << c.url;
  }
}

// The server must receive exactly the expected head, with a Host that includes the port and a
// Content-Length equal to the body's byte count (0 for GET, 10 for POST), followed by the body.
TEST_F(http_connection_test, sends_get_and_post_with_content_length) {
  local_http_server server(
      [](const recorded_request&) { return scripted_answer::reply(200, "answer"); });
  const std::string host = "127.0.0.1:" + std::to_string(server.port());
  struct {
    const char* method;
    const char* body;
  } const cases[] = {{"GET", ""}, {"POST", "0123456789"}};
  for (const auto& c : cases) {
    request r;
    r.method = c.method;
    r.url = server.url("/path?q=1");
    r.body = c.body;
    const auto calls = perform(r);
    ASSERT_EQ(calls.size(), 1u) << c.method;
    EXPECT_FALSE(calls[0].ec) << calls[0].ec.message();
    EXPECT_EQ(calls[0].status, 200);
    EXPECT_EQ(calls[0].body, "answer");
    EXPECT_EQ(calls[0].state, http_state::answered);
    const auto seen = server.requests().back();
    EXPECT_EQ(seen.head, std::string(c.method) + " /path?q=1 HTTP/1.1\r\nHost: " + host +
                             "\r\nUser-Agent: pelmo-test/1.0\r\nAccept-Encoding: gzip\r\n"
                             "Content-Length: " +
                             std::to_string(std::strlen(c.body)) + "\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(seen.body, c.body);
  }
}

// Each bad URL ends in a single handler call with an empty body, not in a throw from send. A port
// above 65535 and a CR LF inside the URL are both parse errors, so the extra line never reaches
// the wire.
TEST_F(http_connection_test, reports_bad_urls_through_the_handler) {
  struct {
    const char* url;
    lt::errors::error_code_enum expected;
  } const cases[] = {
      {"ftp://right.pelmora.example/file", lt::errors::unsupported_url_protocol},
      {"file://right.pelmora.example/etc/passwd", lt::errors::unsupported_url_protocol},
      {"not a url", lt::errors::url_parse_error},
      {"http://right.pelmora.example:99999/", lt::errors::url_parse_error},
      {"http://right.pelmora.example/\r\nX-Injected: 1", lt::errors::url_parse_error},
  };
  for (const auto& c : cases) {
    request r;
    r.url = c.url;
    const auto calls = perform(r);
    ASSERT_EQ(calls.size(), 1u) << c.url;
    EXPECT_EQ(calls[0].ec, error_code(c.expected)) << c.url;
    EXPECT_TRUE(calls[0].body.empty());
  }
}

// With H hops and a limit L, the server sees min(H, L) + 1 requests. For example, 307 with 6 hops
// and limit 5 gives 6 requests, and the sixth redirect reaches the handler as a 307 with its
// Location and no error. Every hop repeats the original method and body, for 301 and 302 as well.
TEST_F(http_connection_test, follows_redirects_with_method_and_body) {
  struct {
    int code;
    int hops;  // redirects the server answers before 200
    int limit;
    const char* method;
    const char* body;
    int expected_status;
  } const cases[] = {
      {301, 3, 5, "GET", "", 200},     {302, 5, 5, "POST", "0123456789", 200},
      {307, 6, 5, "POST", "abc", 307},  // the sixth redirect is handed over as it is
      {302, 1, 0, "GET", "", 302},     {308, 2, 1, "PUT", "x", 308},
  };
  for (const auto& c : cases) {
    const int code = c.code;
    // "/hop/N" leads to "/hop/N-1", relative and absolute in turn; "/hop/0" answers.
    local_http_server* self = nullptr;
    local_http_server server([&self, code](const recorded_request& req) {
      // Adding 5 skips "/hop/" in the target, and atoi reads N from the rest.
      const int n = std::atoi(req.target.c_str() + 5);
      if (n == 0) return scripted_answer::reply(200, "arrived");
      const std::string next = "/hop/" + std::to_string(n - 1);
      // Odd N answers with a relative path and even N with an absolute URL, so both forms are
      // followed. self is set right after construction, before any request can arrive, because
      // url() needs the server's own port.
      return scripted_answer::redirect(code, n % 2 ? next : self->url(next));
    });
    self = &server;
    request r;
    r.method = c.method;
    r.body = c.body;
    r.redirects = c.limit;
    r.url = server.url("/hop/" + std::to_string(c.hops));
    const auto calls = perform(r);
    ASSERT_EQ(calls.size(), 1u) << c.code;
    EXPECT_FALSE(calls[0].ec) << calls[0].ec.message();
    EXPECT_EQ(calls[0].status, c.expected_status) << c.code;
    const auto seen = server.requests();
    EXPECT_EQ(seen.size(), static_cast<std::size_t>(std::min(c.hops, c.limit) + 1)) << c.code;
    for (const auto& s : seen) {
      EXPECT_EQ(s.method, c.method);
      EXPECT_EQ(s.body, c.body);
    }
    if (c.expected_status != 200) {
      EXPECT_FALSE(calls[0].location.empty()) << "a handed-over redirect keeps its Location";
    }
  }
}

// A redirect with an empty Location becomes http_missing_location when redirects are allowed,
// still with status 302. With a limit of 0 it is handed over as a plain 302 answer without error.
TEST_F(http_connection_test, redirect_without_location) {
  local_http_server server(
      [](const recorded_request&) { return scripted_answer::redirect(302, ""); });
  struct {
    int limit;
    error_code expected;
    int status;
  } const cases[] = {
      {5, lt::errors::http_missing_location, 302},
      {0, error_code(), 302},
  };
  for (const auto& c : cases) {
    request r;
    r.url = server.url("/");
    r.redirects = c.limit;
    const auto calls = perform(r);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].ec, c.expected) << calls[0].ec.message();
    EXPECT_EQ(calls[0].status, c.status);
  }
  EXPECT_EQ(lt::errors::make_error_code(lt::errors::http_missing_location).message(),
            "missing Location header in HTTP redirect");
}

// Authorization is sent again after a redirect only when the host and port stay the same. Moving
// to another port, or to another name that resolves to the same address, drops it. location is
// guarded by the mutex because the servers run this answer on their own threads while the loop
// changes it between cases.
TEST_F(http_connection_test, credentials_stay_with_their_origin) {
  std::mutex mutex;
  std::string location;
  const auto answer = [&](const recorded_request& req) {
    if (req.target != "/start") return scripted_answer::reply(200, "end");
    std::lock_guard<std::mutex> lock(mutex);
    return scripted_answer::redirect(302, location);
  };
  local_http_server first(answer);
  local_http_server second(answer);
  const std::string a = std::to_string(first.port());
  const std::string b = std::to_string(second.port());

  struct {
    const char* name;
    std::string url;
    const char* authorization;
    std::string location;
    const local_http_server* lands_on;
    std::optional<std::string> expected;  // "Authorization" on the last request
  } const cases[] = {
      {"same origin, URL credentials", "http://u:p@127.0.0.1:" + a + "/start", "", "/end", &first,
       "Basic dTpw"},
      {"same origin, argument", "http://127.0.0.1:" + a + "/start", "x:y",
       "http://127.0.0.1:" + a + "/end", &first, "Basic eDp5"},
      {"other port", "http://u:p@127.0.0.1:" + a + "/start", "", "http://127.0.0.1:" + b + "/end",
       &second, std::nullopt},
      {"other host name", "http://right.pelmora.example:" + a + "/start", "x:y",
       "http://other.pelmora.example:" + a + "/end", &first, std::nullopt},
  };
  for (const auto& c : cases) {
    {
      std::lock_guard<std::mutex> lock(mutex);
      location = c.location;
    }
    request r;
    r.url = c.url;
    r.authorization = c.authorization;
    const auto calls = perform(r);
    ASSERT_EQ(calls.size(), 1u) << c.name;
    EXPECT_EQ(calls[0].status, 200) << c.name;
    const auto last = c.lands_on->requests().back();
    EXPECT_EQ(last.target, "/end") << c.name;
    EXPECT_EQ(last.header("Authorization"), c.expected) << c.name;
  }
}

TEST_F(http_connection_test, decodes_bottled_bodies) {
  const std::string text = "hello, world";
  const std::string packed = gzip_compress(text);
  // Splits packed into two chunks, its first 5 bytes and then the rest, with the second size
  // written in hex and a zero chunk closing the body. A 32-byte packed would give a size line of
  // "1b", since 32 - 5 = 27.
  const std::string chunked_packed = "5\r\n" + packed.substr(0, 5) + "\r\n" + [&] {
    std::ostringstream size;
    size << std::hex << packed.size() - 5;
    return size.str();
  }() + "\r\n" + packed.substr(5) + "\r\n0\r\n\r\n";
  struct {
    const char* name;
    std::vector<std::string> pieces;  // sent with short pauses between them
  } const cases[] = {
      {"chunked in pieces",
       {"HTTP/1.1 200 OK\r\nTransfer-", "Encoding: chunked\r\n\r\n5\r\nhel", "lo\r\n7\r",
        "\n, world\r\n0\r\n\r\n"}},
      {"gzip",
       {"HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Length: " +
        std::to_string(packed.size()) + "\r\n\r\n" + packed}},
      {"x-gzip",
       {"HTTP/1.1 200 OK\r\nContent-Encoding: x-gzip\r\nContent-Length: " +
        std::to_string(packed.size()) + "\r\n\r\n" + packed}},
      {"chunked gzip",
       {"HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n\r\n",
        chunked_packed}},
      {"until the end", {"HTTP/1.1 200 OK\r\n\r\nhello, ", "world"}},
  };
  for (const auto& c : cases) {
    local_http_server server([&](const recorded_request&) {
      scripted_answer answer;
      for (const auto& piece : c.pieces) answer.steps.push_back({10ms, piece});
      return answer;
    });
    request r;
    r.url = server.url("/");
    const auto calls = perform(r);
    ASSERT_EQ(calls.size(), 1u) << c.name;
    EXPECT_FALSE(calls[0].ec) << c.name << ": " << calls[0].ec.message();
    EXPECT_EQ(calls[0].status, 200) << c.name;
    EXPECT_EQ(calls[0].body, text) << c.name;
  }
}

// A TLS close without close_notify still ends a body with no length normally, just as a clean
// close does. A body shorter than its Content-Length ends with eof but keeps status 200 and the
// bytes received. A head cut short ends with eof and status 0, and a non-HTTP reply gives
// http_parse_error.
TEST_F(http_connection_test, ends_of_bottled_answers) {
  struct {
    const char* name;
    std::string answer;
    bool tls;
    bool abrupt;
    error_code expected;
    int status;
    const char* body;
  } const cases[] = {
      {"TLS close without notify",
       "HTTP/1.1 200 OK\r\n\r\nto the end",
       true,
       true,
       {},
       200,
       "to the end"},
      {"TLS close with notify",
       "HTTP/1.1 200 OK\r\n\r\nto the end",
       true,
       false,
       {},
       200,
       "to the end"},
      {"body cut short", "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nshort", false, false,
       asio::error::eof, 200, "short"},
      {"head cut short", "HTTP/1.1 200 OK\r\nContent-", false, false, asio::error::eof, 0, ""},
      {"not HTTP", "SSH-2.0-OpenSSH\r\n\r\n", false, false, lt::errors::http_parse_error, 0, ""},
  };
  for (const auto& c : cases) {
    local_http_server server(
        [&](const recorded_request&) {
          auto answer = scripted_answer::raw(c.answer);
          answer.abrupt_close = c.abrupt;
          return answer;
        },
        c.tls ? std::optional(tls_files()) : std::nullopt);
    request r;
    r.url = server.url("/");
    r.tls = trusting_context();
    const auto calls = perform(r);
    ASSERT_EQ(calls.size(), 1u) << c.name;
    EXPECT_EQ(calls[0].ec, c.expected) << c.name << ": " << calls[0].ec.message();
    EXPECT_EQ(calls[0].status, c.status) << c.name;
    EXPECT_EQ(calls[0].body, c.body) << c.name;
  }
}

// The first body is built from 64u << 20 = 67108864. Inflating it stops with
// inflated_data_too_large, and plain text claiming gzip fails its header check. In both cases the
// handler receives the raw body, still compressed or not, along with the error.
TEST_F(http_connection_test, stops_a_gzip_bomb_at_the_cap) {
  const std::string bomb = gzip_bomb(64u << 20);
  const std::string not_gzip = "this is not compressed";
  struct {
    const char* name;
    std::string body;
    lt::gzip_errors::error_code_enum expected;
  } const cases[] = {
      {"bomb", bomb, lt::gzip_errors::inflated_data_too_large},
      {"not gzip", not_gzip, lt::gzip_errors::invalid_gzip_header},
  };
  for (const auto& c : cases) {
    local_http_server server([&](const recorded_request&) {
      return scripted_answer::reply(200, c.body, {{"Content-Encoding", "gzip"}});
    });
    request r;
    r.url = server.url("/");
    const auto calls = perform(r);
    ASSERT_EQ(calls.size(), 1u) << c.name;
    EXPECT_EQ(calls[0].ec, error_code(c.expected)) << c.name << ": " << calls[0].ec.message();
    // The undecoded body goes along with the error.
    EXPECT_EQ(calls[0].body, c.body) << c.name;
  }
}

// The cap is 64 * 1024 = 65536 bytes against a 102400-byte body. The bottled request fails with
// file_too_large. The same request streamed ignores the cap and delivers all 102400 bytes in
// pieces before eof.
TEST_F(http_connection_test, caps_bottled_answers_but_not_streams) {
  const std::string big(100 * 1024, 'b');
  local_http_server server(
      [&](const recorded_request&) { return scripted_answer::reply(200, big); });
  request r;
  r.url = server.url("/");
  r.max_size = 64 * 1024;
  auto calls = perform(r);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].ec, boost::system::errc::make_error_code(boost::system::errc::file_too_large));

  r.bottled = false;
  calls = perform(r);
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls.back().ec, asio::error::eof);
  std::string streamed;
  for (std::size_t i = 0; i + 1 < calls.size(); ++i) {
    EXPECT_FALSE(calls[i].ec);
    streamed += calls[i].body;
  }
  EXPECT_EQ(streamed.size(), big.size());
  EXPECT_TRUE(streamed == big);
}

// Streaming passes the body through undecoded: the chunk-size lines arrive as sent. Every piece
// comes with status 200 while the connection is receiving. The last call has eof, an empty body
// and the answered state.
TEST_F(http_connection_test, streams_raw_body_pieces) {
  const std::vector<std::string> body_pieces = {"5\r\nhello\r\n", "7\r\n, world\r\n", "0\r\n\r\n"};
  local_http_server server([&](const recorded_request&) {
    scripted_answer answer;
    answer.steps.push_back({0ms, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"});
    for (const auto& piece : body_pieces) answer.steps.push_back({20ms, piece});
    return answer;
  });
  request r;
  r.url = server.url("/");
  r.bottled = false;
  const auto calls = perform(r);
  ASSERT_GE(calls.size(), 2u);
  std::string streamed;
  for (std::size_t i = 0; i + 1 < calls.size(); ++i) {
    EXPECT_FALSE(calls[i].ec);
    EXPECT_EQ(calls[i].status, 200);
    EXPECT_FALSE(calls[i].body.empty());
    // A piece keeps the request going.
    EXPECT_EQ(calls[i].state, http_state::receiving);
    streamed += calls[i].body;
  }
  // Chunk-size lines reach a streaming handler as they were sent.
  EXPECT_EQ(streamed, body_pieces[0] + body_pieces[1] + body_pieces[2]);
  EXPECT_EQ(calls.back().ec, asio::error::eof);
  EXPECT_TRUE(calls.back().body.empty());
  EXPECT_EQ(calls.back().state, http_state::answered);
}

// Each server stalls at a different step: no TLS handshake, a request read but never answered, and
// 2 of 10 promised bytes followed by silence. With a 300 ms timeout, each case must end in exactly
// one timed_out call.
TEST_F(http_connection_test, time_outs) {
  auto silent_tls = local_http_server::silent(tls_files());
  local_http_server no_answer([](const recorded_request&) {
    scripted_answer answer;
    answer.hold_open = true;
    return answer;
  });
  local_http_server stalls([](const recorded_request&) {
    scripted_answer answer =
        scripted_answer::raw("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n12");
    answer.hold_open = true;
    return answer;
  });
  struct {
    const char* name;
    std::string url;
  } const cases[] = {
      {"no TLS hand-shake", silent_tls->url("/")},
      {"no answer", no_answer.url("/")},
      {"answer stalls", stalls.url("/")},
  };
  for (const auto& c : cases) {
    request r;
    r.url = c.url;
    r.timeout = 300ms;
    r.tls = trusting_context();
    const auto calls = perform(r);
    ASSERT_EQ(calls.size(), 1u) << c.name;
    EXPECT_EQ(calls[0].ec, error_code(lt::errors::timed_out)) << c.name;
  }
  EXPECT_EQ(lt::errors::make_error_code(lt::errors::timed_out).message(), "timed out");
}

// The server sends a byte every 30 ms for 100 steps, so about 3 s in all, and silence never lasts
// long. The 400 ms overall timeout still ends both runs with timed_out. A stream must show at
// least three clean pieces before that, and only the last call may carry the error.
TEST_F(http_connection_test, the_whole_time_out_cuts_a_lively_answer) {
  local_http_server server([](const recorded_request&) {
    scripted_answer answer = scripted_answer::raw("HTTP/1.1 200 OK\r\n\r\n");
    for (int i = 0; i < 100; ++i) answer.steps.push_back({30ms, "x"});
    return answer;
  });
  // A stream, and a bottled answer whose arrivals restart the silence timer.
  for (const bool bottled : {false, true}) {
    request r;
    r.url = server.url("/");
    r.bottled = bottled;
    r.read_timeout_restarts = bottled;
    r.timeout = 400ms;
    const auto calls = perform(r);
    ASSERT_GE(calls.size(), bottled ? 1u : 3u);
    EXPECT_EQ(calls.back().ec, error_code(lt::errors::timed_out)) << bottled;
    for (std::size_t i = 0; i + 1 < calls.size(); ++i) EXPECT_FALSE(calls[i].ec);
  }
}

// The read timeout is a fifth of the total, raised to at least 5 s. 30 s gives 6 s and 60 s gives
// 12 s, while 20 s gives 4 s and is raised to 5 s.
TEST(http_connection, read_time_out_is_a_fifth_but_at_least_5_s) {
  struct {
    std::chrono::seconds timeout;
    std::chrono::milliseconds expected;
  } const cases[] = {{1s, 5s}, {5s, 5s}, {20s, 5s}, {30s, 6s}, {60s, 12s}};
  for (const auto& c : cases)
    EXPECT_EQ(http_connection::read_timeout_for(c.timeout), c.expected) << c.timeout.count();
}

// The server certificate names right.pelmora.example and 127.0.0.1. A name is sent as the TLS
// server name, while an address leaves it empty. Without a context of its own, the connection does
// not trust the test CA. wrong.pelmora.example fails the name check despite the trusted CA. On
// every failure the server's request count stays the same, so no request went out.
TEST_F(http_connection_test, verifies_tls_peers) {
  local_http_server server(
      [](const recorded_request&) { return scripted_answer::reply(200, "tls"); }, tls_files());
  const std::string port = std::to_string(server.port());
  // This context turns verification off, yet its case expects a certificate failure. The peer
  // check therefore does not depend on that setting of the caller's context.
  auto lax = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
  lax->set_verify_mode(asio::ssl::verify_none);
  struct {
    const char* name;
    std::string url;
    std::shared_ptr<asio::ssl::context> context;
    bool accepted;
    const char* server_name;
  } const cases[] = {
      {"trusted CA, host name", "https://right.pelmora.example:" + port + "/", trusting_context(),
       true, "right.pelmora.example"},
      {"trusted CA, address", "https://127.0.0.1:" + port + "/", trusting_context(), true, ""},
      {"system store only", "https://right.pelmora.example:" + port + "/", nullptr, false, ""},
      {"trusted CA, other host name", "https://wrong.pelmora.example:" + port + "/",
       trusting_context(), false, ""},
      {"caller's context without verification", "https://right.pelmora.example:" + port + "/", lax,
       false, ""},
  };
  for (const auto& c : cases) {
    const std::size_t before = server.request_count();
    request r;
    r.url = c.url;
    r.tls = c.context;
    const auto calls = perform(r);
    ASSERT_EQ(calls.size(), 1u) << c.name;
    if (c.accepted) {
      EXPECT_FALSE(calls[0].ec) << c.name << ": " << calls[0].ec.message();
      EXPECT_EQ(calls[0].body, "tls") << c.name;
      ASSERT_EQ(server.request_count(), before + 1) << c.name;
      EXPECT_EQ(server.requests().back().server_name, c.server_name) << c.name;
    } else {
      EXPECT_TRUE(is_certificate_failure(calls[0].ec)) << c.name << ": " << calls[0].ec.message();
      EXPECT_EQ(server.request_count(), before) << c.name;
    }
  }
}

// A redirect from TLS to plain HTTP ends with insecure_redirect before the plain server is
// contacted. The other direction, from plain to TLS, is followed and answered.
TEST_F(http_connection_test, refuses_to_leave_tls_on_a_redirect) {
  local_http_server plain(
      [](const recorded_request&) { return scripted_answer::reply(200, "plain"); });
  local_http_server secure(
      [&](const recorded_request& req) {
        if (req.target == "/down") return scripted_answer::redirect(302, plain.url("/landed"));
        return scripted_answer::reply(200, "secure");
      },
      tls_files());
  local_http_server plain_to_tls([&](const recorded_request&) {
    return scripted_answer::redirect(302, secure.url("/landed"));
  });

  request r;
  r.tls = trusting_context();
  r.url = secure.url("/down");
  auto calls = perform(r);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].ec, error_code(http_errors::insecure_redirect));
  EXPECT_EQ(plain.request_count(), 0u);

  r.url = plain_to_tls.url("/");
  calls = perform(r);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_FALSE(calls[0].ec) << calls[0].ec.message();
  EXPECT_EQ(calls[0].body, "secure");
}

TEST_F(http_connection_test, default_context_trusts_the_endpoints_ca_bundle) {
  // The threadsafe style runs the child in a new process of the test binary, so the child starts
  // without the endpoints table already loaded in this process.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const std::string table = s_folder->file("endpoints.json");
  // The table names the test CA as ca_bundle, and PELMO_ENDPOINTS points the child at it.
  std::ofstream(table) << R"({"ca_bundle": ")" << s_certs->ca_file << R"("})";
  // The table is read once per process: check it in a fresh one.
  EXPECT_EXIT(
      {
        bool ok = false;
        {
          scoped_env env("PELMO_ENDPOINTS", table.c_str());
          local_http_server server(
              [](const recorded_request&) { return scripted_answer::reply(200, "trusted"); },
              tls_files());
          request r;
          r.url = "https://right.pelmora.example:" + std::to_string(server.port()) + "/";
          const auto calls = perform(r);
          ok = calls.size() == 1 && !calls[0].ec && calls[0].body == "trusted";
        }
        std::_Exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

// The system's store and the bundle are loaded once per process and shared by
// every connection that brings no context of its own: a bundle that goes away
// afterwards changes nothing until the next start, while a load that failed is
// tried again by the next request.
TEST_F(http_connection_test, loads_the_default_trust_store_once) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const std::string bundle = s_folder->file("later_bundle.pem");
  const std::string table = s_folder->file("later_endpoints.json");
  std::ofstream(table) << R"({"ca_bundle": ")" << bundle << R"("})";
  // The table is read once per process: each run starts in a fresh one.
  EXPECT_EXIT(
      {
        int failed_step = 0;
        {
          scoped_env env("PELMO_ENDPOINTS", table.c_str());
          local_http_server server(
              [](const recorded_request&) { return scripted_answer::reply(200, "trusted"); },
              tls_files());
          request r;
          r.url = "https://right.pelmora.example:" + std::to_string(server.port()) + "/";
          const auto trusted = [&] {
            const auto calls = perform(r);
            return calls.size() == 1 && !calls[0].ec && calls[0].body == "trusted";
          };

          // No bundle yet: the request fails before it connects.
          auto calls = perform(r);
          if (calls.size() != 1 || !calls[0].ec || server.request_count() != 0) failed_step = 1;

          std::filesystem::copy_file(s_certs->ca_file, bundle);
          // Callers asking at once share one load.
          std::vector<std::shared_ptr<asio::ssl::context>> seen(6);
          {
            std::vector<std::thread> callers;
            for (auto& context : seen)
              callers.emplace_back([&context] {
                error_code ec;
                context = default_tls_client_context(ec);
              });
            for (auto& caller : callers) caller.join();
          }
          if (!seen[0] || std::count(seen.begin(), seen.end(), seen[0]) != 6) failed_step = 2;
          if (!failed_step && !trusted()) failed_step = 3;

          // Kept for the process: neither the request nor a later caller reads it again.
          std::filesystem::remove(bundle);
          if (!failed_step && !trusted()) failed_step = 4;
          error_code ec;
          if (!failed_step && default_tls_client_context(ec) != seen[0]) failed_step = 5;
        }
        std::_Exit(failed_step);
      },
      ::testing::ExitedWithCode(0), "");
}

// The proxy records the first line it receives. A plain URL through an HTTP proxy is sent as an
// absolute GET without its user info. A TLS URL goes through CONNECT host:port. A wrong password
// on a plain request returns the proxy's 407 as an ordinary answer. On CONNECT, and on SOCKS5, it
// gives proxy_auth_failed with status 0. SOCKS5 sends the name when proxy_hostnames is set, and
// otherwise the locally resolved 127.0.0.1. The plain server answers 400 if a Proxy-Authorization
// header reaches it.
TEST_F(http_connection_test, goes_through_proxies) {
  local_http_server plain([](const recorded_request& req) {
    return req.header("Proxy-Authorization") ? scripted_answer::reply(400, "leaked")
                                             : scripted_answer::reply(200, "plain");
  });
  local_http_server secure(
      [](const recorded_request&) { return scripted_answer::reply(200, "secure"); }, tls_files());
  const std::string p = std::to_string(plain.port());
  const std::string s = std::to_string(secure.port());
  using lt::settings_pack;

  struct {
    const char* name;
    local_proxy::kind kind;
    bool proxy_wants_password;
    settings_pack::proxy_type_t type;
    const char* password;  // what the client offers
    bool proxy_hostnames;
    std::string url;
    error_code expected;
    int status;
    std::string proxy_saw;
  } const cases[] = {
      {"HTTP, plain",
       local_proxy::kind::http,
       false,
       settings_pack::http,
       "",
       true,
       "http://right.pelmora.example:" + p + "/via?x=1",
       {},
       200,
       "GET http://right.pelmora.example:" + p + "/via?x=1 HTTP/1.1"},
      {"HTTP with password, plain",
       local_proxy::kind::http,
       true,
       settings_pack::http_pw,
       "pw",
       true,
       "http://u:p@127.0.0.1:" + p + "/",
       {},
       200,
       "GET http://127.0.0.1:" + p + "/ HTTP/1.1"},
      {"HTTP, wrong password, plain",
       local_proxy::kind::http,
       true,
       settings_pack::http_pw,
       "bad",
       true,
       "http://127.0.0.1:" + p + "/",
       {},
       407,
       "GET http://127.0.0.1:" + p + "/ HTTP/1.1"},
      {"HTTP, TLS",
       local_proxy::kind::http,
       true,
       settings_pack::http_pw,
       "pw",
       true,
       "https://right.pelmora.example:" + s + "/",
       {},
       200,
       "CONNECT right.pelmora.example:" + s + " HTTP/1.1"},
      {"HTTP, wrong password, TLS", local_proxy::kind::http, true, settings_pack::http_pw, "bad",
       true, "https://right.pelmora.example:" + s + "/", http_errors::proxy_auth_failed, 0,
       "CONNECT right.pelmora.example:" + s + " HTTP/1.1"},
      {"SOCKS5 by name",
       local_proxy::kind::socks5,
       false,
       settings_pack::socks5,
       "",
       true,
       "http://right.pelmora.example:" + p + "/",
       {},
       200,
       "CONNECT right.pelmora.example:" + p},
      {"SOCKS5 by address",
       local_proxy::kind::socks5,
       false,
       settings_pack::socks5,
       "",
       false,
       "http://right.pelmora.example:" + p + "/",
       {},
       200,
       "CONNECT 127.0.0.1:" + p},
      {"SOCKS5 with password, TLS",
       local_proxy::kind::socks5,
       true,
       settings_pack::socks5_pw,
       "pw",
       true,
       "https://right.pelmora.example:" + s + "/",
       {},
       200,
       "CONNECT right.pelmora.example:" + s},
      {"SOCKS5, wrong password", local_proxy::kind::socks5, true, settings_pack::socks5_pw, "bad",
       true, "http://127.0.0.1:" + p + "/", http_errors::proxy_auth_failed, 0, ""},
  };
  for (const auto& c : cases) {
    local_proxy proxy(c.kind, c.proxy_wants_password ? "user" : "",
                      c.proxy_wants_password ? "pw" : "");
    request r;
    r.url = c.url;
    r.tls = trusting_context();
    // "user" is always offered as the name and only the password changes. Proxies that want no
    // password are built with empty credentials.
    r.proxy = proxy_to(proxy, c.type, "user", c.password);
    r.proxy->proxy_hostnames = c.proxy_hostnames;
    const auto calls = perform(r);
    ASSERT_EQ(calls.size(), 1u) << c.name;
    EXPECT_EQ(calls[0].ec, c.expected) << c.name << ": " << calls[0].ec.message();
    EXPECT_EQ(calls[0].status, c.status) << c.name;
    const auto records = proxy.records();
    ASSERT_EQ(records.size(), 1u) << c.name;
    EXPECT_EQ(records[0].request, c.proxy_saw) << c.name;
  }
  // The plain server's first request, from the first case, arrived with the origin-form target.
  EXPECT_EQ(plain.requests().at(0).target, "/via?x=1");
}

// Caller headers come after the built ones and before Content-Length and Connection. A CR LF in a
// value, a LF in a name or an empty name each fail with invalid_argument before sending. The
// server's count therefore stays at the 1 from the first request.
TEST_F(http_connection_test, sends_the_request_headers) {
  local_http_server server(
      [](const recorded_request&) { return scripted_answer::reply(200, "{}"); });
  request r;
  r.url = server.url("/profile");
  r.headers = {{"Content-Type", "application/json"}, {"Accept", "application/json"}};
  const auto calls = perform(r);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_FALSE(calls[0].ec);
  const auto head = server.requests().at(0).head;
  const std::string tail =
      "Content-Type: application/json\r\nAccept: application/json\r\nContent-Length: 0\r\n"
      "Connection: close\r\n\r\n";
  ASSERT_GE(head.size(), tail.size());
  EXPECT_EQ(head.substr(head.size() - tail.size()), tail);

  // A line break in a header would start a line of the caller's choosing.
  const std::pair<std::string, std::string> broken[] = {
      {"X-A", "1\r\nX-B: 2"}, {"X-A\n", "1"}, {"", "1"}};
  for (const auto& header : broken) {
    request bad;
    bad.url = server.url("/profile");
    bad.headers = {header};
    const auto failed = perform(bad);
    ASSERT_EQ(failed.size(), 1u) << header.first;
    EXPECT_EQ(failed[0].ec, boost::asio::error::invalid_argument) << header.first;
  }
  EXPECT_EQ(server.request_count(), 1u);
}

TEST_F(http_connection_test, tries_each_address) {
  local_http_server server(
      [](const recorded_request&) { return scripted_answer::reply(200, "up"); });
  const std::string port = std::to_string(server.port());
  struct {
    std::string url;
    std::optional<asio::ip::address> bind;
    error_code expected;
  } const cases[] = {
      {"http://multi.pelmora.example:" + port + "/", std::nullopt, {}},
      {"http://dead.pelmora.example:" + port + "/", std::nullopt, asio::error::connection_refused},
      {"http://right.pelmora.example:" + port + "/", ip("127.0.0.1"), {}},
      {"http://v6only.pelmora.example:" + port + "/", ip("0.0.0.0"),
       boost::system::errc::make_error_code(boost::system::errc::address_family_not_supported)},
  };
  for (const auto& c : cases) {
    request r;
    r.url = c.url;
    r.bind_address = c.bind;
    const auto calls = perform(r);
    ASSERT_EQ(calls.size(), 1u) << c.url;
    EXPECT_EQ(calls[0].ec, c.expected) << c.url << ": " << calls[0].ec.message();
  }
}

// The answer announces 5 bytes and sends none. For HEAD the body is taken as empty and the answer
// ends without an error.
TEST_F(http_connection_test, answers_to_head_requests_have_no_body) {
  local_http_server server([](const recorded_request&) {
    return scripted_answer::raw("HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n");
  });
  request r;
  r.method = "HEAD";
  r.url = server.url("/");
  const auto calls = perform(r);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_FALSE(calls[0].ec) << calls[0].ec.message();
  EXPECT_EQ(calls[0].status, 200);
  EXPECT_TRUE(calls[0].body.empty());
}

// The handler only counts its calls. close(true) while the server holds the connection open moves
// it to closed at once. A send after that leaves it closed. Once the pending read has ended, the
// connection is freed without the handler ever being called.
TEST_F(http_connection_test, forced_close_ends_without_a_call) {
  local_http_server server([](const recorded_request&) {
    scripted_answer answer;
    answer.hold_open = true;
    return answer;
  });
  int calls = 0;
  auto connection =
      std::make_shared<http_connection>(ios, resolver,
                                        [&](const error_code&, const http_parser&,
                                            lt::span<const char>, http_connection&) { ++calls; });
  http_request r;
  r.url = server.url("/");
  connection->send(r);
  // Waiting until the server has the request means the close hits a connection that is already
  // waiting for its answer.
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (server.request_count() == 0 && std::chrono::steady_clock::now() < deadline)
    ios.run_one_for(10ms);
  ASSERT_EQ(server.request_count(), 1u);
  connection->close(true);
  EXPECT_EQ(connection->state(), http_state::closed);
  // Closed for good: another request does nothing.
  connection->send(r);
  EXPECT_EQ(connection->state(), http_state::closed);
  std::weak_ptr<http_connection> weak = connection;
  connection.reset();
  ios.restart();
  ios.run_for(1s);  // returns as soon as the pending read has ended
  EXPECT_EQ(calls, 0);
  EXPECT_TRUE(weak.expired());
}

// On an object that no shared_ptr owns, send throws std::bad_weak_ptr, as shared_from_this does.
// The state stays idle.
TEST_F(http_connection_test, send_needs_a_shared_ptr) {
  http_connection connection(ios, resolver, nullptr);
  http_request r;
  r.url = "http://127.0.0.1:1/";
  EXPECT_THROW(connection.send(r), std::bad_weak_ptr);
  EXPECT_EQ(connection.state(), http_state::idle);
}

// next_http_state returns the state that follows an event, or nullopt when the event does not
// apply in that state.
TEST(http_connection, state_moves) {
  using s = http_state;
  using e = http_event;
  struct row {
    s from;
    e event;
    std::optional<s> to;
  };
  const row rows[] = {
      // A request's road.
      {s::idle, e::begin, s::preparing},
      {s::preparing, e::resolve, s::resolving},
      {s::resolving, e::connect, s::connecting},
      {s::connecting, e::connect, s::connecting},  // the next address
      {s::connecting, e::connected, s::sending},
      {s::sending, e::sent, s::receiving},
      {s::receiving, e::end, s::answered},
      // Every step under way may end the request (a failure, a time-out).
      {s::preparing, e::end, s::answered},
      {s::resolving, e::end, s::answered},
      {s::connecting, e::end, s::answered},
      {s::sending, e::end, s::answered},
      // Nothing to end.
      {s::idle, e::end, std::nullopt},
      {s::answered, e::end, std::nullopt},
      // A new request, or a redirect, begins from anywhere but closed.
      {s::answered, e::begin, s::preparing},
      {s::receiving, e::begin, s::preparing},
      {s::connecting, e::begin, s::preparing},
      {s::preparing, e::begin, s::preparing},
      // Steps out of order do nothing.
      {s::idle, e::resolve, std::nullopt},
      {s::resolving, e::resolve, std::nullopt},
      {s::preparing, e::connect, std::nullopt},
      {s::sending, e::connect, std::nullopt},
      {s::resolving, e::connected, std::nullopt},
      {s::sending, e::connected, std::nullopt},
      {s::connecting, e::sent, std::nullopt},
      {s::receiving, e::sent, std::nullopt},
      {s::answered, e::sent, std::nullopt},
      // close() from anywhere, once.
      {s::idle, e::close, s::closed},
      {s::connecting, e::close, s::closed},
      {s::receiving, e::close, s::closed},
      {s::answered, e::close, s::closed},
      {s::closed, e::close, std::nullopt},
      {s::closed, e::begin, std::nullopt},
      {s::closed, e::resolve, std::nullopt},
      {s::closed, e::connect, std::nullopt},
      {s::closed, e::connected, std::nullopt},
      {s::closed, e::sent, std::nullopt},
      {s::closed, e::end, std::nullopt},
  };
  // The states and events are printed as numbers, so a failing row can be identified.
  for (const row& r : rows)
    EXPECT_EQ(next_http_state(r.from, r.event), r.to)
        << static_cast<int>(r.from) << " " << static_cast<int>(r.event);
}

}  // namespace

}  // namespace pelmo::net
