#include "engine/top_entries.hpp"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <deque>
#include <filesystem>
#include <mutex>
#include <system_error>
#include <utility>

#include "session/entry_trust.hpp"
#include "session/owned_fd.hpp"

namespace pelmo::engine {

namespace {

// An error's value: the state it tells in the low bits, above them the index of
// its text in the table (0: none kept, the state's plain text).
constexpr int state_bits = 3;
constexpr int state_mask = (1 << state_bits) - 1;

// The texts of the errors given so far, each once: a torrent refused again and
// again names the same entry. Bounded: past it errors keep the plain text.
class entry_texts {
 public:
  static constexpr std::size_t max_texts = 4096;

  int keep(const std::string& text) {
    const std::lock_guard<std::mutex> lock(m_mutex);
    const auto found = m_index.find(text);
    if (found != m_index.end()) return found->second;
    if (m_texts.size() >= max_texts) return 0;
    m_texts.push_back(text);
    const int index = static_cast<int>(m_texts.size());
    m_index.emplace(text, index);
    return index;
  }
  std::string at(int index) const {
    const std::lock_guard<std::mutex> lock(m_mutex);
    if (index <= 0 || static_cast<std::size_t>(index) > m_texts.size()) return {};
    return m_texts[static_cast<std::size_t>(index) - 1];
  }

