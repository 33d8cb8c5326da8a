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

namespace pelmo::session {

namespace {

std::string shared_base(const std::string& temp) {
  const std::string prefix = (!temp.empty() && temp.back() == '/') ? temp : temp + "/";
  return prefix + "pelmo-waiting-" + std::to_string(::geteuid());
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

}  // namespace

std::string new_waiting_folder() {
  // Others can make names in the temporary folder: the shared one is used only
  // while it is this user's own, else one made for this run.
  const std::string temp = temp_dir_path();
  std::lock_guard<std::mutex> l(g_mutex);
  std::error_code ec;
  if (g_base.empty() || g_base_temp != temp || !claim_private_folder(g_base, ec)) {
    g_base_temp = temp;
    g_base = shared_base(temp);
    ::mkdir(g_base.c_str(), 0700);
    if (!claim_private_folder(g_base, ec)) g_base = make_temp_folder(shared_base(temp) + "-XXXXXX");
    if (g_base.empty()) return {};
  }
  return make_temp_folder(g_base + "/" + std::to_string(::getpid()) + "-XXXXXX");
}

bool release_waiting_folder(const std::string& folder) {
  std::string base;
  {
    std::lock_guard<std::mutex> l(g_mutex);
    base = g_base;
  }
  if (base.empty() || folder.size() <= base.size() + 1 ||
      folder.compare(0, base.size() + 1, base + "/") != 0)
    return false;
  std::string name = folder.substr(base.size() + 1);
  while (!name.empty() && name.back() == '/') name.pop_back();
  // Only a folder right in it, and only one of this run's.
  if (name.find('/') != std::string::npos || maker_of(name) != ::getpid()) return false;
  return ::rmdir((base + "/" + name).c_str()) == 0;
}

int remove_stale_waiting_folders() {
  const std::string base = shared_base(temp_dir_path());
  std::error_code ec;
  if (!claim_private_folder(base, ec)) return 0;
  // Through the folder as opened: it cannot be swapped for another under us.
  const int fd = ::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return 0;
  DIR* dir = ::fdopendir(fd);
  if (!dir) {
    ::close(fd);
    return 0;
  }
  std::vector<std::string> stale;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    const long pid = maker_of(name);
    if (pid == 0 ? name.size() == 6 : !process_runs(pid)) stale.push_back(name);
  }
  int removed = 0;
  // rmdir removes empty folders only; what a download put in one stays.
  for (const std::string& name : stale)
    if (::unlinkat(::dirfd(dir), name.c_str(), AT_REMOVEDIR) == 0) ++removed;
  ::closedir(dir);
  return removed;
}

}  // namespace pelmo::session
