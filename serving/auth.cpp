#include "serving/auth.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <random>
#include <string_view>

#include <civetweb.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include "serving/http_answer.hpp"
#include "serving/socket_owner.hpp"
#include "session/hex.hpp"
#include "session/web_text.hpp"

namespace pelmo::serving {

namespace {

// A random value of at most 31 bits in lower-case hexadecimal, no leading zeros.
std::string random_hex(std::random_device& rd) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%x", static_cast<unsigned>(rd() & 0x7fffffff));
  return buf;
}

std::string make_api_token() {
  std::random_device rd;
  std::string token;
  for (int i = 0; i < 5; ++i) token += random_hex(rd);
  return token;
}

// The users file separates fields by white space; a name it cannot carry back
// would shift every later field of the file.
bool storable_name(const std::string& name) {
  if (name.empty() || name.size() > 512) return false;
  for (const char c : name) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f') return false;
  }
  return true;
}

// 128 random bits as 32 hex digits, for secrets that stand in for passwords.
std::string random_secret() {
  std::array<std::uint8_t, 16> bytes{};
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
    std::random_device rd;
    for (auto& byte : bytes) byte = static_cast<std::uint8_t>(rd() & 0xff);
  }
  return ::pelmo::session::to_hex(bytes.data(), bytes.size());
}

bool equal_secret(const std::string& given, const std::string& expected) {
  return given.size() == expected.size() &&
         CRYPTO_memcmp(given.data(), expected.data(), expected.size()) == 0;
}

}  // namespace

const permissions_interface* no_auth::find_user(const std::string&, const std::string&) const {
  static const permissions_interface everything = full_permissions;
  return &everything;
}

std::string no_auth::name() const { return std::string(); }

const no_auth& no_auth::instance() {
  static const no_auth instance;
  return instance;
}

namespace {

bool salted_sha1(const user_account& account, const std::string& password,
                 std::array<std::uint8_t, 20>& digest) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  unsigned int size = 0;
  const bool ok = ctx != nullptr && EVP_DigestInit_ex(ctx, EVP_sha1(), nullptr) == 1 &&
                  EVP_DigestUpdate(ctx, account.salt.data(), account.salt.size()) == 1 &&
                  EVP_DigestUpdate(ctx, password.data(), password.size()) == 1 &&
                  EVP_DigestFinal_ex(ctx, digest.data(), &size) == 1 && size == digest.size();
  EVP_MD_CTX_free(ctx);
  return ok;
}

// The buffers the server library's reader would need: a token has 40
// characters, "user:password" at most 127 bytes.
constexpr std::size_t token_capacity = 41;
constexpr std::size_t localauth_capacity = 128;

// The "user:secret" pair of a "localauth" query value: a password or a launch code.
bool read_localauth(const char* query, std::string& user, std::string& secret) {
  std::string value;
  return pelmo::session::read_query_var(query, "localauth", localauth_capacity, value) &&
         split_user_password(value, user, secret);
}

std::string session_cookie(const char* cookie_header) {
  return pelmo::session::cookie_value(cookie_header != nullptr ? cookie_header : "",
                                      auth::session_cookie_name);
}

}  // namespace

std::array<std::uint8_t, 20> hash_password(const user_account& account,
                                           const std::string& password) {
  std::array<std::uint8_t, 20> digest{};
  if (!salted_sha1(account, password, digest)) digest.fill(0);
  return digest;
}

auth::auth(std::string name, throttle_limits limits)
    : m_token(make_api_token()),
      m_local_throttle(limits),
      m_name_throttle(limits),
      m_address_throttle(std::move(limits)),
      m_sets{&full_permissions, &read_only_permissions, &localapi_permissions},
      m_name(std::move(name)) {}

user_account auth::new_account() {
  user_account account;
  std::random_device rd;
  for (auto& byte : account.salt) byte = static_cast<std::uint8_t>(rd() & 0xff);
  return account;
}

