#pragma once
// Questions about this machine and this program. Every helper answers instead of
// failing. The product name and version are written once by the shell before
// other threads start, then only read.
#include <map>
#include <string>
#include <vector>

enum class path_access { read, write, execute };

bool check_path_access(const std::string& path, path_access access);
void path_access_flags(const std::string& path, bool& readable, bool& writable, bool& hidden);

using volume_record = std::map<std::string, std::string>;  // "name", "path", "root"
std::vector<volume_record> list_volumes();
// Reads a mountinfo-formatted text (tests hand in a fixture).
std::vector<volume_record> parse_mountinfo(const std::string& mountinfo_text);

std::string system_ui_language();
// Maps a POSIX locale name ("de_DE.UTF-8", "zh_TW", "C") to a UI language code.
std::string ui_language_from_locale(const std::string& locale_name);
std::string os_version_string();

std::string app_product_name();
std::string app_version();
void set_app_product_name(const std::string& name);
void set_app_version(const std::string& version);
