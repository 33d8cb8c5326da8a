#pragma once
// Local accounts made for a test, as a machine's real users: each with a private
// group of its own (useradd -U), no home, no shell; removed again with userdel when
// the holder goes. And a thread that runs as such an account: the raw system calls
// change that thread's credentials alone (the C library's would change every
// thread's), and the threads it starts (a session's) inherit them. Needs root; the
// test's own thread.
#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

namespace loopback {

class test_account {
 public:
  // Makes the account, also a member of the groups `also_in` (names; may be
  // empty). Retries while another program holds the account files.
  explicit test_account(const std::vector<std::string>& also_in = {});
  ~test_account();
  test_account(const test_account&) = delete;
  test_account& operator=(const test_account&) = delete;

  // Whether the account exists (false without root or useradd).
  bool made() const { return m_made; }
  const std::string& name() const { return m_name; }
  uid_t uid() const { return m_uid; }
  gid_t gid() const { return m_gid; }  // its private group

 private:
  std::string m_name;
  bool m_made = false;
  uid_t m_uid = 0;
  gid_t m_gid = 0;
};

// Runs `work` on a thread of its own as `uid` with the group `gid` and the
// supplementary `groups`, and joins it; false when the credentials could not be
// taken (`work` did not run).
bool run_as_account(uid_t uid, gid_t gid, const std::vector<gid_t>& groups,
                    const std::function<void()>& work);

}  // namespace loopback