const permissions_interface* auth::find_user(const std::string& user,
                                             const std::string& password) const {
  // An empty password is never a credential: a user name alone (which may be
  // seen on a command line) must not log in.
  if (password.empty()) return nullptr;
  std::lock_guard<std::mutex> lock(m_mutex);
  return find_user_locked(user, password);
}

const permissions_interface* auth::find_user_locked(const std::string& user,
                                                    const std::string& password) const {
  const auto it = m_users.find(user);
  if (it == m_users.end()) return nullptr;
  std::array<std::uint8_t, 20> hash{};
  if (!salted_sha1(it->second, password, hash) ||
      CRYPTO_memcmp(hash.data(), it->second.password_hash.data(), hash.size()) != 0) {
    return nullptr;
  }
  const int index = it->second.permission_index;
  if (index < 0 || static_cast<std::size_t>(index) >= m_sets.size()) return nullptr;
  return m_sets[static_cast<std::size_t>(index)];
}

const permissions_interface* auth::sign_in(const std::string& user, const std::string& password,
                                           const sign_in_source& source) const {
  if (password.empty()) return nullptr;
  bool known = false;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_local_user.empty() && user == m_local_user) return find_user_locked(user, password);
    known = m_users.count(user) != 0;
  }
  std::optional<uid_t> uid;
  if (source.loopback_peer && is_loopback_address(source.address.c_str())) {
    const socket_peer peer = source.loopback_peer();
    switch (peer.what) {
      case socket_peer::kind::this_process:
        if (m_refuse_own_process) return nullptr;
        uid = peer.uid;
        break;
      case socket_peer::kind::owned:
        uid = peer.uid;
        break;
      case socket_peer::kind::none:
        return nullptr;
      case socket_peer::kind::unknown:
        break;
    }
  }
  const std::string guesser = uid ? "uid " + std::to_string(*uid) : "from " + source.address;
  const std::string name = known ? "user " + user : "no such user";
  struct counted_key {
    login_throttle& throttle;
    std::string key;
  };
  // The name's key first: a success clears it.
  const counted_key keys[] = {uid ? counted_key{m_local_throttle, guesser + " " + name}
                                  : counted_key{m_name_throttle, name},
                              {uid ? m_local_throttle : m_address_throttle, guesser}};
  for (const counted_key& k : keys) {
    if (!k.throttle.admit({k.key})) return nullptr;
  }
  const permissions_interface* set = find_user(user, password);
  if (set != nullptr) {
    keys[0].throttle.succeeded(keys[0].key);
  } else {
    for (const counted_key& k : keys) k.throttle.failed({k.key});
  }
  return set;
}

std::string auth::name() const { return m_name; }

void auth::load_users(const std::string& path, std::error_code& ec) {
  ec.clear();
  std::FILE* file = std::fopen(path.c_str(), "re");
  if (file == nullptr) {
    ec = std::error_code(errno, std::generic_category());
    return;
  }
  std::lock_guard<std::mutex> lock(m_mutex);
  m_users.clear();
  m_local_user.clear();
  m_local_password.clear();

  char name[513];
  char hash[42];
  char salt[22];
  int index = 0;
  int local = 0;
  int fields = 0;
  while ((fields = std::fscanf(file, "%512s\t%41s\t%21s\t%d\t%d\n", name, hash, salt, &index,
                               &local)) == 5) {
    // A NUL inside the name field cuts it short, down to nothing even; such a
    // name could not be saved back.
    if (!storable_name(name)) continue;
    user_account account;
    if (!::pelmo::session::from_hex(hash, account.password_hash.data(),
                                    account.password_hash.size()) ||
        !::pelmo::session::from_hex(salt, account.salt.data(), account.salt.size()))
      continue;
    if (index < 0) continue;
    account.permission_index = index;
    account.local = local;
    m_users[name] = account;
    if (local == 1) {
      m_local_user = name;
      m_local_password.clear();
    }
  }
  // Only the end of the file ends a sound one; a file without users is no sound
  // one either (saving always writes the local user).
  if (fields != EOF || std::ferror(file) || m_users.empty())
    ec = std::make_error_code(std::errc::illegal_byte_sequence);
  std::fclose(file);
}

