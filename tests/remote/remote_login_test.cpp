#include "remote/remote_login.hpp"

#include <map>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "storage/save_settings_interface.hpp"
#include "tests/support/memory_settings.hpp"

namespace {

namespace http = boost::beast::http;
using namespace std::chrono_literals;

using loopback::memory_settings;

struct step_result {
  unsigned status;
  std::string body;
};

class RemoteLogin : public ::testing::Test {
 protected:
  void SetUp() override {
    settings.set_str("webui.dravis_username", "alice");
    settings.set_str("webui.dravis_password", "pw");
  }
  step_result call(remote::remote_login& login, const std::string& target,
                   const std::string& guid = "g1") {
    remote::relay_request request{http::verb::get, target, 11};
    if (!guid.empty()) request.set(http::field::cookie, "GUID=" + guid);
    remote::relay_response response{http::status::ok, 11};
    const std::size_t q = target.find('?');
    login.handle(target.substr(0, q), q == std::string::npos ? "" : target.substr(q + 1), request,
                 response);
    return {response.result_int(), response.body()};
  }

  memory_settings settings;
};

TEST_F(RemoteLogin, UserStepNamesGroupAndSalt) {
  remote::remote_login login(&settings, nullptr);
  remote::relay_request request{http::verb::get, "/gui/srp/?user=x", 11};
  remote::relay_response response{http::status::ok, 11};
  login.srp_user(response);
  const auto numbers = nlohmann::json::parse(response.body());
  ASSERT_EQ(numbers.size(), 3u);
  EXPECT_EQ(numbers[0], remote::bn_to_decimal(remote::srp_n()));
  EXPECT_EQ(numbers[1], "2");
  EXPECT_EQ(numbers[2], remote::bn_to_decimal(login.salt()));
  const std::string cookie(response[http::field::set_cookie]);
  EXPECT_EQ(cookie.size(), std::string("GUID=; path=/").size() + 16);
  EXPECT_EQ(login.token().size(), 64u);
  EXPECT_EQ(login.session_count(), 0u);
}

TEST_F(RemoteLogin, RefusesBadValues) {
  remote::remote_login login(&settings, nullptr);
  const std::string too_big =
      remote::bn_to_decimal(remote::bn_from_bytes(std::string(161, '\x01').data(), 161).get());
  struct {
    std::string target, guid;
    unsigned status;
    std::string body;
  } cases[] = {
      {"/gui/srp/?pub=2", "", 400, "No GUID"},
      {"/gui/srp/?pub=0", "g1", 400, "Invalid user public key"},
      {"/gui/srp/?pub=" + remote::bn_to_decimal(remote::srp_n()), "g1", 400,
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
    const step_result r = call(login, c.target, c.guid);
    EXPECT_EQ(r.status, c.status);
    if (c.status != 200) {
      EXPECT_EQ(r.body, c.body);
    }
  }
  EXPECT_EQ(login.session_count(), 0u);
}

TEST_F(RemoteLogin, FailedLoginsWait) {
  remote::login_limits limits;
  limits.login_backoff = 1h;
  remote::remote_login login(&settings, nullptr, limits);
  ASSERT_EQ(call(login, "/gui/srp/?pub=2").status, 200u);
  EXPECT_EQ(call(login, "/gui/srp/?verify=1").body, "Invalid SRP proof");
  ASSERT_EQ(call(login, "/gui/srp/?pub=2").status, 200u);
  const step_result r = call(login, "/gui/srp/?verify=1");
  EXPECT_EQ(r.status, 429u);
  EXPECT_EQ(r.body, "Too many login attempts");
}

TEST_F(RemoteLogin, SessionsAreCapped) {
  remote::login_limits limits;
  limits.max_sessions = 4;
  remote::remote_login login(&settings, nullptr, limits);
  for (int i = 0; i < 6; ++i)
    EXPECT_EQ(call(login, "/gui/srp/?pub=2", "g" + std::to_string(i)).status, 200u);
  EXPECT_EQ(login.session_count(), 4u);
}

}  // namespace
