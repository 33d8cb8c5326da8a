#pragma once
// The desktop's default browser, named for report user agents. Free functions,
// any thread; the remembered answer and the query are process-wide and guarded by
// a mutex.
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace pelmo::session {

using command_runner =
    std::function<bool(const std::vector<std::string>& argv, std::string& output)>;
// Replaces how the default browser is asked for (tests feed answers); an empty
// runner restores the real one. Forgets the remembered answer and ends a hold
// (what waited for the answer runs).
void set_browser_command_runner(command_runner runner);

// Maps the desktop's default browser entry ("firefox-esr.desktop") to a short
// name ("FireFox", "Chrome", "Edge", "Opera"); other entries give their id
// without ".desktop"; an empty or malformed id gives "".
std::string browser_name_from_desktop_id(const std::string& desktop_id);
// The default browser's name, for report user agents: the answer of
// "xdg-settings get default-web-browser", asked once in the background and
// remembered. Never waits for the desktop: nullopt until the answer is in (the
// first call starts the question when start_default_browser_query has not).
std::optional<std::string> default_browser_name();
// Asks the desktop in the background, once per process (the shell once its
// start-up work is done), so that the reports name the browser. Ends a hold.
void start_default_browser_query();
// Waits for a question still being asked (the desktop's answer, then what waited
// for it) to end. The program's end calls it, so that no thread of it runs once
// the program's statics go.
void end_default_browser_query();
// Until start_default_browser_query, nothing else starts the question: asking
// starts dozens of processes, which must not compete with the program's start.
// The answer of the question the program then starts is awaited: see
// when_default_browser_known.
void hold_default_browser_query();
// Runs `then` once the awaited answer is in (on the question's thread), or at
// once on the caller's thread when none is awaited. Reports that name the browser
// are started through it.
void when_default_browser_known(std::function<void()> then);

}  // namespace pelmo::session
