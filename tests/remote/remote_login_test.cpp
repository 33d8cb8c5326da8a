#include "remote/remote_login.hpp"

#include <map>
#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "storage/save_settings_interface.hpp"
#include "tests/support/memory_settings.hpp"

namespace pelmo::remote {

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
  step_result call(remote_login& login, const std::string& target, const std::string& guid = "g1") {
    pelmo::remote::relay_request request{http::verb::get, target, 11};
    if (!guid.empty()) request.set(http::field::cookie, "GUID=" + guid);
    pelmo::remote::relay_response response{http::status::ok, 11};
    const std::size_t q = target.find('?');
    login.handle(target.substr(0, q), q == std::string::npos ? "" : target.substr(q + 1), request,
                 response);
    return {response.result_int(), response.body()};
  }

  // A remote browser's login (the client side of SRP): pub, then verify with the
  // proof for `password`. The verify step's answer.
  step_result sign_in(remote_login& login, const std::string& guid, const std::string& password) {
    std::unique_ptr<BN_CTX, void (*)(BN_CTX*)> ctx(BN_CTX_new(), BN_CTX_free);
    const BIGNUM* n = pelmo::remote::srp_n();
    const BIGNUM* g = pelmo::remote::srp_g();
    pelmo::remote::bn_ptr a = pelmo::remote::secure_bn();
    pelmo::remote::bn_ptr a_pub = pelmo::remote::secure_bn();
    BN_rand(a.get(), 256, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY);
    BN_mod_exp(a_pub.get(), g, a.get(), n, ctx.get());
    const step_result pub =
        call(login, "/gui/srp/?pub=" + pelmo::remote::bn_to_decimal(a_pub.get()), guid);
    if (pub.status != 200) return pub;
    const pelmo::remote::bn_ptr b_pub =
        pelmo::remote::bn_from_decimal(nlohmann::json::parse(pub.body).at(0).get<std::string>());

    const std::string user = settings.get_str("webui.dravis_username", "");
    const pelmo::remote::digest inner = pelmo::remote::sha1({user + ":" + password});
    const pelmo::remote::digest x_bytes =
        pelmo::remote::sha1({pelmo::remote::bn_bytes(login.salt()), pelmo::remote::view(inner)});
    const pelmo::remote::digest u_bytes = pelmo::remote::sha1(
        {pelmo::remote::bn_padded(a_pub.get(), 160), pelmo::remote::bn_padded(b_pub.get(), 160)});
    pelmo::remote::bn_ptr x = pelmo::remote::bn_from_bytes(x_bytes.data(), x_bytes.size());
    pelmo::remote::bn_ptr u = pelmo::remote::bn_from_bytes(u_bytes.data(), u_bytes.size());
    // S = (B - 3·g^x)^(a + u·x) mod N
    pelmo::remote::bn_ptr base = pelmo::remote::secure_bn(), gx = pelmo::remote::secure_bn(),
                          three = pelmo::remote::secure_bn(), exponent = pelmo::remote::secure_bn(),
                          s = pelmo::remote::secure_bn();
    BN_set_word(three.get(), 3);
    BN_mod_exp(gx.get(), g, x.get(), n, ctx.get());
    BN_mod_mul(gx.get(), gx.get(), three.get(), n, ctx.get());
    BN_mod_sub(base.get(), b_pub.get(), gx.get(), n, ctx.get());
    BN_mul(exponent.get(), u.get(), x.get(), ctx.get());
    BN_add(exponent.get(), exponent.get(), a.get());
    BN_mod_exp(s.get(), base.get(), exponent.get(), n, ctx.get());
    const pelmo::remote::digest key = pelmo::remote::sha1({pelmo::remote::bn_padded(s.get(), 160)});
    const pelmo::remote::digest proof =
        pelmo::remote::srp_client_proof(user, login.salt(), a_pub.get(), b_pub.get(), key);
    pelmo::remote::bn_ptr m = pelmo::remote::bn_from_bytes(proof.data(), proof.size());
    return call(login, "/gui/srp/?verify=" + pelmo::remote::bn_to_decimal(m.get()), guid);
  }
  bool signed_in(remote_login& login, const std::string& guid) {
    return call(login, "/gui/token.html", guid).status == 200;
  }

