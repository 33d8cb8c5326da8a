/*
 * Shared benchmark helpers: wall and CPU time, a median, a description of the allocator's
 * environment, a polling loop, loopback-only engine settings, and preparation of the host's data
 * folder. figures_from_fresh_process and send_figures form a pair. The parent forks and execs this
 * same program, which finds a pipe's write end at descriptor 3 and writes raw doubles into it. The
 * parent reads them back until the pipe closes, then keeps them only if the child exited with
 * status 0.
 */
#include "bench/bench_process.hpp"

#include <errno.h>
#include <fcntl.h>
#include <gnu/libc-version.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string_view>

#include <libtorrent/session.hpp>
#include <libtorrent/session_params.hpp>

#include "session/data_paths.hpp"
#include "storage/save_settings.hpp"

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

double process_cpu_seconds() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  // Seconds and microseconds are summed separately, so the microsecond sum may pass one million:
  // 600000 + 700000 becomes 1.3 s.
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  // An odd count takes the middle element; an even count averages the two middle ones, so
  // {1,2,3,4} gives (2+3)/2 = 2.5.
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

std::string allocator_settings() {
  std::string out = std::string("glibc ") + gnu_get_libc_version() + " malloc";
  std::string set;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string_view v(*e);
    // rfind(prefix, 0) only matches at position 0, so it works as a prefix test.
    if (v.rfind("MALLOC_", 0) == 0 || v.rfind("GLIBC_TUNABLES=", 0) == 0 ||
        v.rfind("LD_PRELOAD=", 0) == 0) {
      set += set.empty() ? "" : ", ";
      set += v;
    }
  }
  return out + (set.empty() ? ", defaults (no tunables, no MALLOC_ variables, no preload)"
                            : ", set: " + set);
}

bool wait_for(std::chrono::seconds limit, const std::function<void()>& pump,
              const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    // The deadline is checked only between polls, so a blocking pump can overrun the limit by one
    // call, and a pump that returns at once makes this a busy loop.
    if (std::chrono::steady_clock::now() >= deadline) return false;
    pump();
  }
  return true;
}

lt::settings_pack loopback_pack() {
  lt::settings_pack pack;
  // Port 0 lets the system pick a free port.
  pack.set_str(lt::settings_pack::listen_interfaces, "127.0.0.1:0");
  pack.set_bool(lt::settings_pack::enable_dht, false);
  pack.set_bool(lt::settings_pack::enable_lsd, false);
  pack.set_bool(lt::settings_pack::enable_upnp, false);
  pack.set_bool(lt::settings_pack::enable_natpmp, false);
  return pack;
}

void enter_data_folder(const std::filesystem::path& folder) {
  ::setenv("APPDATA", folder.c_str(), 1);
  std::string error;
  if (!pelmo::session::prepare_app_data_dir(&error))
    throw std::runtime_error("data folder: " + error);
  if (::chdir(pelmo::session::app_data_dir().c_str()) != 0)
    throw std::runtime_error("chdir to the data folder");
}

void use_data_folder(const std::filesystem::path& folder) {
  enter_data_folder(folder);
  lt::session ses{lt::session_params(loopback_pack())};
  pelmo::storage::save_settings settings(ses, pelmo::session::settings_file_path());
  lt::error_code ec;
  settings.save(ec);
  if (ec) throw std::runtime_error("settings.dat: " + ec.message());
}

std::vector<double> figures_from_fresh_process(std::vector<std::string> args,
                                               const std::vector<std::string>& extra_env,
                                               const std::function<void(double)>& on_first) {
  constexpr int child_fd = 3;
  args.insert(args.begin(), {program_invocation_short_name, "--child"});
  args.push_back(std::to_string(child_fd));
  std::vector<std::string> env = {"PATH=/usr/bin:/bin"};
  env.insert(env.end(), extra_env.begin(), extra_env.end());
  std::vector<char*> argv_c;
  // These pointers point into args and env, which must stay alive and unchanged until execve.
  for (std::string& a : args) argv_c.push_back(a.data());
  argv_c.push_back(nullptr);
  std::vector<char*> env_c;
  for (std::string& e : env) env_c.push_back(e.data());
  env_c.push_back(nullptr);

  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  // Flushing before fork keeps buffered output from being written twice, once by each process.
  std::fflush(stdout);
  std::fflush(stderr);
  const pid_t child = ::fork();
  if (child < 0) throw std::runtime_error("fork");
  if (child == 0) {
    // If the write end already is descriptor 3, dup2 would change nothing and leave close-on-exec
    // set, so the flag is cleared directly.
    if (fds[1] == child_fd) {
      ::fcntl(child_fd, F_SETFD, 0);
    } else {
      ::dup2(fds[1], child_fd);
    }
    ::execve("/proc/self/exe", argv_c.data(), env_c.data());
    ::_exit(127);
  }
  ::close(fds[1]);
  std::vector<double> figures;
  double value = 0;
  bool first = static_cast<bool>(on_first);
  // The loop ends at end of file, which comes only once every write end is closed; that is why the
  // parent closed its copy first. A short read ends it too and drops the partial double.
  while (::read(fds[0], &value, sizeof(value)) == static_cast<ssize_t>(sizeof(value))) {
    if (first) {
      first = false;
      on_first(value);
    } else {
      figures.push_back(value);
    }
  }
  ::close(fds[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  // A child that crashed or exited nonzero yields no figures, even ones already read, though
  // on_first may already have run.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) figures.clear();
  return figures;
}

bool send_figures(int fd, const std::vector<double>& figures) {
  const auto bytes = static_cast<ssize_t>(figures.size() * sizeof(double));
  // A partial write counts as failure.
  return ::write(fd, figures.data(), static_cast<std::size_t>(bytes)) == bytes;
}
