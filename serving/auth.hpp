#pragma once
// Users, the API token and the credential checks of the web server.
//
// `auth` is owned by the session host and shared by every request handler; the
// host owns its guessing throttle and launch codes beside it, built before it. Its
// user table and local user are guarded by its own mutex, so any thread (the
// server's worker threads, the host) may call it; the API token is written only
// by the constructor and read without the lock; the launch codes and the guessing
// throttles have their own locks.
//
// The local user (the one the program opens the web UI for) has a random
// password nobody is told. The web UI's address carries a launch code in its
// place ("localauth=<user>:<code>", see launch_codes): a code is redeemed at the
// token page, and only over a loopback connection from a process of this
// program's own user, so another local user who comes to see the address cannot
// use it. An empty password never logs anyone in.
//
// Password guessing is slowed down per guesser (see sign_in_throttle). Once
// refuse_own_process() is set (the program), a sign-in from a socket of this very
// process is refused unchecked and uncounted, and such a socket redeems no launch
// code: the program never signs in to its own server (a web seed or an added URL
// aimed at it would, with whatever password or code the URL names).
#include <sys/types.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <system_error>
#include <vector>

#include "serving/launch_codes.hpp"
#include "serving/login_throttle.hpp"
#include "serving/permissions.hpp"
#include "serving/sign_in_throttle.hpp"

struct mg_connection;

namespace pelmo::serving {

// What the request handlers ask of the users: the program's `auth`; tests may
// hand in a stand-in.
class auth_interface {
 public:
  // The permission set of this user, or null when the user is refused.
  virtual const permissions_interface* find_user(const std::string& user,
                                                 const std::string& password) const = 0;
  virtual std::string name() const = 0;
  // The API token requests must carry; empty for an authenticator without one,
  // which no token request passes.
  virtual std::string api_token() const = 0;
  // find_user for a request from `source`, with guessing slowed down.
  virtual const permissions_interface* sign_in(const std::string& user, const std::string& password,
                                               const sign_in_source& source) = 0;
  // The local user's set when `code` is a redeemed launch code bound to `cookie`.
  virtual const permissions_interface* find_launch_session(const std::string& user,
                                                           const std::string& code,
                                                           const std::string& cookie) = 0;
  // Redeems a pending launch code of the local user for a loopback client at
  // `source`: the session cookie value it is now bound to (`cookie` when it is
  // one issued before); empty when refused.
  virtual std::string redeem_launch_code(const std::string& user, const std::string& code,
                                         const std::string& cookie,
                                         const sign_in_source& source) = 0;

 protected:
  ~auth_interface() = default;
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

class auth final : public auth_interface {
 public:
  // `throttle` slows the password guessing down and `codes` keeps the local
  // user's launch codes; both are borrowed and outlive this object.
  auth(std::string name, sign_in_throttle& throttle, launch_codes& codes);

  auth(const auth&) = delete;
  auth& operator=(const auth&) = delete;

  const permissions_interface* find_user(const std::string& user,
                                         const std::string& password) const override;
  std::string name() const override;
  std::string api_token() const override { return m_token; }

  // Whether sign-ins from this process's own sockets are refused (see above);
  // off until set. Any thread.
  void refuse_own_process(bool refuse) { m_refuse_own_process = refuse; }

  // The local user's password (random, never typed) and launch codes are not
  // counted.
  const permissions_interface* sign_in(const std::string& user, const std::string& password,
                                       const sign_in_source& source) override;

  // Replaces the table with the file's users. Only a regular file of ours is read
  // (session/own_regular_file): anything else at the name sets `ec` in its
  // not_own_file category. A file that cannot be opened sets `ec` and leaves the
  // table as it was; one that holds no user, or a line that cannot be read, sets
  // `ec` to "illegal byte sequence" (the users before that line are taken).
  void load_users(const std::string& path, std::error_code& ec);
  // Replaces the file by the whole table (owner-only file mode) in one step a
  // power cut can't tear; on failure (`ec`) the old file stays as it was.
  void save_users(const std::string& path, std::error_code& ec) const;

  static constexpr const char* session_cookie_name = "pelmo_local";

  // True when the local user was created just now, so the caller saves the file.
  // `password` gets a fresh launch code for the local user.
  bool get_or_create_local_user(const std::string& requested, std::string& user,
                                std::string& password);
  // Redeems an unused, unexpired launch code of the local user (see
  // launch_codes::redeem) for a loopback client of this program's user at
  // `source` only (not this process's own, once those are refused); empty when
  // refused.
  std::string redeem_launch_code(const std::string& user, const std::string& code,
                                 const std::string& cookie, const sign_in_source& source) override;
  const permissions_interface* find_launch_session(const std::string& user, const std::string& code,
                                                   const std::string& cookie) override;

  // Operations of the user table that the program itself does not call, offered
  // to whoever manages users.
  //
  // Makes `user` the local user with `password` (the local API set). A user of
  // that name keeps its salt, set and local flag, and the local user stays who it
  // was; only the local user's password is replaced, since an ordinary account
  // must not get the local user's password.
  void set_local_user(const std::string& user, const std::string& password);
  // A user of permission index 0 (everything), 1 (read only) or 2 (the local API
  // set), or of an index filled by set_permissions_for_index(); any other index is
  // kept but never let in. An existing user keeps its salt and local flag.
  void set_user(const std::string& user, const std::string& password, int permission_index);
  // Removes a user other than the local one.
  void remove_user(const std::string& user);
  // The set of the users of permission index `index` (0 or more; a negative one is
  // ignored): the index table grows with empty entries, which let nobody in, up
  // to it. `set` is borrowed for the life of this object; null empties the entry.
  void set_permissions_for_index(int index, const permissions_interface* set);
  // The users' names, in the table's order (ascending, byte for byte).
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
  // Whether redeem_launch_code would take this code now (nothing is spent).
  bool launch_code_pending(const std::string& user, const std::string& code) const;
  // Spends an unused, unexpired launch code of the local user, whoever asks.
  std::string redeem_local_code(const std::string& user, const std::string& code,
                                const std::string& cookie);
  void set_local_user_locked(const std::string& user, const std::string& password);
  static user_account new_account();
  const permissions_interface* find_user_locked(const std::string& user,
                                                const std::string& password) const;
  // The set of permission index `index`; null for one without a set.
  const permissions_interface* set_of_locked(int index) const;
  const permissions_interface* local_set_locked() const;
  // Whether `user` is the local user and has a set.
  bool is_local_user(const std::string& user) const;
  // The users file's text for the whole table.
  std::vector<char> users_file_text() const;

  const std::string m_token;
  const std::string m_name;
  std::atomic<bool> m_refuse_own_process{false};
  sign_in_throttle& m_throttle;
  launch_codes& m_launch_codes;
  // Lock order: m_save_mutex, then m_mutex.
  mutable std::mutex m_save_mutex;  // held by save_users() from the table's text to the file
  mutable std::mutex m_mutex;
  std::map<std::string, user_account> m_users;       // guarded by m_mutex
  std::vector<const permissions_interface*> m_sets;  // by permission index; guarded by m_mutex
  std::string m_local_user;                          // guarded by m_mutex
  std::string m_local_password;                      // guarded by m_mutex
};

}  // namespace pelmo::serving
