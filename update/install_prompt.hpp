#pragma once
// The program's install question: "zenity --question" in a desktop session,
// otherwise the answer configured in the setting "update_install_answer" ("yes"
// starts the installer; anything else, the default, declines). The question runs
// as a job of the caller's runner, so the caller (the network thread) never waits
// for it; a question still open when the runner joins is closed unanswered.
#include "session/background_jobs.hpp"
#include "storage/save_settings_interface.hpp"
#include "update/update_services.hpp"

namespace pelmo::update {

// `settings` and `jobs` must outlive every question asked.
install_prompt make_install_prompt(pelmo::storage::save_settings_interface* settings,
                                   pelmo::session::background_jobs& jobs);

}  // namespace pelmo::update
