/*
 * Verifies and stages client installers for the updater. verify_bg_installer runs off the network
 * thread. It copies the downloaded file to "update.exe.incoming" while hashing it, then checks the
 * copy's signature and version. On any failure, or once the updater closes, it removes the copy.
 * stage_installer renames the incoming copy over "update.exe" and pins the digest.
 * check_staged_installer later confirms that a staged file still has the expected version and pin,
 * and removes it otherwise.
 */
#include "update/installer_staging.hpp"

#include <filesystem>

#include <spdlog/spdlog.h>

#include "session/thread_checker.hpp"
#include "update/installer_launch.hpp"

namespace pelmo::update {

namespace fs = std::filesystem;

namespace {

void assert_apart(const update_services& services) {
  // Passes when there is no io context, or when the caller is not on that context's thread.
  PELMO_ASSERT_ON(!services.ios || !services.ios->get_executor().running_in_this_thread());
}

bg_staging_result refused(const char* reason, std::string detail, const char* clear_reason) {
  bg_staging_result result;
  result.reason = reason;
  result.detail = std::move(detail);
  result.clear_reason = clear_reason;
  return result;
}

}  // namespace

bg_staging_result verify_bg_installer(const update_services& services, const std::string& file,
                                      const std::string& version) {
  assert_apart(services);
  auto& log = *services.log;
  const std::string copy = services.file(incoming_installer_name);
  std::error_code ec;
  // A leftover incoming copy is removed first, since copy_plain_file refuses an existing target.
  fs::remove(copy, ec);
  const auto closed = [&services] { return services.closed(); };
  bg_staging_result result;
  result.digest = copy_plain_file(file, copy, closed, ec);
  const auto remove_copy = [&copy] {
    std::error_code ignored;
    fs::remove(copy, ignored);
  };
  // A close during the copy counts as a cancel rather than a failure, and is not logged as an
  // error.
  if (result.digest.empty() || services.closed()) {
    remove_copy();
    result.cancelled = services.closed();
    if (!result.cancelled)
      log.error("bg_update failed to copy {} to {}: {}", file, staged_installer_name, ec.message());
    return result;
  }
  std::string reason;
  if (!services.update_platform || !services.update_platform->verify_signature(copy, log, reason)) {
    remove_copy();
    log.warn("bg_update verify_download failed after cache flush: {}, reason={}", file, reason);
    // A missing platform or failed signature check is refused, with the check's own reason as
    // detail.
    return refused("authenticode_or_cn_failed", reason, "verify_failed");
  }
  log.debug("background update verify passed: source=bg, version={}, file={}", version, file);
  log.debug("update_audit source=bg stage=verify_passed target={} file={}", version, file);
  const std::string file_version = services.update_platform->file_version(copy);
  // The copy must carry exactly the version the task expects; any difference refuses it.
  if (file_version != version) {
    remove_copy();
    log.warn("bg_update version mismatch: file={}, expected={}", file_version, version);
    return refused("version_mismatch", "", "version_mismatch");
  }
  result.verified = true;
  // A close after the checks still discards the verified copy; the result is then both verified
  // and cancelled.
  result.cancelled = services.closed();
  if (result.cancelled) remove_copy();
  return result;
}

bool stage_installer(const update_services& services, const std::string& incoming,
                     const std::string& target, const std::string& digest, std::error_code& ec) {
  const fs::path from = services.file(incoming);
  const fs::path to = services.file(target);
  ec.clear();
  // When the move fails, the incoming copy is dropped too, so a retry starts from a fresh copy.
  fs::rename(from, to, ec);
  std::error_code ignored;
  if (ec) {
    fs::remove(from, ignored);
    return false;
  }
  // The pin is written in the working folder, where staged_installer_matches_pin and verified_copy
  // look for it.
  if (write_installer_pin(services.env ? services.env->work_dir : ".", target, digest)) return true;
  // An installer without its pin would never start: it does not stay.
  ec = std::make_error_code(std::errc::io_error);
  fs::remove(to, ignored);
  return false;
}

staged_installer_check check_staged_installer(const update_services& services,
                                              const std::string& version) {
  assert_apart(services);
  auto& log = *services.log;
  const fs::path file = services.file(staged_installer_name);
  bool exists = false;
  std::string file_version;
  // An empty version skips the inspection and reports needs_recovery.
  if (!version.empty()) {
    std::error_code ec;
    const auto status = fs::symlink_status(file, ec);
    // Only "no such file" is a normal answer here; any other error defers the check.
    if (ec && ec != std::errc::no_such_file_or_directory) {
      log.warn("bg_update ready file recovery deferred: failed to inspect file: {}", ec.message());
      return staged_installer_check::inspect_failed;
    }
    exists = fs::exists(status);
    if (exists) {
      file_version =
          services.update_platform ? services.update_platform->file_version(file.string()) : "";
      // The pin is looked up in the file's own folder; both the version and the pinned hash must
      // match.
      if (file_version == version &&
          staged_installer_matches_pin(file.parent_path().string(), staged_installer_name))
        return staged_installer_check::valid;
      // A staged file with the wrong version or changed bytes is removed before recovery; a failed
      // removal defers the check instead.
      fs::remove(file, ec);
      if (ec) {
        log.warn("bg_update ready file recovery deferred: failed to remove invalid file: {}",
                 ec.message());
        return staged_installer_check::inspect_failed;
      }
    }
  }
  log.warn("bg_update ready file needs recovery: exists={}, version={}, expected={}", exists,
           file_version, version);
  return staged_installer_check::needs_recovery;
}

}  // namespace pelmo::update