void auth::save_users(const std::string& path, std::error_code& ec) const {
  ec.clear();
  // The file holds password hashes: readable by the owner only, also when it
  // existed before with a wider mode.
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) {
    ec = std::error_code(errno, std::generic_category());
    return;
  }
  ::fchmod(fd, 0600);
  std::FILE* file = ::fdopen(fd, "w+");
  if (file == nullptr) {
    ec = std::error_code(errno, std::generic_category());
    ::close(fd);
    return;
  }
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    for (const auto& [name, account] : m_users) {
      if (!storable_name(name)) continue;
      const std::string hash =
          ::pelmo::session::to_hex(account.password_hash.data(), account.password_hash.size());
      const std::string salt = ::pelmo::session::to_hex(account.salt.data(), account.salt.size());
      std::fprintf(file, "%s\t%s\t%s\t%d\t%d\n", name.c_str(), hash.c_str(), salt.c_str(),
                   account.permission_index, account.local);
    }
  }
  const bool write_failed = std::ferror(file) != 0;
  const int write_errno = errno;
  if (std::fclose(file) != 0 && !write_failed) {
    ec = std::error_code(errno, std::generic_category());
  } else if (write_failed) {
    ec = std::error_code(write_errno != 0 ? write_errno : EIO, std::generic_category());
  }
}

bool auth::get_or_create_local_user(const std::string& requested, std::string& user,
                                    std::string& password) {
  std::lock_guard<std::mutex> lock(m_mutex);
  const bool created = m_local_user.empty();
  if (created) {
    // Nobody is told this password; the web UI gets launch codes.
    make_local_user(requested, user, random_secret());
  } else {
    user = m_local_user;
  }
  password = add_launch_code_locked();
  return created;
}

std::string auth::make_launch_code() {
  std::lock_guard<std::mutex> lock(m_mutex);
  if (m_local_user.empty()) return std::string();
  return add_launch_code_locked();
}

void auth::set_launch_code_lifetime(std::chrono::milliseconds lifetime) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_launch_code_lifetime = lifetime;
}

std::string auth::add_launch_code_locked() {
  prune_launch_codes_locked();
  m_launch_codes.push_back(
      {random_secret(), std::chrono::steady_clock::now() + m_launch_code_lifetime});
  return m_launch_codes.back().code;
}

void auth::prune_launch_codes_locked() const {
  const auto now = std::chrono::steady_clock::now();
  m_launch_codes.erase(std::remove_if(m_launch_codes.begin(), m_launch_codes.end(),
                                      [&](const launch_code& c) { return c.expires <= now; }),
                       m_launch_codes.end());
  // Room for the next one; the oldest go first.
  while (m_launch_codes.size() >= max_launch_codes) m_launch_codes.erase(m_launch_codes.begin());
}

void auth::prune_launch_sessions_locked() const {
  const auto now = std::chrono::steady_clock::now();
  m_launch_sessions.erase(std::remove_if(m_launch_sessions.begin(), m_launch_sessions.end(),
                                         [&](const launch_session& s) {
                                           return now - s.last_used >= launch_session_idle_limit;
                                         }),
                          m_launch_sessions.end());
  // Room for the next one; the least recently used goes first.
  while (m_launch_sessions.size() >= max_launch_sessions)
    m_launch_sessions.erase(std::min_element(m_launch_sessions.begin(), m_launch_sessions.end(),
                                             [](const launch_session& a, const launch_session& b) {
                                               return a.last_used < b.last_used;
                                             }));
}

