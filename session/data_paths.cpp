#include "session/data_paths.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <system_error>

#include "session/data_folder_rule.hpp"

namespace fs = std::filesystem;

namespace {

const char* const app_folder_name = "Pelmora";

// Null when the variable is unset or empty.
const char* env_text(const char* name) {
  const char* value = std::getenv(name);
  return (value && *value) ? value : nullptr;
}

std::string join_path(const std::string& folder, const std::string& name) {
  if (!folder.empty() && folder.back() == '/') return folder + name;
  return folder + "/" + name;
}

// A download folder as xdg-user-dirs writes it: absolute, or "$HOME/..." (also
// "${HOME}") relative to the home folder. Empty for anything else: relative
// values are not allowed.
std::string expand_download_dir(std::string value, const std::string& home) {
  for (const char* name : {"$HOME", "${HOME}"}) {
    const std::size_t length = std::strlen(name);
    if (value.compare(0, length, name) != 0) continue;
    if (value.size() > length && value[length] != '/') continue;  // "$HOMEX"
    if (home.empty()) return {};
    value = home + value.substr(length);
    break;
  }
  if (value.empty() || value.front() != '/') return {};
  return value;
}

// XDG_DOWNLOAD_DIR from a user-dirs.dirs file: a shell assignment whose value is
// quoted (backslash escapes) or bare.
std::string download_dir_from_user_dirs(const std::string& file, const std::string& home) {
  std::ifstream in(file);
  std::string line;
  const std::string prefix = "XDG_DOWNLOAD_DIR=";
  while (std::getline(in, line)) {
    std::size_t start = line.find_first_not_of(" \t");
    if (start == std::string::npos || line.compare(start, prefix.size(), prefix) != 0) continue;
    std::string raw = line.substr(start + prefix.size());
    std::string value;
    bool quoted = !raw.empty() && raw.front() == '"';
    for (std::size_t i = quoted ? 1 : 0; i < raw.size(); ++i) {
      char c = raw[i];
      if (quoted && c == '"') break;
      if (!quoted && (c == ' ' || c == '\t' || c == '#')) break;
      if (c == '\\' && i + 1 < raw.size()) c = raw[++i];
      value += c;
    }
    while (!value.empty() && (value.back() == '\r' || value.back() == ' ')) value.pop_back();
    return expand_download_dir(value, home);
  }
  return {};
}

// The folder XDG_DOWNLOAD_DIR names: the environment's value first, else the one
// in $XDG_CONFIG_HOME (else ~/.config)/user-dirs.dirs; empty when neither names one.
std::string configured_download_dir(const std::string& home) {
  if (const char* value = env_text("XDG_DOWNLOAD_DIR")) {
    std::string dir = expand_download_dir(value, home);
    if (!dir.empty()) return dir;
  }
  std::string config_home;
  const char* config_env = env_text("XDG_CONFIG_HOME");
  if (config_env && config_env[0] == '/') {
    config_home = config_env;
  } else if (!home.empty()) {
    config_home = join_path(home, ".config");
  }
  if (config_home.empty()) return {};
  return download_dir_from_user_dirs(join_path(config_home, "user-dirs.dirs"), home);
}

// True when `dir` is a folder, making it when it is missing. Only the folder
// itself is made, never its parents: a parent that is missing (an unmounted
// drive, a home folder that is not there) is not ours to create.
bool usable_folder(const std::string& dir) {
  std::error_code ec;
  if (fs::is_directory(dir, ec)) return true;
  // Under the program's umask (077) this is 0700, like everything else it makes.
  if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) return false;
  return fs::is_directory(dir, ec);
}

// As usable_folder, making missing parents too when `dir` lies below `home`
// (xdg-user-dirs names "$HOME/a/b" freely); nothing above the home folder is
// made.
bool usable_folder_below_home(const std::string& dir, const std::string& home) {
  const fs::path target = fs::path(dir).lexically_normal();
  const fs::path base = fs::path(home).lexically_normal();
  auto t = target.begin();
  for (auto b = base.begin(); b != base.end(); ++b, ++t) {
    if (b->empty()) continue;  // the trailing separator of "home/"
    if (t == target.end() || *t != *b) return usable_folder(dir);
  }
  if (home.empty() || !fs::is_directory(base)) return usable_folder(dir);
  fs::path made = base;
  for (; t != target.end(); ++t) {
    if (t->empty() || *t == ".") continue;
    if (*t == "..") return usable_folder(dir);
    made /= *t;
    if (!usable_folder(made.string())) return false;
  }
  return usable_folder(dir);
}

}  // namespace

std::string app_data_dir() {
  if (const char* appdata = env_text("APPDATA"))
    return std::string(appdata) + "/" + app_folder_name;
  const char* data_home = env_text("XDG_DATA_HOME");
  if (data_home && data_home[0] == '/') return join_path(data_home, app_folder_name);
  if (const char* home = env_text("HOME")) {
    return join_path(join_path(home, ".local/share"), app_folder_name);
  }
  return std::string("./") + app_folder_name;
}

std::string web_data_dir() { return app_data_dir(); }

std::string shell_data_dir() { return app_data_dir(); }

