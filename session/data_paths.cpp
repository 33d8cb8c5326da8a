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
#include <system_error>

namespace pelmo::session {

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
  // A folder for the user's downloads: as open as the user's umask makes it.
  if (::mkdir(dir.c_str(), 0777) != 0 && errno != EEXIST) return false;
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

std::string app_data_file(const std::string& file_name) {
  return join_path(app_data_dir(), file_name);
}

std::string log_file_path() { return app_data_file("pelmo.log"); }
std::string users_conf_path() { return app_data_file("users.conf"); }
std::string resume_db_path() { return app_data_file("resume.dat"); }
std::string session_state_path() { return app_data_file(".ses_state"); }
std::string settings_file_path() { return app_data_file("settings.dat"); }
std::string store_db_path() { return app_data_file("store.dat"); }
std::string remote_browsers_path() { return app_data_file("remote_browsers.dat"); }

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
  // The umask stays the user's: it decides the modes of downloads and created
  // torrents. settings.dat, users.conf and store.dat hold secrets: the data
  // folder and each file the program makes in it get their modes explicitly.
  const std::string dir = app_data_dir();
  // Says which step failed and why; errno keeps the cause for the exit code.
  auto fail = [&](const std::string& what, int err) {
    if (error) *error = what + ": " + std::strerror(err);
    errno = err;
    return false;
  };
  std::error_code ec;
  // Its parents (~/.local/share) are ordinary folders of the user's.
  const fs::path parent = fs::path(dir).parent_path();
  if (!parent.empty()) fs::create_directories(parent, ec);
  if (!ec && ::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
    ec = std::error_code(errno, std::generic_category());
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

}  // namespace pelmo::session
