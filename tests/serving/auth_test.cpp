#include "serving/auth.hpp"

#include <arpa/inet.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <civetweb.h>
#include <gtest/gtest.h>
#include <openssl/crypto.h>

#include "serving/http_server.hpp"
#include "serving/launch_codes.hpp"
#include "serving/request_credentials.hpp"
#include "session/own_regular_file.hpp"
#include "tests/support/curl_client.hpp"
#include "tests/support/full_except_permissions.hpp"
#include "tests/support/http_client.hpp"
#include "tests/support/loopback_swarm.hpp"
#include "tests/support/no_auth.hpp"
#include "tests/support/planted_entries.hpp"
#include "tests/support/stepped_throttle.hpp"
#include "tests/support/test_base64.hpp"
#include "tests/support/user_table.hpp"

namespace pelmo::serving {

// Every secret comparison must go through OpenSSL's constant-time compare. The
// test binary interposes it to count the calls and forwards to the real one.
namespace {
std::atomic<int> constant_time_compares{0};
}  // namespace

}  // namespace pelmo::serving

extern "C" int CRYPTO_memcmp(const void* a, const void* b, size_t len) {
  ++pelmo::serving::constant_time_compares;
  using compare_fn = int (*)(const void*, const void*, size_t);
  static const auto real = reinterpret_cast<compare_fn>(::dlsym(RTLD_NEXT, "CRYPTO_memcmp"));
  if (real != nullptr) return real(a, b, len);
  const auto* x = static_cast<const unsigned char*>(a);
  const auto* y = static_cast<const unsigned char*>(b);
  unsigned char diff = 0;
  for (size_t i = 0; i < len; ++i) diff |= x[i] ^ y[i];
  return diff;
}

