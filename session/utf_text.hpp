#pragma once
// UTF-8 checks, UTF-8 <-> UTF-16 conversions, the log's printable form of outside
// text, case-blind UTF-16 tests and small text edits. Free functions without
// state; any thread.
#include <cstddef>
#include <string>
#include <string_view>

namespace pelmo::session {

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

}  // namespace pelmo::session