const permissions_interface* auth::local_set_locked() const {
  const auto it = m_users.find(m_local_user);
  if (m_local_user.empty() || it == m_users.end()) return nullptr;
  const int index = it->second.permission_index;
  if (index < 0 || static_cast<std::size_t>(index) >= m_sets.size()) return nullptr;
  return m_sets[static_cast<std::size_t>(index)];
}

std::string auth::redeem_launch_code(const std::string& user, const std::string& code,
                                     const std::string& cookie) const {
  if (code.empty()) return std::string();
  std::lock_guard<std::mutex> lock(m_mutex);
  if (m_local_user.empty() || user != m_local_user || !local_set_locked()) return std::string();
  const auto now = std::chrono::steady_clock::now();
  for (auto it = m_launch_codes.begin(); it != m_launch_codes.end(); ++it) {
    if (!equal_secret(code, it->code)) continue;
    const bool expired = it->expires <= now;
    // Good for one redemption only.
    m_launch_codes.erase(it);
    if (expired) return std::string();
    bool known = false;
    for (const std::string& issued : m_cookies) known = known || equal_secret(cookie, issued);
    if (!known) {
      m_cookies.push_back(random_secret());
      if (m_cookies.size() > max_launch_sessions) m_cookies.erase(m_cookies.begin());
    }
    prune_launch_sessions_locked();
    m_launch_sessions.push_back({code, known ? cookie : m_cookies.back(), now});
    return m_launch_sessions.back().cookie;
  }
  return std::string();
}

bool auth::launch_code_pending(const std::string& user, const std::string& code) const {
  if (code.empty()) return false;
  std::lock_guard<std::mutex> lock(m_mutex);
  if (m_local_user.empty() || user != m_local_user || !local_set_locked()) return false;
  const auto now = std::chrono::steady_clock::now();
  return std::any_of(m_launch_codes.begin(), m_launch_codes.end(), [&](const launch_code& c) {
    return equal_secret(code, c.code) && c.expires > now;
  });
}

const permissions_interface* auth::find_launch_session(const std::string& user,
                                                       const std::string& code,
                                                       const std::string& cookie) const {
  if (code.empty() || cookie.empty()) return nullptr;
  std::lock_guard<std::mutex> lock(m_mutex);
  if (m_local_user.empty() || user != m_local_user) return nullptr;
  const auto now = std::chrono::steady_clock::now();
  for (launch_session& s : m_launch_sessions) {
    if (!equal_secret(code, s.code) || !equal_secret(cookie, s.cookie)) continue;
    if (now - s.last_used >= launch_session_idle_limit) return nullptr;
    s.last_used = now;
    return local_set_locked();
  }
  return nullptr;
}

void auth::make_local_user(const std::string& requested, std::string& user,
                           const std::string& password) {
  if (!requested.empty()) {
    user = requested;
  } else {
    std::random_device rd;
    user = "localapi" + random_hex(rd);
    user += random_hex(rd);
  }
  set_local_user_locked(user, password);
}

void auth::set_local_user(const std::string& user, const std::string& password) {
  std::lock_guard<std::mutex> lock(m_mutex);
  set_local_user_locked(user, password);
}

void auth::set_local_user_locked(const std::string& user, const std::string& password) {
  const auto it = m_users.find(user);
  if (it != m_users.end()) {
    // Only the local user's password changes here. Another user keeps its own:
    // the local password is empty, and an empty password on a full or read-only
    // account would let anyone in from any address.
    if (it->second.local == 1) it->second.password_hash = hash_password(it->second, password);
    return;
  }
  user_account account = new_account();
  account.permission_index = 2;
  account.local = 1;
  account.password_hash = hash_password(account, password);
  m_users[user] = account;
  m_local_user = user;
}

