#pragma once
// The program's spine, on the main thread from start to exit code: the data
// folder as working folder, the command line, the single-instance check, the
// session host, the main window, the web server, the default browser, the
// torrents handed over, the daily timer, the message loop and the orderly
// shutdown.
#include <string>
#include <vector>

// `args` are the command-line arguments without the program name. Returns the
// process exit code: 0 normal end (also when another instance took the request,
// and for "/LOCALAPI" when the local user has the given name), 1 command-line
// error, web server failure or a local user of another name, an errno value when
// the working folder cannot be set up.
int app_main(const std::vector<std::string>& args);
