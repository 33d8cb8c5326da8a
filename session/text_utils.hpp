#pragma once
// Text helpers: translations, FNV-1a, UTF-8 checks and UTF-8 <-> UTF-16
// conversions, case-blind UTF-16 tests, ellipsis truncation, and the default
// browser's name. All functions are free and may be called from any thread; the
// UI language and the browser query are process-wide and guarded by mutexes.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

std::uint64_t fnv1a_64(const void* data, std::uint64_t length);

void set_ui_language(const std::string& language);
// Letters, digits, "-" and "_" only (at most 64): a name that cannot leave a folder.
bool is_plain_language_name(const std::string& language);
std::string ui_language();
// The translation of `english` from "localization/<language>.lang" below the
// working folder, or `english` itself. A language that is not a plain name
// (letters, digits, "-" and "_") is never used to open a file.
std::string localize(const char* english);

// False once a byte is not allowed where it stands, and for a text that ends
// inside a sequence.
bool is_valid_utf8(std::string_view text);
// `text` made safe for one log line: printable ASCII and valid UTF-8 stay as
// they are; CR, LF and tab become \r, \n and \t, a backslash \\, and every other
// control byte (C0, DEL, C1) and every byte of an invalid sequence \xNN. Outside
// text (names, paths, URLs, request values) goes through it before it is logged,
// so it cannot forge or break log lines.
std::string printable_log_text(std::string_view text);
// Strict conversions: invalid input (bad UTF-8, unpaired surrogates) throws
// std::range_error. Both stop at the input's first zero character.
std::u16string utf8_to_wide(const std::string& text);
std::string wide_to_utf8(const std::u16string& text);
// Invalid sequences become U+FFFD; an unfinished sequence at the end is dropped.
std::u16string utf8_to_wide_lenient(const std::string& text);

// ASCII letters compare without case. An empty prefix, suffix or needle matches
// only an empty text (and `wfind_nocase` finds nothing in an empty text). A null
// pointer counts as an empty text.
bool wstarts_with_nocase(const char16_t* text, const char16_t* prefix);
bool wends_with_nocase(const char16_t* text, const char16_t* suffix);
const char16_t* wfind_nocase(const char16_t* text, const char16_t* needle);

// Cuts `text` to n UTF-16 units, the last of them U+2026; true when changed. A
// surrogate pair is never split (the result is then one unit shorter).
bool truncate_with_ellipsis(std::u16string& text, std::size_t n);
// Drops one leading and one trailing double quote, each independently.
std::string strip_quotes(const std::string& text);
// `t` in UTC as "YYYY-MM-DDTHH:MM:SS", the form stored install and add times
// use; empty when the time cannot be converted.
std::string utc_time_text(std::time_t t);

// Runs a program (argv[0] looked up in PATH, no shell) and gives its standard
// output; false when it cannot start, exits with a failure or outlives `deadline`
// (it is then killed). When `cancel_fd` is given, the program is killed as soon
// as that descriptor becomes readable, with the answer false. `timed_out`, when
// given, says whether the deadline or the cancel ended it.
bool run_command_output(const std::vector<std::string>& argv, std::string& output,
                        std::chrono::milliseconds deadline, int cancel_fd = -1,
                        bool* timed_out = nullptr);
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
