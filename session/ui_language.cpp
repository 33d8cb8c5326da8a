#include "session/ui_language.hpp"

#include <cstdio>
#include <cstring>
#include <fstream>
#include <limits>
#include <mutex>

namespace pelmo::session {

namespace {

std::mutex language_mutex;
std::string current_language;

constexpr std::size_t max_translation_length = 4095;

}  // namespace

// The language names a file; keep it a plain name so that it cannot leave the
// "localization" folder.
bool is_plain_language_name(const std::string& language) {
  if (language.empty() || language.size() > 64) return false;
  for (char c : language) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

std::uint64_t fnv1a_64(const void* data, std::uint64_t length) {
  const auto* bytes = static_cast<const unsigned char*>(data);
  std::uint64_t hash = 0xcbf29ce484222325ull;
  for (std::uint64_t i = 0; i < length; ++i) {
    hash ^= bytes[i];
    hash *= 0x100000001b3ull;
  }
  return hash;
}

void set_ui_language(const std::string& language) {
  std::lock_guard<std::mutex> lock(language_mutex);
  current_language = language;
}

std::string ui_language() {
  std::lock_guard<std::mutex> lock(language_mutex);
  return current_language;
}

std::string localize(const char* english) {
  if (!english) return {};
  const std::string language = ui_language();
  if (language.empty() || !is_plain_language_name(language)) return english;
  std::ifstream in("localization/" + language + ".lang");
  if (!in) return english;

  char key[17];
  std::snprintf(key, sizeof key, "%016llx",
                static_cast<unsigned long long>(fnv1a_64(english, std::strlen(english))));

  std::string word;
  while (in >> word) {
    if (word != key) {
      in.ignore(std::numeric_limits<std::streamsize>::max(), '\n');
      continue;
    }
    // The translation keeps the blank that separates it from the key.
    std::string rest;
    if (!std::getline(in, rest)) return english;
    if (!rest.empty() && rest.back() == '\r') rest.pop_back();  // CR LF files
    if (rest.size() > max_translation_length) return english;
    return rest;
  }
  return english;
}

}  // namespace pelmo::session
