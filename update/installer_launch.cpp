#include "update/installer_launch.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>

#include <openssl/evp.h>
#include <spdlog/spdlog.h>

#include "platform/detached_process.hpp"
#include "session/entry_trust.hpp"
#include "session/hex.hpp"
#include "session/owned_fd.hpp"
#include "session/path_walk.hpp"
#include "session/private_file.hpp"
#include "update/version_rules.hpp"

namespace pelmo::update {

namespace fs = std::filesystem;

namespace {

// SHA-256 of what is left to read from `in`, written to `out` as well when that
// is open, a chunk at a time; empty on a read or write error (its errno in `ec`)
// or when `cancelled` answers true between chunks.
std::string hash_and_copy(int in, int out, const std::function<bool()>& cancelled = {},
                          std::error_code* ec = nullptr) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
  char buffer[65536];
  bool ok = true;
  // Records the error that stopped the loop; once ok is false both loops end.
  const auto failed = [&](int error) {
    ok = false;
    if (ec) *ec = std::error_code(error, std::system_category());
  };
  for (;;) {
    // Checked before each read, so a cancel is noticed at most one 64 KiB chunk late.
    if (cancelled && cancelled()) {
      failed(ECANCELED);
      break;
    }
    const ssize_t got = ::read(in, buffer, sizeof(buffer));
    // An interrupted read is retried. End of file ends the loop normally; an error ends it with
    // its errno.
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) failed(errno);
    if (got <= 0) break;
    EVP_DigestUpdate(ctx, buffer, static_cast<std::size_t>(got));
    // Writes can be partial, so the chunk is rewritten from `done` until all `got` bytes are out.
    // A zero-byte write is reported as EIO rather than retried forever. With `out` below zero only
    // the hash is taken.
    for (ssize_t done = 0; ok && out >= 0 && done < got;) {
      const ssize_t put = ::write(out, buffer + done, static_cast<std::size_t>(got - done));
      if (put < 0 && errno == EINTR) continue;
      if (put <= 0)
        failed(put < 0 ? errno : EIO);
      else
        done += put;
    }
    if (!ok) break;
  }
  unsigned char digest[32];
  unsigned int size = 0;
  // The digest is finalized even after a failure so the context is always freed; its 32 bytes
  // become 64 hex characters.
  EVP_DigestFinal_ex(ctx, digest, &size);
  EVP_MD_CTX_free(ctx);
  return ok ? pelmo::session::to_hex(digest, size) : std::string();
}

// The open descriptor of a plain file `name` in the folder `dir`, opened without
// following a link; -1 otherwise.
int open_plain_file(int dir, const std::string& name) {
  // O_NOFOLLOW refuses a link as the last component. fstat then checks that the very object that
  // will be read is a regular file.
  const int fd = ::openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return -1;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return -1;
  }
  return fd;
}

std::string pin_path(const std::string& work_dir, const std::string& file) {
  return (fs::path(work_dir) / (file + ".sha256")).string();
}

}  // namespace

std::string installer_digest(const std::string& path) {
  const int fd = open_plain_file(AT_FDCWD, path);
  if (fd < 0) return {};
  std::string digest = hash_and_copy(fd, -1);
  ::close(fd);
  return digest;
}

bool pin_staged_installer(const std::string& work_dir, const std::string& file) {
  return write_installer_pin(work_dir, file,
                             installer_digest((fs::path(work_dir) / file).string()));
}

bool write_installer_pin(const std::string& work_dir, const std::string& file,
                         const std::string& digest) {
  // An empty digest means the installer could not be read; no pin is written, so that installer is
  // refused later.
  if (digest.empty()) return false;
  std::error_code private_ec;  // in the data folder: 0600
  pelmo::session::make_private_file(pin_path(work_dir, file), private_ec);
  // Written without a newline; readers take the first whitespace-separated word.
  std::ofstream out(pin_path(work_dir, file), std::ios::trunc);
  out << digest;
  return static_cast<bool>(out);
}

