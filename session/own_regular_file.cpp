/*
 * Opens a file for reading only when it is a regular file owned by this process's user. It checks
 * the name with lstat before opening, then checks the opened descriptor with fstat, so something
 * swapped in between the two is still caught. A rejection is reported through a private error
 * category whose messages name what stood at the path.
 */
#include "session/own_regular_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "session/entry_trust.hpp"

namespace pelmo::session {

namespace {

class not_own_file_category_impl final : public std::error_category {
 public:
  const char* name() const noexcept override { return "not own file"; }
  // Any value outside the enumerators falls through the switch to the generic text.
  std::string message(int value) const override {
    switch (static_cast<not_own_file>(value)) {
      case not_own_file::link:
        return "a symbolic link";
      case not_own_file::pipe:
        return "a named pipe";
      case not_own_file::socket:
        return "a socket";
      case not_own_file::device:
        return "a device";
      case not_own_file::folder:
        return "a folder";
      case not_own_file::other_owner:
        return "a file of another user";
    }
    return "not a regular file";
  }
};

// What `st` describes, when it is not a regular file of ours.
std::error_code check_own_regular(const struct stat& st) {
  if (S_ISLNK(st.st_mode)) return not_own_file::link;
  if (S_ISFIFO(st.st_mode)) return not_own_file::pipe;
  if (S_ISSOCK(st.st_mode)) return not_own_file::socket;
  if (S_ISDIR(st.st_mode)) return not_own_file::folder;
  // Link, pipe, socket and folder are tested first, so any other non-regular type, such as a
  // character or block device, is reported as a device.
  if (!S_ISREG(st.st_mode)) return not_own_file::device;
  // Ownership is judged only for a regular file, so another user's link is reported as a link.
  if (!ours(st)) return not_own_file::other_owner;
  return {};
}

}  // namespace

const std::error_category& not_own_file_category() {
  // The function-local static gives one category object, and is_not_own_file compares categories
  // by that identity.
  static const not_own_file_category_impl category;
  return category;
}

std::error_code make_error_code(not_own_file e) {
  return {static_cast<int>(e), not_own_file_category()};
}

bool is_not_own_file(const std::error_code& ec) {
  return ec && ec.category() == not_own_file_category();
}

owned_fd open_own_regular_file(const std::string& path, std::error_code& ec) {
  ec.clear();
  // Looked at first, so that a device is never opened at all.
  struct stat st {};
  // lstat does not follow a link, so a link at `path` shows up as S_ISLNK here.
  if (::lstat(path.c_str(), &st) != 0) {
    ec.assign(errno, std::generic_category());
    return owned_fd();
  }
  if ((ec = check_own_regular(st))) return owned_fd();
  // Whatever took its place since the look: a link fails, a pipe does not wait.
  owned_fd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd.valid()) {
    // With O_NOFOLLOW, a link that replaced the file makes open fail with ELOOP, which is reported
    // the same way as a link seen by lstat.
    ec = errno == ELOOP ? make_error_code(not_own_file::link)
                        : std::error_code(errno, std::generic_category());
    return owned_fd();
  }
  if (::fstat(fd.get(), &st) != 0) {
    ec.assign(errno, std::generic_category());
    return owned_fd();
  }
  // This checks what was actually opened, for example another user's file put in place after the
  // lstat.
  if ((ec = check_own_regular(st))) return owned_fd();
  return fd;
}

}  // namespace pelmo::session
