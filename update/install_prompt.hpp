#pragma once
// The program's install question: "zenity --question" in a desktop session,
// otherwise the answer configured in the setting "update_install_answer" ("yes"
// starts the installer; anything else, the default, declines). The question runs
// on a thread of its own, so the caller (the network thread) never waits for it.
#include "storage/save_settings_interface.hpp"
#include "update/update_services.hpp"

// `settings` must outlive every question asked.
install_prompt make_install_prompt(libtorrent::save_settings_interface* settings);
