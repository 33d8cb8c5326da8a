#pragma once
// Questions about this machine and this program. Every helper answers instead of
// failing; any thread may call them. The product name and version are written
// once by the shell at start, then only read (a mutex guards them anyway).
#include <map>
#include <string>
#include <vector>

namespace pelmo::session {

enum class path_access { read, write, execute };

// Whether this process (its effective ids) may use the path that way.
bool check_path_access(const std::string& path, path_access access);
// hidden: the file name begins with "." (but is not "." or ".."), or the path
// cannot be stat'ed.
void path_access_flags(const std::string& path, bool& readable, bool& writable, bool& hidden);
// Whether a file can really be created in `folder` (a probe file, created
// exclusively with mode 0600 and removed again).
bool folder_is_writable(const std::string& folder);
// The first entry on the way of the folder path `folder`, itself included, that
// is there but is no folder (links followed): a file that stands where a folder
// is needed, which nothing can be made below. Empty when there is none.
std::string file_on_folder_way(const std::string& folder);

using volume_record = std::map<std::string, std::string>;  // "name", "path", "root"
// Mounted block-device file systems, in /proc/self/mountinfo order, one record per
// mount point, all three values the mount point.
std::vector<volume_record> list_volumes();
// Reads a mountinfo-formatted text (tests hand in a fixture).
std::vector<volume_record> parse_mountinfo(const std::string& mountinfo_text);

// From LC_ALL, LC_MESSAGES or LANG (the first that is set and not empty).
std::string system_ui_language();
// Maps a POSIX locale name ("de_DE.UTF-8", "zh_TW", "C") to a UI language code
// ("de", "zh-TW", "en"); Chinese and Portuguese keep their territory.
std::string ui_language_from_locale(const std::string& locale_name);
// The kernel release's leading numbers ("6.1.0" of "6.1.0-18-amd64"), "0.0" when
// unknown.
std::string os_version_string();
std::string os_version_from_release(const std::string& release);

std::string app_product_name();
std::string app_version();
void set_app_product_name(const std::string& name);
void set_app_version(const std::string& version);

}  // namespace pelmo::session
