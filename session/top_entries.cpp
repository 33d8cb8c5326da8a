/*
 * Protects the first path element of each torrent file in the save path from symbolic links owned
 * by another user. look() gathers the distinct top names, checks each with lstat, counts the ones
 * not present and reports the first file under a foreign link. claim() then creates a missing
 * entry just before a write, using mkdirat or an O_EXCL openat relative to a held folder
 * descriptor. foreign_now() checks one file's top entry again on demand. claim only acts on
 * entries that look recorded, so look must run first.
 */
#include "session/top_entries.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <system_error>
#include <unordered_map>
#include <utility>

#include "session/owned_fd.hpp"

namespace pelmo::session {

namespace {

// Every code in this category gives the same message; foreign_link_error uses value 1.
class foreign_link_category final : public boost::system::error_category {
 public:
  const char* name() const noexcept override { return "pelmo.top_entry"; }
  std::string message(int) const override {
    return "Another user's symbolic link stands where the torrent's files go (not followed)";
  }
};

// A folder held open only to make and look at names in it.
owned_fd open_top_folder(const std::string& path) {
  // An empty folder means the working folder, matching top_state_at; O_PATH gives a descriptor
  // used only as the base for the *at calls.
  return owned_fd(::open(path.empty() ? "." : path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
}

top_state state_of(const struct stat& st) {
  // Only a link owned by someone other than the effective user is foreign; files and folders of
  // any owner count as present.
  return S_ISLNK(st.st_mode) && st.st_uid != ::geteuid() ? top_state::foreign_link
                                                         : top_state::present;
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
  // For "album/cd1/a.flac" this gives "album" with folder true; for "readme.txt" substr with npos
  // keeps the whole path and folder is false.
  const std::size_t slash = path.find('/');
  folder = slash != std::string::npos;
  return path.substr(0, slash);
}

}  // namespace

top_state top_state_at(const std::string& folder, const std::string& name) {
  const std::string path = folder.empty() ? name : folder + "/" + name;
  struct stat st {};
  // Any lstat failure, not only a missing name, reads as missing.
  if (::lstat(path.c_str(), &st) != 0) return top_state::missing;
  return state_of(st);
}

top_state claim_top(const std::string& folder, const std::string& name, bool as_folder) {
  std::error_code ec;
  // Errors are ignored here; a folder that still does not exist makes the open below fail.
  if (!folder.empty()) std::filesystem::create_directories(folder, ec);
  const owned_fd dir = open_top_folder(folder);
  if (dir.get() < 0) return top_state::missing;
  int made = -1;
  if (as_folder) {
    // mkdirat does not follow a link at the name; it fails with EEXIST, which leads to the fstatat
    // check.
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
  // EEXIST means something already stands at the name; any other failure leaves the entry missing.
  if (errno != EEXIST) return top_state::missing;
  struct stat st {};
  // AT_SYMLINK_NOFOLLOW describes a link itself, so its owner decides between present and
  // foreign_link.
  if (::fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return top_state::missing;
  return state_of(st);
}

boost::system::error_code foreign_link_error() {
  static const foreign_link_category category;
  return {1, category};
}

lt::file_index_t top_entries::look(const lt::file_storage& files, const std::string& save_path) {
  // Each look starts over, dropping earlier entries and counts.
  m_entries.clear();
  m_missing = 0;
  lt::file_index_t refused(-1);
  std::unordered_map<std::string, std::size_t> index;
  for (const lt::file_index_t i : files.file_range()) {
    if (!lies_in_save_path(files, i)) continue;
    bool folder = false;
    std::string name = top_of_path(files.file_path(i), folder);
    if (name.empty()) continue;
    // Merges duplicate top names in one pass: "a/x" followed by a file "a" leaves a single entry
    // "a" with folder true.
    const auto added = index.emplace(name, m_entries.size());
    if (!added.second) {
      m_entries[added.first->second].folder |= folder;
      continue;
    }
    entry e;
    e.state = top_state_at(save_path, name);
    e.name = std::move(name);
    e.folder = folder;
    // Keeps the index of the first file whose new entry is a foreign link.
    if (e.state == top_state::foreign_link && refused == lt::file_index_t(-1)) refused = i;
    // A foreign link also counts as missing, so all_present stays false while one stands.
    if (e.state != top_state::present) ++m_missing;
    m_entries.push_back(std::move(e));
  }
  return refused;
}

bool top_entries::claim(const lt::file_storage& files, lt::file_index_t i,
                        const std::string& save_path) {
  if (m_missing == 0 || !lies_in_save_path(files, i)) return true;
  bool folder = false;
  const std::string name = top_of_path(files.file_path(i), folder);
  for (entry& e : m_entries) {
    if (e.name != name) continue;
    if (e.state == top_state::present) return true;
    // The folder flag merged during look, not this file's own, decides between making a folder and
    // a file.
    e.state = claim_top(save_path, e.name, e.folder);
    if (e.state == top_state::present) --m_missing;
    // Only a foreign link refuses the write; an entry left missing still allows it and is tried
    // again on the next claim.
    return e.state != top_state::foreign_link;
  }
  // A name that look did not record is allowed.
  return true;
}

bool top_entries::foreign_now(const lt::file_storage& files, lt::file_index_t i,
                              const std::string& save_path) const {
  if (!lies_in_save_path(files, i)) return false;
  bool folder = false;
  const std::string name = top_of_path(files.file_path(i), folder);
  // Unlike claim, this calls lstat again instead of trusting the remembered state.
  return !name.empty() && top_state_at(save_path, name) == top_state::foreign_link;
}

}  // namespace pelmo::session
