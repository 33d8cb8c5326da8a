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

// Reads XDG_DOWNLOAD_DIR from a user-dirs.dirs file: a shell assignment whose
// value is quoted and either absolute or starting with "$HOME".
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
    if (value.compare(0, 5, "$HOME") == 0) {
      if (home.empty()) return {};
      value = home + value.substr(5);
    } else if (value.compare(0, 7, "${HOME}") == 0) {
      if (home.empty()) return {};
      value = home + value.substr(7);
    }
    // Relative values are not allowed in this file.
    if (value.empty() || value.front() != '/') return {};
    return value;
  }
  return {};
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
  std::string home = home_env ? home_env : "";
  std::string config_home;
  const char* config_env = env_text("XDG_CONFIG_HOME");
  if (config_env && config_env[0] == '/') {
    config_home = config_env;
  } else if (!home.empty()) {
    config_home = join_path(home, ".config");
  }
  if (!config_home.empty()) {
    std::string dir = download_dir_from_user_dirs(join_path(config_home, "user-dirs.dirs"), home);
    if (!dir.empty()) return dir;
  }
  if (!home.empty()) {
    std::string downloads = join_path(home, "Downloads");
    std::error_code ec;
    if (fs::is_directory(downloads, ec)) return downloads;
  }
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