namespace pelmo::serving {

namespace {

namespace fs = std::filesystem;

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Lower-case hexadecimal digits only, with a length in [min, max].
bool lower_hex(const std::string& text, std::size_t min, std::size_t max) {
  if (text.size() < min || text.size() > max) return false;
  return text.find_first_not_of("0123456789abcdef") == std::string::npos;
}

std::vector<std::string> split_tabs(const std::string& line) {
  std::vector<std::string> fields;
  std::size_t start = 0;
  for (;;) {
    const auto tab = line.find('\t', start);
    fields.push_back(line.substr(start, tab - start));
    if (tab == std::string::npos) return fields;
    start = tab + 1;
  }
}

void write_text(const fs::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

// Removed with its content at the end of the test.
using temp_folder = loopback::temp_folder;

const char* set_name(const permissions_interface* set) {
  if (set == nullptr) return "none";
  if (set == &pelmo::serving::full_permissions) return "full";
  if (set == &pelmo::serving::read_only_permissions) return "read_only";
  if (set == &pelmo::serving::localapi_permissions) return "localapi";
  // `no_auth` answers with a full set of its own.
  if (set->allow_set_setting(-1) && !set->allow_local_api()) return "full";
  return "other";
}

// ---------------------------------------------------------------------------
// Permission sets

TEST(NoAuth, LetsEveryoneInWithTheFullSetAndHasNoName) {
  const no_auth& none = no_auth::instance();
  EXPECT_EQ(&none, &no_auth::instance());
  for (const auto& [user, password] :
       std::vector<std::pair<std::string, std::string>>{{"", ""}, {"admin", "wrong"}, {"x", "y"}}) {
    const permissions_interface* set = none.find_user(user, password);
    ASSERT_NE(set, nullptr);
    EXPECT_TRUE(set->allow_remove_data());
    EXPECT_FALSE(set->allow_local_api());
    EXPECT_NE(set, &pelmo::serving::localapi_permissions);
  }
  EXPECT_EQ(none.name(), "");
}

// ---------------------------------------------------------------------------
// Helpers

TEST(SplitUserPassword, SplitsAtTheFirstColon) {
  struct row {
    std::string text;
    bool ok;
    std::string user, password;
  };
  const std::vector<row> table = {
      {"", false, "", ""},
      {"admin", false, "", ""},
      {"admin:secret", true, "admin", "secret"},
      {"admin:", true, "admin", ""},
      {":", true, "", ""},
      {":pw", true, "", "pw"},
      {"a:b:c", true, "a", "b:c"},
  };
  for (const auto& r : table) {
    SCOPED_TRACE(r.text);
    std::string user = "untouched", password = "untouched";
    EXPECT_EQ(pelmo::serving::split_user_password(r.text, user, password), r.ok);
    if (r.ok) {
      EXPECT_EQ(user, r.user);
      EXPECT_EQ(password, r.password);
    }
  }
}

TEST(HashPassword, IsSha1OfSaltThenPassword) {
  user_account account;
  for (int i = 0; i < 10; ++i) account.salt[i] = static_cast<std::uint8_t>(i);
  const auto hash = pelmo::serving::hash_password(account, "secret");
  char hex[41];
  for (int i = 0; i < 20; ++i) std::snprintf(hex + 2 * i, 3, "%02x", hash[i]);
  EXPECT_EQ(std::string(hex), "899e349f5947f58db7331eeeaa3fa47f238e897f");

  user_account zero;
  const auto empty = pelmo::serving::hash_password(zero, "");
  for (int i = 0; i < 20; ++i) std::snprintf(hex + 2 * i, 3, "%02x", empty[i]);
  EXPECT_EQ(std::string(hex), "9694c4ebd673a5e2fd26e4b2e64f92e914ebd95f");
}

// ---------------------------------------------------------------------------
// The user table

using loopback::user_table;

// The table's names as the users file has them: saved and read back.
std::vector<std::string> saved_names(const auth& users) {
  temp_folder folder;
  const fs::path file = folder.path() / "names.conf";
  std::error_code ec;
  users.save_users(file.string(), ec);
  EXPECT_FALSE(ec) << ec.message();
  std::vector<std::string> names;
  std::istringstream lines(read_text(file));
  std::string line;
  while (std::getline(lines, line)) names.push_back(split_tabs(line).front());
  return names;
}

// Redeems a launch code as the browser of this program's user on this machine does.
std::string redeem(auth& users, const std::string& user, const std::string& code,
                   const std::string& cookie) {
  sign_in_source source;
  source.address = "127.0.0.1";
  source.loopback_peer = [] {
    return session::socket_peer{session::socket_peer::kind::owned, ::geteuid()};
  };
  return users.redeem_launch_code(user, code, cookie, source);
}

class AuthUsers : public ::testing::Test {
 protected:
  AuthUsers() {
    users.set_user("admin", "secret", 0);
    users.set_user("guest", "guest", 1);
    users.set_user("broken", "pw", 5);
    std::string name;
    EXPECT_TRUE(users.get_or_create_local_user("local", name, launch_code));
    EXPECT_EQ(name, "local");
    EXPECT_TRUE(lower_hex(launch_code, 32, 32)) << launch_code;
  }

  user_table parts;
  auth& users = parts.users;
  std::string launch_code;
  temp_folder folder;
};

TEST_F(AuthUsers, FindUserChecksPasswordAndIndex) {
  struct row {
    const char* user;
    const char* password;
    const permissions_interface* expected;
  };
  const std::vector<row> table = {
      {"admin", "secret", &pelmo::serving::full_permissions},
      {"admin", "Secret", nullptr},
      {"admin", "", nullptr},
      {"Admin", "secret", nullptr},  // names compare byte for byte
      {"guest", "guest", &pelmo::serving::read_only_permissions},
      {"local", "", nullptr},  // a name alone never logs in
      {"local", "x", nullptr},
      {"local", launch_code.c_str(), nullptr},  // only with its session cookie
      {"broken", "pw", nullptr},                // index without a set
      {"nobody", "", nullptr},
  };
  for (const auto& r : table) {
    SCOPED_TRACE(std::string(r.user) + ":" + r.password);
    EXPECT_EQ(set_name(users.find_user(r.user, r.password)), set_name(r.expected));
  }
  EXPECT_EQ(users.name(), "blocalauth");
}

TEST_F(AuthUsers, PasswordCheckUsesConstantTimeCompare) {
  const int before = constant_time_compares.load();
  EXPECT_EQ(users.find_user("admin", "wrong"), nullptr);
  EXPECT_GT(constant_time_compares.load(), before);
}

// Only the three fixed sets have an index: a user of another index is kept (in
// the file too) but never let in, until given one of them.
TEST_F(AuthUsers, UsersOfAnIndexWithoutASetAreKeptButRefused) {
  users.set_user("gap", "pw", 3);
  for (const char* user : {"broken", "gap"}) {
    SCOPED_TRACE(user);
    EXPECT_EQ(users.find_user(user, "pw"), nullptr);
  }
  EXPECT_EQ(saved_names(users),
            (std::vector<std::string>{"admin", "broken", "gap", "guest", "local"}));
  users.set_user("broken", "pw", 1);
  EXPECT_EQ(users.find_user("broken", "pw"), &pelmo::serving::read_only_permissions);
}

TEST_F(AuthUsers, SetUserKeepsSaltAndRemoveSparesTheLocalUser) {
  users.set_user("admin", "new", 1);
  EXPECT_EQ(users.find_user("admin", "secret"), nullptr);
  EXPECT_EQ(users.find_user("admin", "new"), &pelmo::serving::read_only_permissions);

  users.remove_user("local");
  users.remove_user("guest");
  users.remove_user("nobody");
  EXPECT_EQ(saved_names(users), (std::vector<std::string>{"admin", "broken", "local"}));
}

TEST_F(AuthUsers, LocalUserIsCreatedOnceAndComesBackFromTheFile) {
  std::string name, password = "x";
  EXPECT_FALSE(users.get_or_create_local_user("other", name, password));
  EXPECT_EQ(name, "local");
  EXPECT_TRUE(lower_hex(password, 32, 32)) << password;
  EXPECT_NE(password, launch_code);

  const fs::path file = folder.path() / "users.conf";
  std::error_code ec;
  users.save_users(file.string(), ec);
  ASSERT_FALSE(ec) << ec.message();

  user_table reloaded_table("blocalauth");
  auth& reloaded = reloaded_table.users;
  reloaded.load_users(file.string(), ec);
  ASSERT_FALSE(ec) << ec.message();
  EXPECT_FALSE(reloaded.get_or_create_local_user("", name, password));
  EXPECT_EQ(name, "local");
  EXPECT_EQ(reloaded.find_user("local", ""), nullptr);
  // Codes live in memory only: one made before the restart is unknown.
  EXPECT_EQ(redeem(reloaded, "local", launch_code, ""), "");
  EXPECT_NE(redeem(reloaded, "local", password, ""), "");
}

TEST(AuthLocalUser, DefaultNameIsLocalapiWithRandomHex) {
  user_table users_table("blocalauth");
  auth& users = users_table.users;
  std::string name, password = "x";
  ASSERT_TRUE(users.get_or_create_local_user("", name, password));
  ASSERT_EQ(name.rfind("localapi", 0), 0u) << name;
  EXPECT_TRUE(lower_hex(name.substr(8), 2, 16)) << name;
  EXPECT_FALSE(password.empty());
  EXPECT_EQ(users.find_user(name, ""), nullptr);

  std::string again;
  EXPECT_FALSE(users.get_or_create_local_user("", again, password));
  EXPECT_EQ(again, name);

  user_table other_table("blocalauth");
  auth& other = other_table.users;
  std::string other_name;
  ASSERT_TRUE(other.get_or_create_local_user("", other_name, password));
  EXPECT_NE(other_name, name);
}

TEST(AuthLocalUser, AnExistingOrdinaryUserKeepsItsPassword) {
  user_table users_table("blocalauth");
  auth& users = users_table.users;
  users.set_user("admin", "secret", 0);
  std::string name, password;
  users.get_or_create_local_user("admin", name, password);
  EXPECT_EQ(users.find_user("admin", ""), nullptr);
  EXPECT_EQ(users.find_user("admin", "secret"), &pelmo::serving::full_permissions);
}

// ---------------------------------------------------------------------------
// The operations that manage the table

// Each user's fields as the users file has them: name -> hash, salt, index, flag.
std::map<std::string, std::vector<std::string>> saved_fields(const auth& users) {
  temp_folder folder;
  const fs::path file = folder.path() / "fields.conf";
  std::error_code ec;
  users.save_users(file.string(), ec);
  EXPECT_FALSE(ec) << ec.message();
  std::map<std::string, std::vector<std::string>> fields;
  std::istringstream lines(read_text(file));
  std::string line;
  while (std::getline(lines, line)) {
    std::vector<std::string> row = split_tabs(line);
    const std::string name = row.front();
    row.erase(row.begin());
    fields[name] = row;
  }
  return fields;
}

// The local user's name, as the program asks for it; empty when there is none.
std::string local_user_of(auth& users) {
  std::string name, code;
  if (users.get_or_create_local_user("", name, code)) return std::string();
  return name;
}

// A step of a table test of set_local_user() or set_user(), and what follows it.
struct user_step {
  const char* what;
  const char* user;
  const char* password;
  int index;                 // set_user() only
  const char* lets_in;       // the set user:password gets afterwards
  const char* old_password;  // when not null, a password it had before
  const char* old_lets_in;   // the set user:old_password gets afterwards
  const char* index_flag;    // the user's permission index and local flag in the file
};

// Runs `change` for each step, in order, and checks what follows it: the sets the
// passwords get, the fields in the file, and the salt (kept by a user that was
// there, fresh for a new one).
void run_user_steps(auth& users, const std::vector<user_step>& steps,
                    const std::function<void(const user_step&)>& change) {
  for (const user_step& step : steps) {
    SCOPED_TRACE(step.what);
    const auto before = saved_fields(users);
    change(step);
    EXPECT_EQ(set_name(users.find_user(step.user, step.password)), std::string(step.lets_in));
    if (step.old_password) {
      EXPECT_EQ(set_name(users.find_user(step.user, step.old_password)),
                std::string(step.old_lets_in));
    }
    const auto after = saved_fields(users);
    ASSERT_EQ(after.count(step.user), 1u);
    const std::vector<std::string>& fields = after.at(step.user);
    EXPECT_EQ(fields[2] + " " + fields[3], step.index_flag);
    if (before.count(step.user)) {
      EXPECT_EQ(fields[1], before.at(step.user)[1]) << "the salt stays";
    } else {
      for (const auto& [name, other] : before) EXPECT_NE(fields[1], other[1]) << name;
    }
  }
}

// One call after another on a table that holds an ordinary user.
TEST(AuthTableOperations, SetLocalUser) {
  user_table table;
  auth& users = table.users;
  users.set_user("admin", "secret", 0);
  const std::vector<user_step> steps = {
      {"a new name becomes the local user", "desk", "pw1", 0, "localapi", nullptr, nullptr, "2 1"},
      {"the local user's password is replaced", "desk", "pw2", 0, "localapi", "pw1", "none", "2 1"},
      {"an ordinary user keeps its password and set", "admin", "pw3", 0, "none", "secret", "full",
       "0 0"},
      {"another new name becomes the local user", "other", "pw4", 0, "localapi", nullptr, nullptr,
       "2 1"},
  };
  // The local user afterwards.
  const char* const local_after[] = {"desk", "desk", "desk", "other"};
  std::size_t done = 0;
  run_user_steps(users, steps, [&](const user_step& step) {
    users.set_local_user(step.user, step.password);
    EXPECT_EQ(local_user_of(users), local_after[done++]);
  });
  EXPECT_EQ(done, steps.size());
  EXPECT_EQ(users.user_names(), (std::vector<std::string>{"admin", "desk", "other"}));
}

TEST(AuthTableOperations, SetUser) {
  user_table table;
  auth& users = table.users;
  users.set_local_user("local", "");
  const std::vector<user_step> steps = {
      {"a new user of every right", "admin", "a1", 0, "full", nullptr, nullptr, "0 0"},
      {"a new reader", "guest", "g1", 1, "read_only", nullptr, nullptr, "1 0"},
      {"a new local API user", "api", "p1", 2, "localapi", nullptr, nullptr, "2 0"},
      {"a user again: new password and set", "admin", "a2", 1, "read_only", "a1", "none", "1 0"},
      {"an index without a set is kept but refused", "gap", "x", 7, "none", nullptr, nullptr,
       "7 0"},
      {"the local user keeps its flag", "local", "l1", 0, "full", nullptr, nullptr, "0 1"},
  };
  run_user_steps(users, steps, [&](const user_step& step) {
    users.set_user(step.user, step.password, step.index);
  });
  EXPECT_EQ(local_user_of(users), "local");
}

TEST(AuthTableOperations, RemoveUser) {
  user_table table;
  auth& users = table.users;
  users.set_user("admin", "a", 0);
  users.set_user("guest", "g", 1);
  users.set_local_user("local", "");
  const struct {
    const char* what;
    const char* user;
    std::vector<std::string> left;
  } steps[] = {
      {"an ordinary user goes", "guest", {"admin", "local"}},
      {"the local user stays", "local", {"admin", "local"}},
      {"an unknown name changes nothing", "nobody", {"admin", "local"}},
      {"names compare byte for byte", "Admin", {"admin", "local"}},
      {"the last ordinary user goes", "admin", {"local"}},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.what);
    users.remove_user(step.user);
    EXPECT_EQ(users.user_names(), step.left);
  }
  EXPECT_EQ(users.find_user("guest", "g"), nullptr);
  EXPECT_EQ(users.find_user("admin", "a"), nullptr);
  EXPECT_EQ(local_user_of(users), "local");
}

TEST(AuthTableOperations, SetPermissionsForIndex) {
  user_table table;
  auth& users = table.users;
  users.set_user("zero", "pw", 0);
  users.set_user("four", "pw", 4);
  users.set_user("five", "pw", 5);
  const full_except_permissions nothing(denied_query::everything);
  const permissions_interface* const full = &pelmo::serving::full_permissions;
  const permissions_interface* const reader = &pelmo::serving::read_only_permissions;
  const struct {
    const char* what;
    int index;
    const permissions_interface* set;
    // What "zero", "four" and "five" get afterwards.
    const permissions_interface* zero;
    const permissions_interface* four;
    const permissions_interface* five;
  } steps[] = {
      {"the fixed sets only", -1, nullptr, full, nullptr, nullptr},
      {"a set beyond them; the entries on the way stay empty", 5, reader, full, nullptr, reader},
      {"an empty entry filled", 4, &nothing, full, &nothing, reader},
      {"a fixed set replaced", 0, reader, reader, &nothing, reader},
      {"a negative index is ignored", -1, full, reader, &nothing, reader},
      {"an entry emptied", 5, nullptr, reader, &nothing, nullptr},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.what);
    users.set_permissions_for_index(step.index, step.set);
    EXPECT_EQ(users.find_user("zero", "pw"), step.zero);
    EXPECT_EQ(users.find_user("four", "pw"), step.four);
    EXPECT_EQ(users.find_user("five", "pw"), step.five);
  }
}

TEST(AuthTableOperations, UserNames) {
  const struct {
    const char* what;
    std::vector<std::string> added;
    std::vector<std::string> names;
  } cases[] = {
      {"an empty table", {}, {}},
      {"ascending", {"b", "a", "c"}, {"a", "b", "c"}},
      {"byte for byte", {"b", "_", "B", "a"}, {"B", "_", "a", "b"}},
      {"a name added twice is one user", {"x", "x"}, {"x"}},
      {"bytes above ASCII come last", {"\xc3\xa9", "z"}, {"z", "\xc3\xa9"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    user_table table;
    for (const std::string& name : c.added) table.users.set_user(name, "pw", 0);
    EXPECT_EQ(table.users.user_names(), c.names);
  }
  // The local user is one of them.
  user_table table;
  table.users.set_user("admin", "pw", 0);
  std::string name, code;
  ASSERT_TRUE(table.users.get_or_create_local_user("desk", name, code));
  EXPECT_EQ(table.users.user_names(), (std::vector<std::string>{"admin", "desk"}));
}

TEST(AuthToken, FiveRandomHexNumbers) {
  user_table a_table("a");
  auth& a = a_table.users;
  user_table b_table("b");
  auth& b = b_table.users;
  for (const auth* users : {&a, &b}) {
    const std::string& token = users->api_token();
    EXPECT_TRUE(lower_hex(token, 5, 40)) << token;
  }
  EXPECT_NE(a.api_token(), b.api_token());
}

// ---------------------------------------------------------------------------
// The users file

TEST_F(AuthUsers, SavedFileIsPrivateSortedAndInTheFileFormat) {
  const fs::path file = folder.path() / "users.conf";
  write_text(file, "old content that is much longer than what follows\n");
  ASSERT_EQ(::chmod(file.c_str(), 0644), 0);

  std::error_code ec;
  users.save_users(file.string(), ec);
  ASSERT_FALSE(ec) << ec.message();

  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  const std::string text = read_text(file);
  ASSERT_FALSE(text.empty());
  EXPECT_EQ(text.back(), '\n');
  std::istringstream lines(text);
  std::vector<std::string> names;
  std::string line;
  while (std::getline(lines, line)) {
    const std::vector<std::string> fields = split_tabs(line);
    ASSERT_EQ(fields.size(), 5u) << line;
    names.push_back(fields[0]);
    EXPECT_TRUE(lower_hex(fields[1], 40, 40)) << line;
    EXPECT_TRUE(lower_hex(fields[2], 20, 20)) << line;
    const std::string expected_flags = fields[0] == "local"   ? "2 1"
                                       : fields[0] == "admin" ? "0 0"
                                       : fields[0] == "guest" ? "1 0"
                                                              : "5 0";
    EXPECT_EQ(fields[3] + " " + fields[4], expected_flags) << line;
  }
  EXPECT_EQ(names, (std::vector<std::string>{"admin", "broken", "guest", "local"}));
}

TEST_F(AuthUsers, SaveAndLoadKeepEveryField) {
  const fs::path file = folder.path() / "users.conf";
  std::error_code ec;
  users.save_users(file.string(), ec);
  ASSERT_FALSE(ec);
  const std::string first = read_text(file);

  user_table reloaded_table("other");
  auth& reloaded = reloaded_table.users;
  reloaded.set_user("stale", "x", 0);  // replaced by the file's contents
  reloaded.load_users(file.string(), ec);
  ASSERT_FALSE(ec);
  EXPECT_EQ(saved_names(reloaded), saved_names(users));
  EXPECT_EQ(reloaded.find_user("admin", "secret"), &pelmo::serving::full_permissions);
  EXPECT_EQ(reloaded.find_user("guest", "guest"), &pelmo::serving::read_only_permissions);
  EXPECT_EQ(reloaded.find_user("local", ""), nullptr);
  std::string name, code;
  EXPECT_FALSE(reloaded.get_or_create_local_user("", name, code));
  EXPECT_EQ(name, "local");

  const fs::path second_file = folder.path() / "again.conf";
  reloaded.save_users(second_file.string(), ec);
  ASSERT_FALSE(ec);
  EXPECT_EQ(read_text(second_file), first);
}

TEST(AuthUsersFile, MalformedLinesAreSkippedAndAShortLineEndsTheReading) {
  temp_folder folder;
  const std::string salt_hex = "00010203040506070809";
  // SHA-1 of the salt 00..09 and "secret".
  const std::string hash = "899e349f5947f58db7331eeeaa3fa47f238e897f";
  std::string upper_hash = hash;
  for (auto& c : upper_hash) c = static_cast<char>(std::toupper(c));
  const std::string nul_name("\0nul", 4);
  const std::string text =
      "short_hash\t" + hash.substr(1) + "\t" + salt_hex + "\t0\t0\n" +  // 39 digits: skipped
      "bad_digit\tx" + hash.substr(1) + "\t" + salt_hex + "\t0\t0\n" +  // not hex: skipped
      "short_salt\t" + hash + "\t" + salt_hex.substr(2) + "\t0\t0\n" +  // skipped
      "negative\t" + hash + "\t" + salt_hex + "\t-1\t0\n" +             // skipped
      nul_name + "\t" + hash + "\t" + salt_hex + "\t0\t0\n" +           // cut to "": skipped
      "alice\t" + hash + "\t" + salt_hex + "\t1\t0\n" +                 // replaced below
      "upper\t" + upper_hash + "\t" + salt_hex + "\t0\t0\n" +           // either case
      "five\t" + hash + "\t" + salt_hex + "\t5\t0\n" +                  // loads, refused
      "alice\t" + hash + "\t" + salt_hex + "\t0\t0\n" +                 // the later one wins
      "spaced   " + hash + "  " + salt_hex + " 1 0\n" +                 // any white space
      "me\t" + hash + "\t" + salt_hex + "\t2\t1\n" +                    // the local user
      "truncated\t" + hash + "\n" +                                     // ends the reading
      "after\t" + hash + "\t" + salt_hex + "\t0\t0\n";
  const fs::path file = folder.path() / "users.conf";
  write_text(file, text);

  user_table users_table("blocalauth");
  auth& users = users_table.users;
  std::error_code ec;
  users.load_users(file.string(), ec);
  // The cut line makes it a damaged file, whose users before it are taken.
  EXPECT_EQ(ec, std::errc::illegal_byte_sequence);
  EXPECT_EQ(saved_names(users),
            (std::vector<std::string>{"alice", "five", "me", "spaced", "upper"}));
  EXPECT_EQ(users.find_user("alice", "secret"), &pelmo::serving::full_permissions);
  EXPECT_EQ(users.find_user("upper", "secret"), &pelmo::serving::full_permissions);
  EXPECT_EQ(users.find_user("spaced", "secret"), &pelmo::serving::read_only_permissions);
  EXPECT_EQ(users.find_user("five", "secret"), nullptr);
  EXPECT_EQ(users.find_user("me", "secret"), &pelmo::serving::localapi_permissions);
  std::string name, password;
  EXPECT_FALSE(users.get_or_create_local_user("", name, password));
  EXPECT_EQ(name, "me");
}

TEST(AuthUsersFile, OverlongAndGarbageLinesDoNotOverrun) {
  temp_folder folder;
  const std::string hash = "899e349f5947f58db7331eeeaa3fa47f238e897f";
  const std::string salt = "00010203040506070809";
  const std::vector<std::string> tails = {
      std::string(5000, 'n') + "\t" + hash + "\t" + salt + "\t0\t0\n",
      "name\t" + std::string(300, 'a') + "\t" + salt + "\t0\t0\n",
      "name\t" + hash + "\t" + std::string(300, 'b') + "\t0\t0\n",
      "name\t" + hash + "\t" + salt + "\t99999999999999999999\t0\n",
      std::string("\0\0\0\n", 4),
      std::string(20000, '\t'),
      "",
  };
  for (const auto& tail : tails) {
    SCOPED_TRACE(tail.substr(0, 40));
    const fs::path file = folder.path() / "users.conf";
    write_text(file, "first\t" + hash + "\t" + salt + "\t1\t0\n" + tail);
    user_table users_table("blocalauth");
    auth& users = users_table.users;
    std::error_code ec;
    users.load_users(file.string(), ec);
    EXPECT_TRUE(!ec || ec == std::errc::illegal_byte_sequence) << ec.message();
    EXPECT_EQ(users.find_user("first", "secret"), &pelmo::serving::read_only_permissions);
  }
}

TEST(AuthUsersFile, FilesWithoutUsersOrWithUnreadableLinesAreDamaged) {
  temp_folder folder;
  const std::string line =
      "first\t899e349f5947f58db7331eeeaa3fa47f238e897f\t00010203040506070809\t1\t0\n";
  const struct {
    const char* name;
    std::string text;
    bool damaged;
  } cases[] = {
      {"sound", line + line, false},
      {"sound, white space after", line + "\n\t\n", false},
      {"empty", "", true},
      {"only white space", "\n\n", true},
      {"garbage", std::string(300, '#'), true},
      {"cut after a user", line + "second\t899e", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path file = folder.path() / "users.conf";
    write_text(file, c.text);
    user_table users_table("blocalauth");
    auth& users = users_table.users;
    std::error_code ec;
    users.load_users(file.string(), ec);
    EXPECT_EQ(ec == std::errc::illegal_byte_sequence, c.damaged) << ec.message();
  }
}

TEST(AuthUsersFile, OpenFailuresReportErrnoAndKeepTheTable) {
  temp_folder folder;
  user_table users_table("blocalauth");
  auth& users = users_table.users;
  users.set_user("kept", "pw", 0);

  std::error_code ec;
  users.load_users((folder.path() / "missing.conf").string(), ec);
  EXPECT_EQ(ec, std::errc::no_such_file_or_directory);
  EXPECT_EQ(saved_names(users), std::vector<std::string>{"kept"});

  users.save_users((folder.path() / "no" / "such" / "users.conf").string(), ec);
  EXPECT_EQ(ec, std::errc::no_such_file_or_directory);
}

// Only a regular file of ours is read: whatever else stands at the name is not
// opened (a pipe would hold the start for ever) and its users never sign in.
TEST(AuthUsersFile, OnlyARegularFileOfOursIsRead) {
  temp_folder folder;
  const std::string elsewhere = (folder.path() / "elsewhere.conf").string();
  write_text(elsewhere,
             "intruder\t899e349f5947f58db7331eeeaa3fa47f238e897f\t00010203040506070809\t0\t0\n");
  int n = 0;
  for (const loopback::planted_entry& entry : loopback::planted_entries(elsewhere)) {
    SCOPED_TRACE(entry.name);
    const std::string at = (folder.path() / ("users" + std::to_string(n++) + ".conf")).string();
    entry.plant(at);
    user_table parts;
    parts.users.set_user("kept", "pw", 0);
    std::error_code ec;
    parts.users.load_users(at, ec);
    EXPECT_TRUE(pelmo::session::is_not_own_file(ec)) << ec.message();
    EXPECT_EQ(ec.message(), entry.said);
    EXPECT_EQ(parts.users.find_user("intruder", "secret"), nullptr);
    EXPECT_EQ(saved_names(parts.users), std::vector<std::string>{"kept"});
  }
}

TEST(AuthUsersFile, NamesTheFileCannotCarryAreLeftOut) {
  temp_folder folder;
  user_table users_table("blocalauth");
  auth& users = users_table.users;
  users.set_user("good", "pw", 0);
  users.set_user("with space", "pw", 0);
  users.set_user("", "pw", 0);
  const fs::path file = folder.path() / "users.conf";
  std::error_code ec;
  users.save_users(file.string(), ec);
  ASSERT_FALSE(ec);
  user_table reloaded_table("blocalauth");
  auth& reloaded = reloaded_table.users;
  reloaded.load_users(file.string(), ec);
  EXPECT_EQ(saved_names(reloaded), std::vector<std::string>{"good"});
}

// A users file of one user, admin, saved in a fresh folder.
class AuthUsersFileSaves : public ::testing::Test {
 protected:
  void SetUp() override {
    user_table first_table("blocalauth");
    auth& first = first_table.users;
    first.set_user("admin", "secret", 0);
    std::error_code ec;
    first.save_users(file.string(), ec);
    ASSERT_FALSE(ec) << ec.message();
  }
  temp_folder folder;
  const fs::path file = folder.path() / "users.conf";
};

// A save puts the whole new file in place in one step (a synced temporary file
// renamed over the old one), so a power cut leaves the old file or the new one,
// never an empty or half one; no temporary file stays behind.
TEST_F(AuthUsersFileSaves, SaveReplacesTheFileWholeAndLeavesNoTemporary) {
  std::error_code ec;
  struct stat before {};
  ASSERT_EQ(::stat(file.c_str(), &before), 0);

  user_table users_table("blocalauth");
  auth& users = users_table.users;
  users.load_users(file.string(), ec);
  ASSERT_FALSE(ec) << ec.message();
  users.set_user("guest", "guest", 1);
  users.save_users(file.string(), ec);
  ASSERT_FALSE(ec) << ec.message();

  struct stat after {};
  ASSERT_EQ(::stat(file.c_str(), &after), 0);
  EXPECT_NE(after.st_ino, before.st_ino) << "written in place, not replaced";
  EXPECT_EQ(after.st_mode & 0777, 0600u);
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder.path()))
    names.push_back(entry.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{"users.conf"});
  user_table reloaded_table("blocalauth");
  auth& reloaded = reloaded_table.users;
  reloaded.load_users(file.string(), ec);
  EXPECT_FALSE(ec) << ec.message();
  EXPECT_EQ(saved_names(reloaded), (std::vector<std::string>{"admin", "guest"}));
  EXPECT_EQ(reloaded.find_user("guest", "guest"), &pelmo::serving::read_only_permissions);
}

// A save that cannot write its new file leaves the old one as it was.
TEST_F(AuthUsersFileSaves, AFailedSaveLeavesTheOldFileAsItWas) {
  std::error_code ec;
  user_table users_table("blocalauth");
  auth& users = users_table.users;
  users.load_users(file.string(), ec);
  ASSERT_FALSE(ec) << ec.message();
  const std::string old_text = read_text(file);

  // A folder where the temporary file would go: not even root writes there.
  fs::create_directories(folder.path() / "users.conf.tmp" / "in the way");
  users.set_user("guest", "guest", 1);
  users.save_users(file.string(), ec);
  EXPECT_TRUE(ec);
  EXPECT_EQ(read_text(file), old_text);
  EXPECT_TRUE(fs::is_directory(folder.path() / "users.conf.tmp" / "in the way"));
}

// ---------------------------------------------------------------------------
// Credentials of a request

TEST_F(AuthUsers, RequestCredentialsFollowTheRules) {
  struct row {
    const char* what;
    std::optional<std::string> authorization;
    std::optional<std::string> query;
    const char* remote;
    const permissions_interface* expected;
  };
  const std::string admin = "Basic " + base64("admin:secret");
  const std::vector<row> table = {
      {"basic right", admin, std::nullopt, "192.168.1.5", &pelmo::serving::full_permissions},
      {"basic wrong password", "Basic " + base64("admin:nope"), std::nullopt, "127.0.0.1", nullptr},
      {"basic scheme any case, blanks skipped", "xx BASIC \t " + base64("guest:guest"),
       std::nullopt, "10.1.1.1", &pelmo::serving::read_only_permissions},
      {"basic malformed base64", "Basic !!!!", std::nullopt, "127.0.0.1", nullptr},
      {"basic too short", "Basic YQ=", std::nullopt, "127.0.0.1", nullptr},
      {"basic without colon", "Basic " + base64("adminsecret"), std::nullopt, "127.0.0.1", nullptr},
      {"other scheme", "Bearer " + base64("admin:secret"), std::nullopt, "127.0.0.1", nullptr},
      {"basic wins over localauth", "Basic " + base64("admin:nope"),
       std::string("localauth=admin:secret"), "127.0.0.1", nullptr},
      {"basic local user without password", "Basic " + base64("local:"), std::nullopt, "127.4.5.6",
       nullptr},
      {"localauth right", std::nullopt, std::string("localauth=admin%3Asecret"), "10.0.0.2",
       &pelmo::serving::full_permissions},
      {"localauth after another argument", std::nullopt, std::string("v=1&LocalAuth=guest:guest"),
       "10.0.0.2", &pelmo::serving::read_only_permissions},
      {"localauth local name alone", std::nullopt, std::string("localauth=local%3A"), "127.0.0.1",
       nullptr},
      {"localauth local code without its cookie", std::nullopt, "localauth=local:" + launch_code,
       "127.0.0.1", nullptr},
      {"localauth without colon", std::nullopt, std::string("localauth=local"), "127.0.0.1",
       nullptr},
      {"localauth empty", std::nullopt, std::string("localauth="), "127.0.0.1", nullptr},
      {"localauth too long", std::nullopt, "localauth=admin:" + std::string(122, 'x'), "127.0.0.1",
       nullptr},
      {"no credentials", std::nullopt, std::string("token=abc"), "127.0.0.1", nullptr},
      {"no query", std::nullopt, std::nullopt, "127.0.0.1", nullptr},
  };
  for (const auto& r : table) {
    SCOPED_TRACE(r.what);
    const permissions_interface* set = pelmo::serving::find_request_permissions(
        r.authorization ? r.authorization->c_str() : nullptr, r.query ? r.query->c_str() : nullptr,
        r.remote, users);
    EXPECT_STREQ(set_name(set), set_name(r.expected));
  }
}

// The local user's launch code: redeemed once for a session cookie, then good
// only with that cookie and only from this machine.
TEST_F(AuthUsers, LaunchCodesAreRedeemedOnceForASessionCookie) {
  const std::string cookie = redeem(users, "local", launch_code, "");
  ASSERT_TRUE(lower_hex(cookie, 32, 32)) << cookie;
  EXPECT_EQ(redeem(users, "local", launch_code, ""), "");
  EXPECT_EQ(redeem(users, "local", launch_code, cookie), "");

  // A second code redeemed by the same browser joins its session.
  const std::string second = parts.codes.make();
  EXPECT_EQ(redeem(users, "admin", second, cookie), "");
  // ...a refused attempt does not spend it.
  EXPECT_EQ(redeem(users, "local", second, cookie), cookie);

  const std::string header = "theme=dark; pelmo_local=" + cookie + "; x=1";
  const std::string query = "v=1&localauth=local%3A" + launch_code;
  struct row {
    const char* what;
    std::string query;
    const char* remote;
    std::string cookie_header;
    const permissions_interface* expected;
  };
  const std::vector<row> table = {
      {"code with its cookie", query, "127.0.0.1", header, &pelmo::serving::localapi_permissions},
      {"second code, same cookie", "localauth=local:" + second, "127.0.0.1",
       "pelmo_local=" + cookie, &pelmo::serving::localapi_permissions},
      {"from the network", query, "192.168.1.5", header, nullptr},
      {"no cookie", query, "127.0.0.1", "", nullptr},
      {"another cookie", query, "127.0.0.1", "pelmo_local=" + std::string(32, '0'), nullptr},
      {"cookie under another name", query, "127.0.0.1", "xpelmo_local=" + cookie, nullptr},
      {"another user", "localauth=admin:" + launch_code, "127.0.0.1", header, nullptr},
  };
  for (const auto& r : table) {
    SCOPED_TRACE(r.what);
    const permissions_interface* set = pelmo::serving::find_request_permissions(
        nullptr, r.query.c_str(), r.remote, users,
        r.cookie_header.empty() ? nullptr : r.cookie_header.c_str());
    EXPECT_STREQ(set_name(set), set_name(r.expected));
  }

  // An expired code is not redeemed.
  parts.codes.set_lifetime(std::chrono::milliseconds(0));
  const std::string stale = parts.codes.make();
  EXPECT_EQ(redeem(users, "local", stale, ""), "");
}

// Opening the UI again and again (new codes, some redeemed in other tabs) never
// signs out a tab in use.
TEST_F(AuthUsers, AnOpenTabOutlivesManyFurtherOpenings) {
  const std::string cookie = redeem(users, "local", launch_code, "");
  ASSERT_FALSE(cookie.empty());
  for (std::size_t i = 0; i < 3 * launch_codes::max_pending; ++i) {
    const std::string code = parts.codes.make();
    if (i % 2 == 0) {
      EXPECT_EQ(redeem(users, "local", code, cookie), cookie) << i;
    }
    ASSERT_EQ(users.find_launch_session("local", launch_code, cookie),
              &pelmo::serving::localapi_permissions)
        << i;
  }
  // Unredeemed codes stay bounded: the oldest pending ones go.
  const std::string first = parts.codes.make();
  for (std::size_t i = 0; i < launch_codes::max_pending; ++i) parts.codes.make();
  EXPECT_EQ(redeem(users, "local", first, cookie), "");
}

// Password guessing: after a few failures the user and the source wait, and
// every password (the right one too) is refused until the wait is over.
class AuthThrottle : public ::testing::Test {
 protected:
  AuthThrottle() {
    users.set_user("admin", "secret", 0);
    users.set_user("guest", "guest", 1);
    std::string name;
    users.get_or_create_local_user("local", name, launch_code);
  }
  throttle_limits limits() { return loopback::stepped_throttle_limits(now); }
  const permissions_interface* basic(const std::string& credentials, const char* remote) {
    const std::string header = "Basic " + base64(credentials);
    return pelmo::serving::find_request_permissions(header.c_str(), nullptr, remote, users);
  }
  // A loopback client whose socket belongs to `uid`.
  const permissions_interface* as_uid(const std::string& credentials, const std::string& remote,
                                      uid_t uid) {
    const std::string header = "Basic " + base64(credentials);
    sign_in_request request;
    request.authorization = header.c_str();
    request.remote_addr = remote.c_str();
    request.loopback_peer = [uid] {
      return session::socket_peer{session::socket_peer::kind::owned, uid};
    };
    return pelmo::serving::find_request_permissions(request, users);
  }
  static std::string address(const char* prefix, int i) {
    return prefix + std::to_string(i / 250 % 250) + "." + std::to_string(i % 250 + 2);
  }

  throttle_limits::clock::time_point now =
      throttle_limits::clock::time_point() + std::chrono::hours(24);
  user_table parts{"blocalauth", limits()};
  auth& users = parts.users;
  std::string launch_code;
};

TEST_F(AuthThrottle, RepeatedWrongPasswordsWaitAndTheRightOneGetsInAfter) {
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(basic("admin:guess" + std::to_string(i), "10.0.0.1"), nullptr);
  EXPECT_EQ(basic("admin:secret", "10.0.0.1"), &pelmo::serving::full_permissions) << "no wait yet";
  // The success cleared the user, not the source.
  for (int i = 0; i < 4; ++i)
    EXPECT_EQ(basic("admin:guess" + std::to_string(i), "10.0.0.2"), nullptr);
  EXPECT_EQ(basic("admin:secret", "10.0.0.2"), nullptr);
  EXPECT_EQ(basic("admin:secret", "10.0.0.3"), nullptr) << "the user waits from anywhere";
  EXPECT_EQ(basic("guest:guest", "10.0.0.3"), &pelmo::serving::read_only_permissions);
  // Through the query as well.
  EXPECT_EQ(pelmo::serving::find_request_permissions(nullptr, "localauth=admin:secret", "10.0.0.3",
                                                     users),
            nullptr);
  now += std::chrono::milliseconds(999);
  EXPECT_EQ(basic("admin:secret", "10.0.0.3"), nullptr);
  now += std::chrono::milliseconds(1);
  EXPECT_EQ(basic("admin:secret", "10.0.0.3"), &pelmo::serving::full_permissions);

  // A source guessing many names waits for all of them; others go on.
  for (int i = 0; i < 4; ++i)
    EXPECT_EQ(basic("name" + std::to_string(i) + ":x", "10.0.0.9"), nullptr);
  EXPECT_EQ(basic("guest:guest", "10.0.0.9"), nullptr);
  EXPECT_EQ(basic("guest:guest", "10.0.0.8"), &pelmo::serving::read_only_permissions);
  // Refused attempts do not make the wait longer; failures after it do, up to the maximum.
  for (int i = 0; i < 50; ++i) basic("name:x", "10.0.0.9");
  now += std::chrono::seconds(1);
  EXPECT_EQ(basic("guest:guest", "10.0.0.9"), &pelmo::serving::read_only_permissions);
  for (int i = 0; i < 6; ++i) {
    now += std::chrono::seconds(4);
    EXPECT_EQ(basic("name:x", "10.0.0.9"), nullptr);
  }
  now += std::chrono::seconds(4) - std::chrono::milliseconds(1);
  EXPECT_EQ(basic("guest:guest", "10.0.0.9"), nullptr);
  now += std::chrono::milliseconds(1);
  EXPECT_EQ(basic("guest:guest", "10.0.0.9"), &pelmo::serving::read_only_permissions);
}

// The web UI's own requests carry the local user's launch code, which is never
// its password: they are not guesses, even when stale.
TEST_F(AuthThrottle, LaunchCodesAreNotCountedAsGuesses) {
  const std::string stale = "localauth=local:" + std::string(32, 'a');
  for (int i = 0; i < 20; ++i)
    EXPECT_EQ(pelmo::serving::find_request_permissions(nullptr, stale.c_str(), "127.0.0.1", users,
                                                       "pelmo_local=x"),
              nullptr);
  EXPECT_EQ(basic("admin:secret", "127.0.0.1"), &pelmo::serving::full_permissions);
  EXPECT_EQ(parts.throttle.address_throttle().size(), 0u);
  EXPECT_EQ(parts.throttle.name_throttle().size(), 0u);
  EXPECT_EQ(parts.throttle.local_throttle().size(), 0u);
}

// Ever new names and addresses neither grow the throttles past their bounds nor
// push a user's failures out: names that are no user share one key.
TEST_F(AuthThrottle, NewNamesAndAddressesForgetNoFailureEarly) {
  for (int i = 0; i < 4; ++i) EXPECT_EQ(basic("admin:guess", address("10.2.", i).c_str()), nullptr);
  // Made-up names wait together after their free failures.
  for (int i = 0; i < 3000; ++i) {
    EXPECT_EQ(basic("made-up" + std::to_string(i) + ":x", address("10.3.", i).c_str()), nullptr);
  }
  EXPECT_EQ(parts.throttle.name_throttle().size(), 2u) << "admin, and every name that is no user";
  EXPECT_EQ(parts.throttle.address_throttle().size(), 8u) << "only counted failures make keys";
  EXPECT_EQ(basic("admin:secret", "10.5.0.1"), nullptr) << "admin still waits";
  EXPECT_EQ(basic("guest:guest", "10.5.0.1"), &pelmo::serving::read_only_permissions);
  now += std::chrono::seconds(1);
  EXPECT_EQ(basic("admin:secret", "10.5.0.1"), &pelmo::serving::full_permissions);

  // Made up slowly enough to be counted, from ever new addresses: the addresses
  // stay within their bound, and the names within theirs.
  for (int i = 0; i < 3000; ++i) {
    now += std::chrono::seconds(4);
    basic("made-up" + std::to_string(i) + ":x", address("10.4.", i).c_str());
    ASSERT_LE(parts.throttle.address_throttle().size(), 64u);
  }
  EXPECT_EQ(parts.throttle.name_throttle().size(), 1u) << "admin's success cleared its key";
  EXPECT_EQ(as_uid("admin:secret", "127.0.0.1", 1000), &pelmo::serving::full_permissions)
      << "other keys' tables are apart";
}

// A loopback client is told by the local user owning its socket, whatever 127.x
// address it comes from: one user's guessing, with any names, keeps nobody else
// out, and never stops counting against that user.
TEST_F(AuthThrottle, EachLocalUserWaitsForItsOwnFailuresOnly) {
  const uid_t guesser = 65534;
  const uid_t owner = 1000;
  for (int i = 0; i < 3000; ++i) {
    now += std::chrono::seconds(4);
    EXPECT_EQ(as_uid("made-up" + std::to_string(i) + ":x", address("127.1.", i), guesser), nullptr);
    EXPECT_EQ(as_uid("admin:guess", address("127.2.", i), guesser), nullptr);
    ASSERT_LE(parts.throttle.local_throttle().size(), 3u)
        << "its uid, its uid with admin, with other names";
  }
  EXPECT_EQ(as_uid("admin:secret", "127.9.9.9", guesser), nullptr) << "the guesser waits";
  EXPECT_EQ(as_uid("admin:secret", "127.0.0.1", owner), &pelmo::serving::full_permissions);
  EXPECT_EQ(as_uid("guest:guest", "127.0.0.1", owner), &pelmo::serving::read_only_permissions);
  EXPECT_EQ(basic("admin:secret", "10.0.0.1"), &pelmo::serving::full_permissions);
  EXPECT_EQ(parts.throttle.name_throttle().size(), 0u);
  // The owner's own mistakes count against the owner alone.
  for (int i = 0; i < 4; ++i) EXPECT_EQ(as_uid("admin:typo", address("127.3.", i), owner), nullptr);
  EXPECT_EQ(as_uid("admin:secret", "127.0.0.1", owner), nullptr);
  EXPECT_EQ(as_uid("admin:secret", "127.0.0.1", 1001), &pelmo::serving::full_permissions);
  now += std::chrono::seconds(4);
  EXPECT_EQ(as_uid("admin:secret", "127.0.0.1", owner), &pelmo::serving::full_permissions);
  EXPECT_EQ(as_uid("admin:secret", "127.0.0.1", guesser), &pelmo::serving::full_permissions);
}

// A local user who goes on guessing while it waits, whatever names it sends and
// from whatever 127.x address, gains nothing by it: its refused attempts
// neither count nor lengthen the wait, and each wait lets exactly one guess be
// checked. Other users sign in throughout.
TEST_F(AuthThrottle, ALocalGuesserGetsOneCheckedGuessPerWait) {
  const uid_t guesser = 65534;
  const uid_t owner = 1000;
  const auto max_wait = limits().max_wait;
  const auto guesser_wait = [&] { return parts.throttle.local_throttle().wait({"uid 65534"}); };
  int next = 0;
  int checked = 0;
  const auto start = now;
  // A minute of guesses, every 5 ms.
  for (int i = 0; i < 12000; ++i) {
    now += std::chrono::milliseconds(5);
    const auto before = guesser_wait();
    const std::string name = i % 2 == 0 ? "admin" : "made-up" + std::to_string(i);
    EXPECT_EQ(as_uid(name + ":guess" + std::to_string(i), address("127.1.", next++), guesser),
              nullptr);
    const auto after = guesser_wait();
    if (after > before) {
      ++checked;
      EXPECT_EQ(before, throttle_limits::clock::duration::zero()) << "only once the wait is over";
    } else if (before > throttle_limits::clock::duration::zero()) {
      EXPECT_EQ(after, before) << "a refused attempt leaves the wait as it was";
    }
    if (i % 1000 == 0) {
      EXPECT_EQ(as_uid("admin:secret", "127.0.0.1", owner), &pelmo::serving::full_permissions);
    }
  }
  // After the three free failures, waits of 1 s, 2 s, then 4 s each: one guess
  // each, at 0.02 s, 1.02 s, then every 4 s from 3.02 s to 59.02 s.
  ASSERT_EQ(now - start, std::chrono::seconds(60));
  EXPECT_EQ(checked, 2 + 15);
  EXPECT_EQ(max_wait, std::chrono::seconds(4));
  // The first attempt once the wait is over is checked: the right password gets in.
  now += guesser_wait() - std::chrono::milliseconds(1);
  EXPECT_EQ(as_uid("admin:secret", address("127.1.", next++), guesser), nullptr);
  now += std::chrono::milliseconds(1);
  EXPECT_EQ(as_uid("admin:secret", address("127.1.", next++), guesser),
            &pelmo::serving::full_permissions);
  EXPECT_EQ(basic("admin:secret", "10.0.0.1"), &pelmo::serving::full_permissions);
  EXPECT_EQ(parts.throttle.name_throttle().size() + parts.throttle.address_throttle().size(), 0u);
}

// A script that keeps trying the right password after wrong ones, every second
// or every fifteen, gets in at its first attempt once the wait is over, however
// long it went on; for a loopback client and any other alike.
TEST_F(AuthThrottle, TryingTheRightPasswordAgainGetsInOnceTheWaitIsOver) {
  struct row {
    const char* what;
    std::chrono::seconds every;
    const char* remote;
  };
  const row table[] = {{"local, every second", std::chrono::seconds(1), "127.0.0.1"},
                       {"local, every 15 s", std::chrono::seconds(15), "127.0.0.1"},
                       {"remote, every second", std::chrono::seconds(1), "10.0.0.1"}};
  for (const row& r : table) {
    SCOPED_TRACE(r.what);
    user_table fresh_table{"blocalauth", limits()};
    auth& fresh = fresh_table.users;
    fresh.set_user("admin", "secret", 0);
    const auto sign_in = [&](const std::string& credentials) {
      const std::string header = "Basic " + base64(credentials);
      sign_in_request request;
      request.authorization = header.c_str();
      request.remote_addr = r.remote;
      request.loopback_peer = [] {
        return session::socket_peer{session::socket_peer::kind::owned, 1000};
      };
      return pelmo::serving::find_request_permissions(request, fresh);
    };
    for (int i = 0; i < 20; ++i) {
      now += std::chrono::milliseconds(100);
      EXPECT_EQ(sign_in("admin:wrong" + std::to_string(i)), nullptr);
    }
    int refused = 0;
    const auto first = now;
    while (sign_in("admin:secret") == nullptr && refused < 100) {
      ++refused;
      now += r.every;
    }
    EXPECT_LT(now - first, limits().max_wait + r.every);
    EXPECT_LE(refused, 5);
  }
}

// The socket's owner is looked up only when a password is checked, and only for
// a loopback client.
TEST_F(AuthThrottle, TheSocketIsAskedOnlyWhenAPasswordIsChecked) {
  int asked = 0;
  const auto ask = [&](const char* authorization, const char* query, const char* remote,
                       bool foreign = false) {
    sign_in_request request;
    request.authorization = authorization;
    request.query = query;
    request.remote_addr = remote;
    request.from_foreign_site = foreign;
    request.loopback_peer = [&] {
      ++asked;
      return session::socket_peer{session::socket_peer::kind::owned, 0};
    };
    asked = 0;
    pelmo::serving::find_request_permissions(request, users);
    return asked;
  };
  const std::string local_code = "localauth=local:" + launch_code;
  EXPECT_EQ(ask(nullptr, nullptr, "127.0.0.1"), 0) << "no credentials";
  EXPECT_EQ(ask(nullptr, "token=x&action=list", "127.0.0.1"), 0) << "no credentials";
  EXPECT_EQ(ask(nullptr, local_code.c_str(), "127.0.0.1"), 0) << "a launch code";
  EXPECT_EQ(ask(nullptr, "localauth=admin:", "127.0.0.1"), 0) << "no password";
  EXPECT_EQ(ask(nullptr, "localauth=admin:x", "127.0.0.1", true), 0) << "a foreign site's";
  EXPECT_EQ(ask(nullptr, "localauth=admin:x", "10.0.0.1"), 0) << "not loopback";
  EXPECT_EQ(ask(nullptr, "localauth=admin:x", "127.0.0.1"), 1);
  EXPECT_EQ(ask(nullptr, "localauth=x:y", "127.0.0.7"), 1);
}

// A sign-in a foreign site's page makes the user's browser send is refused
// without its password being looked at, and is not counted.
TEST_F(AuthThrottle, ForeignSitesSignInsAreRefusedUncounted) {
  const auto foreign = [&](const std::string& credentials) {
    const std::string header = "Basic " + base64(credentials);
    sign_in_request request;
    request.authorization = header.c_str();
    request.remote_addr = "127.0.0.1";
    request.from_foreign_site = true;
    return pelmo::serving::find_request_permissions(request, users);
  };
  for (int i = 0; i < 20; ++i) EXPECT_EQ(foreign("admin:guess" + std::to_string(i)), nullptr);
  EXPECT_EQ(foreign("admin:secret"), nullptr);
  EXPECT_EQ(parts.throttle.address_throttle().size(), 0u);
  EXPECT_EQ(parts.throttle.name_throttle().size(), 0u);
  EXPECT_EQ(parts.throttle.local_throttle().size(), 0u);
  EXPECT_EQ(basic("admin:secret", "127.0.0.1"), &pelmo::serving::full_permissions);
}

TEST(ForeignSiteRequest, OnlyPagesOfSitesNotAllowed) {
  struct row {
    const char* what;
    const char* fetch_site;
    const char* origin;
    const char* referer;
    bool foreign;
    const char* host = nullptr;
  };
  const row table[] = {
      {"no fetch metadata (curl, older browsers)", nullptr, nullptr, nullptr, false},
      {"older browser, script of another site", nullptr, "http://evil.example", nullptr, true},
      {"older browser, form of another site", nullptr, nullptr, "http://evil.example/x", true},
      {"older browser, our own page", nullptr, "http://127.0.0.1:38565", nullptr, false},
      {"older browser, the web UI site", nullptr, nullptr, "https://app.pelmora.example/", false},
      {"metadata that says otherwise", "same-origin", "http://evil.example", nullptr, true},
      {"typed, with a foreign referrer", "none", nullptr, "http://evil.example/", true},
      {"our own page on another port", "same-origin", "http://127.0.0.1:38600", nullptr, false,
       "127.0.0.1:38600"},
      {"our own page's media, another port", nullptr, nullptr, "http://localhost:38600/gui/", false,
       "localhost:38600"},
      {"a site naming our host", "cross-site", "http://evil.example", nullptr, true,
       "127.0.0.1:38600"},
      {"typed or bookmarked", "none", nullptr, nullptr, false},
      {"our own page", "same-origin", "http://127.0.0.1:38565", nullptr, false},
      {"image of another site", "cross-site", nullptr, "https://elsewhere.example/page", true},
      {"image with the referrer hidden", "cross-site", nullptr, nullptr, true},
      {"script of another site", "cross-site", "https://elsewhere.example", nullptr, true},
      {"sandboxed frame", "cross-site", "null", nullptr, true},
      {"another port of this host", "same-site", "http://127.0.0.1:8080", nullptr, true},
      {"case of the value", "Cross-Site", nullptr, nullptr, true},
      {"allowed web UI site", "cross-site", "https://app.pelmora.example", nullptr, false},
      {"allowed site's media", "cross-site", nullptr, "https://app.pelmora.example/player?x=1",
       false},
      {"allowed site's page, origin only", "cross-site", nullptr, "https://app.pelmora.example",
       false},
      {"an origin decides over the referrer", "cross-site", "https://elsewhere.example",
       "https://app.pelmora.example/", true},
      {"allowed name inside another", "cross-site", nullptr,
       "https://app.pelmora.example.elsewhere.example/", true},
      {"a referrer without scheme", "cross-site", nullptr, "app.pelmora.example", true},
  };
  for (const row& r : table) {
    SCOPED_TRACE(r.what);
    EXPECT_EQ(pelmo::serving::foreign_site_request(r.fetch_site, r.origin, r.referer, r.host),
              r.foreign);
  }
}

TEST(AuthToken, TokenRules) {
  const std::string token = "1a2b3c4d5e";
  std::string upper = token;
  for (auto& c : upper) c = static_cast<char>(std::toupper(c));
  struct row {
    const char* what;
    std::optional<std::string> query;
    std::optional<std::string> header;
    bool ok;
  };
  const std::vector<row> table = {
      {"argument", "token=" + token, std::nullopt, true},
      {"argument after others", "a=1&token=" + token + "&b=2", std::nullopt, true},
      {"argument name any case", "TOKEN=" + token, std::nullopt, true},
      {"argument percent-encoded", "token=%31a2b3c4d5e", std::nullopt, true},
      {"argument upper case value", "token=" + upper, std::nullopt, false},
      {"argument prefix", "token=" + token.substr(0, 9), std::nullopt, false},
      {"argument longer", "token=" + token + "0", std::nullopt, false},
      {"argument over 40 characters", "token=" + std::string(41, 'a'), std::nullopt, false},
      {"wrong argument beats right header", "token=nope", token, false},
      {"empty argument beats right header", "token=", token, false},
      {"header", std::nullopt, token, true},
      {"header with unrelated query", std::string("xtoken=1&a=2"), token, true},
      {"wrong header", std::nullopt, upper, false},
      {"neither", std::string("a=1"), std::nullopt, false},
      {"no query, no header", std::nullopt, std::nullopt, false},
  };
  for (const auto& r : table) {
    SCOPED_TRACE(r.what);
    EXPECT_EQ(auth::token_matches(r.query ? r.query->c_str() : nullptr,
                                  r.header ? r.header->c_str() : nullptr, token),
              r.ok);
  }
}

TEST(AuthToken, ComparedInConstantTime) {
  const std::string token = "1a2b3c4d5e";
  int before = constant_time_compares.load();
  EXPECT_FALSE(auth::token_matches("token=1a2b3c4d5f", nullptr, token));
  EXPECT_GT(constant_time_compares.load(), before);
  before = constant_time_compares.load();
  EXPECT_TRUE(auth::token_matches(nullptr, token.c_str(), token));
  EXPECT_GT(constant_time_compares.load(), before);
}

// ---------------------------------------------------------------------------
// Over HTTP: the helpers read the request as the server hands it.

// Answers every request with what the credential helpers made of it.
struct probe_handler : http_handler {
  explicit probe_handler(auth_interface* u) : users(u) {}
  bool handle_http(mg_connection* conn, const mg_request_info*) override {
    const std::string body = std::string("set=") +
                             set_name(pelmo::serving::parse_http_auth(conn, *users)) +
                             " token=" + (auth::check_token(conn, *users) ? "ok" : "bad");
    mg_printf(conn, "HTTP/1.1 200 OK\r\nContent-Length: %zu\r\n\r\n%s", body.size(), body.c_str());
    return true;
  }
  auth_interface* users;
};

class AuthOverHttp : public AuthUsers {
 protected:
  void SetUp() override {
    server.add_handler(&probe);
    server.start(0, std::nullopt, 2);
    ASSERT_TRUE(server.is_running());
    port = server.ports().front();
  }
  void TearDown() override { server.stop(); }

  std::string ask(const std::string& target, const http_header_list& headers = {}) {
    return http_request(port, "GET", target, headers).body;
  }

  probe_handler probe{&users};
  http_server server;
  int port = 0;
};

TEST_F(AuthOverHttp, CredentialsAndTokenFromTheRequest) {
  const std::string token = users.api_token();
  EXPECT_EQ(ask("/x?token=" + token), "set=none token=ok");
  EXPECT_EQ(ask("/x", {{"X-Kavri-Token", token}}), "set=none token=ok");
  EXPECT_EQ(ask("/x?token=bad", {{"X-Kavri-Token", token}}), "set=none token=bad");
  EXPECT_EQ(ask("/x"), "set=none token=bad");
  EXPECT_EQ(ask("/x?localauth=local%3A&token=" + token), "set=none token=ok");
  const std::string cookie = redeem(users, "local", launch_code, "");
  EXPECT_EQ(ask("/x?localauth=local%3A" + launch_code + "&token=" + token,
                {{"Cookie", "pelmo_local=" + cookie}}),
            "set=localapi token=ok");
  EXPECT_EQ(ask("/x?localauth=admin:secret"), "set=full token=bad");
  EXPECT_EQ(ask("/x", {{"Authorization", "Basic " + base64("guest:guest")}}),
            "set=read_only token=bad");
  EXPECT_EQ(ask("/x", {{"Authorization", "Basic " + base64("local:")}}), "set=none token=bad");
  EXPECT_EQ(ask("/x?localauth=admin:secret", {{"Authorization", "Basic " + base64("admin:x")}}),
            "set=none token=bad");
}

// As curl_status, curl run as the user nobody.
std::string status_as_nobody(const std::string& url, const std::vector<std::string>& options = {}) {
  return curl_status(true, url, options);
}

// Answers with what redeeming the request's launch code gave.
struct redeem_probe : http_handler {
  explicit redeem_probe(auth* u) : users(u) {}
  bool handle_http(mg_connection* conn, const mg_request_info*) override {
    std::string cookie;
    const bool redeemed = pelmo::serving::redeem_launch_request(conn, *users, cookie) != nullptr;
    mg_printf(conn, "HTTP/1.1 %s\r\nContent-Length: 0\r\nConnection: close\r\n\r\n",
              redeemed ? "200 OK" : "403 Forbidden");
    return true;
  }
  auth* users;
};

// Another local user who learns the launch code (from a command line, say)
// cannot redeem it: only connections of this program's own user do.
TEST_F(AuthUsers, AnotherLocalUserCannotRedeemTheLaunchCode) {
  if (::geteuid() != 0)
    GTEST_SKIP() << "needs root to send a request as another user (nobody); not run";
  redeem_probe probe(&users);
  http_server server;
  server.add_handler(&probe);
  server.start(0, std::nullopt, 2);
  ASSERT_TRUE(server.is_running());
  const int port = server.ports().front();
  const std::string target = "/gui/token.html?localauth=local%3A" + launch_code;
  const std::string status = status_as_nobody("http://127.0.0.1:" + std::to_string(port) + target);
  if (status.empty()) GTEST_SKIP() << "setpriv or curl could not run as nobody; not run";
  EXPECT_EQ(status, "403");
  // The code was not spent by the refused attempt: its owner still redeems it.
  EXPECT_EQ(http_request(port, "GET", target).status, 200);
  EXPECT_EQ(http_request(port, "GET", target).status, 403);
  server.stop();
}

// Answers 200 when the request signs in, 403 when it does not.
struct sign_in_probe : http_handler {
  explicit sign_in_probe(auth* u) : users(u) {}
  bool handle_http(mg_connection* conn, const mg_request_info*) override {
    const bool in = pelmo::serving::parse_http_auth(conn, *users) != nullptr;
    mg_printf(conn, "HTTP/1.1 %s\r\nContent-Length: 0\r\nConnection: close\r\n\r\n",
              in ? "200 OK" : "403 Forbidden");
    return true;
  }
  auth* users;
};

// The status of a GET sent from the loopback address `source` (bound before
// connecting); 0 when no answer came.
int status_from(const char* source, int port, const std::string& target) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in from{};
  from.sin_family = AF_INET;
  ::inet_pton(AF_INET, source, &from.sin_addr);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<std::uint16_t>(port));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const timeval patience{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
  const std::string request = "GET " + target +
                              " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                              "\r\nConnection: close\r\n\r\n";
  std::string raw;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) == 0 &&
      ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0 &&
      ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
          static_cast<ssize_t>(request.size())) {
    char buffer[1024];
    for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;)
      raw.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return parse_http_response(raw).status;
}

