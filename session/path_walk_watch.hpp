#pragma once
// Whether anything on the way of a walk kept (see `walk_path`'s passed entries)
// may have changed, told by the kernel (inotify) instead of by looking at each
// entry again. Each entry of the way is watched for a change of its own status
// (mode, owner, access list: IN_ATTRIB), for being renamed or removed, and each
// folder for entries made, removed or renamed in it; only a change at a name the
// way goes through counts.
//
// The kernel tells only of changes made through this machine's own file systems:
// a way that crosses a file system of another kind (a network one, FUSE, or any
// not known to be local) is not watched, and neither is one whose entries cannot
// all be watched (no read permission, the user's limit of watches reached). Such
// a way has to be looked at entry by entry, as without a watch.
//
// Entries are watched by path: a change between the walk and `watch` is not
// told, so the caller looks at the way once more after `watch` before it relies
// on it. A mount over a folder of the way is not told either: the caller checks
// the folder at the end of the way itself.
//
// Not thread-safe: one thread at a time (the owner's lock). The inotify
// descriptor is held for the object's life.
#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "session/owned_fd.hpp"
#include "session/path_walk.hpp"

namespace pelmo::session {

class walk_watch {
 public:
  walk_watch();
  walk_watch(const walk_watch&) = delete;
  walk_watch& operator=(const walk_watch&) = delete;
  ~walk_watch();

  // Starts watching `entries` (absolute paths, as an absolute walk passes them):
  // the way's number, 0 when it cannot be watched (see above).
  std::uint64_t watch(const std::vector<passed_entry>& entries);
  // Whether way `way` may have changed since it was watched: true once the kernel
  // told of a change on it (or lost track of changes), and for way 0.
  bool changed(std::uint64_t way);
  // Stops watching way `way`.
  void forget(std::uint64_t way);

  // Ways watched at most; past it `watch` answers 0.
  static constexpr std::size_t max_ways = 256;

 private:
  struct way {
    std::vector<int> watches;               // one per entry, in the entries' order
    std::vector<std::string> paths;         // each entry's path
    std::unordered_set<std::string> names;  // the same, to look up
    bool changed = false;
  };
  // Reads what the kernel told since the last call and marks the ways it touched.
  void take_events();
  void mark(int watch, const char* name);
  void drop(way& w);

  owned_fd m_inotify;
  std::uint64_t m_next = 1;
  std::unordered_map<std::uint64_t, way> m_ways;
  // How many entries of the ways each watch serves.
  std::unordered_map<int, std::size_t> m_uses;
};

// Whether changes of the file system of type `magic` (statfs's f_type) are all
// made on this machine, so that inotify tells of each.
bool changes_are_told(std::int64_t magic);

}  // namespace pelmo::session