 private:
  mutable std::mutex m_mutex;
  // Guarded by m_mutex.
  std::vector<std::string> m_texts;
  std::unordered_map<std::string, int> m_index;
};

entry_texts& texts() {
  static entry_texts one;
  return one;
}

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

class foreign_entry_category final : public boost::system::error_category {
 public:
  const char* name() const noexcept override { return "pelmo.top_entry"; }
  std::string message(int value) const override {
    std::string text = texts().at(value >> state_bits);
    return text.empty() ? plain_text(static_cast<top_state>(value & state_mask)) : text;
  }
};

const foreign_entry_category& category() {
  static const foreign_entry_category one;
  return one;
}

// How to mend a folder others may write at `path`: by whom they may.
std::string open_folder_mend(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0 && !(st.st_mode & S_IWOTH) && (st.st_mode & S_IWGRP))
    return "its group " + session::group_name(st.st_gid) +
           " holds other accounts: make it writable by you alone (chmod g-w) and try again";
  return "make it writable by you alone (chmod go-w) and try again";
}

std::string text_of(top_state state, const std::string& path) {
  std::string text = plain_text(state) + ": " + path + "; ";
  switch (state) {
    case top_state::foreign_link:
      return text + "remove it or choose another download folder";
    case top_state::open_folder:
      return text + open_folder_mend(path);
    case top_state::exposed:
      return text +
             "make it writable by you alone (chmod go-w) or sticky (chmod +t), or choose another "
             "download folder";
    default:
      return text + "move it away or choose another download folder";
  }
}

// The folders made here: writable by us alone, the rest as the umask gives.
constexpr mode_t own_folder_mode = 0755;
constexpr int max_link_hops = 40;
// Entries are only looked at and named: search permission on the way is enough.
constexpr int look_flags = O_PATH | O_NOFOLLOW | O_CLOEXEC;

top_state state_of(const struct stat& st) {
  if (!session::ours_or_roots(st)) {
    if (S_ISLNK(st.st_mode)) return top_state::foreign_link;
    return S_ISDIR(st.st_mode) ? top_state::foreign_folder : top_state::foreign_file;
  }
  // Sticky or not: whoever may write it may add a name to it.
  if (S_ISDIR(st.st_mode) && session::writable_by_others(st)) return top_state::open_folder;
  return top_state::present;
}

// The save path as walked: its folder open when it was reached and may be used,
// else why not and where.
struct walked_path {
  session::owned_fd dir;
  top_state state = top_state::missing;
  std::string at;  // the entry at fault
};

// The names of `path` in order, "." and empty ones left out.
std::deque<std::string> names_of(const std::string& path) {
  std::deque<std::string> names;
  std::size_t from = 0;
  while (from <= path.size()) {
    std::size_t slash = path.find('/', from);
    if (slash == std::string::npos) slash = path.size();
    if (slash > from && path.compare(from, slash - from, ".") != 0)
      names.push_back(path.substr(from, slash - from));
    from = slash + 1;
  }
  return names;
}

// Walks `path` from the root as the kernel would resolve it, one entry at a
// time, each opened without following it and judged by `session::ours_or_roots`
// and, for the folder it lies in, `session::others_may_replace_in`; a missing
// folder is made there with `make`. ".." goes back to the folder the walk came
// from, as the kernel takes it.
walked_path walk_save_path(const std::string& save_path, bool make) {
  walked_path out;
  const auto refuse = [&out](top_state state, const std::string& at) {
    out.state = state;
    out.at = at.empty() ? "/" : at;
    return std::move(out);
  };
  std::string path = save_path.empty() ? "." : save_path;
  if (path[0] != '/') {
    std::error_code ec;
    path = std::filesystem::current_path(ec).string() + "/" + path;
    if (ec) return out;
  }
  // The folders entered, from the root: each open, its path ("" for the root)
  // and what it is.
  struct folder {
    session::owned_fd fd;
    std::string path;
    struct stat st {};
  };
  std::vector<folder> way;
  const auto from_root = [&way] {
    way.clear();
    folder root;
    root.fd.reset(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
    const bool opened = root.fd.valid() && ::fstat(root.fd.get(), &root.st) == 0;
    way.push_back(std::move(root));
    return opened;
  };
  // Opening without following triggers no automount: a look that follows first
  // mounts what the path crosses.
  struct stat ignored {};
  ::stat(path.c_str(), &ignored);
  if (!from_root()) return out;
  std::deque<std::string> left = names_of(path);
  int hops = 0;
  while (!left.empty()) {
    const std::string name = std::move(left.front());
    left.pop_front();
    if (name == "..") {
      if (way.size() > 1) way.pop_back();
      continue;
    }
    const int here = way.back().fd.get();
    const std::string here_path = way.back().path;
    // Whatever stands at the name, or is made there, others may put theirs in its
    // place.
    const bool replaceable = session::others_may_replace_in(way.back().st);
    session::owned_fd entry(::openat(here, name.c_str(), look_flags));
    if (!entry.valid() && errno == ENOENT) {
      if (replaceable) return refuse(top_state::exposed, here_path);
      if (make && (::mkdirat(here, name.c_str(), own_folder_mode) == 0 || errno == EEXIST))
        entry.reset(::openat(here, name.c_str(), look_flags));
    }
    struct stat st {};
    // Missing, out of reach or not a folder: the engine says why when it gets there.
    if (!entry.valid() || ::fstat(entry.get(), &st) != 0) return out;
    const std::string at = here_path + "/" + name;
    if (!session::ours_or_roots(st)) return refuse(state_of(st), at);
    if (replaceable) return refuse(top_state::exposed, here_path);
    if (S_ISLNK(st.st_mode)) {
      std::vector<char> text(PATH_MAX);
      const ssize_t length = ::readlinkat(entry.get(), "", text.data(), text.size());
      if (length <= 0 || static_cast<std::size_t>(length) >= text.size() || ++hops > max_link_hops)
        return out;
      const std::string target(text.data(), static_cast<std::size_t>(length));
      const std::deque<std::string> names = names_of(target);
      left.insert(left.begin(), names.begin(), names.end());
      if (target[0] == '/' && !from_root()) return out;
      continue;
    }
    if (!S_ISDIR(st.st_mode)) return out;
    folder next;
    next.fd = std::move(entry);
    next.path = at;
    next.st = st;
    way.push_back(std::move(next));
  }
  out.dir = std::move(way.back().fd);
  out.state = top_state::present;
  return out;
}

// `entry` (a path relative to the save path) as the user knows it.
std::string path_in(const std::string& save_path, const std::string& entry) {
  if (save_path.empty()) return entry;
  return save_path.back() == '/' ? save_path + entry : save_path + "/" + entry;
}

// What stands at `path` in the folder open at `dir`, a link at its end not followed.
top_state state_in(int dir, const std::string& path) {
  struct stat st {};
  if (::fstatat(dir, path.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return top_state::missing;
  return state_of(st);
}

// Makes the folder `path` in `dir` when nothing is there; what stands there then.
top_state make_folder_in(int dir, const std::string& path) {
  if (::mkdirat(dir, path.c_str(), own_folder_mode) == 0) return top_state::present;
  if (errno != EEXIST) return top_state::missing;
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
  const std::string path = folder.empty() ? name : folder + "/" + name;
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return top_state::missing;
  return state_of(st);
}

top_state claim_top(const std::string& folder, const std::string& name, bool as_folder) {
  const walked_path save = walk_save_path(folder, true);
  if (!save.dir.valid()) return save.state;
  return as_folder ? make_folder_in(save.dir.get(), name) : make_file_in(save.dir.get(), name);
}

bool is_foreign(top_state state) {
  return state != top_state::missing && state != top_state::present;
}

boost::system::error_code foreign_entry_error(top_state state, const std::string& path) {
  if (!is_foreign(state)) return {};
  const int text = texts().keep(text_of(state, path));
  return {(text << state_bits) | static_cast<int>(state), category()};
}

top_state fault_of(const boost::system::error_code& error) {
  if (error.category() != category()) return top_state::present;
  return static_cast<top_state>(error.value() & state_mask);
}

foreign_top top_entries::look(const lt::file_storage& files, const std::string& save_path,
                              bool leaves, bool make_save_path) {
  m_entries.clear();
  m_missing = 0;
  foreign_top refused;
  walked_path save = walk_save_path(save_path, make_save_path);
  if (is_foreign(save.state)) {
    // Nothing of the torrent is reached through it: every file is refused.
    for (const lt::file_index_t i : files.file_range()) {
      if (!lies_in_save_path(files, i)) continue;
      ++m_missing;
      if (refused.none()) refused = {i, foreign_entry_error(save.state, save.at)};
    }
    return refused;
  }
  const session::owned_fd dir = std::move(save.dir);
  for (const lt::file_index_t i : files.file_range()) {
    if (!lies_in_save_path(files, i)) continue;
    const std::string path = files.file_path(i);
    // Below a missing folder all is missing: nothing to look at, all to make.
    bool below_missing = dir.get() < 0;
    bool stopped = false;
    each_entry_to(path, [&](const std::string& entry, bool) {
      auto found = m_entries.find(entry);
      if (found == m_entries.end()) {
        const top_state state = below_missing ? top_state::missing : state_in(dir.get(), entry);
        found = m_entries.emplace(entry, state).first;
        if (state != top_state::present) ++m_missing;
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
    if (!leaves || stopped || below_missing || path.find('/') == std::string::npos) continue;
    const top_state file = state_in(dir.get(), path);
    if (is_foreign(file) && file != top_state::open_folder && refused.none())
      refused = {i, foreign_entry_error(file, path_in(save_path, path))};
  }
  return refused;
}

boost::system::error_code top_entries::claim(const lt::file_storage& files, lt::file_index_t i,
                                             const std::string& save_path, bool top_file) {
  if (m_missing == 0 || !lies_in_save_path(files, i)) return {};
  walked_path save;
  bool walked = false;
  top_state last = top_state::present;
  std::string at;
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
  return foreign_entry_error(last, at);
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