std::string copy_plain_file(const std::string& from, const std::string& to,
                            const std::function<bool()>& cancelled, std::error_code& ec) {
  ec.clear();
  const int in = open_plain_file(AT_FDCWD, from);
  if (in < 0) {
    // A rejected non-plain file can leave errno at 0, so EINVAL stands in to keep `ec` set
    // whenever the result is empty.
    ec = std::error_code(errno != 0 ? errno : EINVAL, std::system_category());
    return {};
  }
  std::string digest;
  // O_EXCL makes an existing `to`, a link included, fail instead of being overwritten or followed.
  const int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (out < 0) {
    ec = std::error_code(errno, std::system_category());
  } else {
    digest = hash_and_copy(in, out, cancelled, &ec);
    // A failing close also counts as failure, but the first error recorded is kept.
    if (::close(out) != 0 && !ec) ec = std::error_code(errno, std::system_category());
    if (ec) digest.clear();
  }
  ::close(in);
  return digest;
}

bool staged_installer_matches_pin(const std::string& work_dir, const std::string& file) {
  std::ifstream in(pin_path(work_dir, file));
  std::string pinned;
  in >> pinned;
  const std::string digest = installer_digest((fs::path(work_dir) / file).string());
  // A missing or empty sidecar never matches, even when the file cannot be read and its digest is
  // empty too.
  return !pinned.empty() && pinned == digest;
}

installer_spawner default_installer_spawner() {
  return [](const std::vector<std::string>& argv) {
    std::error_code ec;
    const pid_t pid = pelmo::platform::spawn_detached(argv, false, ec);
    // Only a failed spawn gives false; the child's exit status is collected in the background and
    // never reported.
    if (pid < 0) return false;
    pelmo::platform::reap_in_background(pid);
    return true;
  };
}

std::vector<std::string> installer_argv(const std::string& path) {
  // The old version follows as three separate arguments: "/OLDVERSION", "=" and the version
  // string.
  return {path, "/S", "/OLDVERSION", "=", running_version()};
}

namespace {

bool fail_copy(std::string& reason, const char* why) {
  reason = why;
  return false;
}

// Copies the open file `in` to a new file `to`, created private and executable,
// and gives its SHA-256.
bool copy_and_hash(int in, const fs::path& to, std::string& digest) {
  // O_EXCL refuses a leftover file or a link planted at the name.
  const int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0700);
  if (out < 0) return false;
  digest = hash_and_copy(in, out);
  // The umask must not take the execute bit away.
  bool ok = !digest.empty() && ::fchmod(out, 0700) == 0;
  if (::close(out) != 0) ok = false;
  return ok;
}

bool make_verified_copy(const std::string& work_dir, const std::string& file,
                        update_platform_api& platform, spdlog::logger& log, fs::path& copy,
                        std::string& reason) {
  std::error_code ec;
  // Resolving the working folder once gives the real root that the walk and the "run" folder are
  // built from.
  const fs::path root = fs::canonical(work_dir, ec);
  if (ec) return fail_copy(reason, "working folder missing");
  // No link on the way: the file's folder is reached from the working folder by
  // its names alone, never above it.
  const pelmo::session::owned_fd top(::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!top.valid()) return fail_copy(reason, "working folder missing");
  const fs::path wanted = (root / file).lexically_normal();
  const pelmo::session::walk_result below = pelmo::session::walk_path(
      file,
      [](const pelmo::session::walk_entry& e) {
        // The file itself is opened apart, never through a link.
        if (*e.name == "..") return pelmo::session::walk_verdict::stop;
        if (e.last) return pelmo::session::walk_verdict::hold;
        // Each intermediate component must have opened as a folder; anything else stops the walk.
        return e.fd >= 0 && S_ISDIR(e.status->st_mode) ? pelmo::session::walk_verdict::go_on
                                                       : pelmo::session::walk_verdict::stop;
      },
      top.get(), root.string());
  if (!below.valid() || file.empty() || file[0] == '/')
    return fail_copy(reason, "not below the working folder");
  // The name is opened relative to the held folder descriptor, so renaming folders above it after
  // the walk cannot redirect the open.
  const int in = open_plain_file(below.folder.get(), wanted.filename().string());
  if (in < 0) return fail_copy(reason, "not a plain file");
  // A folder only we can write, so nobody changes the copy between check and start.
  const fs::path run = root / "run";
  struct stat rs {};
  // "run" must be a real folder rather than a link, owned by us, and closed to group and others.
  // An existing folder failing any of these is refused, not repaired.
  if ((::mkdir(run.c_str(), 0700) != 0 && errno != EEXIST) || ::lstat(run.c_str(), &rs) != 0 ||
      !S_ISDIR(rs.st_mode) || !pelmo::session::ours(rs) || (rs.st_mode & 077) != 0) {
    ::close(in);
    return fail_copy(reason, "no private folder to run it from");
  }
  copy = run / wanted.filename();
  // An old copy is removed first because copy_and_hash creates with O_EXCL; a missing copy is
  // fine.
  if (::unlink(copy.c_str()) != 0 && errno != ENOENT) {
    ::close(in);
    return fail_copy(reason, "an old copy cannot be removed");
  }
  std::string digest;
  const bool copied = copy_and_hash(in, copy, digest);
  ::close(in);
  if (!copied) return fail_copy(reason, "cannot be copied");
  std::ifstream pin(pin_path(work_dir, file));
  std::string pinned;
  pin >> pinned;
  // The pin is compared with the hash of the bytes written to the copy, so a change to the source
  // since it was pinned is caught.
  if (pinned.empty() || pinned != digest)
    return fail_copy(reason, "not the file that was verified");
  std::string signature;
  // The signature is checked on the copy as well, the same file that will be started.
  if (!platform.verify_signature(copy.string(), log, signature))
    return fail_copy(reason, "signature check failed");
  return true;
}

}  // namespace

