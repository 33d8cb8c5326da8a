#pragma once
// The real user table, and beside it users whose permission set a test chooses
// (one none of the three fixed sets is): a request naming such a user with its
// password gets that set, unthrottled; everything else is the table's. Users are
// added on the test thread; the server's workers read them (one mutex).
#include <map>
#include <mutex>
#include <string>
#include <utility>

#include "serving/auth.hpp"
#include "serving/permissions.hpp"

namespace loopback {

class chosen_sets_auth final : public pelmo::serving::auth_interface {
 public:
  explicit chosen_sets_auth(pelmo::serving::auth_interface& table) : m_table(table) {}

  void add_user(const std::string& user, const std::string& password,
                const pelmo::serving::permissions_interface& set) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_users[user] = {password, &set};
  }

  const pelmo::serving::permissions_interface* find_user(
      const std::string& user, const std::string& password) const override {
    if (const auto* set = chosen(user, password)) return set;
    return m_table.find_user(user, password);
  }
  std::string name() const override { return m_table.name(); }
  std::string api_token() const override { return m_table.api_token(); }
  const pelmo::serving::permissions_interface* sign_in(
      const std::string& user, const std::string& password,
      const pelmo::serving::sign_in_source& source) override {
    if (const auto* set = chosen(user, password)) return set;
    return m_table.sign_in(user, password, source);
  }
  const pelmo::serving::permissions_interface* find_launch_session(
      const std::string& user, const std::string& code, const std::string& cookie) override {
    return m_table.find_launch_session(user, code, cookie);
  }
  std::string redeem_launch_code(const std::string& user, const std::string& code,
                                 const std::string& cookie,
                                 const pelmo::serving::sign_in_source& source) override {
    return m_table.redeem_launch_code(user, code, cookie, source);
  }

 private:
  const pelmo::serving::permissions_interface* chosen(const std::string& user,
                                                      const std::string& password) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    const auto it = m_users.find(user);
    if (password.empty() || it == m_users.end() || it->second.first != password) return nullptr;
    return it->second.second;
  }

  pelmo::serving::auth_interface& m_table;
  mutable std::mutex m_mutex;
  std::map<std::string, std::pair<std::string, const pelmo::serving::permissions_interface*>>
      m_users;  // guarded by m_mutex
};

}  // namespace loopback
