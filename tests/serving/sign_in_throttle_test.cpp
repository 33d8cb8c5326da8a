#include "serving/sign_in_throttle.hpp"

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/stepped_throttle.hpp"

namespace pelmo::serving {

namespace {

// The throttle on a clock the test moves (stepped_throttle_limits).
class SignInThrottle : public ::testing::Test {
 protected:
  throttle_limits limits() { return loopback::stepped_throttle_limits(now); }

  // An attempt whose password check answers `right`; counts the checks made.
  const permissions_interface* attempt(const std::string& user, bool known,
                                       const sign_in_source& source, bool right,
                                       bool refuse_own_process = false) {
    return throttle.attempt(user, known, source, refuse_own_process, [&] {
      ++checks;
      return right ? &full_permissions : nullptr;
    });
  }

  static sign_in_source from(const std::string& address) { return {address, nullptr}; }
  static sign_in_source local(session::socket_peer::kind what, uid_t uid) {
    return {"127.0.0.1", [what, uid] { return session::socket_peer{what, uid}; }};
  }
  std::size_t keys() const {
    return throttle.local_throttle().size() + throttle.name_throttle().size() +
           throttle.address_throttle().size();
  }

  throttle_limits::clock::time_point now =
      throttle_limits::clock::time_point() + std::chrono::hours(24);
  sign_in_throttle throttle{limits()};
  int checks = 0;
};

// Where each kind of guesser's failures count: a loopback client's against its
// uid (with the name, and alone), any other against the name and its address.
TEST_F(SignInThrottle, FailuresCountAgainstTheGuessersOwnKeys) {
  const struct {
    const char* name;
    sign_in_source source;
    bool known;
    std::size_t local, names, addresses;
  } cases[] = {
      {"remote, a user's name", from("10.0.0.1"), true, 0, 1, 1},
      {"remote, no user's name", from("10.0.0.1"), false, 0, 1, 1},
      {"loopback socket of a uid", local(session::socket_peer::kind::owned, 1000), true, 2, 0, 0},
      {"this process's own socket, let in", local(session::socket_peer::kind::this_process, 0),
       true, 2, 0, 0},
      {"loopback, the kernel cannot tell", local(session::socket_peer::kind::unknown, 0), true, 0,
       1, 1},
      {"socket asked from afar is not",
       {"10.0.0.1",
        [] {
          return session::socket_peer{session::socket_peer::kind::none, 0};
        }},
       true,
       0,
       1,
       1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sign_in_throttle fresh{limits()};
    const permissions_interface* set =
        fresh.attempt("admin", c.known, c.source, false, [] { return nullptr; });
    EXPECT_EQ(set, nullptr);
    EXPECT_EQ(fresh.local_throttle().size(), c.local);
    EXPECT_EQ(fresh.name_throttle().size(), c.names);
    EXPECT_EQ(fresh.address_throttle().size(), c.addresses);
  }
}

// Attempts that are nobody's guess are refused without their password being
// checked, and count for nobody.
TEST_F(SignInThrottle, AttemptsOfNoGuesserAreRefusedUncheckedAndUncounted) {
  EXPECT_EQ(attempt("admin", true, local(session::socket_peer::kind::none, 0), true), nullptr)
      << "its client is gone";
  EXPECT_EQ(attempt("admin", true, local(session::socket_peer::kind::this_process, 0), true, true),
            nullptr)
      << "this process's own, once refused";
  EXPECT_EQ(checks, 0);
  EXPECT_EQ(keys(), 0u);
}

// After the free failures a key waits; attempts while it waits are refused
// unchecked and do not lengthen it, so the first one after it is checked.
TEST_F(SignInThrottle, AWaitingKeyRefusesUncheckedUntilItsWaitIsOver) {
  const sign_in_source guesser = from("10.0.0.1");
  for (int i = 0; i < 3; ++i) EXPECT_EQ(attempt("admin", true, guesser, false), nullptr);
  EXPECT_EQ(checks, 3);
  EXPECT_EQ(attempt("admin", true, guesser, true), &full_permissions) << "no wait yet";
  for (int i = 0; i < 3; ++i) EXPECT_EQ(attempt("admin", true, guesser, false), nullptr);
  const int checked = checks;
  for (int i = 0; i < 5; ++i) {
    now += std::chrono::milliseconds(100);
    EXPECT_EQ(attempt("admin", true, guesser, true), nullptr) << i;
  }
  EXPECT_EQ(checks, checked) << "refused while waiting, unchecked";
  now += std::chrono::seconds(1);
  EXPECT_EQ(attempt("admin", true, guesser, true), &full_permissions);
  EXPECT_EQ(checks, checked + 1);
}

// One uid's failures on loopback never make another uid wait.
TEST_F(SignInThrottle, AnotherUidsFailuresNeverDelayThisOne) {
  for (int i = 0; i < 10; ++i) {
    now += std::chrono::milliseconds(10);
    attempt("admin", true, local(session::socket_peer::kind::owned, 65534), false);
  }
  EXPECT_EQ(attempt("admin", true, local(session::socket_peer::kind::owned, 65534), true), nullptr);
  EXPECT_EQ(attempt("admin", true, local(session::socket_peer::kind::owned, 1000), true),
            &full_permissions);
}

}  // namespace

}  // namespace pelmo::serving