std::string guesser_address(int i) {
  return "127.0." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 2);
}

// Sign-ins over HTTP as other local users, from other 127.x addresses and from
// pages of other sites send them. The throttle's clock moves only when the test
// advances it, so a wait never ends by itself within a test.
class AuthGuessers : public ::testing::Test {
 protected:
  AuthGuessers() {
    users.set_user("admin", "secret", 0);
    users.set_user("guest", "guest", 1);
  }
  throttle_limits limits() {
    throttle_limits l;
    l.free_failures = 3;
    l.now = [this] {
      return throttle_limits::clock::time_point() + std::chrono::hours(24) +
             throttle_limits::clock::duration(elapsed.load());
    };
    return l;
  }
  void advance(throttle_limits::clock::duration by) { elapsed += by.count(); }
  void SetUp() override {
    server.add_handler(&probe);
    server.start(0, std::nullopt, 4);
    ASSERT_TRUE(server.is_running());
    port = server.ports().front();
  }
  void TearDown() override { server.stop(); }

  std::string url(const std::string& target) const {
    return "http://127.0.0.1:" + std::to_string(port) + target;
  }
  int status(const std::string& target, const http_header_list& headers = {}) {
    return http_request(port, "GET", target, headers).status;
  }

  std::atomic<throttle_limits::clock::rep> elapsed{0};
  user_table parts{"blocalauth", limits()};
  auth& users = parts.users;
  sign_in_probe probe{&users};
  http_server server;
  int port = 0;
};

