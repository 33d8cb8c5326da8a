#pragma once
// The save paths walked and used lately, by user and path, each with the way the
// walk went (`session::walk_path`'s passed entries): while every entry of it still
// stands as it did (and gets the same verdict where a group or an access list
// counts), the walk would go the same way to the same folder and need not be done
// again. Where the kernel tells of changes (`session::walk_watch`), a way it told
// nothing of still stands, and only what hangs on groups is asked again; elsewhere
// each entry is looked at again (`session::still_standing`). Nothing is held open
// meanwhile but the watch (a disk stays free to unmount).
//
// Cost: using a kept way is a few system calls where it is watched, one lstat per
// entry elsewhere, and a verdict per entry whose group may write it. At most
// `max_ways` ways are kept; a full table starts over.
//
// Any thread. One mutex guards the table and the watch; the verdicts (a group's
// accounts may come from a network directory) and the looks at each entry (it
// may lie on a network disk) are asked outside it, but for the one look a newly
// watched way gets under it (a watched way lies on this machine's own disks).
// The process's table is never destroyed: the engine's threads may still walk
// while the program exits.
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "session/owned_fd.hpp"
#include "session/path_walk.hpp"
#include "session/path_walk_watch.hpp"

namespace pelmo::engine {

class kept_walks {
 public:
  // Whether others may write `entry`, by its mode, group and access list.
  using verdict_fn = std::function<bool(const session::passed_entry& entry)>;

  // An empty `verdict`: `session::writable_by_others` at the entry's path.
  explicit kept_walks(verdict_fn verdict = {});
  kept_walks(const kept_walks&) = delete;
  kept_walks& operator=(const kept_walks&) = delete;

  // The folder `path` leads to for `user`, opened, when its way is still as kept;
  // invalid otherwise (and the way is no longer kept).
  session::owned_fd find(uid_t user, const std::string& path);
  // Keeps `entries`, the way the walk of `path` went for `user` to its folder (the
  // last entry), in place of any kept before.
  void keep(uid_t user, const std::string& path, std::vector<session::passed_entry> entries);

  static constexpr std::size_t max_ways = 64;
  static kept_walks& process();

 private:
  // A way as kept; never changed once kept, so that it can be asked about
  // outside the lock.
  struct way {
    std::vector<session::passed_entry> entries;  // the last: the save folder
    std::vector<bool> open;                      // each entry's verdict, where groups count
  };
  struct kept {
    std::shared_ptr<const way> taken;
    std::uint64_t watch = 0;  // its number in m_watch; 0: not watched
  };
  // Whether `entry`'s verdict where groups count is still `open`.
  bool same_verdict(const session::passed_entry& entry, bool open) const;

  const verdict_fn m_verdict;
  std::mutex m_mutex;
  // Guarded by m_mutex.
  std::map<std::pair<uid_t, std::string>, kept> m_ways;
  session::walk_watch m_watch;
};

}  // namespace pelmo::engine
