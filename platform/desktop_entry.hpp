#pragma once
// Writing the desktop's ".desktop" files: the XDG folders they live in and the
// quoting of Exec arguments. Free functions, any thread.
#include <string>
#include <vector>

namespace pelmo::platform {

// $XDG_CONFIG_HOME, else $HOME/.config; empty without either.
std::string xdg_config_home();
// $XDG_DATA_HOME, else $HOME/.local/share; empty without either.
std::string xdg_data_home();
// This program's executable (/proc/self/exe); empty when it cannot be read.
std::string running_executable();

// One Exec argument as a desktop entry must carry it: quoted when it holds a
// reserved character, "%" doubled, and escaped again for the file's string rules.
std::string desktop_exec_argument(const std::string& argument);
// "Exec=" followed by the arguments, each through desktop_exec_argument, except
// field codes ("%u") which go as they are.
std::string desktop_exec_line(const std::vector<std::string>& arguments);
// The value of the first "key=" line of a desktop file's text, or empty.
std::string desktop_entry_value(const std::string& text, const std::string& key);

}  // namespace pelmo::platform
