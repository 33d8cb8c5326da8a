/*
 * Mounts, refills and remounts a size-limited tmpfs for one test, and decides whether the test can
 * mount at all. ensure_mount_access probes once; when mounting fails it reruns only the current
 * test under "unshare -rm" with a marker variable, and the child's exit status becomes this test's
 * result. small_volume relies on that: construct it only after PELMO_REQUIRE_MOUNTING has returned
 * for the case where the process may mount.
 */
#include "tests/support/small_volume.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <vector>

extern char** environ;

namespace {

// Set only in the rerun child, so it does not try to rerun itself again.
const char* const namespace_marker = "PELMO_IN_MOUNT_NAMESPACE";

// Returns 0 or the errno; `again` remounts in place with the new flags and keeps the content.
int mount_tmpfs(const std::string& folder, std::size_t bytes, bool read_only, bool again = false) {
  const std::string options = "size=" + std::to_string(bytes) + ",mode=0700";
  const unsigned long flags =
      MS_NOSUID | MS_NODEV | (read_only ? MS_RDONLY : 0) | (again ? MS_REMOUNT : 0);
  return ::mount("tmpfs", folder.c_str(), "tmpfs", flags, options.c_str()) == 0 ? 0 : errno;
}

// Runs `argv` with `extra_env` added; its exit status, or -1 when it did not run.
int run(const std::vector<std::string>& argv, const std::string& extra_env = {}) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<char*> env;
  // The child gets this process's whole environment plus `extra_env`.
  for (char** e = environ; *e != nullptr; ++e) env.push_back(*e);
  if (!extra_env.empty()) env.push_back(const_cast<char*>(extra_env.c_str()));
  env.push_back(nullptr);
  pid_t pid = 0;
  if (::posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), env.data()) != 0) return -1;
  int status = 0;
  // Retried on EINTR so a signal does not lose the child's status.
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  // A child killed by a signal gives 128 plus its signal number, as the shell reports it.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// 0 when this process can mount a tmpfs, else the errno of the attempt.
int probe_mount() {
  std::string folder = (std::filesystem::temp_directory_path() / "pelmo-mount-XXXXXX").string();
  if (::mkdtemp(folder.data()) == nullptr) return errno;
  const int err = mount_tmpfs(folder, 64 * 1024, false);
  // Detached unmount so a busy mount still goes and the folder can be removed.
  if (err == 0) ::umount2(folder.c_str(), MNT_DETACH);
  ::rmdir(folder.c_str());
  return err;
}

}  // namespace

small_volume::small_volume(const std::string& folder, std::size_t bytes, bool read_only)
    : m_folder(folder), m_bytes(bytes) {
  std::filesystem::create_directories(folder);
  if (const int err = mount_tmpfs(folder, bytes, read_only))
    throw std::runtime_error("cannot mount a tmpfs at " + folder + ": " + std::strerror(err));
}

small_volume::~small_volume() { ::umount2(m_folder.c_str(), MNT_DETACH); }

void small_volume::fill() {
  const std::string filler = m_folder + "/filler";
  const int fd = ::open(filler.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) throw std::runtime_error("cannot create " + filler);
  // Big pieces first, then single bytes for the last partial page.
  std::vector<char> piece(64 * 1024, 'f');
  // Each size is written until write fails; the smaller pieces then fill what a 64 KiB write could
  // not, down to the last byte.
  for (std::size_t size : {piece.size(), std::size_t{4096}, std::size_t{1}}) {
    while (::write(fd, piece.data(), size) > 0) {
    }
  }
  // Saved before close, which may change errno.
  const int err = errno;
  ::close(fd);
  // Only a full volume counts as success.
  if (err != ENOSPC)
    throw std::runtime_error("filling stopped early: " + std::string(std::strerror(err)));
}

void small_volume::make_room() { ::unlink((m_folder + "/filler").c_str()); }

void small_volume::set_read_only(bool read_only) {
  // Same size as the first mount, so the limit is kept across remounts.
  if (const int err = mount_tmpfs(m_folder, m_bytes, read_only, /*again=*/true))
    throw std::runtime_error("cannot mount " + m_folder + " again: " + std::strerror(err));
}

mount_access ensure_mount_access(std::string& why) {
  // Probed once per process; later tests reuse the result.
  static const int probed = probe_mount();
  if (probed == 0) return mount_access::here;
  if (std::getenv(namespace_marker) != nullptr) {
    why = std::string("cannot mount a tmpfs even in new user and mount namespaces: ") +
          std::strerror(probed);
    return mount_access::impossible;
  }
  // Checks that unprivileged namespaces work by running "true" in them.
  if (run({"unshare", "-rm", "true"}) != 0) {
    why = std::string("cannot mount a tmpfs (") + std::strerror(probed) +
          ") and \"unshare -rm\" is not available; run as root";
    return mount_access::impossible;
  }
  char self[4096];
  const ssize_t n = ::readlink("/proc/self/exe", self, sizeof(self) - 1);
  if (n <= 0) {
    why = "cannot find this test program to run it again";
    return mount_access::impossible;
  }
  // readlink does not terminate; reading at most size-1 bytes leaves room for this terminator.
  self[n] = '\0';
  const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
  // Reruns just this test, e.g. "--gtest_filter=Disk.Full".
  const std::string filter =
      std::string("--gtest_filter=") + test->test_suite_name() + "." + test->name();
  const int status =
      run({"unshare", "-rm", "--", self, filter}, std::string(namespace_marker) + "=1");
  // A nonzero child status fails this test here; the caller then returns without running the body.
  EXPECT_EQ(status, 0) << "the test failed in its own user and mount namespaces";
  return mount_access::ran_in_child;
}
