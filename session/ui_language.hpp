#pragma once
// The UI language and the translations of English texts. Free functions, any
// thread; the language is process-wide and guarded by a mutex.
#include <cstdint>
#include <string>

namespace pelmo::session {

// The translation key's hash (FNV-1a, 64 bits).
std::uint64_t fnv1a_64(const void* data, std::uint64_t length);

void set_ui_language(const std::string& language);
// Letters, digits, "-" and "_" only (at most 64): a name that cannot leave a folder.
bool is_plain_language_name(const std::string& language);
std::string ui_language();
// The translation of `english` from "localization/<language>.lang" below the
// working folder, or `english` itself. A language that is not a plain name
// (letters, digits, "-" and "_") is never used to open a file. The file is read
// once and kept while the language and the file stay the same (a stat a call).
std::string localize(const char* english);

}  // namespace pelmo::session
