/*
 * Starts a program with posix_spawn from a spawn_request. spawn_attributes owns the attributes and
 * file actions and releases them when it goes out of scope. set_up fills them from the request:
 * signal mask and defaults, group or session, the three standard descriptors, closing the rest,
 * and the working folder. spawn_program then passes them with argv and this process's environment.
 */
#include "session/program_spawn.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>

extern char** environ;

namespace pelmo::session {

namespace {

class spawn_attributes {
 public:
  spawn_attributes() {
    posix_spawnattr_init(&m_attributes);
    posix_spawn_file_actions_init(&m_actions);
  }
  ~spawn_attributes() {
    posix_spawn_file_actions_destroy(&m_actions);
    posix_spawnattr_destroy(&m_attributes);
  }
  spawn_attributes(const spawn_attributes&) = delete;
  spawn_attributes& operator=(const spawn_attributes&) = delete;

  // 0 or the error of the first set-up step that failed.
  int set_up(const spawn_request& request) {
    // Without these flags the mask and default set below would be ignored by the spawn.
    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    if (request.group == spawn_request::grouping::own_group) flags |= POSIX_SPAWN_SETPGROUP;
    if (request.group == spawn_request::grouping::own_session) flags |= POSIX_SPAWN_SETSID;
    sigset_t none;
    sigemptyset(&none);
    sigset_t defaults;
    sigfillset(&defaults);
    // Leaving SIGPIPE out of the default set keeps its disposition as this process has it.
    if (request.keep_sigpipe_ignored) sigdelset(&defaults, SIGPIPE);
    int rc = posix_spawnattr_setflags(&m_attributes, flags);
    if (rc == 0) rc = posix_spawnattr_setsigmask(&m_attributes, &none);
    if (rc == 0) rc = posix_spawnattr_setsigdefault(&m_attributes, &defaults);
    // Group 0 means a group whose id is the child's pid; it takes effect only with
    // POSIX_SPAWN_SETPGROUP.
    if (rc == 0) rc = posix_spawnattr_setpgroup(&m_attributes, 0);
    for (int fd = 0; fd < 3 && rc == 0; ++fd) rc = point(fd, request.standard[fd]);
    // File actions run in the order added, so descriptors duplicated onto 0 to 2 already sit there
    // when everything from 3 up is closed.
    if (rc == 0) rc = posix_spawn_file_actions_addclosefrom_np(&m_actions, 3);
    if (rc == 0 && !request.folder.empty())
      rc = posix_spawn_file_actions_addchdir_np(&m_actions, request.folder.c_str());
    return rc;
  }

  const posix_spawnattr_t* attributes() const { return &m_attributes; }
  const posix_spawn_file_actions_t* actions() const { return &m_actions; }

 private:
  int point(int fd, const child_stream& stream) {
    switch (stream.how) {
      case child_stream::kind::inherited:
        return 0;
      case child_stream::kind::null_device:
        return posix_spawn_file_actions_addopen(&m_actions, fd, "/dev/null",
                                                fd == 0 ? O_RDONLY : O_WRONLY, 0);
      case child_stream::kind::descriptor:
        // dup2 leaves the copy open across exec, whatever the original's flag.
        return posix_spawn_file_actions_adddup2(&m_actions, stream.fd, fd);
    }
    // Reached only for a kind value outside the enum.
    return EINVAL;
  }

  posix_spawnattr_t m_attributes;
  posix_spawn_file_actions_t m_actions;
};

}  // namespace

pid_t spawn_program(const spawn_request& request, std::error_code& ec) {
  ec.clear();
  if (request.argv.empty()) {
    ec = std::make_error_code(std::errc::invalid_argument);
    return -1;
  }
  spawn_attributes set;
  // set_up returns an errno value, reported in the generic category.
  if (const int rc = set.set_up(request)) {
    ec = std::error_code(rc, std::generic_category());
    return -1;
  }
  std::vector<char*> args;
  // The spawn calls take char* const[]; the strings stay in `request` for the whole call, and a
  // null pointer ends the list.
  for (const std::string& arg : request.argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  // argv[0] is both the child's first argument and the path, or PATH name, that is executed.
  const char* program = request.argv[0].c_str();
  const int rc =
      request.search_path
          ? ::posix_spawnp(&pid, program, set.actions(), set.attributes(), args.data(), environ)
          : ::posix_spawn(&pid, program, set.actions(), set.attributes(), args.data(), environ);
  if (rc != 0) {
    ec = std::error_code(rc, std::generic_category());
    return -1;
  }
  return pid;
}

}  // namespace pelmo::session
