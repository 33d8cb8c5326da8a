#include "engine/top_entries.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <utility>
#include <vector>

#include "session/owned_fd.hpp"

namespace pelmo::engine {

namespace {

// `entry` (a path relative to the save path) as the user knows it.
std::string path_in(const std::string& save_path, const std::string& entry) {
  if (save_path.empty()) return entry;
  return save_path.back() == '/' ? save_path + entry : save_path + "/" + entry;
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

bool lies_in_save_path(const lt::file_storage& files, lt::file_index_t i) {
  return !files.pad_file_at(i) && !(files.file_flags(i) & lt::file_storage::flag_symlink) &&
         !files.file_absolute_path(i);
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
        const top_state state = below_missing ? top_state::missing : top_state_in(dir.get(), entry);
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
    const top_state file = top_state_in(dir.get(), path);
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
           : folder          ? make_top_folder_in(save.dir.get(), entry)
                             : make_top_file_in(save.dir.get(), entry);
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