void auth::set_user(const std::string& user, const std::string& password, int permission_index) {
  std::lock_guard<std::mutex> lock(m_mutex);
  const auto it = m_users.find(user);
  if (it != m_users.end()) {
    it->second.password_hash = hash_password(it->second, password);
    it->second.permission_index = permission_index;
    return;
  }
  user_account account = new_account();
  account.permission_index = permission_index;
  account.local = 0;
  account.password_hash = hash_password(account, password);
  m_users[user] = account;
}

void auth::remove_user(const std::string& user) {
  std::lock_guard<std::mutex> lock(m_mutex);
  const auto it = m_users.find(user);
  if (it == m_users.end() || it->second.local == 1) return;
  m_users.erase(it);
}

void auth::set_permissions_for_index(int index, const permissions_interface* set) {
  if (index < 0) return;
  std::lock_guard<std::mutex> lock(m_mutex);
  const auto slot = static_cast<std::size_t>(index);
  if (m_sets.size() <= slot) m_sets.resize(slot + 1, nullptr);
  m_sets[slot] = set;
}

std::vector<std::string> auth::user_names() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  std::vector<std::string> names;
  names.reserve(m_users.size());
  for (const auto& entry : m_users) names.push_back(entry.first);
  return names;
}

bool auth::token_matches(const char* query, const char* header, const std::string& token) {
  std::string value;
  switch (pelmo::session::read_query_var_status(query, "token", token_capacity, value)) {
    case pelmo::session::query_var::too_long:  // longer than any token
      return false;
    case pelmo::session::query_var::found:
      return equal_secret(value, token);
    case pelmo::session::query_var::absent:
      break;
  }
  if (header == nullptr) return false;
  return equal_secret(header, token);
}

bool auth::check_token(const mg_connection* conn, const auth_interface& users) {
  const std::string token = users.api_token();
  const mg_request_info* info = mg_get_request_info(conn);
  if (token.empty() || info == nullptr) return false;
  return token_matches(info->query_string, mg_get_header(conn, "X-Kavri-Token"), token);
}

namespace {

const permissions_interface* throttled_find_user(const auth_interface& users,
                                                 const std::string& user,
                                                 const std::string& password,
                                                 const sign_in_request& request) {
  // Not the user's own attempt: neither checked nor counted.
  if (request.from_foreign_site) return nullptr;
  if (const auto* real = dynamic_cast<const auth*>(&users)) {
    return real->sign_in(
        user, password,
        {request.remote_addr != nullptr ? request.remote_addr : "", request.loopback_peer});
  }
  return users.find_user(user, password);
}

// "scheme://host[:port]" of a URL; empty when it has none.
std::string_view origin_of(std::string_view url) {
  const auto scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return {};
  return url.substr(0, url.find_first_of("/?#", scheme_end + 3));
}

}  // namespace

bool is_loopback_address(const char* remote_addr) {
  if (remote_addr == nullptr) return false;
  in_addr v4{};
  if (::inet_pton(AF_INET, remote_addr, &v4) == 1) {
    return (ntohl(v4.s_addr) >> 24) == 127;
  }
  in6_addr v6{};
  if (::inet_pton(AF_INET6, remote_addr, &v6) == 1 && IN6_IS_ADDR_V4MAPPED(&v6)) {
    return v6.s6_addr[12] == 127;
  }
  return false;
}

bool foreign_site_request(const char* fetch_site, const char* origin, const char* referer,
                          const char* host) {
  const std::string own = host != nullptr ? "http://" + std::string(host) : std::string();
  const auto ours = [&](std::string_view site) {
    return is_allowed_origin(site) || (!own.empty() && site == own);
  };
  if (origin != nullptr) return !ours(origin);
  // Requests a page makes without CORS (an image, a form) carry no Origin; the
  // Referer still names the page's site unless the page hid it.
  if (referer != nullptr) return !ours(origin_of(referer));
  return fetch_site != nullptr && (::strcasecmp(fetch_site, "cross-site") == 0 ||
                                   ::strcasecmp(fetch_site, "same-site") == 0);
}

