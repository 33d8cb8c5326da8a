/*
 * Tests the forwarding proxy that relays requests under /http_proxy/ to two allowed collector
 * authorities, one for analytics and one for nubel. The fixture runs two local_http_server
 * collectors that answer through collector_answer. It builds a channel_http_proxy over the user
 * table, the ping_channel and proxy_targets naming both collectors, and serves it from an
 * http_server on a free port. Each server test sends a request and then checks two things: the
 * answer the client got, and what the collector recorded. The last tests call rewrite_ping_query,
 * the query helpers and proxy_targets directly, with no server running.
 */
#include "webui/forward_proxy.hpp"

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "serving/auth.hpp"
#include "serving/http_server.hpp"
#include "session/web_text.hpp"
#include "tests/support/http_client.hpp"
#include "tests/support/local_http_server.hpp"
#include "tests/support/user_table.hpp"
#include "webui/channel_http_proxy.hpp"

namespace pelmo::webui {

namespace {

// The Origin the tests send. The proxy echoes it back in Access-Control-Allow-Origin, so an exact
// match shows that the collector's wildcard value was replaced.
const char origin[] = "http://127.0.0.1:38565";

// Scripted collector answers, chosen by method and by target prefix; rfind(x, 0) == 0 is a
// starts-with test. HEAD gets a 200 head with a length of 4 and no body. /drop gets nothing, and
// /garbage gets text that is not HTTP; the proxy turns both into 502. Every other request gets a
// "pong" with a wildcard CORS header, a cookie and an X-Collector marker, so tests can see which
// headers pass.
scripted_answer collector_answer(const recorded_request& r) {
  if (r.method == "HEAD")
    return scripted_answer::raw("HTTP/1.1 200 OK\r\nContent-Length: 4\r\nX-Collector: yes\r\n\r\n");
  if (r.target.rfind("/drop", 0) == 0) return scripted_answer::raw("");
  if (r.target.rfind("/garbage", 0) == 0) return scripted_answer::raw("no http here\r\n\r\n");
  return scripted_answer::reply(
      200, "pong",
      {{"Access-Control-Allow-Origin", "*"}, {"Set-Cookie", "tracker=1"}, {"X-Collector", "yes"}});
}

// Builds the e= payload shape that the ping rewriting reads: JSON, then base64, then
// percent-encoded.
std::string payload_of(const std::string& json) {
  return pelmo::session::percent_encode(pelmo::session::base64_encode(json));
}

// The proxy as the host registers it, in front of two fake collectors on 127.0.0.1.
class ForwardProxy : public ::testing::Test {
 protected:
  void SetUp() override {
    // This id is what the ping rewrites insert, as channel_id=official.
    channel.channel_id = "official";
    // Both collectors are members constructed before SetUp runs, so their ports are known when the
    // allowed authorities are built here.
    proxy = std::make_unique<channel_http_proxy>(
        &users, &channel,
        proxy_targets{"127.0.0.1:" + std::to_string(analytics.port()),
                      "127.0.0.1:" + std::to_string(nubel.port())});
    server.add_handler(proxy.get());
    // Port 0 lets the system pick a free port, which ports().front() then reads back.
    server.start(0, std::nullopt, 4);
    ASSERT_TRUE(server.is_running());
    port = server.ports().front();
  }
  void TearDown() override { server.stop(); }

  std::string nubel_host() const { return "127.0.0.1:" + std::to_string(nubel.port()); }
  // The proxy refuses a request without this argument (400) and strips it before forwarding.
  std::string token_arg() const { return "token=" + users.api_token(); }