// A script that keeps trying the right password after wrong ones gets in at its
// first attempt once the wait is over: its refused attempts do not start the
// wait again.
TEST_F(AuthGuessers, AScriptTryingTheRightPasswordGetsInOnceTheWaitIsOver) {
  for (int i = 0; i < 20; ++i) {
    advance(std::chrono::milliseconds(100));
    EXPECT_EQ(status("/gui/?localauth=admin:wrong" + std::to_string(i)), 403);
  }
  const auto wait = parts.throttle.local_throttle().wait({"uid " + std::to_string(::geteuid())});
  ASSERT_GT(wait, std::chrono::seconds(0));
  int refused = 0;
  throttle_limits::clock::duration tried{};
  while (status("/gui/?localauth=admin:secret") != 200 && refused < 120) {
    ++refused;
    advance(std::chrono::seconds(1));
    tried += std::chrono::seconds(1);
  }
  EXPECT_GE(tried, wait);
  EXPECT_LT(tried, wait + std::chrono::seconds(1)) << refused << " refused";
}

// Holds each sign-in until the test lets it go, then checks it.
struct held_sign_in_probe : http_handler {
  explicit held_sign_in_probe(auth* u) : users(u) {}
  bool handle_http(mg_connection* conn, const mg_request_info*) override {
    std::unique_lock<std::mutex> lock(mutex);
    ++arrived;
    changed.notify_all();
    changed.wait_for(lock, std::chrono::seconds(60), [&] { return released; });
    lock.unlock();
    const bool in = pelmo::serving::parse_http_auth(conn, *users) != nullptr;
    mg_printf(conn, "HTTP/1.1 %s\r\nContent-Length: 0\r\nConnection: close\r\n\r\n",
              in ? "200 OK" : "403 Forbidden");
    lock.lock();
    ++checked;
    changed.notify_all();
    return true;
  }
  // Waits until `count` of them arrived (or were checked); false after a minute.
  bool wait_for(const int& what, int count) {
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, std::chrono::seconds(60), [&] { return what >= count; });
  }
  void release() {
    std::lock_guard<std::mutex> lock(mutex);
    released = true;
    changed.notify_all();
  }
  auth* users;
  std::mutex mutex;
  std::condition_variable changed;
  int arrived = 0;        // guarded by mutex
  int checked = 0;        // guarded by mutex
  bool released = false;  // guarded by mutex
};

