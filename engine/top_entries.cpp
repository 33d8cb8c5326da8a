#include "engine/top_entries.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <system_error>
#include <unordered_map>
#include <utility>
#include <vector>

#include "session/entry_trust.hpp"
#include "session/made_folder.hpp"
#include "session/owned_fd.hpp"
#include "session/path_walk.hpp"
#include "session/path_walk_watch.hpp"

namespace pelmo::engine {

namespace {

std::string plain_text(top_state state) {
  switch (state) {
    case top_state::foreign_folder:
      return "Another user's folder stands where the torrent's files go (not used)";
    case top_state::foreign_file:
      return "Another user's file stands where the torrent's files go (not used)";
    case top_state::open_folder:
      return "A folder other users can write stands where the torrent's files go (not used)";
    case top_state::exposed:
      return "The way to the download folder passes a folder other users can write, who can "
             "replace what follows it (not trusted)";
    case top_state::foreign_link:
    case top_state::missing:
    case top_state::present:
      break;
  }
  return "Another user's symbolic link stands where the torrent's files go (not followed)";
}

// An error's category holds its text: the entry's path and how to mend it. Its
// value is the state it tells. One category per text, kept for the process's life
// (an error may be held anywhere, as long as it likes): a torrent refused again and
// again names the same entry and gets the same one.
class foreign_entry_category final : public boost::system::error_category {
 public:
  explicit foreign_entry_category(std::string text) : m_text(std::move(text)) {}
  const char* name() const noexcept override { return "pelmo.top_entry"; }
  std::string message(int value) const override {
    return m_text.empty() ? plain_text(static_cast<top_state>(value)) : m_text;
  }

