#pragma once
// A path resolved as the kernel resolves it, one entry at a time: each entry is
// opened without following it and shown to the caller, who says whether the walk
// goes on. Links are followed here (an absolute one from the root, a relative one
// from the folder it lies in), at most `max_link_hops` of them, and ".." goes back
// to the folder the walk came from. Whose an entry is and whether it may be used
// is the caller's verdict (see session/entry_trust); this file only walks.
//
// Each entry costs one openat, one fstat and one close; a folder entered stays
// open until the walk ends. Plain functions; any thread.
#include <fcntl.h>
#include <sys/stat.h>

#include <functional>
#include <string>
#include <vector>

#include "session/owned_fd.hpp"

namespace pelmo::session {

// Links followed on one walk, as the kernel's own bound: past it, ELOOP.
constexpr int max_link_hops = 40;

// The names of `path` in order, empty ones and "." left out.
std::vector<std::string> path_names(const std::string& path);
// The folder part of `path` as the kernel takes it: "." for a bare name, "/" for
// a name in the root. With `leaf`, the last name too (empty after a trailing "/").
std::string folder_part(const std::string& path, std::string* leaf = nullptr);

// One entry met on the way.
struct walk_entry {
  int folder = -1;  // the folder it lies in
  const struct stat* folder_status = nullptr;
  const std::string* folder_path = nullptr;  // as walked, links resolved; "" for the root
  const std::string* name = nullptr;
  int fd = -1;    // the entry, opened with O_PATH | O_NOFOLLOW; -1 when it could not be
  int error = 0;  // errno of the open when `fd` is -1 (ENOENT: nothing there)
  const struct stat* status = nullptr;  // the entry's, when `fd` is valid
  bool last = false;                    // no name follows it (after the links so far)
  std::string path() const { return *folder_path + "/" + *name; }
};

enum class walk_verdict {
  go_on,        // a folder is entered, a link followed; a last entry of another
                // kind ends the walk as `hold`; a missing one or a file on the way
                // ends it with no folder
  stop,         // the walk ends with no folder (the caller noted why)
  hold,         // the walk ends with the folder the entry lies in
  made,         // a missing entry was made by the caller: it is looked at again
  assume_made,  // a missing entry counts as a folder made there: the names below
                // it are walked by name only, a ".." among them going back up
};

struct walk_result {
  owned_fd folder;  // where the walk ended; invalid when it was stopped or failed
  struct stat status {};
  std::string path;  // the folder's path as walked
  int assumed = 0;   // folders counted as made below `folder`
  int error = 0;     // why the walk failed on its own (ELOOP, ENOTDIR, ...)
  bool valid() const { return folder.valid(); }
};

using walk_judge = std::function<walk_verdict(const walk_entry&)>;

// An entry a walk went through (a folder entered, a link followed, the root or
// start first): its path with every link before it resolved, its status, and a
// link's text.
struct passed_entry {
  std::string path;
  struct stat status {};
  std::string link;
};

// Walks `path` asking `judge` about each entry met, from the root, or when the
// path is relative from the folder `start` (AT_FDCWD: the working folder) whose
// path is `start_path`. The root (or `start`) itself is not judged. A ".." above
// the start goes to the start's parent, judged as an entry named "..". With
// `passed`, the entries the walk went through are noted there, in order.
walk_result walk_path(const std::string& path, const walk_judge& judge, int start = AT_FDCWD,
                      const std::string& start_path = ".",
                      std::vector<passed_entry>* passed = nullptr);

// The text of the link `name` in the folder `dir` (AT_FDCWD: the working folder),
// or with the name "" of the link `dir` itself, opened O_PATH | O_NOFOLLOW: false
// when it is no link or cannot be read.
bool link_text(int dir, const char* name, std::string& text);

// Whether `entry` (of an absolute walk) still stands at its path as it was passed:
// the same entry (device and inode), of the same owner, group and mode, and a link
// with the same text. Its path holds no link but at its end, so each folder of the
// way, checked in order, tells that a name in the one before still leads to it:
// then the walk would go the same way. One lstat (and a readlink for a link).
bool still_standing(const passed_entry& entry);

}  // namespace pelmo::session