const permissions_interface* find_request_permissions(const char* authorization, const char* query,
                                                      const char* remote_addr,
                                                      const auth_interface& users,
                                                      const char* cookie_header) {
  sign_in_request request;
  request.authorization = authorization;
  request.query = query;
  request.remote_addr = remote_addr;
  request.cookie_header = cookie_header;
  return find_request_permissions(request, users);
}

const permissions_interface* find_request_permissions(const sign_in_request& request,
                                                      const auth_interface& users) {
  const char* authorization = request.authorization;
  const char* query = request.query;
  const char* remote_addr = request.remote_addr;
  const permissions_interface* set = nullptr;
  if (authorization != nullptr) {
    const char* scheme = ::strcasestr(authorization, "basic ");
    if (scheme == nullptr) return nullptr;
    const char* p = scheme + 6;
    while (*p == ' ' || *p == '\t') ++p;
    const std::string decoded = pelmo::session::base64_decode_lenient(p);
    const auto colon = decoded.find(':');
    if (colon == std::string::npos) return nullptr;
    set = throttled_find_user(users, decoded.substr(0, colon), decoded.substr(colon + 1), request);
  } else if (query != nullptr) {
    std::string user;
    std::string password;
    if (!read_localauth(query, user, password)) return nullptr;
    set = throttled_find_user(users, user, password, request);
    if (set == nullptr) {
      if (const auto* real = dynamic_cast<const auth*>(&users)) {
        set = real->find_launch_session(user, password, session_cookie(request.cookie_header));
      }
    }
  } else {
    return nullptr;
  }
  // The local user's set is only for this machine.
  if (set == &localapi_permissions && !is_loopback_address(remote_addr)) return nullptr;
  return set;
}

const permissions_interface* parse_http_auth(const mg_connection* conn,
                                             const auth_interface& users) {
  const mg_request_info* info = mg_get_request_info(conn);
  if (info == nullptr) return nullptr;
  sign_in_request request;
  request.authorization = mg_get_header(conn, "authorization");
  request.query = info->query_string;
  request.remote_addr = info->remote_addr;
  request.cookie_header = mg_get_header(conn, "Cookie");
  request.from_foreign_site =
      foreign_site_request(mg_get_header(conn, "Sec-Fetch-Site"), mg_get_header(conn, "Origin"),
                           mg_get_header(conn, "Referer"), mg_get_header(conn, "Host"));
  request.loopback_peer = [conn] { return loopback_peer(conn); };
  return find_request_permissions(request, users);
}

const permissions_interface* redeem_launch_request(const mg_connection* conn,
                                                   const auth_interface& users,
                                                   std::string& cookie) {
  cookie.clear();
  const auto* real = dynamic_cast<const auth*>(&users);
  const mg_request_info* info = mg_get_request_info(conn);
  if (real == nullptr || info == nullptr || info->query_string == nullptr) return nullptr;
  if (mg_get_header(conn, "authorization") != nullptr || !is_loopback_address(info->remote_addr))
    return nullptr;
  std::string user;
  std::string code;
  if (!read_localauth(info->query_string, user, code) || !real->launch_code_pending(user, code))
    return nullptr;
  // A code another local user came to see is no use to them: only a connection
  // from this program's own user redeems it.
  const auto peer = loopback_peer_uid(conn);
  if (!peer || *peer != ::geteuid()) return nullptr;
  cookie = real->redeem_launch_code(user, code, session_cookie(mg_get_header(conn, "Cookie")));
  if (cookie.empty()) return nullptr;
  return real->find_launch_session(user, code, cookie);
}

bool split_user_password(const std::string& text, std::string& user, std::string& password) {
  if (text.empty()) return false;
  const auto colon = text.find(':');
  if (colon == std::string::npos) return false;
  user = text.substr(0, colon);
  password = text.substr(colon + 1);
  return true;
}

}  // namespace pelmo::serving
