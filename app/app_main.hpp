#pragma once
// The program's spine, on the main thread from start to exit code: the data
// folder as working folder, the command line, the single-instance check, the
// session host, the main window, the web server, the default browser, the
// torrents handed over, the daily timer, the message loop and the orderly
// shutdown.
#include <string>
#include <vector>

#include <spdlog/logger.h>

namespace pelmo::platform {
class main_loop;
}  // namespace pelmo::platform

namespace pelmo::app {

// `args` are the command-line arguments without the program name. Returns the
// process exit code: 0 normal end (also when another instance took the request,
// and for "/LOCALAPI" when the local user has the given name), 1 command-line
// error, web server failure or a local user of another name, an errno value when
// the working folder cannot be set up.
int app_main(const std::vector<std::string>& args);

// Runs the message loop to its end and answers its exit code. An exception that
// escapes the window procedure ends the loop: it is logged and reported, and the
// answer is `failure_code`, so that the caller still shuts down in order.
int run_message_loop(pelmo::platform::main_loop& loop, spdlog::logger& log, int failure_code);

}  // namespace pelmo::app
