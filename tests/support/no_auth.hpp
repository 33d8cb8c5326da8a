#pragma once
// An authenticator that lets everyone in with a full set of its own, for handlers
// under test whose users do not matter: no token, no launch codes. Stateless; any
// thread.
#include <string>

#include "serving/auth.hpp"
#include "serving/permissions.hpp"

class no_auth final : public pelmo::serving::auth_interface {
 public:
  const pelmo::serving::permissions_interface* find_user(const std::string&,
                                                         const std::string&) const override {
    static const pelmo::serving::permissions_interface everything =
        pelmo::serving::full_permissions;
    return &everything;
  }
  std::string name() const override { return std::string(); }
  std::string api_token() const override { return std::string(); }
  const pelmo::serving::permissions_interface* sign_in(
      const std::string& user, const std::string& password,
      const pelmo::serving::sign_in_source&) override {
    return find_user(user, password);
  }
  const pelmo::serving::permissions_interface* find_launch_session(const std::string&,
                                                                   const std::string&,
                                                                   const std::string&) override {
    return nullptr;
  }
  std::string redeem_launch_code(const std::string&, const std::string&, const std::string&,
                                 const pelmo::serving::sign_in_source&) override {
    return std::string();
  }

  // One for the handlers of a whole test program.
  static no_auth& instance() {
    static no_auth instance;
    return instance;
  }
};
