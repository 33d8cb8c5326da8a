/*
 * Keeps one inotify descriptor and a table of watched ways, each holding a watch per passed entry
 * in order, plus the entries' paths. `watch` refuses a way if any folder lies on a file system
 * whose changes inotify may not see. `changed` first drains the pending events, then reports a
 * way's mark. An event on an entry itself marks every way that holds its watch, while an event
 * naming a child marks only the ways that contain the joined path. `m_uses` counts how many
 * entries share each kernel watch, so `forget` removes a watch only when its last user goes.
 */
#include "session/path_walk_watch.hpp"

#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace pelmo::session {

namespace {

// A change of the entry itself, or of an entry in it (a folder).
constexpr std::uint32_t watched_changes =
    IN_ATTRIB | IN_MOVE_SELF | IN_DELETE_SELF | IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO;

// Avoids "//" in the root: "/" and "a" give "/a", the same form a walk notes.
std::string joined(const std::string& folder, const char* name) {
  return folder == "/" ? "/" + std::string(name) : folder + "/" + name;
}

}  // namespace

bool changes_are_told(std::int64_t magic) {
  switch (static_cast<std::uint32_t>(magic)) {
    case 0xEF53:      // ext2, ext3, ext4
    case 0x58465342:  // xfs
    case 0x9123683E:  // btrfs
    case 0x01021994:  // tmpfs
    case 0x858458F6:  // ramfs
    case 0xF2F52010:  // f2fs
    case 0x2FC12FC1:  // zfs
    case 0xCA451A4E:  // bcachefs
    case 0x3153464A:  // jfs
    case 0x52654973:  // reiserfs
    case 0x4D44:      // vfat
    case 0x2011BAB0:  // exfat
    case 0x5346544E:  // ntfs
    case 0x794C7630:  // overlayfs: its layers change only under root
      return true;
    default:
      return false;
  }
}

walk_watch::walk_watch() : m_inotify(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {}

walk_watch::~walk_watch() = default;

std::uint64_t walk_watch::watch(const std::vector<passed_entry>& entries) {
  // Numbers start at 1, so 0 never names a watched way.
  if (!m_inotify.valid() || entries.empty() || m_ways.size() >= max_ways) return 0;
  way w;
  // Drops the watches already added for this way, so that their use counts go back down.
  const auto give_up = [&] {
    drop(w);
    return std::uint64_t{0};
  };
  for (const passed_entry& entry : entries) {
    if (entry.path.empty() || entry.path[0] != '/') return give_up();
    if (S_ISDIR(entry.status.st_mode)) {
      struct statfs fs {};
      if (::statfs(entry.path.c_str(), &fs) != 0 ||
          !changes_are_told(static_cast<std::int64_t>(fs.f_type)))
        return give_up();
    }
    const int watch =
        ::inotify_add_watch(m_inotify.get(), entry.path.c_str(), watched_changes | IN_DONT_FOLLOW);
    if (watch < 0) return give_up();
    // inotify returns the same descriptor for an inode that is already watched, so several
    // entries, even in one way, can share it.
    ++m_uses[watch];
    w.watches.push_back(watch);
    w.paths.push_back(entry.path);
    w.names.insert(entry.path);
  }
  const std::uint64_t number = m_next++;
  m_ways.emplace(number, std::move(w));
  return number;
}

bool walk_watch::changed(std::uint64_t number) {
  // Way 0 was never watched, so it always counts as changed, and so does a number that was
  // forgotten.
  if (number == 0) return true;
  take_events();
  const auto found = m_ways.find(number);
  return found == m_ways.end() || found->second.changed;
}

void walk_watch::forget(std::uint64_t number) {
  const auto found = m_ways.find(number);
  if (found == m_ways.end()) return;
  drop(found->second);
  m_ways.erase(found);
}

void walk_watch::drop(way& w) {
  for (const int watch : w.watches) {
    const auto uses = m_uses.find(watch);
    // A watch that the kernel already dropped is no longer counted, so it is skipped.
    if (uses == m_uses.end() || --uses->second > 0) continue;
    m_uses.erase(uses);
    ::inotify_rm_watch(m_inotify.get(), watch);
  }
  w.watches.clear();
}

void walk_watch::take_events() {
  alignas(struct inotify_event) char buffer[16384];
  for (;;) {
    const ssize_t got = ::read(m_inotify.get(), buffer, sizeof buffer);
    if (got <= 0) {
      if (got < 0 && errno == EINTR) continue;
      // EAGAIN: nothing more told. Any other failure: nothing can be trusted.
      if (got == 0 || errno != EAGAIN)
        for (auto& [number, w] : m_ways) w.changed = true;
      return;
    }
    // Each event is a header followed by `len` name bytes; stepping past both reaches the next
    // event.
    for (ssize_t at = 0; at < got;) {
      const auto* event = reinterpret_cast<const struct inotify_event*>(buffer + at);
      at += static_cast<ssize_t>(sizeof(struct inotify_event) + event->len);
      if (event->mask & IN_Q_OVERFLOW) {
        for (auto& [number, w] : m_ways) w.changed = true;
        continue;
      }
      // A watch the kernel dropped (its entry gone, its file system unmounted)
      // tells nothing more.
      if (event->mask & IN_IGNORED) m_uses.erase(event->wd);
      // IN_IGNORED carries no name, so every way holding that watch is marked.
      mark(event->wd, event->len > 0 ? event->name : nullptr);
    }
  }
}

void walk_watch::mark(int watch, const char* name) {
  for (auto& [number, w] : m_ways) {
    if (w.changed) continue;
    for (std::size_t i = 0; i < w.watches.size() && !w.changed; ++i)
      if (w.watches[i] == watch) w.changed = !name || w.names.count(joined(w.paths[i], name)) != 0;
  }
}

}  // namespace pelmo::session
