#pragma once
// The local user's launch codes and the browser sessions they become. The web
// UI's address carries a code in place of the local user's password: a code is
// good for one redemption, within a short time. Redeeming binds it to a session
// cookie of that browser; from then on the code counts only together with that
// cookie. Redeemed codes live on as sessions of the tabs that hold them, apart
// from the codes still pending, so that opening the UI again never signs out a
// tab in use; a session unused for a day ends, and the least recently used goes
// first when there are too many.
//
// Who may redeem (the local user, from where) is the authenticator's to decide;
// this only keeps the codes. Any thread: one mutex guards everything.
#include <chrono>
#include <cstddef>
#include <mutex>
#include <string>
#include <vector>

namespace pelmo::serving {

class launch_codes {
 public:
  using clock = std::chrono::steady_clock;

  static constexpr std::chrono::seconds default_lifetime{120};
  static constexpr std::size_t max_pending = 32;  // not yet redeemed
  static constexpr std::size_t max_sessions = 256;
  static constexpr std::chrono::hours session_idle_limit{24};

  launch_codes() = default;
  launch_codes(const launch_codes&) = delete;
  launch_codes& operator=(const launch_codes&) = delete;

  // A fresh code; the oldest pending one goes when there are too many.
  std::string make();
  // How long a code stays redeemable; codes made later use it.
  void set_lifetime(std::chrono::milliseconds lifetime);
  // Whether redeem() would take this code now (nothing is spent).
  bool pending(const std::string& code) const;
  // Spends an unexpired pending code and gives the session cookie value it is now
  // bound to: `cookie` when it is one this object issued (a second tab of the same
  // browser), else a new one. Empty when refused.
  std::string redeem(const std::string& code, const std::string& cookie);
  // Whether `code` is a redeemed code bound to `cookie`; the session is used now.
  bool in_session(const std::string& code, const std::string& cookie);

 private:
  struct pending_code {
    std::string code;
    clock::time_point expires;
  };
  struct session {
    std::string code;
    std::string cookie;
    clock::time_point last_used;
  };

  void prune_pending_locked();
  void prune_sessions_locked();

  mutable std::mutex m_mutex;
  std::vector<pending_code> m_pending;  // oldest first; guarded by m_mutex
  std::vector<session> m_sessions;      // guarded by m_mutex
  std::vector<std::string> m_cookies;   // session cookie values issued; guarded by m_mutex
  std::chrono::milliseconds m_lifetime{default_lifetime};  // guarded by m_mutex
};

// 128 random bits as 32 hexadecimal digits, for secrets that stand in for passwords.
std::string random_secret();
// Compares two secrets in a time that does not tell how much of them matched.
bool equal_secret(const std::string& given, const std::string& expected);

}  // namespace pelmo::serving
