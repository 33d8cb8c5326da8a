#pragma once
// The folders torrents wait in while the add dialog shows them: one new, empty
// folder per torrent in this user's private "pelmo-waiting-<uid>" of the
// temporary folder, named "<pid>-XXXXXX" after the process that made it. A
// torrent's folder goes when the torrent leaves the dialog; what a run that
// ended left empty goes at the next start. Only empty folders are ever removed:
// what a user's download put there stays. Any thread.
#include <string>

namespace pelmo::session {

// A new, empty folder (mode 0700, whatever the umask) for one torrent that waits
// in the add dialog, in this user's private "pelmo-waiting-<uid>" (one made with
// mkdtemp for this run when that name is not this user's own private folder).
// Empty when none can be made.
std::string new_waiting_folder();

// Removes `folder` when it is an empty folder that new_waiting_folder made in
// this run; anything else is left alone. True when it was removed. The folder
// made for this run in place of the shared one goes too once it is empty.
bool release_waiting_folder(const std::string& folder);

// Removes the empty folders of this user's "pelmo-waiting-<uid>" that earlier
// runs left: those of a process that no longer runs, and those of older runs
// that did not name their process; the same in each of this user's
// "pelmo-waiting-<uid>-XXXXXX" made for a run, which then goes itself when
// empty. Returns how many it removed.
int remove_stale_waiting_folders();

}  // namespace pelmo::session
