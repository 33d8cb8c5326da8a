/*
 * Tests general_store_handler, which serves a key/value store where each key is the whole /store/…
 * request path. The StoreEndpoint fixture builds a general_store on a database file in a temp
 * folder, logs through a test_log_sink, and serves the handler from an http_server on a free port.
 * Access goes through chosen_sets_auth over a user table, so tests can act as admin, guest, a user
 * without data rights, or the local user with its launch code and cookie. A request needs both the
 * api token, in the query or a header, and credentials. Tests check status, reason, exact headers
 * and then the store itself. prepared_endpoint shapes the database with raw SQL before the store
 * opens it, to drive each statement failure.
 */
#include "webui/general_store_handler.hpp"

#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <spdlog/logger.h>
#include <sqlite3.h>

#include "serving/http_server.hpp"
#include "tests/support/chosen_sets_auth.hpp"
#include "tests/support/full_except_permissions.hpp"
#include "tests/support/http_client.hpp"
#include "tests/support/loopback_swarm.hpp"
#include "tests/support/no_auth.hpp"
#include "tests/support/test_base64.hpp"
#include "tests/support/test_log_sink.hpp"
#include "tests/support/user_table.hpp"

namespace pelmo::webui {

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Echoed back in Access-Control-Allow-Origin on both granted and refused answers.
const char allowed_origin[] = "http://127.0.0.1:38565";
// Expected in Cache-Control on the store's answers, so stored values are not cached.
const char no_cache[] = "no-cache, no-store, must-revalidate";

// A permission set that grants everything except get_data; a user holding it is refused with 403.
const full_except_permissions no_data(denied_query::get_data);

// Removed with its content at the end of the test.
using temp_folder = loopback::temp_folder;

// A real store in a temp folder behind a real server on 127.0.0.1.
class StoreEndpoint : public ::testing::Test {
 protected:
  // Creates the users the tests sign in as. guest has the read rights only, and nodata lacks data
  // access. The local user's launch code goes into local_auth with its colon percent-encoded, and
  // redeeming that code gives the value of the pelmo_local session cookie.
  StoreEndpoint() {
    logger->set_level(spdlog::level::trace);
    users.set_user("admin", "secret", 0);
    users.set_user("guest", "guest", 1);
    access.add_user("nodata", "pw", no_data);
    std::string name, code;
    users.get_or_create_local_user("local", name, code);
    local_auth = "localauth=local%3A" + code;
    local_cookie = "pelmo_local=" + users_table.codes.redeem(code, "");
  }

  void SetUp() override { start(handler); }
  void TearDown() override { server.stop(); }

  // Takes a handler, so the same start sequence can serve one that a test builds itself.
  void start(general_store_handler& h) {
    server.add_handler(&h);
    server.start(0, std::nullopt, 4);
    ASSERT_TRUE(server.is_running());
    port = server.ports().front();
  }

  // Appends "?token=", so the path passed in must not already have a query.
  std::string with_token(const std::string& path) const {
    return path + "?token=" + users.api_token();
  }
  http_header_list admin(http_header_list more = {}) const {
    more.emplace_back("Authorization", "Basic " + base64("admin:secret"));
    return more;
  }
  http_response request(const std::string& method, const std::string& path,
                        const http_header_list& headers, const std::string& body = {}) {
    return http_request(port, method, with_token(path), headers, body);
  }

