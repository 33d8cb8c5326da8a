#pragma once
// curl run as a process of its own, for requests that must come from another
// process than the test's, or from another user (nobody, through setpriv; the
// test must run as root for that). Test thread only.
#include <sys/types.h>

#include <string>
#include <vector>

// Starts curl with `options` then `urls`, its standard output into `out` (none
// when -1); as the user nobody when `as_nobody`. The pid, or -1.
pid_t start_curl(bool as_nobody, const std::vector<std::string>& options,
                 const std::vector<std::string>& urls, int out = -1);

// Waits for the process; its exit status, or -1 when it did not exit.
int exit_status(pid_t pid);

// What curl gets for `url`: its HTTP status, or empty when it could not run.
// `options` go to curl before the URL.
std::string curl_status(bool as_nobody, const std::string& url,
                        const std::vector<std::string>& options = {});
