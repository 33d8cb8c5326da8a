#include "engine/kept_walks.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include "session/entry_trust.hpp"

namespace pelmo::engine {

namespace {

// Whether the verdict on `st` hangs on more than its status shows: who its group
// holds, and its access list.
bool hangs_on_groups(const struct stat& st) {
  return (st.st_mode & S_IWGRP) && !(st.st_mode & S_IWOTH);
}

}  // namespace

kept_walks::kept_walks(verdict_fn verdict)
    : m_verdict(verdict ? std::move(verdict) : [](const session::passed_entry& entry) {
        return session::writable_by_others(entry.status, {AT_FDCWD, entry.path.c_str()});
      }) {}

bool kept_walks::same_verdict(const session::passed_entry& entry, bool open) const {
  return !hangs_on_groups(entry.status) || m_verdict(entry) == open;
}

session::owned_fd kept_walks::find(uid_t user, const std::string& path) {
  std::shared_ptr<const way> taken;
  bool same = false;
  bool told_unchanged = false;
  {
    const std::lock_guard<std::mutex> lock(m_mutex);
    const auto found = m_ways.find({user, path});
    if (found == m_ways.end()) return session::owned_fd();
    taken = found->second.taken;
    // A way watched and told of a change is walked again, and watched anew.
    told_unchanged = found->second.watch != 0 && !m_watch.changed(found->second.watch);
    same = found->second.watch == 0 || told_unchanged;
  }
  // Asked outside the lock, of the way as taken: the folder answered is the one
  // at its end (device and inode), so whatever other threads keep or drop
  // meanwhile, the answer is what a walk that went this way gives. A verdict may
  // change just after it is asked, with the lock or without: the lock guards the
  // table, not the accounts or the disk.
  for (std::size_t i = 0; same && i < taken->entries.size(); ++i)
    same = (told_unchanged || session::still_standing(taken->entries[i])) &&
           same_verdict(taken->entries[i], taken->open[i]);
  session::owned_fd dir;
  struct stat st {};
  const session::passed_entry& end = taken->entries.back();
  if (same) dir.reset(::open(end.path.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (dir.valid() && ::fstat(dir.get(), &st) == 0 && st.st_dev == end.status.st_dev &&
      st.st_ino == end.status.st_ino)
    return dir;
  const std::lock_guard<std::mutex> lock(m_mutex);
  const auto found = m_ways.find({user, path});
  // A way kept anew meanwhile is not dropped for the old one's change.
  if (found != m_ways.end() && found->second.taken == taken) {
    m_watch.forget(found->second.watch);
    m_ways.erase(found);
  }
  return session::owned_fd();
}

void kept_walks::keep(uid_t user, const std::string& path,
                      std::vector<session::passed_entry> entries) {
  if (entries.empty() || !S_ISDIR(entries.back().status.st_mode)) return;
  auto taken = std::make_shared<way>();
  // Asked before the lock: a group's accounts may come from a network directory.
  for (const session::passed_entry& entry : entries)
    taken->open.push_back(hangs_on_groups(entry.status) && m_verdict(entry));
  const std::lock_guard<std::mutex> lock(m_mutex);
  if (m_ways.size() >= max_ways) {
    for (const auto& [key, kept_way] : m_ways) m_watch.forget(kept_way.watch);
    m_ways.clear();
  }
  const auto old = m_ways.find({user, path});
  if (old != m_ways.end()) {
    m_watch.forget(old->second.watch);
    m_ways.erase(old);
  }
  kept way_kept;
  way_kept.watch = m_watch.watch(entries);
  // A change between the walk and the watch is not told: the way is looked at
  // once more, after the watch began (a watched way lies on this machine's own
  // disks alone).
  if (way_kept.watch != 0) {
    for (const session::passed_entry& entry : entries) {
      if (session::still_standing(entry)) continue;
      m_watch.forget(way_kept.watch);
      return;
    }
  }
  taken->entries = std::move(entries);
  way_kept.taken = std::move(taken);
  m_ways[{user, path}] = std::move(way_kept);
}

kept_walks& kept_walks::process() {
  // Never destroyed: the engine's threads may still walk while the program exits.
  static kept_walks* const one = new kept_walks;
  return *one;
}

}  // namespace pelmo::engine
