#pragma once
// The one way this process starts another program: posix_spawn with an argv,
// never a shell; the child starts with every signal at its default disposition
// and none blocked (our threads block the stop signals, and the program ignores
// SIGPIPE), and with none of our descriptors beyond the three standard ones,
// which the caller points where the program wants them. Waiting for the child
// and honouring its exit status are the caller's. Free function; any thread.
#include <sys/types.h>

#include <string>
#include <system_error>
#include <vector>

namespace pelmo::session {

// Where one of the child's standard descriptors (0, 1, 2) leads.
struct child_stream {
  enum class kind { inherited, null_device, descriptor };
  kind how = kind::inherited;
  int fd = -1;  // with `descriptor`: ours, duplicated onto the child's

  static child_stream inherited() { return {}; }
  static child_stream null_device() { return {kind::null_device, -1}; }
  static child_stream to(int fd) { return {kind::descriptor, fd}; }
};

struct spawn_request {
  std::vector<std::string> argv;  // argv[0] is the program
  bool search_path = false;       // argv[0] looked up in PATH
  std::string folder;             // the child's working folder; empty: ours
  // own_group: a process group of its own, so that a kill of the group reaches the
  // helpers it starts; own_session: detached from our terminal and session too.
  enum class grouping { ours, own_group, own_session };
  grouping group = grouping::ours;
  child_stream standard[3];  // input, output, error
  // SIGPIPE stays ignored in the child, for a program left running whose output
  // may outlive its reader. posix_spawn cannot ignore a signal in the child, only
  // leave it as this process has it: the program ignores SIGPIPE from its start.
  bool keep_sigpipe_ignored = false;
};

// The child's pid, or -1 with `ec` set (also when the program could not be
// executed: no such file, no right to run it).
pid_t spawn_program(const spawn_request& request, std::error_code& ec);

}  // namespace pelmo::session
