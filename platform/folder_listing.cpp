/*
 * Builds the folder browser's listings with std::filesystem. list_folder_entries either reads one
 * folder, or describes a single path with its parent and the volume it lies on. When reading a
 * folder, make_entry turns each entry into a record under a walk budget, and the records are
 * sorted by case-folded name. Volumes come from parsing a mountinfo text and keeping the mounts
 * that statvfs answers for; volume_of picks the deepest mount root above a path with is_within.
 * The default browser's name comes from registry ProgIds, shortened through a fixed table, with
 * the session's answer as the fallback.
 */
#include "platform/folder_listing.hpp"

#include <sys/statvfs.h>

#include <algorithm>
#include <filesystem>
#include <numeric>

#include "platform/atomic_file.hpp"
#include "platform/registry_key.hpp"
#include "session/default_browser.hpp"
#include "session/system_info.hpp"

namespace pelmo::platform {

namespace fs = std::filesystem;

namespace {

// 16 << 20 is 16 MiB, the size limit passed to read_small_file for the mountinfo text.
constexpr std::uintmax_t max_mountinfo_size = 16 << 20;

const char* flag(bool value) { return value ? "true" : "false"; }

// The record that ends a listing cut short by its limits.
const char* const truncation_key = "truncated";

// Each name is folded once, not at every comparison.
void sort_by_name(listing& records) {
  // An index array is sorted by the folded names, then the records are moved in that order.
  // stable_sort keeps entries whose folded names match in the order the folder gave them. Every
  // record must hold "name", since at() throws otherwise.
  std::vector<std::string> folded;
  folded.reserve(records.size());
  for (const listing_record& record : records)
    folded.push_back(registry::fold_case(record.at("name")));
  std::vector<std::size_t> order(records.size());
  std::iota(order.begin(), order.end(), std::size_t(0));
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return folded[a] < folded[b]; });
  listing sorted;
  sorted.reserve(records.size());
  for (const std::size_t i : order) sorted.push_back(std::move(records[i]));
  records.swap(sorted);
}

// `inner` is `outer` or lies below it (both canonical).
bool is_within(const fs::path& inner, const fs::path& outer) {
  // Paths are compared component by component: "/home/a" is within "/home", but "/homes" is not,
  // because "homes" differs from "home" as a whole component.
  auto o = outer.begin();
  auto i = inner.begin();
  for (; o != outer.end(); ++o, ++i)
    if (i == inner.end() || *i != *o) return false;
  return true;
}

// The record of one entry, or false when it is not listed. A link is listed once,
// as the kind of what it points to; one that leads nowhere is not listed. The kind
// of a plain entry comes with the folder's read; only listed entries cost the
// access checks.
bool make_entry(const fs::directory_entry& entry, bool folders, bool files,
                listing_record& record) {
  const std::string name = entry.path().filename().string();
  // Names starting with '.' are hidden entries and are never listed.
  if (name.empty() || name[0] == '.') return false;
  std::error_code ec;
  // is_symlink looks at the entry itself, while is_directory and the checks after it follow the
  // link. A dangling link therefore ends at one of those checks, either as an error or as neither
  // a folder nor a regular file.
  const bool link = entry.is_symlink(ec);
  if (ec) return false;
  const bool folder = entry.is_directory(ec);
  if (ec) return false;
  std::string size;
  if (folder) {
    if (!folders || name == "__MACOSX") return false;
  } else {
    // Only regular files count, so devices, sockets and pipes are left out; file_size follows a
    // link, so a link's size is its target's.
    if (!files || !entry.is_regular_file(ec) || ec) return false;
    const std::uintmax_t bytes = entry.file_size(ec);
    if (ec) return false;
    size = std::to_string(bytes);
  }
  const std::string path = entry.path().string();
  bool readable = false, writable = false, hidden = false;
  // Access flags are asked for only now, for entries that have passed every other check.
  pelmo::session::path_access_flags(path, readable, writable, hidden);
  record = {{"name", name}, {"path", path}, {"read", flag(readable)}, {"write", flag(writable)}};
  if (link) record["link"] = "true";
  if (!folder) record["size"] = std::move(size);
  return true;
}

// The volume that holds `path`: the longest mount point above it.
const listing_record* volume_of(const listing& volumes, const std::string& path) {
  const listing_record* best = nullptr;
  for (const auto& volume : volumes) {
    // With mounts "/" and "/home", the path "/home/a/x" lies within both, and the longer root
    // "/home" wins. Only the path is normalized; each root is compared as the record holds it.
    const fs::path root = volume.at("root");
    if (is_within(fs::path(path).lexically_normal(), root) &&
        (!best || best->at("root").size() < volume.at("root").size()))
      best = &volume;
  }
  return best;
}

struct progid_name {
  const char* progid;
  const char* name;
};
const progid_name known_progids[] = {
    {"IE.HTTP", "IE"},        {"AppXq0fevzme2pys62n3e0fbqa7peapykr8v", "Edge"},
    {"ChromeHTML", "Chrome"}, {"FirefoxHTML", "FireFox"},
    {"OperaStable", "Opera"}, {"SafariHTML", "Safari"},
};

}  // namespace

