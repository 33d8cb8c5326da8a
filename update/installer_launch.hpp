#pragma once
// Starting the downloaded client installer "update.exe" from the working folder,
// detached, with the arguments "/S" and "/OLDVERSION = <running version>". Only a
// file whose SHA-256 was pinned when it was verified, that still carries a valid
// signature and is newer than the running version is started, and only as the
// private copy that was checked (see verified_copy). Main thread, apart from
// verified_copy (any thread).
#include <functional>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "update/update_interface.hpp"

namespace spdlog {
class logger;
}

namespace pelmo::update {

// The SHA-256 of the plain file at `path` (opened without following links); empty
// when it cannot be read.
std::string installer_digest(const std::string& path);
// Records the SHA-256 of the verified installer `file` (below `work_dir`) in the
// sidecar "<file>.sha256"; false when it cannot be read or written.
bool pin_staged_installer(const std::string& work_dir, const std::string& file);
// Records `digest` (the SHA-256 of `file`'s verified bytes) as its pin; false
// when `digest` is empty or the sidecar cannot be written.
bool write_installer_pin(const std::string& work_dir, const std::string& file,
                         const std::string& digest);
// Whether `file` (opened without following links) still has its pinned SHA-256.
bool staged_installer_matches_pin(const std::string& work_dir, const std::string& file);

// Copies the plain file `from` (opened without following links) to the new
// file `to` (mode 0600, never through a link) a chunk at a time, and gives the
// SHA-256 of what was written; empty with `ec` on failure, or when `cancelled`
// answers true between chunks (what was written then stays for the caller to
// remove). `to` must not exist.
std::string copy_plain_file(const std::string& from, const std::string& to,
                            const std::function<bool()>& cancelled, std::error_code& ec);

// Copies `file` (below `work_dir`, reached without links) into the private folder
// "run" (mode 0700, ours), checks that the copy has the SHA-256 pinned for `file`
// and a valid signature, and gives the copy's path, executable; empty (logged)
// when any step fails. Start only the copy: nobody else can change it.
std::string verified_copy(const std::string& work_dir, const std::string& file,
                          update_platform_api& platform, spdlog::logger& log);

// Starts a program detached; true when it started. Tests record the argv instead.
using installer_spawner = std::function<bool(const std::vector<std::string>& argv)>;
installer_spawner default_installer_spawner();

struct installer_launch_context {
  std::string work_dir;  // absolute
  update_platform_api* update_platform = nullptr;
  std::shared_ptr<spdlog::logger> log;
  installer_spawner spawn;  // empty: default_installer_spawner()
  // Waits for "web_cau.exe --upd" to end; empty: run and wait for real.
  std::function<bool(const std::vector<std::string>& argv)> run_and_wait;
};

// The argv that starts the installer at `path`.
std::vector<std::string> installer_argv(const std::string& path);

bool launch_pending_update(const installer_launch_context& context, bool discard,
                           bool run_offers_first);
bool run_cau_helper(const installer_launch_context& context);

}  // namespace pelmo::update