// Sign-ins whose clients closed their sockets before they were checked have no
// owner to count against: the kernel would name uid 0 for them. They are
// refused uncounted, and nobody's right password waits for them.
TEST_F(AuthGuessers, SignInsWhoseClientsHaveGoneAreRefusedUncounted) {
  struct row {
    const char* what;
    bool as_nobody;
  };
  for (const row& r : {row{"this user's", false}, row{"nobody's, with curl", true}}) {
    SCOPED_TRACE(r.what);
    if (r.as_nobody && ::geteuid() != 0) continue;  // needs root to run as nobody
    held_sign_in_probe held{&users};
    http_server queue;
    queue.add_handler(&held);
    queue.start(0, std::nullopt, 10);
    ASSERT_TRUE(queue.is_running());
    const std::string base = "http://127.0.0.1:" + std::to_string(queue.ports().front());
    constexpr int sign_ins = 8;
    std::vector<int> clients;
    pid_t curl = -1;
    // Whatever way this row ends, no handler keeps its worker and no curl
    // outlives it.
    struct row_end {
      held_sign_in_probe& held;
      pid_t& curl;
      ~row_end() {
        held.release();
        if (curl >= 0) {
          ::kill(curl, SIGKILL);
          exit_status(curl);
        }
      }
    } end{held, curl};
    if (r.as_nobody) {
      // In parallel; curl gets no answer while the sign-ins are held, and is
      // ended below once they all arrived (its time limit is only a backstop).
      std::vector<std::string> urls;
      for (int i = 0; i < sign_ins; ++i)
        urls.push_back(base + "/gui/?localauth=admin:wrong" + std::to_string(i));
      curl = start_curl(
          true,
          {"-Z", "--parallel-immediate", "--parallel-max", "8", "--no-progress-meter", "-m", "600"},
          urls);
      ASSERT_GE(curl, 0);
    } else {
      for (int i = 0; i < sign_ins; ++i) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(static_cast<std::uint16_t>(queue.ports().front()));
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        const std::string request = "GET /gui/?localauth=admin:wrong" + std::to_string(i) +
                                    " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
        ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
        ASSERT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL),
                  static_cast<ssize_t>(request.size()));
        clients.push_back(fd);
      }
    }
    ASSERT_TRUE(held.wait_for(held.arrived, sign_ins));
    // The clients go away before their sign-ins are checked.
    for (const int fd : clients) ::close(fd);
    if (curl >= 0) {
      ::kill(curl, SIGKILL);
      EXPECT_EQ(exit_status(curl), -1) << "curl had no answer to end with";
      curl = -1;
    }
    held.release();
    ASSERT_TRUE(held.wait_for(held.checked, sign_ins));
    queue.stop();
    EXPECT_EQ(parts.throttle.local_throttle().size() + parts.throttle.address_throttle().size() +
                  parts.throttle.name_throttle().size(),
              0u);
    EXPECT_EQ(status("/gui/?localauth=admin:secret"), 200);
  }
}