listing list_folder_entries(const std::string& path, bool folders, bool files,
                            const std::string& mountinfo_path,
                            const pelmo::session::walk_limits& limits) {
  std::error_code ec;
  // An error, such as a missing path, leaves is_folder false, so the path is treated as a file
  // inside its parent folder.
  const bool is_folder = fs::is_directory(path, ec);
  std::string working = path;
  if (!is_folder) {
    const auto slash = path.rfind('/');
    // This is the folder part of a non-folder path: "/a/b.txt" gives "/a", "/x" gives "/" (slash
    // at 0), and a name with no slash gives an empty string.
    working = slash == std::string::npos ? std::string() : path.substr(0, slash == 0 ? 1 : slash);
  }
  if (folders || files) {
    listing records;
    // Only absolute paths name a folder to browse: a relative one (or none) would
    // list the working folder, which is the data folder.
    if (path.empty() || path[0] != '/') return records;
    pelmo::session::walk_budget budget(limits);
    bool truncated = false;
    for (fs::directory_iterator it(working), end; it != end; ++it) {
      // The budget is checked before each entry is handled. Once a limit is reached, the walk
      // stops, and the entry that tripped it is not listed.
      if (!budget.take_entry() || budget.out_of_time()) {
        truncated = true;
        break;
      }
      listing_record record;
      if (!make_entry(*it, folders, files, record)) continue;
      // Only the bytes of the name and the path are counted, and only for entries that are listed.
      if (!budget.take_bytes(record["name"].size() + record["path"].size())) {
        truncated = true;
        break;
      }
      records.push_back(std::move(record));
    }
    // Sorting comes before the mark is appended, so the mark stays the last record, which is where
    // take_truncation_mark looks for it.
    sort_by_name(records);
    if (truncated) records.push_back({{truncation_key, "true"}});
    return records;
  }
  const listing volumes = list_volumes_sorted(mountinfo_path);
  const listing_record* volume = volume_of(volumes, path);
  const auto slash = path.rfind('/');
  // "/a/b" gives "b"; a path with no slash, or one ending in a slash such as "/a/", is its own
  // name.
  const std::string item_name =
      slash == std::string::npos || slash + 1 == path.size() ? path : path.substr(slash + 1);
  bool readable = false, writable = false, hidden = false;
  // The flags belong to the working folder: the path itself for a folder, its parent for a file.
  pelmo::session::path_access_flags(working, readable, writable, hidden);
  // "top" is true only when the path equals a volume root exactly, as text.
  listing_record about{{"top", flag(volume && volume->at("root") == path)},
                       {"read", flag(readable)},
                       {"write", flag(writable)},
                       {"is_file", flag(!is_folder)},
                       {"item_path", path},
                       {"item_name", item_name}};
  // Three records are returned, always in this order; a path on no known volume gets an empty
  // record in the middle.
  return {{{"path", fs::path(path).parent_path().string()}},
          volume ? *volume : listing_record{},
          about};
}

bool take_truncation_mark(listing& records) {
  // Only the last record is checked.
  if (records.empty() || records.back().count(truncation_key) == 0) return false;
  records.pop_back();
  return true;
}

listing list_volumes_sorted(const std::string& mountinfo_path) {
  listing volumes;
  std::string mountinfo;
  read_small_file(mountinfo_path, mountinfo, max_mountinfo_size);
  for (auto& volume : pelmo::session::parse_mountinfo(mountinfo)) {
    struct statvfs info;
    // A mount that does not answer (gone, no access) is no place to browse.
    if (::statvfs(volume["root"].c_str(), &info) == 0) volumes.push_back(std::move(volume));
  }
  sort_by_name(volumes);
  return volumes;
}

std::string default_browser_progid() {
  const std::pair<registry::root, const char*> places[] = {
      {registry::root::local_machine, "Software\\Clients\\StartMenuInternet"},
      {registry::root::local_machine, "SOFTWARE\\WOW6432Node\\Clients\\StartMenuInternet"},
      {registry::root::current_user,
       "Software\\Microsoft\\Windows\\Shell\\Associations\\UrlAssociations\\http\\UserChoice"},
  };
  // The first non-empty value wins, following the order of places.
  for (const auto& [root, path] : places) {
    std::string progid = read_registry_string(root, path, "Progid");
    if (!progid.empty()) return progid;
  }
  return {};
}

std::string default_browser_name_from_progid() {
  const std::string progid = default_browser_progid();
  // With no ProgId, the name comes from the session's default browser, or is empty when the
  // session has none.
  if (progid.empty()) return pelmo::session::default_browser_name().value_or("");
  for (const auto& known : known_progids)
    if (progid == known.progid) return known.name;
  // A ProgId that is not in the table is returned unchanged.
  return progid;
}

}  // namespace pelmo::platform