namespace {

// Absolute, links of its existing part resolved, without a trailing separator.
fs::path resolved(const std::string& path, std::error_code& ec) {
  fs::path out = fs::weakly_canonical(fs::absolute(path, ec), ec).lexically_normal();
  if (!out.has_filename() && out.has_parent_path()) out = out.parent_path();
  return out;
}

bool lies_within(const fs::path& target, const fs::path& folder) {
  auto t = target.begin();
  for (const fs::path& part : folder) {
    if (t == target.end() || *t != part) return false;
    ++t;
  }
  return true;
}

// `file` as a file made through it lands: links at its end followed even when they
// lead nowhere yet (creating the file creates their target), its folder resolved.
fs::path landing_place(fs::path file, std::map<fs::path, fs::path>& folders, std::error_code& ec) {
  for (int hops = 0; hops < 40; ++hops) {
    std::error_code ignored;
    if (!fs::is_symlink(fs::symlink_status(file, ignored))) break;
    const fs::path to = fs::read_symlink(file, ec);
    if (ec) return {};
    file = to.is_absolute() ? to : file.parent_path() / to;
  }
  const fs::path parent = file.parent_path();
  auto it = folders.find(parent);
  if (it == folders.end()) {
    const fs::path folder = resolved(parent.string(), ec);
    if (ec) return {};
    it = folders.emplace(parent, folder).first;
  }
  return (it->second / file.filename()).lexically_normal();
}

}  // namespace

bool inside_data_folder(const std::string& path) {
  std::error_code ec;
  const fs::path data = resolved(app_data_dir(), ec);
  if (ec) return false;
  const fs::path target = resolved(path, ec);
  // What cannot be resolved cannot be shown to lie elsewhere.
  if (ec) return true;
  return lies_within(target, data);
}

std::size_t first_inside_data_folder(const std::vector<std::string>& files, bool own_download) {
  std::error_code ec;
  const fs::path data = resolved(app_data_dir(), ec);
  if (ec) return files.size();
  const fs::path own = own_download ? resolved(own_downloads_dir(), ec) : fs::path();
  if (ec) return 0;
  std::map<fs::path, fs::path> folders;
  for (std::size_t i = 0; i < files.size(); ++i) {
    const fs::path target = landing_place(fs::absolute(files[i], ec), folders, ec);
    if (ec) return i;
    if (lies_within(target, data) && !(own_download && lies_within(target, own))) return i;
  }
  return files.size();
}

std::string own_downloads_dir() { return app_data_file("updates"); }

bool inside_own_downloads(const std::string& path) {
  std::error_code ec;
  const fs::path own = resolved(own_downloads_dir(), ec);
  if (ec) return false;
  const fs::path target = resolved(path, ec);
  return !ec && lies_within(target, own);
}

std::string app_data_file(const std::string& file_name) {
  return join_path(app_data_dir(), file_name);
}

std::string log_file_path() { return app_data_file("pelmo.log"); }
std::string users_conf_path() { return app_data_file("users.conf"); }
std::string resume_db_path() { return app_data_file("resume.dat"); }
std::string session_state_path() { return app_data_file(".ses_state"); }
std::string settings_file_path() { return app_data_file("settings.dat"); }
std::string store_db_path() { return app_data_file("store.dat"); }

std::string temp_dir_path() {
  std::error_code ec;
  fs::path found = fs::temp_directory_path(ec);
  if (!ec && !found.empty()) return found.string();
  // The library refuses a folder that does not exist; look it up the same way
  // and create it.
  fs::path wanted = "/tmp";
  for (const char* name : {"TMPDIR", "TMP", "TEMP", "TEMPDIR"}) {
    if (const char* value = env_text(name)) {
      wanted = value;
      break;
    }
  }
  ec.clear();
  fs::create_directories(wanted, ec);
  if (ec || !fs::is_directory(wanted, ec)) return ".";
  return wanted.string();
}

std::string default_download_dir() {
  const char* home_env = env_text("HOME");
  const std::string home = (home_env && home_env[0] == '/') ? home_env : "";
  const std::string configured = configured_download_dir(home);
  if (!configured.empty() && usable_folder_below_home(configured, home)) return configured;
  if (!home.empty()) {
    const std::string downloads = join_path(home, "Downloads");
    if (usable_folder(downloads)) return downloads;
  }
  // The home folder cannot be written: the working folder (the data folder).
  return ".";
}

bool prepare_app_data_dir(std::string* error) {
  // settings.dat, users.conf and store.dat hold secrets: nothing we create is
  // for other users.
  ::umask(077);
  const std::string dir = app_data_dir();
  // Says which step failed and why; errno keeps the cause for the exit code.
  auto fail = [&](const std::string& what, int err) {
    if (error) *error = what + ": " + std::strerror(err);
    errno = err;
    return false;
  };
  std::error_code ec;
  fs::create_directories(dir, ec);
  std::error_code probe;
  if (fs::exists(dir, probe) && !fs::is_directory(dir, probe))
    return fail("the data folder " + dir + " is not a folder", ENOTDIR);
  if (ec) return fail("cannot create the data folder " + dir, ec.value());
  const int narrowed = ::chmod(dir.c_str(), 0700) == 0 ? 0 : errno;
  if (::faccessat(AT_FDCWD, dir.c_str(), W_OK | X_OK, AT_EACCESS) != 0)
    return fail("the data folder " + dir + " is not writable", errno);
  if (narrowed != 0)
    return fail("cannot make the data folder " + dir + " private (mode 0700)", narrowed);
  if (error) error->clear();
  return true;
}