  // Members are initialised in declaration order, and that order is relied on here. The folder
  // exists before the store names a file in it, the sink before the logger that writes to it,
  // users before access, and store, access and logger before the handler that keeps them.
  temp_folder folder;
  std::shared_ptr<test_log_sink> sink = std::make_shared<test_log_sink>();
  std::shared_ptr<spdlog::logger> logger = std::make_shared<spdlog::logger>("general-store", sink);
  pelmo::storage::general_store store{logger, (folder.path() / "store.dat").string()};
  loopback::user_table users_table;
  pelmo::serving::auth& users = users_table.users;
  // What the endpoint asks: the table, and a user of a set chosen here.
  loopback::chosen_sets_auth access{users};
  general_store_handler handler{store, access, logger};
  pelmo::serving::http_server server;
  int port = 0;
  // The local user's redeemed launch code and its session cookie.
  std::string local_auth;
  std::string local_cookie;
};

TEST_F(StoreEndpoint, PutGetDeleteRoundTrip) {
  // The explicit length keeps the zero byte and the tail, 12 bytes in all, which a plain C string
  // would cut at the zero.
  const std::string bytes("{\"a\":1}\0tail", 12);
  http_response r =
      request("PUT", "/store/settings", admin({{"Content-Type", "application/json"}}), bytes);
  ASSERT_EQ(r.status, 200) << r.raw;
  EXPECT_EQ(r.header("Cache-Control"), no_cache);
  EXPECT_EQ(r.header("Content-Length"), "0");
  EXPECT_EQ(r.body, "");

  r = request("GET", "/store/settings", admin());
  ASSERT_EQ(r.status, 200) << r.raw;
  // The exact list pins the order and the set of headers: Vary, no-cache, the type given at PUT,
  // nosniff, the sandbox policy and the length.
  EXPECT_EQ(
      r.header_lines(),
      (std::vector<std::string>{"Vary: Origin", std::string("Cache-Control: ") + no_cache,
                                "Content-Type: application/json", "X-Content-Type-Options: nosniff",
                                "Content-Security-Policy: sandbox", "Content-Length: 12"}));
  EXPECT_EQ(r.body, bytes);
  // The text interface reads up to the first zero byte.
  EXPECT_EQ(store.get("/store/settings", "def"), "{\"a\":1}");

  r = request("DELETE", "/store/settings", admin());
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header("Cache-Control"), no_cache);
  EXPECT_EQ(r.header("Content-Length"), "0");
  // The fallback comes back, so the delete removed the key from the store itself.
  EXPECT_EQ(store.get("/store/settings", "gone"), "gone");

  r = request("GET", "/store/settings", admin());
  // A missing key answers 404 with an empty body.
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.header("Content-Length"), "0");
  EXPECT_EQ(r.body, "");
}

TEST_F(StoreEndpoint, ValuesPutByTheProgramAreServedAsBytes) {
  // A value put through the program's text interface has no content type, so it is served as
  // application/octet-stream.
  store.put("/store/uuid", "0f1e2d3c");
  const http_response r = request("GET", "/store/uuid", admin());
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.header("Content-Type"), "application/octet-stream");
  EXPECT_EQ(r.body, "0f1e2d3c");
}