std::string verified_copy(const std::string& work_dir, const std::string& file,
                          update_platform_api& platform, spdlog::logger& log) {
  fs::path copy;
  std::string reason;
  if (make_verified_copy(work_dir, file, platform, log, copy, reason)) return copy.string();
  log.error("Refusing to start {}: {}", file, reason);
  // A copy made before a later check failed is deleted, so nothing unverified stays in "run".
  if (!copy.empty()) ::unlink(copy.c_str());
  return {};
}

bool launch_pending_update(const installer_launch_context& context, bool discard,
                           bool run_offers_first) {
  const fs::path file = fs::path(context.work_dir) / "update.exe";
  std::error_code ec;
  // A link at the name also counts as present; verified_copy refuses it, so it ends up removed
  // below.
  if (!fs::exists(fs::symlink_status(file, ec)) || ec) return false;
  const auto remove_installer = [&] {
    fs::remove(file, ec);
    fs::remove(pin_path(context.work_dir, "update.exe"), ec);
  };
  const std::string version = context.update_platform->file_version(file.string());
  // An installer that is discarded, not newer than the running version, or without a four-part
  // version is deleted with its pin so it is not tried again.
  if (discard || !is_newer_version(running_version(), version, nullptr) ||
      !is_four_part_version(version)) {
    remove_installer();
    return false;
  }
  // Only what this program verified, unchanged since, and still signed: the
  // private copy that was checked is what starts.
  const std::string copy =
      verified_copy(context.work_dir, "update.exe", *context.update_platform, *context.log);
  if (copy.empty()) {
    remove_installer();
    return false;
  }
  // The offers helper runs and is waited for before the installer starts; its result does not
  // decide whether the installer runs.
  if (run_offers_first) run_cau_helper(context);
  auto spawn = context.spawn ? context.spawn : default_installer_spawner();
  // When the start fails, the installer and its pin stay, unlike after the refusals above.
  if (spawn(installer_argv(copy))) return true;
  context.log->error("Failed to start the installer {}", copy);
  return false;
}

bool run_cau_helper(const installer_launch_context& context) {
  const fs::path file = fs::path(context.work_dir) / "web_cau.exe";
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(file, ec)) || ec) return false;
  const std::string copy =
      verified_copy(context.work_dir, "web_cau.exe", *context.update_platform, *context.log);
  if (copy.empty()) return false;
  const std::vector<std::string> argv{copy, "--upd"};
  // An injected runner replaces the real start and wait, and its answer is returned as is.
  if (context.run_and_wait) return context.run_and_wait(argv);
  const pid_t pid = pelmo::platform::spawn_detached(argv, false, ec);
  if (pid < 0) {
    context.log->error("Failed to start {}: {}", copy, ec.message());
    return false;
  }
  int status = 0;
  // Waits for the helper to end, retrying interrupted waits; a normal exit counts as success
  // whatever its exit code.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status);
}

}  // namespace pelmo::update
