#pragma once
// Runs a command as another local user, nobody (uid and gid 65534, no groups
// unless asked), through setpriv: what that user makes in a folder every user can
// write is theirs as the kernel sees it; and makes a socket another user owns.
// Needs root; any thread.
#include <sys/types.h>

#include <string>
#include <vector>

namespace loopback {

// Runs `args` (a program found on PATH, then its arguments) as nobody; true when
// it ran and exited with status 0. With `in_our_group` nobody is also a member of
// this process's group (its effective group), as a user the owner shares a group
// with.
bool run_as_nobody(const std::vector<std::string>& args, bool in_our_group = false);

// A TCP socket of `family` made on a thread of its own whose file-system uid is
// `owner`: the kernel records that uid as the socket's owner. -1 when it fails.
int socket_owned_by(uid_t owner, int family);

}  // namespace loopback