// A user with only the read rights may store a value of any type (the web UI
// keeps its own state there); what a browser then reads back is data of this
// site, never a page or script that runs with the reader's credentials.
TEST_F(StoreEndpoint, AValueStoredByAReaderIsReadBackSandboxed) {
  const http_header_list guest = {{"Authorization", "Basic " + base64("guest:guest")}};
  // A browser opening the address, signed in by the launch code's session.
  const http_header_list navigation = {
      {"Cookie", local_cookie},
      {"User-Agent", "Mozilla/5.0 (X11; Linux x86_64; rv:115.0) Gecko/20100101 Firefox/115.0"},
      {"Accept", "text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8"},
      {"Sec-Fetch-Dest", "document"},
      {"Sec-Fetch-Mode", "navigate"},
      {"Sec-Fetch-Site", "none"}};
  const struct {
    const char* key;
    const char* type;
    std::string bytes;
  } cases[] = {
      {"/store/evil.html", "text/html", "<script>fetch('/gui/token.html')</script>"},
      {"/store/evil.svg", "image/svg+xml",
       "<svg xmlns='http://www.w3.org/2000/svg'><script>alert(1)</script></svg>"},
      {"/store/evil.js", "application/javascript", "alert(document.cookie)"},
      {"/store/untyped", "", "<html><script>alert(1)</script></html>"},
      // What the web UI keeps and reads back itself.
      {"/store/settings.json", "application/json", R"({"columns":[1,2]})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    http_header_list put = guest;
    // An empty type sends no Content-Type, so the value is stored untyped.
    if (*c.type) put.emplace_back("Content-Type", c.type);
    ASSERT_EQ(request("PUT", c.key, put, c.bytes).status, 200);

    // Reads the value back the way a browser navigation would, signed in through the local user's
    // cookie and launch code rather than Basic credentials.
    const http_response r = http_request(
        port, "GET", std::string(c.key) + "?" + local_auth + "&token=" + users.api_token(),
        navigation);
    ASSERT_EQ(r.status, 200) << r.raw;
    // The stored type is returned as given, untyped values come back as octet-stream, and every
    // answer carries nosniff and the sandbox policy.
    EXPECT_EQ(r.header("Content-Type"), *c.type ? c.type : "application/octet-stream");
    EXPECT_EQ(r.header("X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(r.header("Content-Security-Policy"), "sandbox");
    EXPECT_EQ(r.body, c.bytes);
  }
}

// POST stores like PUT. An empty body is a real value: reading it gives 200 with a length of 0,
// not 404.
TEST_F(StoreEndpoint, PostStoresLikePutAndAnEmptyBodyIsAValue) {
  EXPECT_EQ(request("POST", "/store/a", admin(), "posted").status, 200);
  EXPECT_EQ(request("GET", "/store/a", admin()).body, "posted");

  http_response r = request("PUT", "/store/empty", admin(), "");
  EXPECT_EQ(r.status, 200) << r.raw;
  r = request("GET", "/store/empty", admin());
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header("Content-Length"), "0");
  EXPECT_EQ(r.header("Content-Type"), "application/octet-stream");
}

TEST_F(StoreEndpoint, KeysAreWholePathsAndThePrefixIsCaseBlind) {
  // The prefix is recognised in any case, but the case stays part of the key, so /STORE/x and
  // /store/x are two separate entries.
  ASSERT_EQ(request("PUT", "/STORE/x", admin(), "upper").status, 200);
  ASSERT_EQ(request("PUT", "/store/x", admin(), "lower").status, 200);
  EXPECT_EQ(request("GET", "/STORE/x", admin()).body, "upper");
  EXPECT_EQ(request("GET", "/store/x", admin()).body, "lower");
  EXPECT_EQ(store.get("/STORE/x", ""), "upper");
  // The query is not part of the key.
  EXPECT_EQ(http_request(port, "GET", "/store/x?token=" + users.api_token() + "&k=v", admin()).body,
            "lower");
  // Deleting a key that never existed is fine.
  EXPECT_EQ(request("DELETE", "/store/never", admin()).status, 200);
}

TEST_F(StoreEndpoint, OtherPathsAreLeftToTheRestOfTheChain) {
  // A path outside /store/ is declined, and the server's own 404 answers instead.
  const http_response r = request("GET", "/gui/index.html", admin());
  EXPECT_EQ(r.status, 404);
  EXPECT_FALSE(r.has_header("Vary"));  // civetweb's own answer, not ours
}

// Bad credentials or missing data rights give 403, while a bad or missing token gives 400 and
// closes the connection. A read-only user, the token given as a header, and the local user with
// both cookie and code are all accepted. The local user's name without its code is refused.
TEST_F(StoreEndpoint, RefusalsByCredentialsAndToken) {
  store.put("/store/k", "v");
  struct row {
    const char* what;
    std::string target;
    http_header_list headers;
    int status;
    std::string reason;
  };
  const std::string token = users.api_token();
  const std::vector<row> table = {
      {"no credentials", "/store/k?token=" + token, {}, 403, "Forbidden"},
      {"wrong password",
       "/store/k?token=" + token,
       {{"Authorization", "Basic " + base64("admin:nope")}},
       403,
       "Forbidden"},
      {"set without data access",
       "/store/k?token=" + token,
       {{"Authorization", "Basic " + base64("nodata:pw")}},
       403,
       "Forbidden"},
      {"wrong token", "/store/k?token=nope", admin(), 400, "Invalid Request (invalid token)"},
      {"missing token", "/store/k", admin(), 400, "Invalid Request (invalid token)"},
      {"read-only user",
       "/store/k?token=" + token,
       {{"Authorization", "Basic " + base64("guest:guest")}},
       200,
       "OK"},
      {"token by header", "/store/k", admin({{"X-Kavri-Token", token}}), 200, "OK"},
      {"local user from loopback",
       "/store/k?" + local_auth + "&token=" + token,
       {{"Cookie", local_cookie}},
       200,
       "OK"},
      {"local user's name alone",
       "/store/k?localauth=local%3A&token=" + token,
       {},
       403,
       "Forbidden"},
  };
  for (const auto& r : table) {
    SCOPED_TRACE(r.what);
    const http_response answer = http_request(port, "GET", r.target, r.headers);
    EXPECT_EQ(answer.status, r.status) << answer.raw;
    EXPECT_EQ(answer.reason, r.reason);
    // Every refusal answers with an empty body and an explicit zero length.
    if (r.status != 200) {
      EXPECT_EQ(answer.header("Content-Length"), "0");
      EXPECT_EQ(answer.body, "");
    }
    if (r.status == 400) {
      EXPECT_EQ(answer.header("Connection"), "close");
    }
  }
  // A refused PUT stores nothing.
  EXPECT_EQ(http_request(port, "PUT", "/store/k?token=nope", admin(), "new").status, 400);
  // Both refusals, by token and by credentials, leave the stored "v" unchanged.
  EXPECT_EQ(http_request(port, "PUT", "/store/k?token=" + token, {}, "new").status, 403);
  EXPECT_EQ(store.get("/store/k", ""), "v");
}

// The CORS lines, allowing the origin with credentials, come on a success and on a 403 refusal
// alike.
TEST_F(StoreEndpoint, AnswersCarryTheCorsLines) {
  store.put("/store/k", "v");
  const http_response r = request("GET", "/store/k", admin({{"Origin", allowed_origin}}));
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.header("Access-Control-Allow-Origin"), allowed_origin);
  EXPECT_EQ(r.header("Access-Control-Allow-Credentials"), "true");

  const http_response refused = http_request(port, "GET", "/store/k", {{"Origin", allowed_origin}});
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(refused.header("Access-Control-Allow-Origin"), allowed_origin);
}

TEST_F(StoreEndpoint, PreflightOffersPutGetDelete) {
  // A preflight needs neither token nor credentials, and is answered with the methods in
  // alphabetical order.
  const http_response r = http_request(port, "OPTIONS", "/store/k", {{"Origin", allowed_origin}});
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.header("Access-Control-Allow-Methods"), "DELETE, GET, OPTIONS, PUT");
  EXPECT_EQ(r.header("Content-Length"), "0");
}

