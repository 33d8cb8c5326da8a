#pragma once
// Users, the API token and the credential checks of the web server.
//
// `auth` is owned by the session host and shared by every request handler. Its
// user table, local user and launch codes are guarded by its own mutex, so any
// thread (the server's worker threads, the host) may call it; the API token is
// written only by the constructor and read without the lock; the guessing
// throttles have their own locks. `no_auth` and the free helpers hold no state
// and are safe from any thread.
//
// The local user (the one the program opens the web UI for) has a random
// password nobody is told. The web UI's address carries a launch code in its
// place ("localauth=<user>:<code>"): a code is good for one redemption, at the
// token page, within a short time, and only over a loopback connection from a
// process of this program's own user, so another local user who comes to see
// the address cannot use it. Redeeming it sets a session cookie in that browser;
// from then on the code counts only together with that cookie. An empty password
// never logs anyone in.
//
// Password guessing is slowed down per guesser, so that nobody can keep another
// out. A loopback client is told by the local user owning its socket: its
// failures count against (its uid, the user name) and against its uid, whatever
// 127.x address it comes from, and never delay another uid's keys. Other
// clients (and a loopback client when the kernel cannot be asked) count against
// the user name, shared by all of them, and against their address. An attempt
// made while a key waits is refused unchecked and neither counts nor lengthens
// the wait, so the first attempt after it is checked: the owner who keeps
// trying gets in then, and a guesser gets one checked guess per wait. Names
// that are no user share one key per guesser, so made-up names cannot fill a
// throttle; a full one forgets no failure early (see login_throttle).
//
// Some sign-ins are no guess of anyone's, and are refused unchecked and
// uncounted, as counting them would keep the user out: one sent by a page of a
// site the server does not serve; one whose loopback client socket is gone (or
// has no owner), as its client cannot read the answer anyway and the kernel
// would name uid 0; and, once refuse_own_process() is set (the program), one
// from a socket of this very process, which never signs in to its own server
// (a web seed or an added URL aimed at it would, with whatever password the
// URL names).
#include <sys/types.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "serving/login_throttle.hpp"
#include "serving/permissions.hpp"
#include "serving/socket_owner.hpp"

struct mg_connection;

namespace pelmo::serving {

struct auth_interface {
  // The permission set of this user, or null when the user is refused.
  virtual const permissions_interface* find_user(const std::string& user,
                                                 const std::string& password) const = 0;
  virtual std::string name() const = 0;
  // The API token requests must carry; empty for an authenticator without one,
  // which no token request passes.
  virtual std::string api_token() const { return std::string(); }

 protected:
  ~auth_interface() = default;
};

// For handlers built without a user table: everyone gets the full set.
class no_auth final : public auth_interface {
 public:
  const permissions_interface* find_user(const std::string& user,
                                         const std::string& password) const override;
  std::string name() const override;

  // The process-wide instance handlers fall back to.
  static const no_auth& instance();
};

// One entry of the users file.
struct user_account {
  std::array<std::uint8_t, 20> password_hash{};
  std::array<std::uint8_t, 10> salt{};
  int permission_index = 0;
  int local = 0;
};

// SHA-1 over the account's salt followed by the password.
std::array<std::uint8_t, 20> hash_password(const user_account& account,
                                           const std::string& password);

// Who signs in, as far as telling guessers apart goes.
struct sign_in_source {
  std::string address;  // the remote address as text
  // A loopback client's socket; asked only when a password is checked. Empty,
  // or `unknown`: the client is told by its address.
  std::function<socket_peer()> loopback_peer;
};

class auth final : public auth_interface {
 public:
  explicit auth(std::string name, throttle_limits limits = {});

  auth(const auth&) = delete;
  auth& operator=(const auth&) = delete;

  const permissions_interface* find_user(const std::string& user,
                                         const std::string& password) const override;
  std::string name() const override;

  std::string api_token() const override { return m_token; }

  // Whether sign-ins from this process's own sockets are refused (see above);
  // off until set. Any thread.
  void refuse_own_process(bool refuse) { m_refuse_own_process = refuse; }

  // find_user for a request from `source`, with guessing slowed down per user
  // name and per guesser (see above): after a few failures either of them waits,
  // and while it waits every password is refused unchecked. The local user's
  // password (random, never typed) and launch codes are not counted.
  const permissions_interface* sign_in(const std::string& user, const std::string& password,
                                       const sign_in_source& source) const;
  // Failures of loopback clients told by their uid; of every other client, by
  // the user name and by the address.
  const login_throttle& local_throttle() const { return m_local_throttle; }
  const login_throttle& name_throttle() const { return m_name_throttle; }
  const login_throttle& address_throttle() const { return m_address_throttle; }

  // Replaces the table with the file's users. A file that cannot be opened sets
  // `ec` and leaves the table as it was; one that holds no user, or a line that
  // cannot be read, sets `ec` to "illegal byte sequence" (the users before that
  // line are taken).
  void load_users(const std::string& path, std::error_code& ec);
  // Writes the whole table (owner-only file mode); `ec` tells of any failure.
  void save_users(const std::string& path, std::error_code& ec) const;

  static constexpr std::chrono::seconds default_launch_code_lifetime{120};
  static constexpr std::size_t max_launch_codes = 32;  // not yet redeemed
  // Redeemed codes live on as sessions of the tabs that hold them, apart from the
  // codes still pending, so that opening the UI again never signs out a tab in
  // use; a session unused for a day ends, and the least recently used goes first
  // when there are too many.
  static constexpr std::size_t max_launch_sessions = 256;
  static constexpr std::chrono::hours launch_session_idle_limit{24};
  static constexpr const char* session_cookie_name = "pelmo_local";

