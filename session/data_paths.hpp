#pragma once
// Where the program keeps its files. Every component asks these functions for its
// path so that all of them agree. Nothing is cached but the private waiting
// folder's name: the environment is read on every call. Thread-safe, except
// `prepare_app_data_dir`, which the program calls once at start.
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

// The user's temporary folder, created when missing; "." when there is none.
std::string temp_dir_path();

// A new, empty folder (mode 0700) for one torrent that waits in the add dialog,
// in this user's private "pelmo-waiting-<uid>" of the temporary folder (one made
// with mkdtemp for this run when that name is not this user's own private
// folder). Nothing but that torrent's files is ever in it. Empty when none can be
// made.
std::string new_waiting_folder();

// The user's Downloads folder: XDG_DOWNLOAD_DIR from the environment, else from
// user-dirs.dirs in $XDG_CONFIG_HOME (else ~/.config), else ~/Downloads; the
// folder is made when missing (not its parents). "." only when none of them can
// be had (no home folder, or one that cannot be written). The program calls it
// once at start, after its umask is set, so a folder it makes is private.
std::string default_download_dir();

// Sets umask 077 and creates the data folder (and missing parents) with mode 0700;
// an existing data folder is narrowed to 0700. Returns false, with errno set and
// `error` saying which step failed for which path and why (cannot be created,
// not a folder, not writable, cannot be made private), when the folder is unusable.
bool prepare_app_data_dir(std::string* error = nullptr);

}  // namespace pelmo::session