TEST_F(StoreEndpoint, OtherMethodsAreNotAllowed) {
  // An unhandled method gets 405, with an Allow line listing the five methods handled.
  const http_response r = request("PATCH", "/store/k", admin());
  EXPECT_EQ(r.status, 405);
  EXPECT_EQ(r.header("Allow"), "GET,POST,PUT,DELETE,OPTIONS");
  EXPECT_EQ(r.header("Content-Length"), "0");
}

// Raw sends let malformed Content-Length lines reach the server as written. Rows with a status of
// 0 accept any 4xx, since the server library may refuse them before the handler sees the request.
TEST_F(StoreEndpoint, BadBodyLengthsAreRefusedAndStoreNothing) {
  const std::string auth_line = "Authorization: Basic " + base64("admin:secret") + "\r\n";
  const std::string head = "PUT " + with_token("/store/body") + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" +
                           auth_line + "Connection: close\r\n";
  struct row {
    const char* what;
    std::string length_header;
    std::string body;
    // A missing length and trailing garbage both give 400 from the handler, and one byte over
    // max_body_size gives 413.
    int status;  // 0: any 4xx (the server library may refuse first)
  };
  const std::vector<row> table = {
      {"no content-length", "", "abc", 400},
      {"negative", "Content-Length: -5\r\n", "abc", 0},
      {"empty", "Content-Length: \r\n", "abc", 0},
      {"not a number", "Content-Length: ten\r\n", "abc", 0},
      {"trailing garbage", "Content-Length: 3x\r\n", "abc", 400},
      {"over the cap",
       "Content-Length: " + std::to_string(general_store_handler::max_body_size + 1) + "\r\n",
       "abc", 413},
      {"absurd", "Content-Length: 99999999999999999999999\r\n", "abc", 0},
  };
  for (const auto& r : table) {
    SCOPED_TRACE(r.what);
    const http_response answer = http_send_raw(port, head + r.length_header + "\r\n" + r.body);
    if (r.status != 0) {
      EXPECT_EQ(answer.status, r.status) << answer.raw;
      EXPECT_EQ(answer.header("Content-Length"), "0");
    } else {
      EXPECT_GE(answer.status, 400) << answer.raw;
      EXPECT_LT(answer.status, 500) << answer.raw;
    }
  }
  // No row stored anything, whatever answered it.
  EXPECT_EQ(store.get("/store/body", "none"), "none");
  // The server is still there.
  EXPECT_EQ(request("PUT", "/store/body", admin(), "ok").status, 200);
  // A well-formed PUT afterwards works, so the bad requests left the server serving.
  EXPECT_EQ(store.get("/store/body", "none"), "ok");
}

