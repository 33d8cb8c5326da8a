#include "session/ui_language.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <limits>
#include <mutex>
#include <optional>
#include <sstream>
#include <unordered_map>

#include "session/owned_fd.hpp"

namespace pelmo::session {

namespace {

std::mutex language_mutex;
std::string current_language;

constexpr std::size_t max_translation_length = 4095;

// A file whose last change is this recent may change again within the same tick
// of its file system's clock, unseen in its status: it is read again next time.
constexpr std::chrono::seconds settle_time{2};

// What tells a file's content apart: a rewrite changes its change time or size, a
// replacement its inode.
struct file_stamp {
  bool present = false;
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  timespec changed{};
  timespec modified{};
  bool operator==(const file_stamp& o) const {
    return present == o.present && dev == o.dev && ino == o.ino && size == o.size &&
           changed.tv_sec == o.changed.tv_sec && changed.tv_nsec == o.changed.tv_nsec &&
           modified.tv_sec == o.modified.tv_sec && modified.tv_nsec == o.modified.tv_nsec;
  }
};

file_stamp stamp_of(const struct stat& st) {
  return {true, st.st_dev, st.st_ino, st.st_size, st.st_ctim, st.st_mtim};
}

// The translations of the language last asked for, read once from its file and
// kept while the language and the file stay the same: one stat a look.
class kept_translations {
 public:
  // The translation of `key` in `language`, null when there is none.
  const std::string* of(const std::string& language, const char* key) {
    const std::string path = "localization/" + language + ".lang";
    struct stat st {};
    const file_stamp now = ::stat(path.c_str(), &st) == 0 ? stamp_of(st) : file_stamp();
    if (language != m_language || !(now == m_stamp) || !m_settled) read(language, path);
    const auto found = m_texts.find(key);
    return found == m_texts.end() || !found->second ? nullptr : &*found->second;
  }

 private:
  void read(const std::string& language, const std::string& path) {
    m_language = language;
    m_texts.clear();
    m_stamp = file_stamp();
    m_settled = true;
    const owned_fd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    struct stat st {};
    if (!file.valid() || ::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode)) return;
    std::string content;
    char buffer[16384];
    for (ssize_t got; (got = ::read(file.get(), buffer, sizeof buffer)) != 0;) {
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) return;
      content.append(buffer, static_cast<std::size_t>(got));
    }
    m_stamp = stamp_of(st);
    m_settled = std::chrono::system_clock::now() - settle_time >
                std::chrono::system_clock::from_time_t(st.st_ctim.tv_sec);
    std::istringstream in(content);
    // The first word of a line is its key, the rest of the line its text (with
    // the blank that separates them); the first line of a key counts.
    std::string word;
    while (in >> word) {
      if (word.size() != 16 || m_texts.count(word) != 0) {
        in.ignore(std::numeric_limits<std::streamsize>::max(), '\n');
        continue;
      }
      std::optional<std::string>& text = m_texts[word];
      std::string rest;
      if (!std::getline(in, rest)) break;
      if (!rest.empty() && rest.back() == '\r') rest.pop_back();  // CR LF files
      if (rest.size() <= max_translation_length) text = std::move(rest);
    }
  }

  std::string m_language;
  file_stamp m_stamp;
  bool m_settled = false;
  // By key; none: the English text stands (a text too long, a key with no line).
  std::unordered_map<std::string, std::optional<std::string>> m_texts;
};

std::mutex translations_mutex;

kept_translations& translations() {
  // Never destroyed: a notification may still be shown while the program exits.
  static kept_translations* const kept = new kept_translations;
  return *kept;
}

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
  char key[17];
  std::snprintf(key, sizeof key, "%016llx",
                static_cast<unsigned long long>(fnv1a_64(english, std::strlen(english))));
  std::lock_guard<std::mutex> lock(translations_mutex);
  const std::string* text = translations().of(language, key);
  return text ? *text : english;
}

}  // namespace pelmo::session
