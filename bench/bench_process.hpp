#pragma once
// What the benchmarks share: clocks and CPU time, medians, the allocator a process
// runs with, loopback-only engine settings, the host's data folder, and figures
// measured in a fresh process of the same program. Main thread only, unless a
// function says otherwise.
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <libtorrent/settings_pack.hpp>

double seconds_since(std::chrono::steady_clock::time_point start);
// User and system CPU of this process so far.
double process_cpu_seconds();
double median(std::vector<double> v);

// The allocator and every setting of it the environment can carry. The benchmarks
// and the host call no mallopt().
std::string allocator_settings();

// Polls `done`, running `pump` between two polls; false at the deadline.
bool wait_for(std::chrono::seconds limit, const std::function<void()>& pump,
              const std::function<bool()>& done);

// Loopback only, no outside discovery.
lt::settings_pack loopback_pack();

// Points the host's data folder at `folder`/Pelmora and makes it the working folder
// (as the program does).
void enter_data_folder(const std::filesystem::path& folder);
// The same, and writes the engine part of its "settings.dat" so the host listens on
// loopback only.
void use_data_folder(const std::filesystem::path& folder);

// Runs this program again as "<name> --child <args> <fd>" in a fresh process whose
// environment holds PATH and `extra_env` only, and returns the figures it writes to
// descriptor <fd> (empty when it failed). With `on_first`, the first figure goes
// there as soon as it comes and is not returned. Safe while other threads run:
// between fork and exec the child only moves a descriptor.
std::vector<double> figures_from_fresh_process(std::vector<std::string> args,
                                               const std::vector<std::string>& extra_env = {},
                                               const std::function<void(double)>& on_first = {});
// In such a child: hands `figures` to the parent; false when they could not be
// written.
bool send_figures(int fd, const std::vector<double>& figures);
