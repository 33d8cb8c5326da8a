/*
 * Answers questions about this machine and this program: path permissions and hidden names,
 * whether a folder takes new files or a file blocks its way, mounted block-device volumes, the UI
 * language from the locale environment and the kernel release's numbers. Parsing is kept apart
 * from reading (parse_mountinfo, ui_language_from_locale, os_version_from_release), so those
 * functions take text directly; the readers only fetch that text. The product name and version are
 * the only shared state, kept behind product_mutex.
 */
#include "session/system_info.hpp"

#include <chrono>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>

namespace pelmo::session {

namespace {

std::mutex product_mutex;
std::string product_name;
std::string product_version;

bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

// mountinfo writes blanks, tabs, line feeds and backslashes as "\ooo".
std::string unescape_mount_field(const std::string& field) {
  std::string out;
  for (std::size_t i = 0; i < field.size(); ++i) {
    // Only a backslash followed by three octal digits, the first at most 3 so the value fits a
    // byte, is decoded: "\040" becomes 0*64 + 4*8 + 0 = 32, a blank. Any other backslash is kept
    // as it is.
    if (field[i] == '\\' && i + 3 < field.size() && field[i + 1] >= '0' && field[i + 1] <= '3' &&
        field[i + 2] >= '0' && field[i + 2] <= '7' && field[i + 3] >= '0' && field[i + 3] <= '7') {
      out.push_back(static_cast<char>((field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 +
                                      (field[i + 3] - '0')));
      i += 3;
    } else {
      out.push_back(field[i]);
    }
  }
  return out;
}

}  // namespace

bool check_path_access(const std::string& path, path_access access) {
  if (path.empty()) return false;
  // AT_EACCESS makes faccessat check with the effective uid and gid rather than the real ones.
  int mode = access == path_access::read ? R_OK : access == path_access::write ? W_OK : X_OK;
  return ::faccessat(AT_FDCWD, path.c_str(), mode, AT_EACCESS) == 0;
}

void path_access_flags(const std::string& path, bool& readable, bool& writable, bool& hidden) {
  readable = check_path_access(path, path_access::read);
  writable = check_path_access(path, path_access::write);
  struct stat info;
  // A path that can't be stat'ed counts as hidden; readable and writable still come from faccessat
  // above.
  if (path.empty() || ::stat(path.c_str(), &info) != 0) {
    hidden = true;
    return;
  }
  // Trailing slashes are dropped, so "/home/u/.config/" yields ".config", which is hidden; "/"
  // stays one character, its name ends up empty, and it is not hidden.
  std::string name = path;
  while (name.size() > 1 && name.back() == '/') name.pop_back();
  std::size_t slash = name.rfind('/');
  if (slash != std::string::npos) name.erase(0, slash + 1);
  hidden = !name.empty() && name[0] == '.' && name != "." && name != "..";
}

std::vector<volume_record> parse_mountinfo(const std::string& mountinfo_text) {
  std::vector<volume_record> volumes;
  std::set<std::string> seen;
  std::istringstream lines(mountinfo_text);
  std::string line;
  while (std::getline(lines, line)) {
    // id parent major:minor root mount-point options [optional...] - type source super-options
    std::istringstream fields(line);
    std::vector<std::string> before_separator;
    std::string field;
    bool separated = false;
    // The fields before the lone "-" are the fixed ones plus optional tags whose count varies; the
    // type and source follow the "-".
    while (fields >> field) {
      if (field == "-") {
        separated = true;
        break;
      }
      before_separator.push_back(field);
    }
    std::string type, source;
    // Field 4 is the mount point. A line with fewer than five leading fields, with no separator,
    // or with no type and source is skipped.
    if (!separated || before_separator.size() < 5 || !(fields >> type >> source)) continue;
    // Only sources naming a /dev/ node count as volumes.
    if (source.compare(0, 5, "/dev/") != 0) continue;
    std::string mount_point = unescape_mount_field(before_separator[4]);
    // A mount point seen before, such as a mount stacked on another, is skipped, so each mount
    // point appears once, at its first line.
    if (mount_point.empty() || !seen.insert(mount_point).second) continue;
    volumes.push_back({{"name", mount_point}, {"path", mount_point}, {"root", mount_point}});
  }
  return volumes;
}

std::vector<volume_record> list_volumes() {
  std::ifstream in("/proc/self/mountinfo");
  if (!in) return {};
  std::ostringstream text;
  text << in.rdbuf();
  return parse_mountinfo(text.str());
}

std::string ui_language_from_locale(const std::string& locale_name) {
  // "zh_TW.UTF-8" gives the name "zh_TW", the language "zh", the territory "TW" and the result
  // "zh-TW"; "de_DE@euro" gives "de". A territory holding anything other than letters or digits
  // leaves just the language.
  std::string name = locale_name.substr(0, locale_name.find_first_of(".@"));
  std::size_t underscore = name.find('_');
  std::string language = name.substr(0, underscore);
  std::string territory = underscore == std::string::npos ? "" : name.substr(underscore + 1);
  if (language.size() < 2 || language.size() > 3) return "en";  // also "C" and "POSIX"
  for (char& c : language) {
    if (!is_ascii_letter(c)) return "en";
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if ((language == "zh" || language == "pt") && !territory.empty()) {
    for (char c : territory)
      if (!is_ascii_letter(c) && !is_ascii_digit(c)) return language;
    return language + "-" + territory;
  }
  return language;
}

std::string system_ui_language() {
  // LC_ALL overrides the others, so it is asked first, as POSIX orders them; an empty value counts
  // as unset.
  for (const char* variable : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* value = std::getenv(variable);
    if (value && *value) return ui_language_from_locale(value);
  }
  return "en";
}

std::string os_version_from_release(const std::string& release) {
  std::string version;
  int numbers = 0;
  std::size_t i = 0;
  // "6.1.0-18-amd64" reads 6, 1 and 0, then stops at '-', giving "6.1.0". A dot is crossed only
  // when a digit follows it, so "6." gives "6.0" and "5" gives "5.0". "rc1" gives "0.0".
  while (i < release.size() && is_ascii_digit(release[i])) {
    std::size_t start = i;
    while (i < release.size() && is_ascii_digit(release[i])) ++i;
    if (numbers > 0) version += '.';
    version += release.substr(start, i - start);
    ++numbers;
    if (i + 1 < release.size() && release[i] == '.' && is_ascii_digit(release[i + 1])) {
      ++i;
    } else {
      break;
    }
  }
  if (numbers == 0) return "0.0";
  if (numbers == 1) version += ".0";
  return version;
}

std::string os_version_string() {
  struct utsname names;
  if (::uname(&names) != 0) return "0.0";
  return os_version_from_release(names.release);
}

// Both reads and writes take product_mutex, and a copy is returned, so a caller never holds the
// shared string itself.
std::string app_product_name() {
  std::lock_guard<std::mutex> lock(product_mutex);
  return product_name;
}

std::string app_version() {
  std::lock_guard<std::mutex> lock(product_mutex);
  return product_version;
}

void set_app_product_name(const std::string& name) {
  std::lock_guard<std::mutex> lock(product_mutex);
  product_name = name;
}

void set_app_version(const std::string& version) {
  std::lock_guard<std::mutex> lock(product_mutex);
  product_version = version;
}

bool folder_is_writable(const std::string& folder) {
  // The steady clock's nanosecond count names the probe. O_EXCL makes a clash with any file
  // already of that name answer false, and that file is left untouched.
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                      std::chrono::steady_clock::now().time_since_epoch())
                      .count();
  const std::string probe = folder + "/" + std::to_string(ns);
  const int fd = ::open(probe.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  ::close(fd);
  ::unlink(probe.c_str());
  return true;
}

std::string file_on_folder_way(const std::string& folder) {
  std::size_t end = 0;
  while (end < folder.size()) {
    // The search starts one past the last slash, so a leading "/" is never tried alone: "/a/b"
    // tries "/a", then "/a/b".
    end = folder.find('/', end + 1);
    if (end == std::string::npos) end = folder.size();
    const std::string way = folder.substr(0, end);
    struct stat st {};
    if (::stat(way.c_str(), &st) != 0) {
      // Nothing there (nor below): a missing folder is made. A folder that may
      // not be searched says nothing of what lies below it.
      if (errno == ENOTDIR) return way;
      return {};
    }
    // A way through an existing non-folder, such as "/home/u/notes.txt/sub" where notes.txt is a
    // file, stops at "/home/u/notes.txt".
    if (!S_ISDIR(st.st_mode)) return way;
  }
  return {};
}

}  // namespace pelmo::session