// The client ends its request early but waits for the answer: a client that is
// gone by the time its credentials are checked is not signed in at all.
TEST_F(StoreEndpoint, ABodyCutShortIsLoggedAndNotStored) {
  {
    // end_sending stops sending but keeps reading, so the body stays 100 bytes short of its
    // declared length.
    loopback_connection conn(port);
    conn.send("PUT " + with_token("/store/cut") + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" +
              "Authorization: Basic " + base64("admin:secret") +
              "\r\nContent-Length: 100\r\n\r\nonly a few bytes");
    conn.end_sending();
    // The handler logs on its own thread, so the test waits up to five seconds for the line.
    EXPECT_TRUE(sink->wait_for("Failed to read request body", 5s));
  }
  EXPECT_EQ(store.get("/store/cut", "none"), "none");
}

// A store over a database file that a test prepared before the store opened it,
// served on 127.0.0.1.
class prepared_endpoint {
 public:
  // Opens the file with sqlite directly, runs the prepared statements and closes it, and only then
  // lets general_store open the same file. The handler checks access against the user table alone,
  // with admin as its only user.
  explicit prepared_endpoint(const std::vector<std::string>& statements) {
    const std::string path = (folder.path() / "store.dat").string();
    sqlite3* db = nullptr;
    EXPECT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    for (const auto& sql : statements) {
      EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sql;
    }
    sqlite3_close(db);
    store = std::make_unique<pelmo::storage::general_store>(logger, path);
    handler = std::make_unique<general_store_handler>(*store, users, logger);
    users.set_user("admin", "secret", 0);
    server.add_handler(handler.get());
    server.start(0, std::nullopt, 2);
    EXPECT_TRUE(server.is_running());
    // Drops the lines logged while opening, so that each case sees only the failure line it
    // caused.
    sink->clear();
  }
  ~prepared_endpoint() { server.stop(); }

  // Every request goes to /store/k as admin, with a valid token.
  http_response request(const std::string& method, const std::string& body = {}) {
    return http_request(server.ports().front(), method, "/store/k?token=" + users.api_token(),
                        {{"Authorization", "Basic " + base64("admin:secret")}}, body);
  }

  temp_folder folder;
  std::shared_ptr<test_log_sink> sink = std::make_shared<test_log_sink>();
  std::shared_ptr<spdlog::logger> logger = std::make_shared<spdlog::logger>("general-store", sink);
  loopback::user_table users_table;
  pelmo::serving::auth& users = users_table.users;
  std::unique_ptr<pelmo::storage::general_store> store;
  std::unique_ptr<general_store_handler> handler;
  pelmo::serving::http_server server;
};

