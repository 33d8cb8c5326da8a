#include "update/installer_launch.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <openssl/evp.h>
#include <spdlog/spdlog.h>

#include "platform/detached_process.hpp"
#include "session/hex.hpp"
#include "update/version_rules.hpp"

namespace fs = std::filesystem;

namespace {

// SHA-256 of the file, read through a descriptor that refuses links; empty on failure.
std::string sha256_of(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return {};
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return {};
  }
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
  char buffer[65536];
  bool ok = true;
  for (;;) {
    const ssize_t got = ::read(fd, buffer, sizeof(buffer));
    if (got < 0) ok = false;
    if (got <= 0) break;
    EVP_DigestUpdate(ctx, buffer, static_cast<std::size_t>(got));
  }
  unsigned char digest[32];
  unsigned int size = 0;
  EVP_DigestFinal_ex(ctx, digest, &size);
  EVP_MD_CTX_free(ctx);
  ::close(fd);
  if (!ok) return {};
  return to_hex(digest, size);
}

std::string pin_path(const std::string& work_dir, const std::string& file) {
  return (fs::path(work_dir) / (file + ".sha256")).string();
}

}  // namespace

bool pin_staged_installer(const std::string& work_dir, const std::string& file) {
  const std::string digest = sha256_of((fs::path(work_dir) / file).string());
  if (digest.empty()) return false;
  std::ofstream out(pin_path(work_dir, file), std::ios::trunc);
  out << digest;
  return static_cast<bool>(out);
}

bool staged_installer_matches_pin(const std::string& work_dir, const std::string& file) {
  std::ifstream in(pin_path(work_dir, file));
  std::string pinned;
  in >> pinned;
  const std::string digest = sha256_of((fs::path(work_dir) / file).string());
  return !pinned.empty() && pinned == digest;
}

installer_spawner default_installer_spawner() {
  return [](const std::vector<std::string>& argv) {
    std::error_code ec;
    const pid_t pid = spawn_detached(argv, false, ec);
    if (pid < 0) return false;
    reap_in_background(pid);
    return true;
  };
}

std::vector<std::string> installer_argv(const std::string& path) {
  return {path, "/S", "/OLDVERSION", "=", app_version()};
}

bool launch_pending_update(const installer_launch_context& context, bool discard,
                           bool run_offers_first) {
  const fs::path file = fs::path(context.work_dir) / "update.exe";
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(file, ec)) || ec) return false;
  const auto remove_installer = [&] {
    fs::remove(file, ec);
    fs::remove(pin_path(context.work_dir, "update.exe"), ec);
  };
  const std::string version = context.update_platform->file_version(file.string());
  if (discard || !is_newer_version(app_version(), version, nullptr) ||
      !is_four_part_version(version)) {
    remove_installer();
    return false;
  }
  // Only what this program verified, unchanged since, and still signed.
  std::string reason;
  if (fs::is_symlink(fs::symlink_status(file, ec)) ||
      !staged_installer_matches_pin(context.work_dir, "update.exe") ||
      !context.update_platform->verify_signature(file.string(), *context.log, reason)) {
    context.log->error("Refusing to start an installer that was not verified: {}", file.string());
    remove_installer();
    return false;
  }
  ::chmod(file.c_str(), 0700);
  if (run_offers_first) run_cau_helper(context);
  auto spawn = context.spawn ? context.spawn : default_installer_spawner();
  return spawn(installer_argv(file.string()));
}

bool run_cau_helper(const installer_launch_context& context) {
  const fs::path file = fs::path(context.work_dir) / "web_cau.exe";
  std::error_code ec;
  if (!fs::exists(file, ec) || ec) return false;
  const std::vector<std::string> argv{file.string(), "--upd"};
  if (context.run_and_wait) return context.run_and_wait(argv);
  const pid_t pid = spawn_detached(argv, false, ec);
  if (pid < 0) return false;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status);
}
