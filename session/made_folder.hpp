#pragma once
// The folders the program makes for downloads, as other programs make theirs: with
// the mode the umask (or the parent's default access list) gives. Where that lets
// others write one (a household's group folder under umask 002, an access list
// entry inherited from the parent), it gets the sticky bit, so that what is ours
// in it stays ours and it passes the rule of session/entry_trust; a group write
// bit for a group that holds no one else gives nobody anything and is left out (a
// member the account database does not know could use it). Nobody else may write
// the folder before its mode is set. Plain functions; any thread.
#include <sys/types.h>

#include <string>

namespace pelmo::session {

// This process's umask, read without changing it; 022 when it cannot be read.
mode_t current_umask();

// Makes the folder `name` in the folder open at `dir` (AT_FDCWD: the working
// folder), as above. 0 when made, else the errno of the failure (EEXIST: something
// is there already).
int make_download_folder(int dir, const std::string& name);

}  // namespace pelmo::session
