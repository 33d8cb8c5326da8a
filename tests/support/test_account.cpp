/*
 * Creates and removes throwaway system accounts through useradd/userdel, and runs work on a thread
 * holding another account's credentials.
 */
#include "tests/support/test_account.hpp"

#include <grp.h>
#include <pwd.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "tests/support/shell_command.hpp"

namespace loopback {

namespace {

// useradd and userdel fail while another one holds the account files' lock.
constexpr int tries = 400;

// Up to 400 tries 50 ms apart, about 20 seconds, before giving up.
bool run_until_done(const std::string& command) {
  for (int i = 0; i < tries; ++i) {
    if (run_command(command + " >/dev/null 2>&1") == 0) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

std::string new_name() {
  static std::atomic<int> count{0};
  // The process id and a per-process counter keep names apart across parallel test programs and
  // within one.
  return "pelmot" + std::to_string(::getpid()) + "n" + std::to_string(count++);
}

}  // namespace

test_account::test_account(const std::vector<std::string>& also_in) : m_name(new_name()) {
  // Without root nothing is made; made() stays false and uid/gid stay 0.
  if (::geteuid() != 0) return;
  std::string groups;
  // Joined with commas, e.g. {"video","audio"} gives "video,audio".
  for (const std::string& g : also_in) groups += (groups.empty() ? "" : ",") + g;
  const std::string command = "useradd -U -M -s /usr/sbin/nologin" +
                              (groups.empty() ? std::string() : " -G " + groups) + " " + m_name;
  if (!run_until_done(command)) return;
  const struct passwd* pw = ::getpwnam(m_name.c_str());
  if (!pw) return;
  m_uid = pw->pw_uid;
  m_gid = pw->pw_gid;
  m_made = true;
}

test_account::~test_account() {
  if (!m_made) return;
  run_until_done("userdel " + m_name);
  // Its private group goes with it unless another account still names it.
  if (::getgrnam(m_name.c_str())) run_until_done("groupdel " + m_name);
}

bool run_as_account(uid_t uid, gid_t gid, const std::vector<gid_t>& groups,
                    const std::function<void()>& work) {
  bool became = false;
  std::thread([&] {
    // Groups first, then gid, then uid: once the uid is dropped the thread may no longer change
    // its groups.
    if (::syscall(SYS_setgroups, groups.size(), groups.data()) != 0 ||
        ::syscall(SYS_setresgid, gid, gid, gid) != 0 ||
        ::syscall(SYS_setresuid, uid, uid, uid) != 0)
      return;
    // `work` runs only when the uid really changed; the thread ends afterwards, taking the
    // credentials with it.
    became = ::geteuid() == uid;
    if (became) work();
  }).join();
  return became;
}

}  // namespace loopback
