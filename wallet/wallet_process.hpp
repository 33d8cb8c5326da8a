#pragma once
// Starting the wallet executable and checking who is on the other end of the
// link. The executable is started as session/program_spawn starts every program
// (an argument vector, no shell, no other descriptor, default signal
// dispositions, nothing blocked), in its start folder, with standard input on
// /dev/null, standard output on a pipe we read, standard error inherited and
// SIGPIPE left ignored as the program has it. Its end is watched through a pidfd.
// Any thread.
#include <sys/types.h>

#include <cstdint>
#include <string>
#include <system_error>
#include <vector>

namespace pelmo::wallet {

// The executable must be an absolute path to a regular, executable file owned by
// this user (or root) and writable by nobody else.
std::error_code check_executable(const std::string& path);

struct spawned_process {
  pid_t pid = -1;
  int pidfd = -1;      // readable once the process has ended
  int stdout_fd = -1;  // read end of the process's standard output, non-blocking
};

// Starts `path` with argv[0] = path followed by `args`. Every descriptor it
// returns is close-on-exec.
std::error_code spawn_process(const std::string& path, const std::vector<std::string>& args,
                              const std::string& folder, spawned_process& out);

// Reaps an ended process: its exit status, or 128 + the signal that ended it.
std::error_code reap_process(pid_t pid, std::uint32_t& exit_code);

// Whether the TCP connection 127.0.0.1:`remote_port` -> 127.0.0.1:`local_port`
// (as this host sees it) is a socket held open by process `pid`.
bool connection_belongs_to(pid_t pid, std::uint16_t remote_port, std::uint16_t local_port);
// Whether the far end of our connection from `local_port` to 127.0.0.1:`remote_port`
// belongs to this user.
bool connection_peer_is_same_user(std::uint16_t remote_port, std::uint16_t local_port);

}  // namespace pelmo::wallet
