#include "engine/top_entries.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <system_error>
#include <unordered_map>
#include <utility>

#include "session/owned_fd.hpp"

namespace pelmo::engine {

namespace {

// The error values: one per kind of entry another user owns.
enum foreign_entry : int { link_value = 1, folder_value, file_value };

class foreign_entry_category final : public boost::system::error_category {
 public:
  const char* name() const noexcept override { return "pelmo.top_entry"; }
  std::string message(int value) const override {
    switch (value) {
      case folder_value:
        return "Another user's folder stands where the torrent's files go (not used)";
      case file_value:
        return "Another user's file stands where the torrent's files go (not used)";
      default:
        return "Another user's symbolic link stands where the torrent's files go (not followed)";
    }
  }
};

const foreign_entry_category& category() {
  static const foreign_entry_category one;
  return one;
}

// A folder held open only to make and look at names in it.
session::owned_fd open_top_folder(const std::string& path) {
  return session::owned_fd(
      ::open(path.empty() ? "." : path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
}

top_state state_of(const struct stat& st) {
  if (st.st_uid == ::geteuid() || st.st_uid == 0) return top_state::present;
  if (S_ISLNK(st.st_mode)) return top_state::foreign_link;
  return S_ISDIR(st.st_mode) ? top_state::foreign_folder : top_state::foreign_file;
}

// Pad files lie nowhere, the torrent's own links are made apart, and a file
// renamed to an absolute path is not in the save path.
bool lies_in_save_path(const lt::file_storage& files, lt::file_index_t i) {
  return !files.pad_file_at(i) && !(files.file_flags(i) & lt::file_storage::flag_symlink) &&
         !files.file_absolute_path(i);
}

// The first element of `path` (relative to the save path); `folder` tells whether
// the path goes on below it.
std::string top_of_path(const std::string& path, bool& folder) {
  const std::size_t slash = path.find('/');
  folder = slash != std::string::npos;
  return path.substr(0, slash);
}

}  // namespace

top_state top_state_at(const std::string& folder, const std::string& name) {
  const std::string path = folder.empty() ? name : folder + "/" + name;
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return top_state::missing;
  return state_of(st);
}

top_state claim_top(const std::string& folder, const std::string& name, bool as_folder) {
  std::error_code ec;
  if (!folder.empty()) std::filesystem::create_directories(folder, ec);
  const session::owned_fd dir = open_top_folder(folder);
  if (dir.get() < 0) return top_state::missing;
  int made = -1;
  if (as_folder) {
    made = ::mkdirat(dir.get(), name.c_str(), 0777);
  } else {
    // O_EXCL: a link at the name, even one leading nowhere, is not followed.
    const int file = ::openat(dir.get(), name.c_str(),
                              O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (file >= 0) {
      ::close(file);
      made = 0;
    }
  }
  if (made == 0) return top_state::present;
  if (errno != EEXIST) return top_state::missing;
  struct stat st {};
  if (::fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return top_state::missing;
  return state_of(st);
}

bool is_foreign(top_state state) {
  return state == top_state::foreign_link || state == top_state::foreign_folder ||
         state == top_state::foreign_file;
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
    case top_state::missing:
    case top_state::present:
      break;
  }
  return {};
}

foreign_top top_entries::look(const lt::file_storage& files, const std::string& save_path) {
  m_entries.clear();
  m_missing = 0;
  foreign_top refused;
  std::unordered_map<std::string, std::size_t> index;
  for (const lt::file_index_t i : files.file_range()) {
    if (!lies_in_save_path(files, i)) continue;
    bool folder = false;
    std::string name = top_of_path(files.file_path(i), folder);
    if (name.empty()) continue;
    const auto added = index.emplace(name, m_entries.size());
    if (!added.second) {
      m_entries[added.first->second].folder |= folder;
      continue;
    }
    entry e;
    e.state = top_state_at(save_path, name);
    e.name = std::move(name);
    e.folder = folder;
    if (is_foreign(e.state) && refused.none()) refused = {i, foreign_entry_error(e.state)};
    if (e.state != top_state::present) ++m_missing;
    m_entries.push_back(std::move(e));
  }
  return refused;
}

boost::system::error_code top_entries::claim(const lt::file_storage& files, lt::file_index_t i,
                                             const std::string& save_path) {
  if (m_missing == 0 || !lies_in_save_path(files, i)) return {};
  bool folder = false;
  const std::string name = top_of_path(files.file_path(i), folder);
  for (entry& e : m_entries) {
    if (e.name != name) continue;
    if (e.state == top_state::present) return {};
    e.state = claim_top(save_path, e.name, e.folder);
    if (e.state == top_state::present) --m_missing;
    return foreign_entry_error(e.state);
  }
  return {};
}

boost::system::error_code top_entries::foreign_now(const lt::file_storage& files,
                                                   lt::file_index_t i,
                                                   const std::string& save_path) const {
  if (!lies_in_save_path(files, i)) return {};
  bool folder = false;
  const std::string name = top_of_path(files.file_path(i), folder);
  if (name.empty()) return {};
  return foreign_entry_error(top_state_at(save_path, name));
}

}  // namespace pelmo::engine
