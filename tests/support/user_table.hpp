#pragma once
// The web server's user table built as the host builds it: the authenticator and
// the guessing throttle and launch codes it borrows, side by side, so that a test
// can look at them. Built and destroyed on the test thread; its parts take any
// thread, as their headers say.
#include <string>
#include <utility>

#include "serving/auth.hpp"
#include "serving/launch_codes.hpp"
#include "serving/sign_in_throttle.hpp"

namespace loopback {

struct user_table {
  explicit user_table(std::string name = "blocalauth",
                      const pelmo::serving::throttle_limits& limits = {})
      : throttle(limits), users(std::move(name), throttle, codes) {}
  user_table(const user_table&) = delete;
  user_table& operator=(const user_table&) = delete;

  pelmo::serving::sign_in_throttle throttle;
  pelmo::serving::launch_codes codes;
  pelmo::serving::auth users;
};

}  // namespace loopback