// Once told to, the server refuses sign-ins from this very process unchecked
// and uncounted (the engine fetching a web seed aimed at it, say); another
// process of the same user signs in, and its failures count as ever.
TEST_F(AuthGuessers, SignInsFromThisProcessAreRefusedUncountedOnceTold) {
  users.refuse_own_process(true);
  for (int i = 0; i < 10; ++i)
    EXPECT_EQ(status("/gui/?localauth=admin:wrong" + std::to_string(i)), 403);
  EXPECT_EQ(status("/gui/?localauth=admin:secret"), 403) << "not even the right one";
  EXPECT_EQ(status("/gui/", {{"Authorization", "Basic " + base64("admin:secret")}}), 403);
  EXPECT_EQ(parts.throttle.local_throttle().size() + parts.throttle.address_throttle().size() +
                parts.throttle.name_throttle().size(),
            0u);
  const std::string right = curl_status(false, url("/gui/?localauth=admin:secret"));
  if (right.empty()) GTEST_SKIP() << "curl could not run; not run";
  EXPECT_EQ(right, "200");
  for (int i = 0; i < 4; ++i)
    EXPECT_EQ(curl_status(false, url("/gui/?localauth=admin:typo")), "403");
  EXPECT_EQ(curl_status(false, url("/gui/?localauth=admin:secret")), "403") << "counted";
  users.refuse_own_process(false);
  EXPECT_EQ(status("/gui/?localauth=admin:secret"), 403) << "the same uid's wait";
}