 private:
  const std::string m_text;
};

const foreign_entry_category& category_for(const std::string& text) {
  static std::mutex mutex;
  // Never destroyed: errors may still be read while the program exits.
  static auto* const kept =
      new std::unordered_map<std::string, std::unique_ptr<foreign_entry_category>>;
  const std::lock_guard<std::mutex> lock(mutex);
  auto& one = (*kept)[text];
  if (!one) one = std::make_unique<foreign_entry_category>(text);
  return *one;
}

// `path` as one word of a shell's command line.
std::string shell_word(const std::string& path) {
  std::string word = "'";
  for (const char c : path) word += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return word + "'";
}

// How to mend a folder others may write at `path`: by whom they may. `then` ends
// the text.
std::string open_folder_mend(const std::string& path, const std::string& then) {
  struct stat st {};
  const session::other_writer who =
      ::lstat(path.c_str(), &st) == 0
          ? session::who_else_writes(st, {AT_FDCWD, path.c_str(), false})
          : session::other_writer{session::other_writer::everyone};
  switch (who.kind) {
    case session::other_writer::group:
      return "its group " + session::group_name(who.id) +
             " holds other accounts: make it writable by you alone (chmod g-w) or sticky "
             "(chmod +t)" +
             then;
    case session::other_writer::listed_user:
      return "its access list lets the account " + session::user_name(who.id) +
             " write it: remove that entry (setfacl -x u:" + session::user_name(who.id) + " " +
             shell_word(path) + ") or make the folder sticky (chmod +t)" + then;
    case session::other_writer::listed_group:
      return "its access list lets the group " + session::group_name(who.id) +
             ", which holds other accounts, write it: remove that entry (setfacl -x g:" +
             session::group_name(who.id) + " " + shell_word(path) +
             ") or make the folder sticky (chmod +t)" + then;
    default:
      return "make it writable by you alone (chmod go-w) or sticky (chmod +t)" + then;
  }
}

// The text naming every folder of `paths` (two or more) others may write, and the
// one command that mends them all: in a sticky folder what is ours stays ours.
std::string open_folders_text(const std::vector<std::string>& paths) {
  std::string named;
  std::string command = "chmod +t --";
  for (const std::string& path : paths) {
    named += (named.empty() ? "" : ", ") + path;
    command += " " + shell_word(path);
  }
  return "Folders other users can write stand where the torrent's files go (not used): " + named +
         "; make them sticky with one command and try again: " + command;
}

std::string text_of(top_state state, const std::string& path, bool above) {
  if (above && state == top_state::foreign_folder)
    return "The way to the download folder passes another account's folder (not used): " + path +
           "; choose a download folder whose folders above it are yours or root's";
  std::string text = plain_text(state) + ": " + path + "; ";
  switch (state) {
    case top_state::foreign_link:
      return text + "remove it or choose another download folder";
    case top_state::open_folder:
      return text + open_folder_mend(path, " and try again");
    case top_state::exposed:
      return text + open_folder_mend(path, ", or choose another download folder");
    default:
      return text + "move it away or choose another download folder";
  }
}

top_state state_of(const struct stat& st, session::entry_place at) {
  if (!session::ours_or_roots(st)) {
    if (S_ISLNK(st.st_mode)) return top_state::foreign_link;
    return S_ISDIR(st.st_mode) ? top_state::foreign_folder : top_state::foreign_file;
  }
  // A shared folder is used only when it is sticky: there nobody else may rename
  // or remove what is ours in it, and what is theirs is not used.
  if (S_ISDIR(st.st_mode) && session::others_may_replace_in(st, at)) return top_state::open_folder;
  return top_state::present;
}

// Whether the verdict on `st` at `path` hangs on more than its status shows: who
// its group holds, and its access list.
bool hangs_on_groups(const struct stat& st) {
  return (st.st_mode & S_IWGRP) && !(st.st_mode & S_IWOTH);
}

// The save paths walked and used lately, by user and path, each with the way the
// walk went: while every entry of it still stands as it did (and the same verdict
// where a group or an access list counts), the walk would go the same way to the
// same folder, and need not be done again. Where the kernel tells of changes (see
// `session::walk_watch`), a way it told nothing of still stands, and only what
// hangs on groups is asked again; elsewhere each entry is looked at again
// (`session::still_standing`). Nothing is held open meanwhile but the watch (a
// disk stays free to unmount). Any thread (one mutex).
class walk_memory {
 public:
  // The folder `path` leads to, opened, when its way is still as kept; invalid
  // otherwise.
  session::owned_fd find(uid_t user, const std::string& path) {
    const std::lock_guard<std::mutex> lock(m_mutex);
    const auto found = m_ways.find({user, path});
    if (found == m_ways.end()) return session::owned_fd();
    const kept& way = found->second;
    // A way watched and told of a change is walked again, and watched anew.
    const bool told_unchanged = way.watch != 0 && !m_watch.changed(way.watch);
    bool same = way.watch == 0 || told_unchanged;
    for (std::size_t i = 0; same && i < way.entries.size(); ++i)
      same = (told_unchanged || session::still_standing(way.entries[i])) &&
             same_verdict(way.entries[i], way.open[i]);
    session::owned_fd dir;
    struct stat st {};
    if (same)
      dir.reset(
          ::open(way.entries.back().path.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (dir.valid() && ::fstat(dir.get(), &st) == 0 &&
        st.st_dev == way.entries.back().status.st_dev &&
        st.st_ino == way.entries.back().status.st_ino)
      return dir;
    m_watch.forget(way.watch);
    m_ways.erase(found);
    return session::owned_fd();
  }
  void keep(uid_t user, const std::string& path, std::vector<session::passed_entry> entries) {
    if (entries.empty() || !S_ISDIR(entries.back().status.st_mode)) return;
    kept way;
    // Asked before the lock: a group's accounts may come from a network directory.
    for (const session::passed_entry& entry : entries)
      way.open.push_back(hangs_on_groups(entry.status) &&
                         session::writable_by_others(entry.status, {AT_FDCWD, entry.path.c_str()}));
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
    way.watch = m_watch.watch(entries);
    // A change between the walk and the watch is not told: the way is looked at
    // once more, after the watch began.
    if (way.watch != 0) {
      for (const session::passed_entry& entry : entries) {
        if (session::still_standing(entry)) continue;
        m_watch.forget(way.watch);
        return;
      }
    }
    way.entries = std::move(entries);
    m_ways[{user, path}] = std::move(way);
  }

 private:
  static constexpr std::size_t max_ways = 64;
  struct kept {
    std::vector<session::passed_entry> entries;  // the last: the save folder
    std::vector<bool> open;   // each entry's `writable_by_others`, where groups count
    std::uint64_t watch = 0;  // its number in m_watch; 0: not watched
  };
  // Whether `entry`'s verdict where groups count is still `open`.
  static bool same_verdict(const session::passed_entry& entry, bool open) {
    return !hangs_on_groups(entry.status) ||
           session::writable_by_others(entry.status, {AT_FDCWD, entry.path.c_str()}) == open;
  }
  std::mutex m_mutex;
  // Guarded by m_mutex.
  std::map<std::pair<uid_t, std::string>, kept> m_ways;
  session::walk_watch m_watch;
};

walk_memory& memory() {
  // Never destroyed: the engine's threads may still walk while the program exits.
  static walk_memory* const one = new walk_memory;
  return *one;
}

}  // namespace

walked_path walk_save_path(const std::string& save_path, bool make) {
  walked_path out;
  std::string path = save_path.empty() ? "." : save_path;
  if (path[0] != '/') {
    std::error_code ec;
    path = std::filesystem::current_path(ec).string() + "/" + path;
    if (ec) return out;
  }
  const auto refuse = [&out](top_state state, const std::string& at) {
    out.state = state;
    out.at = at.empty() ? "/" : at;
    return session::walk_verdict::stop;
  };
  const auto judge = [&](const session::walk_entry& e) {
    // Whatever stands at the name, or is made there, others may put theirs in its
    // place.
    const bool replaceable = session::others_may_replace_in(*e.folder_status, {e.folder, ""});
    if (e.fd < 0) {
      if (e.error != ENOENT) return session::walk_verdict::stop;
      if (replaceable) return refuse(top_state::exposed, *e.folder_path);
      if (!make) return session::walk_verdict::stop;
      const int made = session::make_download_folder(e.folder, *e.name);
      if (made == 0 || made == EEXIST) return session::walk_verdict::made;
      return session::walk_verdict::stop;
    }
    if (!session::ours_or_roots(*e.status)) {
      out.above = !e.last && S_ISDIR(e.status->st_mode);
      return refuse(state_of(*e.status, {e.folder, e.name->c_str()}), e.path());
    }
    if (replaceable) return refuse(top_state::exposed, *e.folder_path);
    // Anything else than a folder or a link on the way: the engine says why when
    // it gets there.
    if (S_ISLNK(e.status->st_mode) || S_ISDIR(e.status->st_mode))
      return session::walk_verdict::go_on;
    return session::walk_verdict::stop;
  };
  const uid_t user = session::our_uid();
  out.dir = memory().find(user, path);
  if (out.dir.valid()) {
    out.state = top_state::present;
    return out;
  }
  // Opening without following triggers no automount: a look that follows first
  // mounts what the path crosses.
  struct stat ignored {};
  ::stat(path.c_str(), &ignored);
  std::vector<session::passed_entry> passed;
  session::walk_result walked = session::walk_path(path, judge, AT_FDCWD, ".", &passed);
  if (!walked.valid()) return out;
  // The save folder itself is held to the rule of the folders below it.
  if (session::others_may_replace_in(walked.status, {walked.folder.get(), ""})) {
    refuse(top_state::open_folder, walked.path);
    return out;
  }
  memory().keep(user, path, std::move(passed));
  out.dir = std::move(walked.folder);
  out.state = top_state::present;
  return out;
}

namespace {

// `entry` (a path relative to the save path) as the user knows it.
std::string path_in(const std::string& save_path, const std::string& entry) {
  if (save_path.empty()) return entry;
  return save_path.back() == '/' ? save_path + entry : save_path + "/" + entry;
}

// What stands at `path` in the folder open at `dir`, a link at its end not followed.
top_state state_in(int dir, const std::string& path) {
  struct stat st {};
  if (::fstatat(dir, path.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return top_state::missing;
  return state_of(st, {dir, path.c_str()});
}

// Makes the folder `path` in `dir` when nothing is there; what stands there then.
top_state make_folder_in(int dir, const std::string& path) {
  if (const int error = session::make_download_folder(dir, path)) {
    if (error != EEXIST) return top_state::missing;
  } else {
    return top_state::present;
  }
  return state_in(dir, path);
}

// Makes an empty file at `path` in `dir` when nothing is there; what stands there
// then. O_EXCL: a link at the name, even one leading nowhere, is not followed.
top_state make_file_in(int dir, const std::string& path) {
  const int file =
      ::openat(dir, path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (file >= 0) {
    ::close(file);
    return top_state::present;
  }
  if (errno != EEXIST) return top_state::missing;
  return state_in(dir, path);
}

// Pad files lie nowhere, the torrent's own links are made apart, and a file
// renamed to an absolute path is not in the save path.
bool lies_in_save_path(const lt::file_storage& files, lt::file_index_t i) {
  return !files.pad_file_at(i) && !(files.file_flags(i) & lt::file_storage::flag_symlink) &&
         !files.file_absolute_path(i);
}

// Calls `visit(entry, folder)` for each entry on the way to `path` (relative to
// the save path), from the top: each folder ("X", "X/sub"), then the file itself
// when it lies in the save path itself; stops when `visit` answers false.
template <typename Visit>
void each_entry_to(const std::string& path, Visit visit) {
  std::size_t slash = path.find('/');
  if (slash == std::string::npos) {
    if (!path.empty()) visit(path, false);
    return;
  }
  for (; slash != std::string::npos; slash = path.find('/', slash + 1))
    if (!visit(path.substr(0, slash), true)) return;
}

}  // namespace

top_state top_state_at(const std::string& folder, const std::string& name) {
  const session::owned_fd dir(
      ::open(folder.empty() ? "." : folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!dir.valid()) return top_state::missing;
  return state_in(dir.get(), name);
}

top_state folder_state(int dir) {
  struct stat st {};
  if (::fstat(dir, &st) != 0) return top_state::missing;
  return state_of(st, {dir, ""});
}

top_state claim_top(const std::string& folder, const std::string& name, bool as_folder) {
  const walked_path save = walk_save_path(folder, true);
  if (!save.dir.valid()) return save.state;
  return as_folder ? make_folder_in(save.dir.get(), name) : make_file_in(save.dir.get(), name);
}

bool is_foreign(top_state state) {
  return state != top_state::missing && state != top_state::present;
}

boost::system::error_code foreign_entry_error(top_state state, const std::string& path,
                                              bool above) {
  if (!is_foreign(state)) return {};
  return {static_cast<int>(state), category_for(text_of(state, path, above))};
}

boost::system::error_code open_folders_error(const std::vector<std::string>& paths) {
  if (paths.empty()) return {};
  if (paths.size() == 1) return foreign_entry_error(top_state::open_folder, paths.front());
  return {static_cast<int>(top_state::open_folder), category_for(open_folders_text(paths))};
}

top_state fault_of(const boost::system::error_code& error) {
  if (!dynamic_cast<const foreign_entry_category*>(&error.category())) return top_state::present;
  return static_cast<top_state>(error.value());
}

foreign_top top_entries::look(const lt::file_storage& files, const std::string& save_path,
                              bool leaves, bool make_save_path) {
  m_entries.clear();
  m_missing = 0;
  foreign_top refused;
  // Folders of ours (or root's) others may write: all are named at once, as one
  // `chmod +t` mends them all. Below one, entries are looked at only to name them.
  std::vector<std::string> open;
  lt::file_index_t first_open{-1};
  walked_path save = walk_save_path(save_path, make_save_path);
  session::owned_fd dir = std::move(save.dir);
  if (save.state == top_state::open_folder && !save.above) {
    open.push_back(save.at);
    dir.reset(::open(save.at.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  } else if (is_foreign(save.state)) {
    // Nothing of the torrent is reached through it: every file is refused.
    for (const lt::file_index_t i : files.file_range()) {
      if (!lies_in_save_path(files, i)) continue;
      ++m_missing;
      if (refused.none()) refused = {i, foreign_entry_error(save.state, save.at, save.above)};
    }
    return refused;
  }
  for (const lt::file_index_t i : files.file_range()) {
    if (!lies_in_save_path(files, i)) continue;
    const std::string path = files.file_path(i);
    // Below a missing folder all is missing: nothing to look at, all to make.
    bool below_missing = dir.get() < 0;
    bool below_open = save.state == top_state::open_folder;
    bool stopped = false;
    each_entry_to(path, [&](const std::string& entry, bool) {
      auto found = m_entries.find(entry);
      const bool first_look = found == m_entries.end();
      if (first_look) {
        const top_state state = below_missing ? top_state::missing : state_in(dir.get(), entry);
        found = m_entries.emplace(entry, state).first;
        if (state != top_state::present) ++m_missing;
      }
      if (found->second == top_state::open_folder) {
        if (first_look) open.push_back(path_in(save_path, entry));
        below_open = true;
        return true;
      }
      if (is_foreign(found->second)) {
        if (refused.none())
          refused = {i, foreign_entry_error(found->second, path_in(save_path, entry))};
        stopped = true;
        return false;
      }
      below_missing = below_missing || found->second == top_state::missing;
      return true;
    });
    if (below_open && first_open == lt::file_index_t(-1)) first_open = i;
    if (!leaves || stopped || below_open || below_missing || path.find('/') == std::string::npos)
      continue;
    const top_state file = state_in(dir.get(), path);
    if (is_foreign(file) && file != top_state::open_folder && refused.none())
      refused = {i, foreign_entry_error(file, path_in(save_path, path))};
  }
  if (refused.none() && !open.empty()) refused = {first_open, open_folders_error(open)};
  return refused;
}

boost::system::error_code top_entries::claim(const lt::file_storage& files, lt::file_index_t i,
                                             const std::string& save_path, bool top_file) {
  if (m_missing == 0 || !lies_in_save_path(files, i)) return {};
  walked_path save;
  bool walked = false;
  top_state last = top_state::present;
  std::string at;
  bool above = false;
  each_entry_to(files.file_path(i), [&](const std::string& entry, bool folder) {
    auto found = m_entries.find(entry);
    last = found == m_entries.end() ? top_state::missing : found->second;
    at = path_in(save_path, entry);
    if (last != top_state::missing) return last == top_state::present;
    if (!folder && !top_file) return false;
    if (!walked) {
      save = walk_save_path(save_path, true);
      walked = true;
    }
    if (is_foreign(save.state)) {
      last = save.state;
      at = save.at;
      above = save.above;
      return false;
    }
    last = !save.dir.valid() ? top_state::missing
           : folder          ? make_folder_in(save.dir.get(), entry)
                             : make_file_in(save.dir.get(), entry);
    if (found == m_entries.end()) {
      m_entries.emplace(entry, last);
      if (last != top_state::present) ++m_missing;
    } else {
      found->second = last;
      if (last == top_state::present) --m_missing;
    }
    return last == top_state::present;
  });
  return foreign_entry_error(last, at, above);
}

boost::system::error_code top_entries::foreign_now(const lt::file_storage& files,
                                                   lt::file_index_t i,
                                                   const std::string& save_path) const {
  if (!lies_in_save_path(files, i)) return {};
  top_state last = top_state::present;
  std::string at;
  each_entry_to(files.file_path(i), [&](const std::string& entry, bool) {
    last = top_state_at(save_path, entry);
    at = path_in(save_path, entry);
    return last == top_state::present;
  });
  return foreign_entry_error(last, at);
}

}  // namespace pelmo::engine
