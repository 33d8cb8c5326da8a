#pragma once
// The desktop's default browser, named for report user agents. Free functions,
// any thread; the remembered answer and the query are process-wide and guarded by
// a mutex.
#include <functional>
#include <string>
#include <vector>

using command_runner =
    std::function<bool(const std::vector<std::string>& argv, std::string& output)>;
// Replaces how the default browser is asked for (tests feed answers); an empty
// runner restores the real one. Forgets the remembered answer.
void set_browser_command_runner(command_runner runner);

// Maps the desktop's default browser entry ("firefox-esr.desktop") to a short
// name ("FireFox", "Chrome", "Edge", "Opera"); other entries give their id
// without ".desktop"; an empty or malformed id gives "".
std::string browser_name_from_desktop_id(const std::string& desktop_id);
// The default browser's name, for report user agents: asks
// "xdg-settings get default-web-browser" once and remembers the answer. While
// start_default_browser_query's question runs, it answers "" without waiting.
std::string default_browser_name();
// Asks the desktop in the background, once per process (the shell at start), so
// that no report waits for it on the network thread.
void start_default_browser_query();