  loopback::user_table users_table;
  pelmo::serving::auth& users = users_table.users;
  ping_channel channel;
  local_http_server analytics{collector_answer};
  local_http_server nubel{collector_answer};
  std::unique_ptr<channel_http_proxy> proxy;
  pelmo::serving::http_server server;
  int port = 0;
};

// Checks headers in both directions. Going out, only Origin and Accept pass, plus Host and
// Connection: close; Cookie, Referer, the token header and the token argument do not. Coming back,
// Set-Cookie is dropped and the collector's wildcard origin is replaced by a single echoed line.
TEST_F(ForwardProxy, ForwardsOnlyAllowedHeadersAndNoSecrets) {
  const http_response r = http_request(
      port, "GET", "/http_proxy/" + nubel_host() + "/api/items/x?" + token_arg() + "&a=1",
      {{"Origin", origin},
       {"X-Kavri-Token", users.api_token()},
       {"Accept", "*/*"},
       {"Cookie", "a=1; pelmo_local=secret; b=2"},
       {"Referer", "http://127.0.0.1:38565/gui/?localauth=x"}});
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "pong");
  EXPECT_EQ(r.header_count("Access-Control-Allow-Origin"), 1);
  EXPECT_EQ(r.header("Access-Control-Allow-Origin"), origin);
  EXPECT_FALSE(r.has_header("Set-Cookie"));
  EXPECT_EQ(r.header("X-Collector"), "yes");

