#include "session/data_folder_rule.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <system_error>
#include <unordered_map>
#include <utility>

#include "session/data_paths.hpp"
#include "session/entry_trust.hpp"
#include "session/owned_fd.hpp"
#include "session/path_walk.hpp"
#include "session/private_file.hpp"

namespace pelmo::session {

namespace {

// Only looked at, never read: search permission on the way is enough.
constexpr int look_flags = O_PATH | O_CLOEXEC;
constexpr int max_depth = 4096;
constexpr std::size_t max_remembered = 1 << 16;

folder_id id_of(const struct stat& st) { return {st.st_dev, st.st_ino}; }

bool shared_folder(const struct stat& st, entry_place at) {
  return !ours(st) || writable_by_others(st, at);
}

// The data folder and the own downloads folder as they are now; a missing one
// holds nothing. A new data folder starts a new generation.
struct rule_folders {
  unsigned generation = 0;
  bool has_data = false;
  folder_id data;
  bool has_own = false;
  folder_id own;
  bool operator==(const rule_folders& o) const {
    return generation == o.generation && has_data == o.has_data && data == o.data &&
           has_own == o.has_own && own == o.own;
  }
};

// The data folder is looked up once for each place the environment names; the
// own downloads folder until it exists, while it is missing only with
// `look_for_own`: a folder remembered before it was made cannot lie in it, so only
// the walk up from a folder not seen before needs it.
rule_folders current_rule_folders(bool look_for_own = false) {
  static std::mutex mutex;
  static std::string named;
  static rule_folders known;
  const std::string data = app_data_dir();
  std::lock_guard<std::mutex> l(mutex);
  if (data != named || !known.has_data) {
    named = data;
    const unsigned generation = known.generation + 1;
    known = rule_folders();
    known.generation = generation;
    struct stat st {};
    if (::stat(data.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
      known.has_data = true;
      known.data = id_of(st);
    }
  }
  if (look_for_own && known.has_data && !known.has_own) {
    struct stat st {};
    if (::stat(own_downloads_dir().c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
      known.has_own = true;
      known.own = id_of(st);
    }
  }
  return known;
}

// A folder as remembered: with its inode's change time, so that an inode freed
// and used again for another folder is not taken for the one remembered.
struct place_key {
  folder_id id;
  std::int64_t changed_s = 0;
  long changed_ns = 0;
  bool operator==(const place_key& o) const {
    return id == o.id && changed_s == o.changed_s && changed_ns == o.changed_ns;
  }
};

place_key key_of(const struct stat& st) {
  return {id_of(st), static_cast<std::int64_t>(st.st_ctim.tv_sec), st.st_ctim.tv_nsec};
}

struct key_hash {
  std::size_t operator()(const place_key& k) const {
    return std::hash<std::uint64_t>()(static_cast<std::uint64_t>(k.id.ino) * 0x9e3779b97f4a7c15ULL ^
                                      static_cast<std::uint64_t>(k.id.dev) ^
                                      static_cast<std::uint64_t>(k.changed_ns));
  }
};

// Where each folder seen lies, for the rule's folders as they were then.
class place_memory {
 public:
  bool find(const rule_folders& rule, const place_key& key, folder_place& place) {
    std::lock_guard<std::mutex> l(m_mutex);
    if (!(rule == m_rule)) return false;
    const auto found = m_places.find(key);
    if (found == m_places.end()) return false;
    place = found->second;
    return true;
  }
  void keep(const rule_folders& rule, const std::vector<place_key>& keys, folder_place place) {
    std::lock_guard<std::mutex> l(m_mutex);
    if (!(rule == m_rule) || m_places.size() + keys.size() > max_remembered) {
      m_places.clear();
      m_rule = rule;
    }
    for (const place_key& key : keys) m_places[key] = place;
  }

 private:
  std::mutex m_mutex;
  rule_folders m_rule;
  std::unordered_map<place_key, folder_place, key_hash> m_places;
};

// Never destroyed: the engine's threads may still ask while the program exits.
place_memory& memory() {
  static place_memory* const places = new place_memory;
  return *places;
}

// Calls `visit` with the status of the folder open at `dir`, then of each folder
// above it up to the root, until it answers true. False when a folder on the way
// cannot be looked at.
bool walk_up(int dir, const std::function<bool(const struct stat&)>& visit) {
  struct stat st {};
  if (::fstat(dir, &st) != 0) return false;
  owned_fd held;
  int at = dir;
  for (int depth = 0; depth < max_depth; ++depth) {
    const folder_id id = id_of(st);
    if (visit(st)) return true;
    owned_fd up(::openat(at, "..", look_flags | O_DIRECTORY));
    struct stat up_st {};
    if (!up.valid() || ::fstat(up.get(), &up_st) != 0) return false;
    if (id_of(up_st) == id) return true;  // the root
    held = std::move(up);
    at = held.get();
    st = up_st;
  }
  return false;
}

// Where the folder open at `dir`, with the status `st`, lies.
folder_place place_of(int dir, const struct stat& st, const rule_folders& taken) {
  folder_place place = folder_place::elsewhere;
  if (memory().find(taken, key_of(st), place)) return place;
  const rule_folders rule = taken.has_own ? taken : current_rule_folders(true);
  bool in_own = false;
  std::vector<place_key> seen;
  const bool walked = walk_up(dir, [&](const struct stat& at) {
    const folder_id id = id_of(at);
    if (rule.has_own && id == rule.own) in_own = true;
    folder_place known = folder_place::elsewhere;
    if (rule.has_data && id == rule.data) {
      place = in_own ? folder_place::own_downloads : folder_place::data_folder;
      return true;
    }
    if (!seen.empty() && memory().find(rule, key_of(at), known)) {
      place = in_own ? folder_place::own_downloads : known;
      return true;
    }
    seen.push_back(key_of(at));
    return false;
  });
  if (!walked) return folder_place::data_folder;
  // Every folder passed on the way to the root lies elsewhere too.
  if (place == folder_place::elsewhere)
    memory().keep(rule, seen, place);
  else
    memory().keep(rule, {key_of(st)}, place);
  return place;
}

folder_check check_of(int dir, const rule_folders& rule) {
  struct stat st {};
  folder_check check;
  if (::fstat(dir, &st) != 0) return check;
  check.id = id_of(st);
  check.shared = shared_folder(st, {dir, ""});
  check.place = place_of(dir, st, rule);
  return check;
}

// The folder at `path` when it was seen before: one system call when it exists.
// A folder that is missing, with nothing at all at its name (not even a link),
// would be made in the folder above it, which is looked up instead.
bool known_folder(const std::string& path, const rule_folders& rule, folder_check& check) {
  std::string at = path.empty() ? "." : path;
  for (int missing = 0; missing < 8; ++missing) {
    struct stat st {};
    if (::stat(at.c_str(), &st) == 0) {
      if (!S_ISDIR(st.st_mode) || !memory().find(rule, key_of(st), check.place)) return false;
      check.id = id_of(st);
      check.shared = shared_folder(st, {AT_FDCWD, at.c_str(), true});
      return true;
    }
    if (errno != ENOENT || ::lstat(at.c_str(), &st) == 0 || errno != ENOENT) return false;
    std::string leaf;
    at = folder_part(at, &leaf);
    if (leaf.empty() || leaf == "." || leaf == "..") return false;
  }
  return false;
}

// The last existing folder of `path` as the kernel resolves it, from `start` (a
// folder; AT_FDCWD for the working folder) when it is relative. Missing folders
// on the way count as made there. With `file` the last element is a file: the
// folder that holds it is the answer, after a link there is followed. Invalid
// when something on the way cannot be looked at.
owned_fd last_existing_folder(int start, const std::string& path, bool file) {
  walk_result walked = walk_path(
      path,
      [file](const walk_entry& e) {
        if (e.fd < 0) return e.error == ENOENT ? walk_verdict::assume_made : walk_verdict::stop;
        const mode_t mode = e.status->st_mode;
        if (S_ISLNK(mode) || (S_ISDIR(mode) && !(e.last && file))) return walk_verdict::go_on;
        // Nothing can be made below a file.
        return e.last ? walk_verdict::hold : walk_verdict::stop;
      },
      start);
  return std::move(walked.folder);
}

folder_check landing_with(const std::string& path, const rule_folders& rule,
                          std::unordered_map<std::string, folder_check>* seen) {
  std::string leaf;
  const std::string folder = folder_part(path, &leaf);
  struct stat st {};
  const bool plain_leaf = !leaf.empty() && leaf != "." && leaf != ".." &&
                          (::lstat(path.c_str(), &st) == 0 ? S_ISREG(st.st_mode) : errno == ENOENT);
  if (plain_leaf) {
    if (seen) {
      const auto found = seen->find(folder);
      if (found != seen->end()) return found->second;
    }
    folder_check check;
    if (!known_folder(folder, rule, check)) {
      const owned_fd dir = last_existing_folder(AT_FDCWD, folder, false);
      if (dir.valid()) check = check_of(dir.get(), rule);
    }
    if (seen) seen->emplace(folder, check);
    return check;
  }
  const owned_fd dir = last_existing_folder(AT_FDCWD, path, true);
  return dir.valid() ? check_of(dir.get(), rule) : folder_check();
}

bool lies_within(int dir, const folder_id& folder) {
  bool met = false;
  walk_up(dir, [&](const struct stat& at) { return met = id_of(at) == folder; });
  return met;
}

}  // namespace

folder_check folder_at(const std::string& path) {
  const rule_folders rule = current_rule_folders();
  folder_check check;
  if (known_folder(path, rule, check)) return check;
  const owned_fd dir = last_existing_folder(AT_FDCWD, path, false);
  return dir.valid() ? check_of(dir.get(), rule) : folder_check();
}

folder_check landing_folder(const std::string& path) {
  return landing_with(path, current_rule_folders(), nullptr);
}

bool folder_id_now(const std::string& path, folder_id& id) {
  struct stat st {};
  if (::stat(path.empty() ? "." : path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  id = id_of(st);
  return true;
}

folder_check folder_of_descriptor(int dir) { return check_of(dir, current_rule_folders()); }

bool no_link_at(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return errno == ENOENT;
  return !S_ISLNK(st.st_mode);
}

bool inside_data_folder(const std::string& path) {
  return folder_at(path).place != folder_place::elsewhere;
}

bool is_data_folder(const std::string& path) {
  const rule_folders rule = current_rule_folders();
  folder_id id;
  return rule.has_data && folder_id_now(path, id) && id == rule.data;
}

bool shares_data_folder(const std::string& path) {
  if (folder_at(path).place != folder_place::elsewhere) return true;
  const rule_folders rule = current_rule_folders();
  struct stat st {};
  if (!rule.has_data || ::stat(path.empty() ? "." : path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
    return false;
  const owned_fd data(::open(app_data_dir().c_str(), look_flags | O_DIRECTORY));
  return !data.valid() || lies_within(data.get(), id_of(st));
}

std::size_t first_inside_data_folder(const std::vector<std::string>& files, bool own_download) {
  const rule_folders rule = current_rule_folders();
  if (!rule.has_data) return files.size();
  std::unordered_map<std::string, folder_check> seen;
  for (std::size_t i = 0; i < files.size(); ++i) {
    const folder_place place = landing_with(files[i], rule, &seen).place;
    if (place == folder_place::data_folder) return i;
    if (place == folder_place::own_downloads && !own_download) return i;
  }
  return files.size();
}

std::string own_downloads_dir() { return app_data_file("updates"); }

bool inside_own_downloads(const std::string& path) {
  return folder_at(path).place == folder_place::own_downloads;
}

bool make_link_within(const std::string& own_folder, const std::string& link,
                      const std::string& target) {
  std::error_code ec;
  make_private_folders(own_folder, ec);
  const owned_fd own(::open(own_folder.c_str(), look_flags | O_DIRECTORY));
  struct stat st {};
  if (!own.valid() || ::fstat(own.get(), &st) != 0) return false;
  const folder_id own_id = id_of(st);
  std::string leaf;
  const std::string folder = folder_part(link, &leaf);
  if (leaf.empty() || leaf == "." || leaf == "..") return false;
  // Folders are made for the link only where it would lie within.
  const owned_fd planned = last_existing_folder(AT_FDCWD, folder, false);
  if (!planned.valid() || !lies_within(planned.get(), own_id)) return false;
  make_own_folders(folder, ec);
  const owned_fd dir(::open(folder.c_str(), look_flags | O_DIRECTORY));
  if (!dir.valid() || !lies_within(dir.get(), own_id)) return false;
  const owned_fd lands = last_existing_folder(dir.get(), target, false);
  if (!lands.valid() || !lies_within(lands.get(), own_id)) return false;
  if (::symlinkat(target.c_str(), dir.get(), leaf.c_str()) == 0) return true;
  if (errno != EEXIST) return false;
  const owned_fd there(::openat(dir.get(), leaf.c_str(), look_flags | O_NOFOLLOW));
  std::string text;
  return there.valid() && link_text(there.get(), "", text) && text == target;
}

}  // namespace pelmo::session