// Another local user failing sign-ins, with this user's names and made-up ones,
// waits alone: this user's right password goes on signing in.
TEST_F(AuthGuessers, AnotherLocalUsersFailuresNeverKeepThisUserOut) {
  if (::geteuid() != 0)
    GTEST_SKIP() << "needs root to send requests as another user (nobody); not run";
  const std::string first = status_as_nobody(url("/gui/token.html?localauth=x:y"));
  if (first.empty()) GTEST_SKIP() << "setpriv or curl could not run as nobody; not run";
  EXPECT_EQ(first, "403");
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(status_as_nobody(url("/gui/token.html?localauth=admin:wrong")), "403");
    EXPECT_EQ(status_as_nobody(url("/gui/?localauth=guest:nope")), "403");
    EXPECT_EQ(status_as_nobody(url("/gui/?localauth=made-up" + std::to_string(i) + ":x")), "403");
  }
  EXPECT_EQ(status_as_nobody(url("/gui/?localauth=admin:secret")), "403") << "nobody waits";
  EXPECT_EQ(status("/gui/?localauth=admin:secret"), 200);
  EXPECT_EQ(status("/gui/", {{"Authorization", "Basic " + base64("guest:guest")}}), 200);
  // Told by its uid: nothing fell back to the address.
  EXPECT_EQ(parts.throttle.local_throttle().size(), 4u)
      << "its uid; with admin, guest, names no user's";
  EXPECT_EQ(parts.throttle.address_throttle().size(), 0u);
  EXPECT_EQ(parts.throttle.name_throttle().size(), 0u);
}

