#include "engine/top_entries.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <system_error>
#include <utility>

#include "session/owned_fd.hpp"

namespace pelmo::engine {

namespace {

// The error values: one per kind of entry another user owns, and the folder
// others may write.
enum foreign_entry : int { link_value = 1, folder_value, file_value, open_folder_value };

class foreign_entry_category final : public boost::system::error_category {
 public:
  const char* name() const noexcept override { return "pelmo.top_entry"; }
  std::string message(int value) const override {
    switch (value) {
      case folder_value:
        return "Another user's folder stands where the torrent's files go (not used)";
      case file_value:
        return "Another user's file stands where the torrent's files go (not used)";
      case open_folder_value:
        return "A folder other users can write stands where the torrent's files go (not used)";
      default:
        return "Another user's symbolic link stands where the torrent's files go (not followed)";
    }
  }
};

const foreign_entry_category& category() {
  static const foreign_entry_category one;
  return one;
}

// The folders made here: writable by us alone, the rest as the umask gives.
constexpr mode_t own_folder_mode = 0755;

// A folder held open only to make and look at names in it; the save path is made
// first when missing (the user chose it).
session::owned_fd open_save_folder(const std::string& path, bool make) {
  std::error_code ec;
  if (make && !path.empty()) std::filesystem::create_directories(path, ec);
  return session::owned_fd(
      ::open(path.empty() ? "." : path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
}

top_state state_of(const struct stat& st) {
  if (st.st_uid != ::geteuid() && st.st_uid != 0) {
    if (S_ISLNK(st.st_mode)) return top_state::foreign_link;
    return S_ISDIR(st.st_mode) ? top_state::foreign_folder : top_state::foreign_file;
  }
  // Sticky or not: whoever may write it may add a name to it.
  if (S_ISDIR(st.st_mode) && (st.st_mode & (S_IWGRP | S_IWOTH))) return top_state::open_folder;
  return top_state::present;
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
  const session::owned_fd dir = open_save_folder(folder, true);
  if (dir.get() < 0) return top_state::missing;
  return as_folder ? make_folder_in(dir.get(), name) : make_file_in(dir.get(), name);
}

bool is_foreign(top_state state) {
  return state == top_state::foreign_link || state == top_state::foreign_folder ||
         state == top_state::foreign_file || state == top_state::open_folder;
}

boost::system::error_code foreign_link_error() { return {link_value, category()}; }

boost::system::error_code foreign_entry_error(top_state state) {
  switch (state) {
    case top_state::foreign_link:
      return foreign_link_error();
    case top_state::foreign_folder:
      return {folder_value, category()};
    case top_state::foreign_file:
      return {file_value, category()};
    case top_state::open_folder:
      return {open_folder_value, category()};
    case top_state::missing:
    case top_state::present:
      break;
  }
  return {};
}

foreign_top top_entries::look(const lt::file_storage& files, const std::string& save_path,
                              bool leaves) {
  m_entries.clear();
  m_missing = 0;
  foreign_top refused;
  const session::owned_fd dir = open_save_folder(save_path, false);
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
        if (refused.none()) refused = {i, foreign_entry_error(found->second)};
        stopped = true;
        return false;
      }
      below_missing = below_missing || found->second == top_state::missing;
      return true;
    });
    if (!leaves || stopped || below_missing || path.find('/') == std::string::npos) continue;
    const top_state file = state_in(dir.get(), path);
    if (is_foreign(file) && file != top_state::open_folder && refused.none())
      refused = {i, foreign_entry_error(file)};
  }
  return refused;
}

boost::system::error_code top_entries::claim(const lt::file_storage& files, lt::file_index_t i,
                                             const std::string& save_path, bool top_file) {
  if (m_missing == 0 || !lies_in_save_path(files, i)) return {};
  session::owned_fd dir;
  bool opened = false;
  top_state last = top_state::present;
  each_entry_to(files.file_path(i), [&](const std::string& entry, bool folder) {
    auto found = m_entries.find(entry);
    last = found == m_entries.end() ? top_state::missing : found->second;
    if (last != top_state::missing) return last == top_state::present;
    if (!folder && !top_file) return false;
    if (!opened) {
      dir = open_save_folder(save_path, true);
      opened = true;
    }
    last = dir.get() < 0 ? top_state::missing
           : folder      ? make_folder_in(dir.get(), entry)
                         : make_file_in(dir.get(), entry);
    if (found == m_entries.end()) {
      m_entries.emplace(entry, last);
      if (last != top_state::present) ++m_missing;
    } else {
      found->second = last;
      if (last == top_state::present) --m_missing;
    }
    return last == top_state::present;
  });
  return foreign_entry_error(last);
}

boost::system::error_code top_entries::foreign_now(const lt::file_storage& files,
                                                   lt::file_index_t i,
                                                   const std::string& save_path) const {
  if (!lies_in_save_path(files, i)) return {};
  top_state last = top_state::present;
  each_entry_to(files.file_path(i), [&](const std::string& entry, bool) {
    last = top_state_at(save_path, entry);
    return last == top_state::present;
  });
  return foreign_entry_error(last);
}

}  // namespace pelmo::engine