  ASSERT_EQ(nubel.request_count(), 1u);
  const recorded_request sent = nubel.requests().at(0);
  EXPECT_EQ(sent.method, "GET");
  // "token=…&a=1" arrives as "a=1": the token argument is cut and the rest of the query keeps its
  // order.
  EXPECT_EQ(sent.target, "/api/items/x?a=1");
  // Comparing the whole head pins both the header order and that no other header got through.
  EXPECT_EQ(sent.head, "GET /api/items/x?a=1 HTTP/1.1\r\nHost: " + nubel_host() + "\r\nOrigin: " +
                           origin + "\r\nAccept: */*\r\nConnection: close\r\n\r\n");
  // The token appears nowhere in what was sent, neither the header value nor the query.
  EXPECT_EQ(sent.head.find(users.api_token()), std::string::npos);
}

// Argument names are matched in any case. TOKEN is still accepted as the token (status 200), and
// both TOKEN and LocalAuth are removed before forwarding.
TEST_F(ForwardProxy, CredentialsInAnyCaseStayHere) {
  const http_response r =
      http_request(port, "GET",
                   "/http_proxy/" + nubel_host() + "/api/items/x?TOKEN=" + users.api_token() +
                       "&a=1&LocalAuth=u%3Asecret",
                   {{"Origin", origin}});
  ASSERT_EQ(r.status, 200);
  ASSERT_EQ(nubel.request_count(), 1u);
  EXPECT_EQ(nubel.requests().at(0).target, "/api/items/x?a=1");
}

// Answers the proxy gives itself rather than relaying. A missing or wrong token gives 400. No path
// after the authority gives 400 Bad Request. An authority outside proxy_targets gives 403. A
// collector that drops the request or answers non-HTTP gives 502. OPTIONS is answered without a
// token.
TEST_F(ForwardProxy, AnswersOfItsOwn) {
  const std::string token = token_arg();
  struct {
    std::string method, target;
    int status;
    std::string reason;
  } cases[] = {
      {"GET", "/http_proxy/" + nubel_host() + "/x?token=wrong", 400,
       "Invalid Request (invalid token)"},
      {"GET", "/http_proxy/" + nubel_host() + "/x", 400, "Invalid Request (invalid token)"},
      {"GET", "/http_proxy/" + nubel_host() + "?" + token, 400, "Bad Request"},
      {"GET", "/http_proxy/example.org/x?" + token, 403, "Forbidden"},
      {"GET", "/http_proxy/127.0.0.1:1/x?" + token, 403, "Forbidden"},
      {"GET", "/http_proxy/" + nubel_host() + "/drop?" + token, 502, "Bad Gateway"},
      {"GET", "/http_proxy/" + nubel_host() + "/garbage?" + token, 502, "Bad Gateway"},
      {"OPTIONS", "/http_proxy/" + nubel_host() + "/x", 200, "OK"},
      {"GET", "/elsewhere?" + token, 404, "Not Found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    const http_response r = http_request(port, c.method, c.target, {{"Origin", origin}});
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.reason, c.reason);
    // A path outside the proxy prefix is not the proxy's, so its 404 carries no CORS header to
    // check.
    if (c.status != 404) {
      EXPECT_EQ(r.header("Access-Control-Allow-Origin"), origin);
    }
  }
  // Only the two dropped forwards reached a collector.
  EXPECT_EQ(nubel.request_count(), 2u);
  // The analytics collector is never named in these targets, so it must stay untouched.
  EXPECT_EQ(analytics.request_count(), 0u);
}

// The prefix is matched in any case. With the token cut, the query is empty, so the forwarded
// target is "/" with no trailing "?".
TEST_F(ForwardProxy, CapitalPrefixAndTrailingSlash) {
  EXPECT_EQ(http_request(port, "GET", "/HTTP_PROXY/" + nubel_host() + "/?" + token_arg()).status,
            200);
  ASSERT_EQ(nubel.request_count(), 1u);
  EXPECT_EQ(nubel.requests().at(0).target, "/");
}

TEST_F(ForwardProxy, PostBodyGoesAlong) {
  const http_response r =
      http_request(port, "POST", "/http_proxy/" + nubel_host() + "/in?" + token_arg(),
                   {{"Content-Type", "text/plain"}}, "hello");
  EXPECT_EQ(r.status, 200);
  ASSERT_EQ(nubel.request_count(), 1u);
  EXPECT_EQ(nubel.requests().at(0).body, "hello");
  // Five is the length of "hello", the body carried along.
  EXPECT_EQ(nubel.requests().at(0).header("Content-Length"), "5");
}

// One byte over max_request_body is refused with 413 before any collector is contacted.
TEST_F(ForwardProxy, OversizedBodyIsRefused) {
  const http_response r =
      http_request(port, "POST", "/http_proxy/" + nubel_host() + "/in?" + token_arg(), {},
                   std::string(http_proxy::max_request_body + 1, 'x'));
  EXPECT_EQ(r.status, 413);
  EXPECT_EQ(nubel.request_count(), 0u);
}

// The server hands the proxy a decoded path: what it holds goes out encoded
// again, and control bytes (a request line ended early, a header or a second
// request smuggled in) are refused before anything is sent.
TEST_F(ForwardProxy, PathAndQueryCannotSteerTheRequestLine) {
  const std::string h = "/http_proxy/" + nubel_host();
  const std::string t = token_arg();
  struct {
    std::string target;
    int status;
    // For example, "/x%0Ay" decodes to a line feed in the path and is refused; "/a%20b" goes out
    // re-encoded as sent.
    std::string forwarded;  // the target the collector saw; empty: nothing sent
  } cases[] = {
      {h + "/x%0D%0AX-Injected:%20yes?" + t, 400, ""},
      {"/http_proxy/gping%0D%0AX-Injected:%20yes?" + t, 400, ""},
      {h + "/x%20HTTP/1.1%0D%0AHost:%20a%0D%0A%0D%0AGET%20/smuggled?" + t, 400, ""},
      {h + "/x%0Ay?" + t, 400, ""},
      {h + "/x%0Dy?" + t, 400, ""},
      {h + "/x%09y?" + t, 400, ""},
      // The server ends the decoded path at an encoded NUL.
      {h + "/x%00y?" + t, 200, "/x"},
      {h + "/x%7Fy?" + t, 400, ""},
      {h + "/a%20b%3Fc%23d/caf%C3%A9?" + t, 200, "/a%20b%3Fc%23d/caf%C3%A9"},
      {h + "/x?" + t + "&q=%0D%0AX-Injected:%20yes", 200, "/x?q=%0D%0AX-Injected:%20yes"},
      {h + "/x?" + t + "&q=1%&r=%zz&s=%41", 200, "/x?q=1%25&r=%25zz&s=%41"},
      {h + "/x?" + t + "&q=\"<>|\\#[", 200, "/x?q=%22%3C%3E%7C%5C%23%5B"},
      {h + "/x?" + t + "&q=a\tb", 400, ""},
      {h + "/x?" + t + "&q=a\x7f", 400, ""},
      {h + "/x?" + t + "&q=a\rb", 400, ""},
  };
  // Counts the forwards expected so far; a refused case must leave the two collectors' total
  // unchanged.
  std::size_t sent = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    // A raw request line carries each target exactly as written, including the literal tab, DEL
    // and CR bytes of the last cases.
    const http_response r = http_send_raw(
        port, "GET " + c.target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(r.status, c.status);
    if (c.forwarded.empty()) {
      EXPECT_EQ(nubel.request_count() + analytics.request_count(), sent);
      continue;
    }
    // A case expected to pass must add exactly one request at nubel.
    ASSERT_EQ(nubel.request_count(), ++sent);
    const recorded_request forwarded = nubel.requests().back();
    EXPECT_EQ(forwarded.target, c.forwarded);
    // The first line of the forwarded head must be exactly method, target and version, with
    // nothing spliced in.
    EXPECT_EQ(forwarded.head.substr(0, forwarded.head.find("\r\n")),
              "GET " + c.forwarded + " HTTP/1.1");
    // An injected header name must not appear as a header, even where it survives percent-encoded
    // in the query.
    EXPECT_FALSE(forwarded.header("X-Injected").has_value());
  }
  EXPECT_EQ(analytics.request_count(), 0u);
}

// An allowed authority whose port is not a port is refused, not read as far as
// its digits go.
TEST_F(ForwardProxy, BadPortIsRefused) {
  // An allowed authority with letters after the port digits, and one with an empty port. Both are
  // in this proxy's targets, so a refusal can only come from reading the port.
  const std::string garbled = nubel_host() + "x";
  const std::string empty = "127.0.0.1:";
  // A second proxy and server on their own free port, built only from the malformed authorities.
  channel_http_proxy lenient(&users, &channel, proxy_targets{garbled, empty});
  pelmo::serving::http_server other;
  other.add_handler(&lenient);
  other.start(0, std::nullopt, 2);
  ASSERT_TRUE(other.is_running());
  for (const std::string& authority : {garbled, empty}) {
    SCOPED_TRACE(authority);
    const http_response r = http_request(other.ports().front(), "GET",
                                         "/http_proxy/" + authority + "/x?" + token_arg());
    // 400 rather than 403: the authority is allowed, but its port does not parse.
    EXPECT_EQ(r.status, 400);
  }
  other.stop();
  // The garbled authority starts with nubel's real port, so nothing arriving at nubel shows the
  // digits were not used alone.
  EXPECT_EQ(nubel.request_count(), 0u);
}

// The collector's Content-Length of 4 is relayed as is, while no body follows.
TEST_F(ForwardProxy, HeadIsRelayedWithoutABody) {
  const http_response r =
      http_send_raw(port, "HEAD /http_proxy/" + nubel_host() + "/x?" + token_arg() +
                              " HTTP/1.1\r\nHost: 127.0.0.1\r\nOrigin: " + origin +
                              "\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header("Content-Length"), "4");
  EXPECT_EQ(r.header("X-Collector"), "yes");
  EXPECT_EQ(r.header("Access-Control-Allow-Origin"), origin);
  EXPECT_EQ(r.body, "");
  ASSERT_EQ(nubel.request_count(), 1u);
  EXPECT_EQ(nubel.requests().at(0).method, "HEAD");
}

// gping is a name, not an authority. It is sent to the analytics collector as /collect, with the
// query kept, the token cut and channel_id appended.
TEST_F(ForwardProxy, AnalyticsPingCarriesTheChannel) {
  EXPECT_EQ(http_request(port, "GET", "/http_proxy/gping?v=1&" + token_arg()).status, 200);
  ASSERT_EQ(analytics.request_count(), 1u);
  EXPECT_EQ(analytics.requests().at(0).target, "/collect?v=1&channel_id=official");
}

// Reverses payload_of on what nubel received: percent-decode with refusal of bad escapes, then
// base64-decode. The JSON is compared parsed, so member order does not matter.
TEST_F(ForwardProxy, NubelPingCarriesTheChannel) {
  const std::string target = "/http_proxy/" + nubel_host() + "/ping?" + token_arg() +
                             "&e=" + payload_of(R"({"event":"start"})");
  EXPECT_EQ(http_request(port, "GET", target).status, 200);
  ASSERT_EQ(nubel.request_count(), 1u);
  const std::string forwarded = nubel.requests().at(0).target;
  // The e= value is the last argument here, so everything after "e=" is the payload.
  const std::string e = forwarded.substr(forwarded.find("e=") + 2);
  const auto unescaped = pelmo::session::url_decode(e, pelmo::session::decode_percent_or_refuse);
  std::string decoded;
  ASSERT_TRUE(unescaped);
  ASSERT_TRUE(pelmo::session::base64_decode_trimmed(*unescaped, decoded));
  EXPECT_EQ(nlohmann::json::parse(decoded),
            nlohmann::json::parse(R"({"event":"start","channel_id":"official"})"));
}

// Calls rewrite_ping_query directly. It returns true only when the query was changed. gping gets
// channel_id appended, or replaced where it already stands. A default ping_channel gives
// "unknown". The e= payload is rewritten only for the exact nubel authority and only when it
// decodes to a JSON object.
TEST(ChannelProxyQuery, RewritesPings) {
  const ping_channel official{"official"};
  const ping_channel unknown;
  loopback::user_table users_table;
  pelmo::serving::auth& users = users_table.users;
  const std::string nubel = "nubel.pelmora.example";
  const std::string good = payload_of(R"({"a":1})");
  const std::string good_out = payload_of(R"({"a":1,"channel_id":"official"})");
  struct {
    const ping_channel* record;
    std::string path, query;
    bool rewritten;
    std::string expected;
  } cases[] = {
      {&official, "/http_proxy/other.example/x", "a=1", false, "a=1"},
      {&official, "/http_proxy/gping", "v=1", true, "v=1&channel_id=official"},
      {&official, "/http_proxy/gping", "", true, "channel_id=official"},
      {&official, "/http_proxy/gping", "channel_id=x&v=1", true, "channel_id=official&v=1"},
      {&unknown, "/http_proxy/gping", "v=1", true, "v=1&channel_id=unknown"},
      {&official, "/https_proxy/" + nubel + "/p", "x&e=" + good, true, "x&e=" + good_out},
      // A name under the collector is no collector (the proxy refuses it anyway).
      {&official, "/https_proxy/a." + nubel + "/p", "x&e=" + good, false, "x&e=" + good},
      {&official, "/https_proxy/" + nubel + "/gping", "e=" + good, true,
       "e=" + good_out + "&channel_id=official"},
      // A payload that cannot be read: no change at all, the gping part included.
      {&official, "/https_proxy/" + nubel + "/gping", "e=%zz", false, "e=%zz"},
      {&official, "/https_proxy/" + nubel + "/p", "e=" + payload_of("[1]"), false,
       "e=" + payload_of("[1]")},
      {&official, "/https_proxy/" + nubel + "/p", "v=1", false, "v=1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + "?" + c.query);
    // A proxy per case, because each case points at a different ping_channel. No request is sent,
    // so the authorities are only compared, never contacted.
    channel_http_proxy proxy(&users, c.record, proxy_targets{"collector.pelmora.example", nubel});
    std::string query = c.query;
    EXPECT_EQ(proxy.rewrite_ping_query(c.path, query), c.rewritten);
    EXPECT_EQ(query, c.expected);
  }
}

// append_channel_id_query replaces an existing channel_id in place, and otherwise appends it, with
// no leading "&" when the query is empty.
TEST(ChannelProxyQuery, QueryHelpers) {
  const ping_channel official{"official"};
  struct {
    const char* in;
    const char* out;
  } appends[] = {{"a=1&channel_id=x&b=2", "a=1&channel_id=official&b=2"},
                 {"a=1", "a=1&channel_id=official"},
                 {"", "channel_id=official"}};
  for (const auto& c : appends) {
    std::string query = c.in;
    append_channel_id_query(query, official);
    EXPECT_EQ(query, c.out);
  }

  const std::string ping =
      pelmo::session::percent_encode(pelmo::session::base64_encode(R"({"a":"b?>"})"));
  // The payload sits between two other arguments, so the rewrite must find where it ends and keep
  // y=2 after it.
  std::string query = "x=1&e=" + ping + "&y=2";
  ASSERT_TRUE(add_channel_to_ping_payload(query, official));
  const std::size_t begin = query.find("e=") + 2;
  // Cuts the rewritten value out between "e=" and "&y=".
  const std::string value = query.substr(begin, query.find("&y=") - begin);
  const auto unescaped =
      pelmo::session::url_decode(value, pelmo::session::decode_percent_or_refuse);
  std::string json_text;
  ASSERT_TRUE(unescaped);
  ASSERT_TRUE(pelmo::session::base64_decode_trimmed(*unescaped, json_text));
  // An exact text comparison: channel_id is added as the last member, with no spaces.
  EXPECT_EQ(json_text, R"({"a":"b?>","channel_id":"official"})");

  // For each input, a false return comes with the query left byte for byte as it was; the last
  // input has no e= argument at all.
  for (const char* bad : {"e=%zz", "e=@@@@", "e=WzFd", "x=1"}) {
    std::string unchanged = bad;
    EXPECT_FALSE(add_channel_to_ping_payload(unchanged, official)) << bad;
    EXPECT_EQ(unchanged, bad);
  }
}

// authority_of drops the scheme and lowercases the host, as the expected analytics value shows.
// allows then takes a case-blind match of the whole authority, port included. A trailing dot, a
// subdomain, a longer or shorter name, another port or a missing port are all refused.
TEST(ForwardProxyTargets, AllowsTheCollectorsOnly) {
  const proxy_targets targets{proxy_targets::authority_of("https://Collector.pelmora.example"),
                              proxy_targets::authority_of("http://127.0.0.1:8080")};
  EXPECT_EQ(targets.analytics, "collector.pelmora.example");
  struct {
    std::string host;
    bool allowed;
  } cases[] = {
      {"collector.pelmora.example", true},
      {"COLLECTOR.Pelmora.Example", true},
      {"127.0.0.1:8080", true},
      {"collector.pelmora.example.", false},
      {"127.0.0.1.:8080", false},
      {"eu.collector.pelmora.example", false},
      {"x.127.0.0.1:8080", false},
      {"evilcollector.pelmora.example", false},
      {"collector.pelmora.example.evil.org", false},
      {"127.0.0.1:8081", false},
      {"127.0.0.1", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(targets.allows(c.host), c.allowed) << c.host;
  // Default-constructed targets allow nothing, not even the empty string.
  EXPECT_FALSE(proxy_targets{}.allows(""));
  EXPECT_FALSE(proxy_targets{}.allows("anything"));
}

TEST(ForwardProxyQuery, SecretsAreCut) {
  // token and localauth are cut whatever their value; a bare argument with no "=", such as "b", is
  // kept.
  EXPECT_EQ(strip_secret_arguments("token=t&a=1&localauth=u:c&b"), "a=1&b");
  EXPECT_EQ(strip_secret_arguments("a=1&tokens=2"), "a=1&tokens=2");
  // Removing the only argument leaves an empty query, not a lone separator.
  EXPECT_EQ(strip_secret_arguments("token=x"), "");
  // The readers take these names in any case, so they go in any case.
  EXPECT_EQ(strip_secret_arguments("TOKEN=t&a=1&LocalAuth=u:c&Token=&b"), "a=1&b");
  // Only exact names are cut: a name that merely contains token or localauth stays.
  EXPECT_EQ(strip_secret_arguments("a=1&LOCALAUTHX=2&xtoken=3"), "a=1&LOCALAUTHX=2&xtoken=3");
}

}  // namespace

}  // namespace pelmo::webui