  // True when the local user was created just now, so the caller saves the file.
  // `password` gets a fresh launch code for the local user.
  bool get_or_create_local_user(const std::string& requested, std::string& user,
                                std::string& password);
  // A fresh launch code of the local user; empty when there is none.
  std::string make_launch_code();
  // How long a code stays redeemable (tests shorten it); codes made later use it.
  void set_launch_code_lifetime(std::chrono::milliseconds lifetime);
  // Redeems an unused, unexpired launch code of the local user and gives the
  // session cookie value it is now bound to: `cookie` when it is one this object
  // issued (a second tab of the same browser), else a new one. Empty when refused.
  std::string redeem_launch_code(const std::string& user, const std::string& code,
                                 const std::string& cookie) const;
  // Whether redeem_launch_code would take this code now (nothing is spent).
  bool launch_code_pending(const std::string& user, const std::string& code) const;
  // The local user's set when `code` is a redeemed launch code bound to `cookie`.
  const permissions_interface* find_launch_session(const std::string& user, const std::string& code,
                                                   const std::string& cookie) const;
  void set_local_user(const std::string& user, const std::string& password);

  void set_user(const std::string& user, const std::string& password, int permission_index);
  void remove_user(const std::string& user);
  void set_permissions_for_index(int index, const permissions_interface* set);
  std::vector<std::string> user_names() const;

  // Whether the request carries the API token of `users`, in the "token" query
  // argument or, when that is absent, the "X-Kavri-Token" header. Without a
  // token no request passes.
  static bool check_token(const mg_connection* conn, const auth_interface& users);
  // The rule itself: `query` may be null (no query string), `header` null when absent.
  static bool token_matches(const char* query, const char* header, const std::string& token);

 private:
  void make_local_user(const std::string& requested, std::string& user,
                       const std::string& password);
  void set_local_user_locked(const std::string& user, const std::string& password);
  static user_account new_account();
  const permissions_interface* find_user_locked(const std::string& user,
                                                const std::string& password) const;
  const permissions_interface* local_set_locked() const;
  void prune_launch_codes_locked() const;
  void prune_launch_sessions_locked() const;
  std::string add_launch_code_locked();

  struct launch_code {
    std::string code;
    std::chrono::steady_clock::time_point expires;
  };
  struct launch_session {
    std::string code;
    std::string cookie;
    std::chrono::steady_clock::time_point last_used;
  };

  const std::string m_token;
  std::atomic<bool> m_refuse_own_process{false};
  // Apart, so that neither the addresses nor another uid fill a table a key of
  // this uid or a user name needs: a uid has at most a key per user and two more,
  // the names at most one per user and one more.
  mutable login_throttle m_local_throttle;
  mutable login_throttle m_name_throttle;
  mutable login_throttle m_address_throttle;
  mutable std::mutex m_mutex;
  std::map<std::string, user_account> m_users;
  std::vector<const permissions_interface*> m_sets;
  std::string m_local_user;
  std::string m_local_password;
  // Redeeming happens through the const interface the handlers hold.
  mutable std::vector<launch_code> m_launch_codes;        // pending, oldest first
  mutable std::vector<launch_session> m_launch_sessions;  // redeemed
  mutable std::vector<std::string> m_cookies;             // session cookie values issued
  std::chrono::milliseconds m_launch_code_lifetime{default_launch_code_lifetime};
  const std::string m_name;
};

// The permission set of the request's user: basic authorization, else the
// "localauth" query argument (with the session cookie for a launch code).
const permissions_interface* parse_http_auth(const mg_connection* conn,
                                             const auth_interface& users);
// The parts of a request its credentials are judged by; null texts are absent.
struct sign_in_request {
  const char* authorization = nullptr;         // the "authorization" header
  const char* query = nullptr;                 // the query string
  const char* remote_addr = nullptr;           // the client's address as text
  const char* cookie_header = nullptr;         // the "Cookie" header
  bool from_foreign_site = false;              // see foreign_site_request()
  std::function<socket_peer()> loopback_peer;  // see sign_in_source
};
// The same rules over the request's parts.
const permissions_interface* find_request_permissions(const sign_in_request& request,
                                                      const auth_interface& users);
// As above for a client told by its address, from no foreign site.
const permissions_interface* find_request_permissions(const char* authorization, const char* query,
                                                      const char* remote_addr,
                                                      const auth_interface& users,
                                                      const char* cookie_header = nullptr);
// Whether a browser sent the request for a page of a site that is neither one
// of the allowed origins nor the request's own ("http://" and its "Host"): its
// "Origin", else its "Referer"'s origin, is another, whatever "Sec-Fetch-Site"
// says (older browsers send none). Without either, it is when "Sec-Fetch-Site"
// says cross-site or same-site (a page that hid its address); other clients
// send none of them.
bool foreign_site_request(const char* fetch_site, const char* origin, const char* referer,
                          const char* host);
// Redeems the launch code of a token page request's "localauth" argument (from
// loopback only, from a socket of this program's user, without an
// "authorization" header): the local user's set, with
// `cookie` set to the session cookie value to hand to the browser; null when the
// request carries no redeemable code.
const permissions_interface* redeem_launch_request(const mg_connection* conn,
                                                   const auth_interface& users,
                                                   std::string& cookie);
// Whether a remote address (IPv4 text, or IPv4-mapped IPv6) lies in 127.0.0.0/8.
bool is_loopback_address(const char* remote_addr);

bool split_user_password(const std::string& text, std::string& user, std::string& password);

}  // namespace pelmo::serving