// A fresh 127.x address is no fresh guesser: the uid behind it keeps counting,
// whatever names it adds, and other uids are not slowed by it.
TEST_F(AuthGuessers, NewLoopbackAddressesDoNotHelpAGuesser) {
  if (::geteuid() != 0)
    GTEST_SKIP() << "needs root to send requests as another user (nobody); not run";
  int next = 10;
  const auto from_new_address = [&] {
    return std::vector<std::string>{"--interface", guesser_address(next++)};
  };
  const std::string first =
      status_as_nobody(url("/gui/?localauth=admin:wrong0"), from_new_address());
  if (first.empty()) GTEST_SKIP() << "setpriv or curl could not run as nobody; not run";
  EXPECT_EQ(first, "403");
  for (int i = 1; i < 4; ++i) {
    EXPECT_EQ(status_as_nobody(url("/gui/?localauth=admin:wrong" + std::to_string(i)),
                               from_new_address()),
              "403");
  }
  for (int i = 0; i < 20; ++i) {
    EXPECT_EQ(status_as_nobody(url("/gui/?localauth=made-up" + std::to_string(i) + ":x"),
                               from_new_address()),
              "403");
  }
  EXPECT_EQ(status_as_nobody(url("/gui/?localauth=admin:secret"), from_new_address()), "403");
  EXPECT_EQ(status_from(guesser_address(next++).c_str(), port, "/gui/?localauth=admin:secret"),
            200);

  // This process's own uid gains nothing from new addresses either.
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(status_from(guesser_address(next++).c_str(), port, "/gui/?localauth=guest:typo"),
              403);
  }
  EXPECT_EQ(status_from(guesser_address(next++).c_str(), port, "/gui/?localauth=guest:guest"), 403);
  EXPECT_EQ(parts.throttle.address_throttle().size(), 0u);
}

// A page of another site can make the browser send sign-ins, but they are
// refused unchecked and never counted; the allowed web UI sites sign in as ever.
TEST_F(AuthGuessers, ForeignSitesSignInsAreRefusedUncounted) {
  const http_header_list script = {{"Sec-Fetch-Site", "cross-site"},
                                   {"Origin", "https://elsewhere.example"}};
  const http_header_list image = {{"Sec-Fetch-Site", "cross-site"},
                                  {"Referer", "https://elsewhere.example/page"}};
  const http_header_list local_page = {{"Sec-Fetch-Site", "same-site"},
                                       {"Origin", "http://127.0.0.1:8080"}};
  for (int i = 0; i < 12; ++i) {
    const std::string wrong = "/gui/?localauth=admin:wrong" + std::to_string(i);
    EXPECT_EQ(status(wrong, script), 403);
    EXPECT_EQ(status(wrong, image), 403);
    EXPECT_EQ(status(wrong, local_page), 403);
  }
  // Older browsers send no fetch metadata, and some send none for images and forms.
  const http_header_list old_script = {{"Origin", "http://evil.example"}};
  const http_header_list old_form = {{"Referer", "http://evil.example/page"}};
  for (int i = 0; i < 12; ++i) {
    const std::string wrong = "/gui/?localauth=admin:old" + std::to_string(i);
    EXPECT_EQ(status(wrong, old_script), 403);
    EXPECT_EQ(status(wrong, old_form), 403);
  }
  EXPECT_EQ(status("/gui/?localauth=admin:secret", old_script), 403);
  EXPECT_EQ(status("/gui/?localauth=admin:secret", old_form), 403);
  EXPECT_EQ(status("/gui/?localauth=admin:secret", script), 403) << "not even the right one";
  EXPECT_EQ(status("/gui/", {{"Sec-Fetch-Site", "cross-site"},
                             {"Authorization", "Basic " + base64("admin:secret")}}),
            403);
  EXPECT_EQ(status("/gui/?localauth=admin:secret"), 200) << "at once";
  EXPECT_EQ(parts.throttle.local_throttle().size() + parts.throttle.address_throttle().size() +
                parts.throttle.name_throttle().size(),
            0u);

  const http_header_list web_ui = {{"Sec-Fetch-Site", "cross-site"},
                                   {"Origin", "https://app.pelmora.example"}};
  const http_header_list web_ui_media = {{"Sec-Fetch-Site", "cross-site"},
                                         {"Referer", "https://app.pelmora.example/player"}};
  EXPECT_EQ(status("/gui/?localauth=admin:secret", web_ui), 200);
  EXPECT_EQ(status("/gui/?localauth=admin:secret", web_ui_media), 200);
  EXPECT_EQ(status("/gui/?localauth=admin:secret", {{"Sec-Fetch-Site", "same-origin"}}), 200);
  EXPECT_EQ(status("/gui/?localauth=admin:secret", {{"Sec-Fetch-Site", "none"}}), 200);
  const std::string own = "http://127.0.0.1:" + std::to_string(port);
  EXPECT_EQ(status("/gui/?localauth=admin:secret",
                   {{"Origin", own}, {"Host", "127.0.0.1:" + std::to_string(port)}}),
            200)
      << "our own page, on whatever port";
  // The allowed sites' wrong passwords are the user's own, and count.
  for (int i = 0; i < 4; ++i) EXPECT_EQ(status("/gui/?localauth=admin:typo", web_ui), 403);
  EXPECT_EQ(status("/gui/?localauth=admin:secret", web_ui), 403);
}

TEST(AuthOverHttpWithoutUsers, NoAuthLetsEveryoneInButHasNoToken) {
  {
    probe_handler probe(&no_auth::instance());
    http_server server;
    server.add_handler(&probe);
    server.start(0, std::nullopt, 2);
    ASSERT_TRUE(server.is_running());
    // An empty token argument must not match the missing token.
    for (const char* target : {"/x?localauth=a:b&token=x", "/x?localauth=a:b&token="}) {
      EXPECT_EQ(http_request(server.ports().front(), "GET", target).body, "set=full token=bad");
    }
    EXPECT_EQ(http_request(server.ports().front(), "GET", "/x", {{"X-Kavri-Token", ""}}).body,
              "set=none token=bad");
    server.stop();
  }
}

}  // namespace

}  // namespace pelmo::serving
