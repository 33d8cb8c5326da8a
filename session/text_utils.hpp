#pragma once
// Text helpers: translations, FNV-1a, UTF-8 checks and UTF-8 <-> UTF-16
// conversions, case-blind UTF-16 tests, ellipsis truncation.
// All functions are free and thread-safe, except that the UI language is one
// process-wide text read without a lock (it changes rarely, from the settings).
#include <cstddef>
#include <cstdint>
#include <string>

std::uint64_t fnv1a_64(const void* data, std::uint64_t length);

void set_ui_language(const std::string& language);
std::string ui_language();
// The translation of `english` from "localization/<language>.lang" below the
// working folder, or `english` itself.
std::string localize(const char* english);

bool is_valid_utf8(const std::string& text);
// Strict conversions: invalid input throws std::range_error.
std::u16string utf8_to_wide(const std::string& text);
std::string wide_to_utf8(const std::u16string& text);
// Invalid sequences become U+FFFD.
std::u16string utf8_to_wide_lenient(const std::string& text);

bool wstarts_with_nocase(const char16_t* text, const char16_t* prefix);
bool wends_with_nocase(const char16_t* text, const char16_t* suffix);
const char16_t* wfind_nocase(const char16_t* text, const char16_t* needle);

// Cuts `text` to n UTF-16 units, the last of them U+2026; true when changed.
bool truncate_with_ellipsis(std::u16string& text, std::size_t n);
std::string strip_quotes(const std::string& text);

// The default browser's name ("chrome", "firefox", ...), for report user agents.
std::string default_browser_name();
