#pragma once
// A remote browser's side of the SRP login, for tests: the "user", "pub" and
// "verify" steps with the numbers a remote page computes. Like a browser, it
// keeps the GUID cookie the client sets and sends it with every request, so one
// object is one browser; whatever carries its requests (the login itself, or a
// relay down the link) is handed in.
//
// Threads: one test thread at a time.
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "remote/srp_math.hpp"

namespace pelmo::remote::remote_test {

struct browser_answer {
  unsigned status = 0;
  std::string body;
  std::string set_cookie;
};

// Sends "GET `target`" with the header "Cookie: `cookie`" (none when empty).
using browser_send =
    std::function<browser_answer(const std::string& target, const std::string& cookie)>;

class srp_browser {
 public:
  srp_browser(browser_send send, std::string user)
      : m_send(std::move(send)), m_user(std::move(user)) {}

  // Learns the salt and takes the GUID the answer sets.
  browser_answer user_step() {
    browser_answer answer = request("/gui/srp/?user=" + m_user);
    if (answer.status != 200) return answer;
    m_salt = bn_from_decimal(nlohmann::json::parse(answer.body).at(2).get<std::string>());
    const std::string& cookie = answer.set_cookie;
    const std::size_t end = cookie.find(';');
    if (cookie.rfind("GUID=", 0) == 0) m_guid = cookie.substr(5, end - 5);
    return answer;
  }

  // "pub", then "verify" with the proof for `password`: the first answer that is
  // not 200, else the verify step's.
  browser_answer prove(const std::string& password) {
    std::unique_ptr<BN_CTX, void (*)(BN_CTX*)> ctx(BN_CTX_new(), BN_CTX_free);
    const BIGNUM* n = srp_n();
    const BIGNUM* g = srp_g();
    bn_ptr a = secure_bn();
    bn_ptr a_pub = secure_bn();
    BN_rand(a.get(), 256, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY);
    BN_mod_exp(a_pub.get(), g, a.get(), n, ctx.get());
    const browser_answer pub = request("/gui/srp/?pub=" + bn_to_decimal(a_pub.get()));
    if (pub.status != 200) return pub;
    const bn_ptr b_pub = bn_from_decimal(nlohmann::json::parse(pub.body).at(0).get<std::string>());

    const digest inner = sha1({m_user + ":" + password});
    const digest x_bytes = sha1({bn_bytes(m_salt.get()), view(inner)});
    const digest u_bytes =
        sha1({bn_padded(a_pub.get(), srp_pad_size), bn_padded(b_pub.get(), srp_pad_size)});
    bn_ptr x = bn_from_bytes(x_bytes.data(), x_bytes.size());
    bn_ptr u = bn_from_bytes(u_bytes.data(), u_bytes.size());
    // S = (B - 3·g^x)^(a + u·x) mod N
    bn_ptr base = secure_bn(), gx = secure_bn(), three = secure_bn(), exponent = secure_bn(),
           s = secure_bn();
    BN_set_word(three.get(), 3);
    BN_mod_exp(gx.get(), g, x.get(), n, ctx.get());
    BN_mod_mul(gx.get(), gx.get(), three.get(), n, ctx.get());
    BN_mod_sub(base.get(), b_pub.get(), gx.get(), n, ctx.get());
    BN_mul(exponent.get(), u.get(), x.get(), ctx.get());
    BN_add(exponent.get(), exponent.get(), a.get());
    BN_mod_exp(s.get(), base.get(), exponent.get(), n, ctx.get());
    const digest key = sha1({bn_padded(s.get(), srp_pad_size)});
    const digest proof = srp_client_proof(m_user, m_salt.get(), a_pub.get(), b_pub.get(), key);
    bn_ptr m = bn_from_bytes(proof.data(), proof.size());
    return request("/gui/srp/?verify=" + bn_to_decimal(m.get()));
  }

  // All three steps.
  browser_answer sign_in(const std::string& password) {
    const browser_answer user = user_step();
    return user.status == 200 ? prove(password) : user;
  }

  // A request with this browser's cookie.
  browser_answer request(const std::string& target) {
    return m_send(target, m_guid.empty() ? std::string() : "GUID=" + m_guid);
  }

  const std::string& guid() const { return m_guid; }
  // A cookie set by hand: a browser that skips the "user" step, or a guesser
  // that sends someone else's GUID.
  void set_guid(std::string guid) { m_guid = std::move(guid); }
  void set_salt(const BIGNUM* salt) { m_salt.reset(BN_dup(salt)); }

 private:
  browser_send m_send;
  std::string m_user;
  std::string m_guid;
  bn_ptr m_salt;
};

}  // namespace pelmo::remote::remote_test
