#pragma once
// Where the program keeps its files. Every component asks these functions for its
// path so that all of them agree. Nothing is cached: the environment is read on
// every call. Thread-safe; the program calls `prepare_app_data_dir` once at start.
#include <string>

namespace pelmo::session {

// "$APPDATA/Pelmora" when APPDATA is set and not empty, else
// "$XDG_DATA_HOME/Pelmora" when that is an absolute path, else
// "$HOME/.local/share/Pelmora", else "./Pelmora" when HOME is unset too.
std::string app_data_dir();
std::string web_data_dir();
std::string shell_data_dir();

// Whether `path` (relative paths from the working folder), with its links
// resolved, is the data folder or lies inside it, told by device and inode (see
// data_folder_rule.hpp). Downloads never go there: a torrent's files would
// replace the program's own.
bool inside_data_folder(const std::string& path);
// The answer's text for a save path refused for that reason.
inline constexpr char save_path_in_data_folder_message[] =
    "The download folder can't be inside the program's data folder";

// The data folder joined with a file name; a separator is added unless the folder
// already ends with one.
std::string app_data_file(const std::string& file_name);

std::string log_file_path();       // "pelmo.log"
std::string users_conf_path();     // "users.conf"
std::string resume_db_path();      // "resume.dat"
std::string session_state_path();  // ".ses_state"
std::string settings_file_path();  // "settings.dat" (backup: same path + ".bak")
std::string store_db_path();       // "store.dat"
// The GUIDs of the browsers that signed in through the relay.
std::string remote_browsers_path();  // "remote_browsers.dat"

// The user's temporary folder, created when missing; "." when there is none.
std::string temp_dir_path();

// The user's Downloads folder: XDG_DOWNLOAD_DIR from the environment, else from
// user-dirs.dirs in $XDG_CONFIG_HOME (else ~/.config), else ~/Downloads; the
// folder is made when missing (not its parents). "." only when none of them can
// be had (no home folder, or one that cannot be written). A folder it makes has
// the mode the user's umask gives it.
std::string default_download_dir();

// Creates the data folder with mode 0700 (missing parents as the umask makes
// them); an existing data folder is narrowed to 0700. The umask is left as it is.
// Returns false, with errno set and `error` saying which step failed for which
// path and why (cannot be created, not a folder, not writable, cannot be made
// private), when the folder is unusable.
bool prepare_app_data_dir(std::string* error = nullptr);

}  // namespace pelmo::session
