#pragma once
// Start at log-on: the value "pelmo" under HKCU's
// "Software\Microsoft\Windows\CurrentVersion\Run", projected onto the desktop's
// autostart entry "<XDG config>/autostart/pelmo.desktop". Only that one file is
// ever written or removed, and it is removed only when we wrote it. Called on
// the settings-callback thread; not meant to run concurrently with itself.
#include <string>

namespace pelmo::platform {

// enable: the quoted executable, " /HIDE" when the value stored so far (or our
// autostart entry) asks for it, then " /MINIMIZED". disable: both are removed.
void set_autostart(bool enable, const std::string& executable);
// "<XDG config>/autostart/pelmo.desktop"; empty without a home folder.
std::string autostart_entry_path();

}  // namespace pelmo::platform
