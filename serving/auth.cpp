#include "serving/auth.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <random>

#include <civetweb.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include "session/hex.hpp"
#include "session/own_regular_file.hpp"
#include "session/socket_address.hpp"
#include "session/socket_owner.hpp"
#include "session/synced_file.hpp"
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

// The buffer the server library's reader would need: a token has 40 characters.
constexpr std::size_t token_capacity = 41;

}  // namespace

std::array<std::uint8_t, 20> hash_password(const user_account& account,
                                           const std::string& password) {
  std::array<std::uint8_t, 20> digest{};
  if (!salted_sha1(account, password, digest)) digest.fill(0);
  return digest;
}

auth::auth(std::string name, sign_in_throttle& throttle, launch_codes& codes)
    : m_token(make_api_token()),
      m_name(std::move(name)),
      m_throttle(throttle),
      m_launch_codes(codes),
      m_sets{&full_permissions, &read_only_permissions, &localapi_permissions} {}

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
  return set_of_locked(it->second.permission_index);
}

const permissions_interface* auth::sign_in(const std::string& user, const std::string& password,
                                           const sign_in_source& source) {
  if (password.empty()) return nullptr;
  bool known = false;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_local_user.empty() && user == m_local_user) return find_user_locked(user, password);
    known = m_users.count(user) != 0;
  }
  return m_throttle.attempt(user, known, source, m_refuse_own_process,
                            [&] { return find_user(user, password); });
}

std::string auth::name() const { return m_name; }

void auth::load_users(const std::string& path, std::error_code& ec) {
  // Only a regular file of ours: another user's table, or one reached through a
  // link, would let its users in, and a named pipe would hold the start for ever.
  ::pelmo::session::owned_fd fd = ::pelmo::session::open_own_regular_file(path, ec);
  if (!fd.valid()) return;
  std::FILE* file = ::fdopen(fd.get(), "r");
  if (file == nullptr) {
    ec = std::error_code(errno, std::generic_category());
    return;
  }
  fd.release();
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

std::vector<char> auth::users_file_text() const {
  std::vector<char> text;
  std::lock_guard<std::mutex> lock(m_mutex);
  for (const auto& [name, account] : m_users) {
    if (!storable_name(name)) continue;
    const std::string hash =
        ::pelmo::session::to_hex(account.password_hash.data(), account.password_hash.size());
    const std::string salt = ::pelmo::session::to_hex(account.salt.data(), account.salt.size());
    const std::string line = name + "\t" + hash + "\t" + salt + "\t" +
                             std::to_string(account.permission_index) + "\t" +
                             std::to_string(account.local) + "\n";
    text.insert(text.end(), line.begin(), line.end());
  }
  return text;
}

void auth::save_users(const std::string& path, std::error_code& ec) const {
  ec.clear();
  // One save at a time, so that an older table never lands after a newer one. The
  // file holds password hashes: the new one is readable by the owner only.
  std::lock_guard<std::mutex> saving(m_save_mutex);
  ::pelmo::session::replace_synced(path, users_file_text(), ec);
}

bool auth::get_or_create_local_user(const std::string& requested, std::string& user,
                                    std::string& password) {
  bool created = false;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    created = m_local_user.empty();
    if (created) {
      // Nobody is told this password; the web UI gets launch codes.
      make_local_user(requested, user, random_secret());
    } else {
      user = m_local_user;
    }
  }
  password = m_launch_codes.make();
  return created;
}

const permissions_interface* auth::set_of_locked(int index) const {
  if (index < 0 || static_cast<std::size_t>(index) >= m_sets.size()) return nullptr;
  return m_sets[static_cast<std::size_t>(index)];
}

const permissions_interface* auth::local_set_locked() const {
  const auto it = m_users.find(m_local_user);
  if (m_local_user.empty() || it == m_users.end()) return nullptr;
  return set_of_locked(it->second.permission_index);
}

bool auth::is_local_user(const std::string& user) const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return !m_local_user.empty() && user == m_local_user && local_set_locked() != nullptr;
}

std::string auth::redeem_local_code(const std::string& user, const std::string& code,
                                    const std::string& cookie) {
  if (code.empty() || !is_local_user(user)) return std::string();
  return m_launch_codes.redeem(code, cookie);
}

std::string auth::redeem_launch_code(const std::string& user, const std::string& code,
                                     const std::string& cookie, const sign_in_source& source) {
  // The socket is asked only for a code that would be taken.
  if (!launch_code_pending(user, code) || !session::is_loopback_address(source.address.c_str()) ||
      !source.loopback_peer)
    return std::string();
  // A code another local user came to see is no use to them: only a connection
  // from this program's own user redeems it, and not one of this process's own
  // (an added URL aimed at the token page would spend the owner's code).
  const session::socket_peer peer = source.loopback_peer();
  const bool own_user =
      peer.what == session::socket_peer::kind::owned ||
      (peer.what == session::socket_peer::kind::this_process && !m_refuse_own_process);
  if (!own_user || peer.uid != session::own_account()) return std::string();
  return redeem_local_code(user, code, cookie);
}

bool auth::launch_code_pending(const std::string& user, const std::string& code) const {
  return !code.empty() && is_local_user(user) && m_launch_codes.pending(code);
}

const permissions_interface* auth::find_launch_session(const std::string& user,
                                                       const std::string& code,
                                                       const std::string& cookie) {
  if (code.empty() || cookie.empty()) return nullptr;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_local_user.empty() || user != m_local_user) return nullptr;
  }
  if (!m_launch_codes.in_session(code, cookie)) return nullptr;
  std::lock_guard<std::mutex> lock(m_mutex);
  return local_set_locked();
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

}  // namespace pelmo::serving
