#pragma once
// Installers made ready to start: a verified file becomes the staged installer
// with its pin (both the HTTP download and the background update), and the
// background update's copy, check and later re-check of its installer. Copying,
// hashing and checking a whole installer is slow: verify_bg_installer and
// check_staged_installer run apart from the network thread (asserted), stream the
// file, and give up once the updater is closed (services.closed()).
#include <string>
#include <system_error>

#include "update/update_services.hpp"

namespace pelmo::update {

// The staged installer and its pin, below the working folder.
inline constexpr const char* staged_installer_name = "update.exe";
// The verified copy waiting to become the staged installer.
inline constexpr const char* incoming_installer_name = "update.exe.incoming";

struct bg_staging_result {
  bool verified = false;  // the incoming copy is signed and of the expected version
  bool cancelled = false;
  std::string digest;  // the SHA-256 of the incoming copy
  // When not verified: the reported reason, the signature check's reason and why
  // the task ends.
  std::string reason = "copy_update_exe_failed";
  std::string detail;
  std::string clear_reason = "copy_update_exe_failed";
};

// Copies the downloaded `file` to the incoming copy and checks that copy's
// signature and `version`; what is checked is what will be started. An
// unverified copy is removed.
bg_staging_result verify_bg_installer(const update_services& services, const std::string& file,
                                      const std::string& version);

// Makes the verified file `incoming` the installer `target` (both below the
// working folder), replacing an older one in one step, and pins `digest`, the
// SHA-256 of the verified bytes, for it; false with `ec` (the incoming file
// removed) when the move or the pin fails.
bool stage_installer(const update_services& services, const std::string& incoming,
                     const std::string& target, const std::string& digest, std::error_code& ec);

enum class staged_installer_check {
  valid,           // of `version` and unchanged since it was pinned
  needs_recovery,  // missing, another version or changed (removed): logged
  inspect_failed   // it could not be looked at or removed: logged, try later
};
// Looks at the installer staged for `version`; removes one that is not valid.
staged_installer_check check_staged_installer(const update_services& services,
                                              const std::string& version);

}  // namespace pelmo::update
