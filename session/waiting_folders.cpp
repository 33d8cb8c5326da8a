#include "session/waiting_folders.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <string>
#include <system_error>
#include <vector>

#include "session/data_paths.hpp"
#include "session/private_folder.hpp"
#include "session/socket_owner.hpp"

namespace pelmo::session {

namespace {

std::string shared_base(const std::string& temp) {
  const std::string prefix = (!temp.empty() && temp.back() == '/') ? temp : temp + "/";
  return prefix + "pelmo-waiting-" + std::to_string(own_account());
}

// The one made for a run when the shared name is not this user's own folder:
// the shared name, "-" and six letters.
std::string fallback_pattern(const std::string& temp) { return shared_base(temp) + "-XXXXXX"; }

bool is_fallback_name(const std::string& name, const std::string& shared_name) {
  return name.size() == shared_name.size() + 7 &&
         name.compare(0, shared_name.size(), shared_name) == 0 && name[shared_name.size()] == '-';
}

std::string make_temp_folder(const std::string& pattern) {
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  if (::mkdtemp(name.data()) == nullptr) return {};
  return name.data();
}

// This run's waiting folder and the temporary folder it lies in.
std::mutex g_mutex;
std::string g_base;       // guarded by g_mutex
std::string g_base_temp;  // guarded by g_mutex

// Whether the process `pid` runs (as this user, or as another one).
bool process_runs(long pid) {
  if (pid <= 0 || pid > 0x3fffffff) return false;
  return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

// The process a folder's name says made it; 0 for a name without one (older
// runs named them by six random letters only).
long maker_of(const std::string& name) {
  const std::size_t dash = name.find('-');
  if (dash == std::string::npos || dash == 0) return 0;
  char* end = nullptr;
  const long pid = std::strtol(name.c_str(), &end, 10);
  return end == name.c_str() + dash ? pid : 0;
}

// The names in the open folder `folder` that `wanted` picks, none when it can't
// be read. `folder` stays open.
template <typename Pick>
std::vector<std::string> names_in(int folder, Pick wanted) {
  std::vector<std::string> names;
  const int listed = ::dup(folder);
  if (listed < 0) return names;
  DIR* dir = ::fdopendir(listed);
  if (!dir) {
    ::close(listed);
    return names;
  }
  while (const dirent* entry = ::readdir(dir)) {
    const std::string name = entry->d_name;
    if (name != "." && name != ".." && wanted(name)) names.push_back(name);
  }
  ::closedir(dir);
  return names;
}

// Removes the empty folders in `base`, when it is this user's private folder, of
// runs that ended; with `whole`, `base` too once it is empty. How many it removed.
int remove_stale_in(const std::string& base, bool whole) {
  std::error_code ec;
  if (!claim_private_folder(base, ec)) return 0;
  // Through the folder as opened: it cannot be swapped for another under us.
  const int fd = ::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return 0;
  const std::vector<std::string> stale = names_in(fd, [](const std::string& name) {
    const long pid = maker_of(name);
    return pid == 0 ? name.size() == 6 : !process_runs(pid);
  });
  int removed = 0;
  // rmdir removes empty folders only; what a download put in one stays.
  for (const std::string& name : stale)
    if (::unlinkat(fd, name.c_str(), AT_REMOVEDIR) == 0) ++removed;
  ::close(fd);
  if (whole && ::rmdir(base.c_str()) == 0) ++removed;
  return removed;
}

}  // namespace

std::string new_waiting_folder() {
  // Others can make names in the temporary folder: the shared one is used only
  // while it is this user's own, else one made for this run.
  const std::string temp = temp_dir_path();
  std::lock_guard<std::mutex> l(g_mutex);
  std::error_code ec;
  // Twice: another run's start may remove this run's empty folder of its own
  // between its making and the torrent's folder's.
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (g_base.empty() || g_base_temp != temp || !claim_private_folder(g_base, ec)) {
      g_base_temp = temp;
      g_base = shared_base(temp);
      ::mkdir(g_base.c_str(), 0700);
      if (!claim_private_folder(g_base, ec)) g_base = make_temp_folder(fallback_pattern(temp));
      if (g_base.empty()) return {};
    }
    std::string made = make_temp_folder(g_base + "/" + std::to_string(::getpid()) + "-XXXXXX");
    if (!made.empty()) return made;
  }
  return {};
}

bool release_waiting_folder(const std::string& folder) {
  std::lock_guard<std::mutex> l(g_mutex);
  const std::string base = g_base;
  if (base.empty() || folder.size() <= base.size() + 1 ||
      folder.compare(0, base.size() + 1, base + "/") != 0)
    return false;
  std::string name = folder.substr(base.size() + 1);
  while (!name.empty() && name.back() == '/') name.pop_back();
  // Only a folder right in it, and only one of this run's.
  if (name.find('/') != std::string::npos || maker_of(name) != ::getpid()) return false;
  if (::rmdir((base + "/" + name).c_str()) != 0) return false;
  // This run's own folder goes with its last torrent's; the shared one stays.
  if (base != shared_base(g_base_temp) && ::rmdir(base.c_str()) == 0) g_base.clear();
  return true;
}

int remove_stale_waiting_folders() {
  const std::string temp = temp_dir_path();
  const std::string shared = shared_base(temp);
  int removed = remove_stale_in(shared, false);
  // The folders of runs that found the shared name taken, each with what is stale
  // in it; an empty one goes whole (one of a run still going makes itself anew).
  const int fd = ::open(temp.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return removed;
  const std::string shared_name = shared.substr(shared.find_last_of('/') + 1);
  const std::vector<std::string> fallbacks =
      names_in(fd, [&](const std::string& n) { return is_fallback_name(n, shared_name); });
  ::close(fd);
  for (const std::string& name : fallbacks) {
    std::string own;
    {
      std::lock_guard<std::mutex> l(g_mutex);
      own = g_base;
    }
    const std::string base = shared.substr(0, shared.size() - shared_name.size()) + name;
    removed += remove_stale_in(base, base != own);
  }
  return removed;
}

}  // namespace pelmo::session
