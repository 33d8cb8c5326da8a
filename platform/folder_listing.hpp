#pragma once
// Folder and volume listings for the web UI's folder browser, and the default
// browser's name. Records map text keys to text values; flags are "true" or
// "false". Stateless; any thread.
//
// Entry record: "name", "path", "read", "write", and "size" for files. A symbolic
// link is listed once, by its target's kind, with its own name and path and
// "link" "true"; a link that leads nowhere is not listed.
#include <map>
#include <string>
#include <vector>

#include "session/walk_limits.hpp"

namespace pelmo::platform {

using listing_record = std::map<std::string, std::string>;
using listing = std::vector<listing_record>;

// With folders or files set: the entries of the folder (of the folder holding
// `path` when it is not a folder), hidden ones (".name") skipped, sorted by name
// without regard to ASCII case. A listing that reached one of `limits` holds the
// entries found until then and ends with the record {"truncated": "true"}, which
// carries the mark through the listing interfaces; `limits` bounds the entries read, the
// bytes of the listed names and paths, and the time. With neither: three records
// describing the path ({"path": parent}, its volume's record or {}, {"top",
// "read", "write", "is_file", "item_path", "item_name"}). Listing a path that is
// empty or not absolute gives no entries. A folder that cannot be read throws
// std::filesystem::filesystem_error.
listing list_folder_entries(
    const std::string& path, bool folders, bool files,
    const std::string& mountinfo_path = "/proc/self/mountinfo",
    const pelmo::session::walk_limits& limits = pelmo::session::folder_listing_limits);

// Whether `records` ends with the mark of a truncated listing; takes the mark off.
bool take_truncation_mark(listing& records);

// The mounted block-device file systems that answer statvfs, sorted by name.
listing list_volumes_sorted(const std::string& mountinfo_path = "/proc/self/mountinfo");

// The http ProgId from the registry (HKLM StartMenuInternet, its WOW6432Node twin,
// then HKCU's UserChoice), or empty.
std::string default_browser_progid();
// The short name for the ProgId ("ChromeHTML" -> "Chrome"); any other ProgId is
// the name itself. Without a ProgId, the desktop's default browser names it.
std::string default_browser_name_from_progid();

}  // namespace pelmo::platform