// A view with no content_type column makes the get statement fail to prepare, and put and delete
// fail because a view cannot be modified. The overflowing view fails only while stepping. The
// refusing table prepares fine, but its triggers abort each insert and delete. Each failure is
// logged once and answered 500 with its reason in JSON.
TEST(StoreEndpointFailures, StatementFailuresAreLoggedAndAnsweredAsTheirTableSays) {
  const std::string view_store = "CREATE VIEW store AS SELECT 'k' AS path, 'v' AS data;";
  const std::vector<std::string> refusing_store = {
      "CREATE TABLE store(path TEXT PRIMARY KEY,data BLOB NOT NULL,"
      "content_type TEXT DEFAULT NULL);",
      "PRAGMA user_version = 1;",
      "INSERT INTO store VALUES ('/store/k', 'v', NULL);",
      "CREATE TRIGGER no_insert BEFORE INSERT ON store BEGIN "
      "SELECT RAISE(ABORT, 'refused by trigger'); END;",
      "CREATE TRIGGER no_delete BEFORE DELETE ON store BEGIN "
      "SELECT RAISE(ABORT, 'kept by trigger'); END;",
  };
  // Reading this view fails while stepping (integer overflow in abs()).
  const std::string overflowing_store =
      "CREATE VIEW store AS SELECT '/store/k' AS path, abs(-9223372036854775807 - 1) AS data, "
      "NULL AS content_type;";
  // Every failure is answered 500 with the reason as a JSON body.
  struct row {
    std::vector<std::string> setup;
    std::string method;
    std::string line;
    std::string body;
  };
  const std::vector<row> table = {
      {{view_store},
       "GET",
       "[error] Failed to prepare get statement: no such column: content_type",
       R"({"error":"cannot read the value: no such column: content_type"})"},
      {{view_store},
       "PUT",
       "[error] Failed to prepare put statement: cannot modify store because it is a view",
       R"({"error":"cannot store the value: cannot modify store because it is a view"})"},
      {{view_store},
       "DELETE",
       "[error] Failed to prepare delete statement: cannot modify store because it is a view",
       R"({"error":"cannot delete the value: cannot modify store because it is a view"})"},
      {{overflowing_store},
       "GET",
       "[error] Failed to get stored resource: integer overflow",
       R"({"error":"cannot read the value: integer overflow"})"},
      {refusing_store, "PUT", "[error] Failed to put resource: refused by trigger",
       R"({"error":"cannot store the value: refused by trigger"})"},
      {refusing_store, "DELETE", "[error] Failed to delete resource: kept by trigger",
       R"({"error":"cannot delete the value: kept by trigger"})"},
  };
  for (const auto& r : table) {
    SCOPED_TRACE(r.method + " " + r.setup.front());
    // A fresh endpoint per row, since each row needs its own database shape.
    prepared_endpoint endpoint(r.setup);
    const http_response answer = endpoint.request(r.method, "x");
    EXPECT_EQ(answer.status, 500) << answer.raw;
    EXPECT_EQ(answer.header("Content-Type"), "application/json");
    EXPECT_EQ(answer.body, r.body);
    EXPECT_TRUE(endpoint.sink->contains(r.line)) << r.line;
    // Exactly one log line per failure, which is why the constructor cleared the sink.
    EXPECT_EQ(endpoint.sink->lines().size(), 1u);
  }
}

TEST(StoreEndpointUnopened, AnswersServerErrorWhenTheDatabaseIsClosed) {
  temp_folder folder;
  auto sink = std::make_shared<test_log_sink>();
  auto logger = std::make_shared<spdlog::logger>("general-store", sink);
  // The store's folder does not exist, so the database cannot be opened. Credentials still pass,
  // and the answer is a 500 naming the store as unavailable.
  pelmo::storage::general_store store(logger, (folder.path() / "missing" / "store.dat").string());
  ASSERT_FALSE(store.is_open());
  loopback::user_table users_table;
  pelmo::serving::auth& users = users_table.users;
  users.set_user("admin", "secret", 0);
  general_store_handler handler(store, users, logger);
  pelmo::serving::http_server server;
  server.add_handler(&handler);
  server.start(0, std::nullopt, 2);
  ASSERT_TRUE(server.is_running());
  const http_response r =
      http_request(server.ports().front(), "GET", "/store/k?token=" + users.api_token(),
                   {{"Authorization", "Basic " + base64("admin:secret")}});
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.reason, "Internal Server Error");
  EXPECT_EQ(r.body, R"({"error":"the key/value store is not available"})");
  server.stop();
}

TEST(StoreEndpointWithoutUsers, NoAuthHasNoTokenSoEveryRequestIsRefused) {
  temp_folder folder;
  pelmo::storage::general_store store(nullptr, (folder.path() / "store.dat").string());
  // With no_auth and a null logger, there is no api token to match, so any token is invalid and
  // the request is refused with 400 before localauth counts.
  general_store_handler handler(store, no_auth::instance(), nullptr);
  pelmo::serving::http_server server;
  server.add_handler(&handler);
  server.start(0, std::nullopt, 2);
  ASSERT_TRUE(server.is_running());
  const http_response r =
      http_request(server.ports().front(), "GET", "/store/k?localauth=a:b&token=x");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.reason, "Invalid Request (invalid token)");
  server.stop();
}

TEST(ParseContentLength, DecimalDigitsOnly) {
  // The digit rules themselves are parse_decimal's (tests/session/ascii_test.cpp).
  EXPECT_EQ(parse_content_length("0012"), 12);
  // A sign is refused, not read as a negative length.
  EXPECT_EQ(parse_content_length("-1"), std::nullopt);
  // A request with no Content-Length line reaches this as a null pointer and gives no value.
  EXPECT_EQ(parse_content_length(nullptr), std::nullopt);
}

}  // namespace

}  // namespace pelmo::webui
