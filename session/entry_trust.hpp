#pragma once
// Who besides us may change what an entry of the file system leads to: the one
// rule for every folder and link on the way to a torrent's files, from the root
// down to its save path and below it.
//
// An entry is ours to use when we or root own it: no other user can make it, and
// a file system that keeps no owners (FAT or NTFS mounted for everyone) shows all
// of its entries as root's. Another user's link is not followed and their folder
// or file not used: they point it, fill it or rewrite it as they like.
//
// Others may write an entry when its mode lets all users write it, or lets its
// group write it and that group may hold another account: a member listed for it,
// or an account whose primary group it is, other than us and root; or when its
// access list (an ACL) lets another account or such a group write it. A user's own
// private group (one of its own, as Debian and Fedora give each user) holds no
// one else, so the 0775 folders every program makes under umask 002 are the
// user's alone; the rule Debian's ssh applies to a user's ~/.ssh.
//
// The group's accounts are looked up once per group and cached process wide
// while the account files (/etc/passwd, /etc/group) stay the same, for a minute
// at most (accounts of a network directory show in no file): a look costs two
// stat calls. Any thread.
#include <sys/stat.h>
#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <utility>

#include "session/clock.hpp"

namespace pelmo::session {

// Our effective user, read once on each thread: a thread's credentials are set
// before its first question, if ever (a program's never change).
uid_t our_uid();
// Whether we own `st`.
bool ours(const struct stat& st);
// Whether we or root own `st`.
bool ours_or_roots(const struct stat& st);

// Where an entry stands, for what its status does not show (its access list): the
// folder open at `dir` (O_PATH is enough; AT_FDCWD: the working folder) and the
// entry's name or path there, "" for the folder itself; a link at its end is
// followed only with `follow`.
struct entry_place {
  int dir = -1;
  const char* name = "";
  bool follow = false;
};

// Who other than us and root may write an entry, so that its mend can be named.
struct other_writer {
  enum kind_t : unsigned char {
    nobody,
    everyone,      // its mode lets all users write
    group,         // its group (`id`), which holds another account
    listed_user,   // an entry of its access list for the user `id`
    listed_group,  // an entry of its access list for the group `id`, which holds another
    unknown,       // an access list that cannot be read
  };
  kind_t kind = nobody;
  std::uint32_t id = 0;
};
// Who may write the entry `st` at `at` besides us and root, by its mode or its
// access list (see above): the first found.
other_writer who_else_writes(const struct stat& st, entry_place at);
// Whether users other than us and root may write the entry `st` at `at`, by its
// mode or its access list (see above). An access list that cannot be read counts
// as letting them.
bool writable_by_others(const struct stat& st, entry_place at);
// The same by the mode alone: for an entry that has no place to read a list at.
bool writable_by_others(const struct stat& st);
// The mode a folder made in `folder` gets from its default access list (the
// umask does not count there); false when it has none.
bool mode_by_default_access_list(entry_place folder, mode_t& mode);
// Whether another user may put an entry of theirs in place of one of ours in the
// folder `st` at `at` (ours or root's): they may write it and it is not sticky.
// In a sticky folder only an entry's owner (or the folder's) may rename or remove
// it: there entries of ours and root's stay ours.
bool others_may_replace_in(const struct stat& st, entry_place at);
bool others_may_replace_in(const struct stat& st);
// Whether the group `gid` may hold an account other than ours and root's; true
// when that cannot be told (the account database fails).
bool group_holds_others(gid_t gid);
// The name of group `gid`, its number when it has none.
std::string group_name(gid_t gid);
// The name of the account `uid`, its number when it has none.
std::string user_name(uid_t uid);

// The cache behind `group_holds_others`, with the lookup, the account files'
// state and the clock as seams. Any thread (one mutex); the lookup runs under it.
class group_account_cache {
 public:
  // Whether group `gid` holds an account other than `us` and root.
  using lookup_fn = std::function<bool(gid_t gid, uid_t us)>;
  // A value that changes whenever an account file does.
  using stamp_fn = std::function<std::size_t()>;

  // Empty functions: the system's account database, its files and the steady
  // clock.
  explicit group_account_cache(lookup_fn lookup = {}, stamp_fn stamp = {},
                               steady_clock_fn now = {});
  group_account_cache(const group_account_cache&) = delete;
  group_account_cache& operator=(const group_account_cache&) = delete;

  bool holds_others(gid_t gid, uid_t us);

  // How long an answer is kept while the account files stay the same.
  static constexpr std::chrono::seconds keep_for{60};
  // At most this many groups are kept; a full cache starts over.
  static constexpr std::size_t max_groups = 256;

 private:
  struct answer {
    bool others = true;
    std::chrono::steady_clock::time_point at;
  };
  const lookup_fn m_lookup;
  const stamp_fn m_stamp;
  const steady_clock_fn m_now;
  std::mutex m_mutex;
  // Guarded by m_mutex: the answers by group and asking user, and the account
  // files' stamp they were given under.
  std::map<std::pair<gid_t, uid_t>, answer> m_answers;
  std::size_t m_stamp_seen = 0;
};

}  // namespace pelmo::session