  memory_settings settings;
};

TEST_F(RemoteLogin, UserStepNamesGroupAndSalt) {
  remote_login login(&settings, nullptr);
  pelmo::remote::relay_request request{http::verb::get, "/gui/srp/?user=x", 11};
  pelmo::remote::relay_response response{http::status::ok, 11};
  login.srp_user(response);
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
    const step_result r = call(login, c.target, c.guid);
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
  const step_result wrong = sign_in(login, "other", "guess");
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
  const step_result full = call(small, "/gui/srp/?pub=2", "c");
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
    const step_result r = call(login, target, "guesser");
    EXPECT_EQ(r.status, 429u);
    EXPECT_EQ(r.body, "Too many login attempts");
  }
  EXPECT_EQ(call(login, "/gui/srp/?verify=1", "guesser").status, 404u);
  EXPECT_EQ(sign_in(login, "owner", "pw").status, 200u);
  EXPECT_TRUE(signed_in(login, "owner"));
  EXPECT_EQ(call(login, "/gui/srp/?pub=2", "guesser").status, 429u);
}

// A fresh session for every guess gets round the session's own wait: wrong
// proofs over all sessions make every proof wait, a growing and capped time,
// after which the owner signs in.
TEST_F(RemoteLogin, GuessesFromFreshSessionsSlowTheAccountDown) {
  auto now = std::make_shared<remote_login::clock::time_point>(remote_login::clock::now());
  pelmo::remote::login_limits limits;
  limits.account_free_failures = 3;
  limits.login_backoff = 1s;
  limits.login_backoff_max = 4s;
  limits.now = [now] { return *now; };
  remote_login login(&settings, nullptr, limits);
  int guess = 0;
  const auto guess_once = [&] { return sign_in(login, "guess" + std::to_string(guess++), "nope"); };
  for (int i = 0; i < 4; ++i) EXPECT_EQ(guess_once().body, "Invalid SRP proof") << i;
  const step_result refused = sign_in(login, "owner", "pw");
  EXPECT_EQ(refused.status, 429u);
  EXPECT_EQ(refused.body, "Too many login attempts");
  EXPECT_EQ(guess_once().status, 429u);
  *now += 999ms;
  EXPECT_EQ(sign_in(login, "owner", "pw").status, 429u);
  *now += 1ms;
  EXPECT_EQ(sign_in(login, "owner", "pw").status, 200u);
  EXPECT_TRUE(signed_in(login, "owner"));

  // The owner's sign-in forgave the earlier guesses; later ones wait 1, 2, 4, 4 s.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(guess_once().body, "Invalid SRP proof");
  for (const auto wait : {1s, 2s, 4s, 4s}) {
    EXPECT_EQ(guess_once().body, "Invalid SRP proof");
    *now += wait - 1ms;
    EXPECT_EQ(guess_once().status, 429u);
    *now += 1ms;
  }
  EXPECT_EQ(sign_in(login, "owner2", "pw").status, 200u);
  EXPECT_TRUE(signed_in(login, "owner"));
}

TEST_F(RemoteLogin, LoginWorkIsBoundedOverAllSessions) {
  pelmo::remote::login_limits limits;
  limits.login_work_budget = 3;
  limits.login_work_window = 1h;
  remote_login login(&settings, nullptr, limits);
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(call(login, "/gui/srp/?pub=2", "g" + std::to_string(i)).status, 200u);
  for (const std::string target : {"/gui/srp/?pub=2", "/gui/srp/?verify=1"}) {
    const step_result r = call(login, target, target.back() == '2' ? "g9" : "g0");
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
