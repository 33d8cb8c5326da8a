/*
 * Text helpers for the session code: a message catalog looked up by an FNV-1a hash of the English
 * text, a table-driven UTF-8 decoder shared by validation, log escaping and UTF-16 conversion,
 * case-insensitive UTF-16 matching, and a child-process runner with a deadline and an output cap.
 * The default browser's name comes from running xdg-settings through that runner, or through a
 * command_runner a test installs, and is remembered under browser_mutex.
 * start_default_browser_query asks on a background thread, so default_browser_name need not wait
 * for the desktop. The UI language is shared state under language_mutex, which localize reads on
 * each call.
 */
#include "session/text_utils.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <limits>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>
#include <utility>

// posix_spawnp is handed this process's environment block for the child.
extern char** environ;

namespace {

// --- UI language -------------------------------------------------------------

std::mutex language_mutex;
// Empty until set_ui_language is called; localize then returns the English text.
std::string current_language;

}  // namespace

// The language names a file; keep it a plain name so that it cannot leave the
// "localization" folder.
bool is_plain_language_name(const std::string& language) {
  // Names are at most 64 characters of letters, digits, '-' and '_'. Anything else, the empty name
  // included, is refused, and localize then falls back to English.
  if (language.empty() || language.size() > 64) return false;
  for (char c : language) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

namespace {

// A catalog translation longer than this falls back to the English text.
constexpr std::size_t max_translation_length = 4095;

// --- UTF-8 automaton ---------------------------------------------------------

enum : std::uint8_t { utf8_accept = 0, utf8_reject = 1 };

// Maps each byte to one of twelve column indices of utf8_transitions. The lead bytes 0xE0, 0xED,
// 0xF0 and 0xF4 each get a class of their own, since each limits what may follow it.
std::uint8_t utf8_class(unsigned char byte) {
  if (byte <= 0x7F) return 0;
  if (byte <= 0x8F) return 1;
  if (byte <= 0x9F) return 9;
  if (byte <= 0xBF) return 7;
  if (byte <= 0xC1) return 8;
  if (byte <= 0xDF) return 2;
  if (byte == 0xE0) return 10;
  if (byte <= 0xEC) return 3;
  if (byte == 0xED) return 4;
  if (byte <= 0xEF) return 3;
  if (byte == 0xF0) return 11;
  if (byte <= 0xF3) return 6;
  if (byte == 0xF4) return 5;
  return 8;
}

// Rows are states 0 to 8, columns byte classes 0 to 15 (12 to 15 never occur).
constexpr std::uint8_t utf8_transitions[9 * 16] = {
    0, 1, 2, 3, 5, 8, 7, 1, 1, 1, 4, 6, 1, 1, 1, 1,  // 0
    1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1,  // 1
    1, 0, 1, 1, 1, 1, 1, 0, 1, 0, 1, 1, 1, 1, 1, 1,  // 2
    1, 2, 1, 1, 1, 1, 1, 2, 1, 2, 1, 1, 1, 1, 1, 1,  // 3
    1, 1, 1, 1, 1, 1, 1, 2, 1, 1, 1, 1, 1, 1, 1, 1,  // 4
    1, 2, 1, 1, 1, 1, 1, 1, 1, 2, 1, 1, 1, 1, 1, 1,  // 5
    1, 1, 1, 1, 1, 1, 1, 3, 1, 3, 1, 1, 1, 1, 1, 1,  // 6
    1, 3, 1, 1, 1, 1, 1, 3, 1, 3, 1, 1, 1, 1, 1, 1,  // 7
    1, 3, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1,  // 8
};

// Feeds one byte; returns the new state and updates the code point.
std::uint8_t utf8_step(std::uint8_t state, unsigned char byte, char32_t& code_point) {
  std::uint8_t cls = utf8_class(byte);
  // In the accepting state the byte starts a sequence, and the mask keeps its payload bits; each
  // later byte adds six bits. 0xC3 (class 2) gives 0xC3 & 0x3F = 0x03, then 0xA9 gives (0x03 << 6)
  // | 0x29 = 0xE9.
  code_point = state == utf8_accept ? static_cast<char32_t>((0xFFu >> cls) & byte)
                                    : (code_point << 6) | (byte & 0x3Fu);
  // The result is utf8_accept after a complete sequence and utf8_reject after an invalid byte; any
  // other value means more bytes are due.
  return utf8_transitions[state * 16 + cls];
}

void append_utf16(std::u16string& out, char32_t code_point) {
  if (code_point < 0x10000) {
    out.push_back(static_cast<char16_t>(code_point));
  } else {
    // Code points of 0x10000 and up become a surrogate pair. U+1F600 gives 0x7D + 0xD7C0 = 0xD83D,
    // then 0x200 | 0xDC00 = 0xDE00.
    out.push_back(static_cast<char16_t>((code_point >> 10) + 0xD7C0));
    out.push_back(static_cast<char16_t>((code_point & 0x3FF) | 0xDC00));
  }
}

bool is_high_surrogate(char16_t unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool is_low_surrogate(char16_t unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

// Only A to Z fold; every other unit compares exactly.
char16_t fold_ascii(char16_t c) { return (c >= u'A' && c <= u'Z') ? c + (u'a' - u'A') : c; }

std::size_t wide_length(const char16_t* text) {
  std::size_t n = 0;
  if (text)
    while (text[n]) ++n;
  return n;
}

bool equal_nocase(const char16_t* a, const char16_t* b, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i)
    if (fold_ascii(a[i]) != fold_ascii(b[i])) return false;
  return true;
}

// --- default browser ---------------------------------------------------------

// Asked in the background at start: a slow desktop is given its time.
constexpr std::chrono::milliseconds browser_query_deadline{10000};
// Output beyond 64 KiB makes run_command_output stop reading and kill the child.
constexpr std::size_t max_command_output = 64 * 1024;

std::mutex browser_mutex;
command_runner browser_runner;
// Holds the answer once asked, even an empty one, so later calls don't ask again until
// set_browser_command_runner clears it.
std::optional<std::string> remembered_browser;
// True while the background query runs; default_browser_name then returns an empty name instead of
// asking too.
bool browser_query_running = false;

bool run_xdg_settings(const std::vector<std::string>& argv, std::string& output) {
  return run_command_output(argv, output, browser_query_deadline);
}

struct desktop_entry_name {
  const char* desktop_id;
  const char* name;
};

// Maps desktop ids to the short names reported. An id not listed here is reported without its
// ".desktop" suffix.
const desktop_entry_name known_browsers[] = {
    {"microsoft-edge.desktop", "Edge"},
    {"microsoft-edge-beta.desktop", "Edge"},
    {"microsoft-edge-dev.desktop", "Edge"},
    {"com.microsoft.Edge.desktop", "Edge"},
    {"google-chrome.desktop", "Chrome"},
    {"google-chrome-beta.desktop", "Chrome"},
    {"google-chrome-unstable.desktop", "Chrome"},
    {"com.google.Chrome.desktop", "Chrome"},
    {"firefox.desktop", "FireFox"},
    {"firefox-esr.desktop", "FireFox"},
    {"firefox_firefox.desktop", "FireFox"},
    {"org.mozilla.firefox.desktop", "FireFox"},
    {"opera.desktop", "Opera"},
    {"com.opera.Opera.desktop", "Opera"},
};

// Waits for the child to end, repeating a wait cut short by a signal, so no zombie is left.
void reap(pid_t pid) {
  while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace

// FNV-1a: each byte is xored in and the hash is multiplied by the 64-bit FNV prime. Empty input
// returns the starting value unchanged.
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
  // The language is copied out under its lock, so the catalog is read without holding the lock; a
  // language set meanwhile applies from the next call on.
  const std::string language = ui_language();
  if (language.empty() || !is_plain_language_name(language)) return english;
  // The catalog path is relative, so it resolves against the current working directory.
  std::ifstream in("localization/" + language + ".lang");
  if (!in) return english;

  char key[17];
  // The key is the hash as 16 zero-padded lowercase hex digits plus the terminating NUL, matched
  // against the first word of catalog lines.
  std::snprintf(key, sizeof key, "%016llx",
                static_cast<unsigned long long>(fnv1a_64(english, std::strlen(english))));

  std::string word;
  while (in >> word) {
    // A line whose first word is not the key is skipped whole. Because >> skips newlines, a blank
    // line makes it read the next line's first word.
    if (word != key) {
      in.ignore(std::numeric_limits<std::streamsize>::max(), '\n');
      continue;
    }
    // The translation keeps the blank that separates it from the key.
    std::string rest;
    // A key with nothing after it at the very end of the file gives the English text.
    if (!std::getline(in, rest)) return english;
    if (!rest.empty() && rest.back() == '\r') rest.pop_back();  // CR LF files
    if (rest.size() > max_translation_length) return english;
    return rest;
  }
  return english;
}

bool is_valid_utf8(std::string_view text) {
  std::uint8_t state = utf8_accept;
  char32_t code_point = 0;
  for (char c : text) {
    state = utf8_step(state, static_cast<unsigned char>(c), code_point);
    if (state == utf8_reject) return false;
  }
  // Text that ends inside a sequence is invalid too, not only text with a rejected byte.
  return state == utf8_accept;
}

std::string printable_log_text(std::string_view text) {
  static const char digits[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  const auto escape_byte = [&](unsigned char byte) {
    out += "\\x";
    out += digits[byte >> 4];
    out += digits[byte & 15];
  };
  std::size_t i = 0;
  while (i < text.size()) {
    const auto byte = static_cast<unsigned char>(text[i]);
    // In ASCII every backslash is doubled, so each backslash in the result starts an escape. CR,
    // LF and tab get short escapes, and other controls and DEL get \xHH.
    if (byte < 0x80) {
      if (byte == '\\') {
        out += "\\\\";
      } else if (byte == '\r') {
        out += "\\r";
      } else if (byte == '\n') {
        out += "\\n";
      } else if (byte == '\t') {
        out += "\\t";
      } else if (byte < 0x20 || byte == 0x7F) {
        escape_byte(byte);
      } else {
        out.push_back(static_cast<char>(byte));
      }
      ++i;
      continue;
    }
    // One whole sequence, or the first byte of a broken one.
    std::uint8_t state = utf8_accept;
    char32_t code_point = 0;
    // end stops just past the byte that completed or rejected the sequence, or at the end of the
    // text.
    std::size_t end = i;
    while (end < text.size()) {
      state = utf8_step(state, static_cast<unsigned char>(text[end]), code_point);
      ++end;
      if (state == utf8_accept || state == utf8_reject) break;
    }
    // A broken or unfinished sequence escapes only its first byte, and the scan restarts at the
    // byte after it. A valid sequence following it still shows as it is.
    if (state != utf8_accept) {
      escape_byte(byte);
      ++i;
      continue;
    }
    if (code_point >= 0x80 && code_point <= 0x9F) {
      // C1 controls: a terminal reads some of them as escapes.
      for (std::size_t k = i; k < end; ++k) escape_byte(static_cast<unsigned char>(text[k]));
    } else {
      out.append(text.data() + i, end - i);
    }
    i = end;
  }
  return out;
}

std::u16string utf8_to_wide(const std::string& text) {
  std::u16string out;
  std::uint8_t state = utf8_accept;
  char32_t code_point = 0;
  for (char c : text) {
    // A NUL between sequences ends the text, as in a C string; a NUL inside a sequence is rejected
    // like any other bad byte.
    if (c == '\0' && state == utf8_accept) break;
    state = utf8_step(state, static_cast<unsigned char>(c), code_point);
    if (state == utf8_reject) throw std::range_error("invalid UTF-8");
    // A code point is appended only once its sequence is complete.
    if (state == utf8_accept) append_utf16(out, code_point);
  }
  if (state != utf8_accept) throw std::range_error("incomplete UTF-8 sequence");
  return out;
}

std::string wide_to_utf8(const std::u16string& text) {
  std::string out;
  // A NUL unit ends the conversion, as in utf8_to_wide.
  for (std::size_t i = 0; i < text.size() && text[i] != 0; ++i) {
    char32_t c = text[i];
    if (is_high_surrogate(text[i])) {
      if (i + 1 >= text.size() || !is_low_surrogate(text[i + 1]))
        throw std::range_error("unpaired UTF-16 surrogate");
      // 0xD83D 0xDE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
      c = 0x10000 + ((c - 0xD800) << 10) + (text[++i] - 0xDC00);
    } else if (is_low_surrogate(text[i])) {
      throw std::range_error("unpaired UTF-16 surrogate");
    }
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (c >> 6)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (c >> 12)));
      out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (c >> 18)));
      out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
  }
  return out;
}

std::u16string utf8_to_wide_lenient(const std::string& text) {
  std::u16string out;
  std::uint8_t state = utf8_accept;
  char32_t code_point = 0;
  for (char c : text) {
    state = utf8_step(state, static_cast<unsigned char>(c), code_point);
    if (state == utf8_accept) {
      append_utf16(out, code_point);
    } else if (state == utf8_reject) {
      out.push_back(u'\uFFFD');
      state = utf8_accept;
    }
  }
  return out;
}

bool wstarts_with_nocase(const char16_t* text, const char16_t* prefix) {
  std::size_t text_length = wide_length(text);
  std::size_t prefix_length = wide_length(prefix);
  // An empty prefix matches only empty text. wfind_nocase's loop stops before the NUL, so an empty
  // needle is never found there.
  if (prefix_length == 0) return text_length == 0;
  if (text_length < prefix_length) return false;
  return equal_nocase(text, prefix, prefix_length);
}

bool wends_with_nocase(const char16_t* text, const char16_t* suffix) {
  std::size_t text_length = wide_length(text);
  std::size_t suffix_length = wide_length(suffix);
  if (suffix_length == 0) return text_length == 0;
  if (text_length < suffix_length) return false;
  return equal_nocase(text + (text_length - suffix_length), suffix, suffix_length);
}

const char16_t* wfind_nocase(const char16_t* text, const char16_t* needle) {
  if (!text) return nullptr;
  for (const char16_t* at = text; *at; ++at)
    if (wstarts_with_nocase(at, needle)) return at;
  return nullptr;
}

bool truncate_with_ellipsis(std::u16string& text, std::size_t n) {
  if (n == 0) {
    text.clear();
    return true;
  }
  // n counts units including the ellipsis: "abcdef" with n 4 becomes "abc…". Text that already
  // fits is left alone and false is returned.
  if (n >= text.size()) return false;
  std::size_t keep = n - 1;
  // Half a surrogate pair would make the text unconvertible.
  if (keep > 0 && is_high_surrogate(text[keep - 1])) --keep;
  text.resize(keep);
  text.push_back(u'\u2026');
  return true;
}

std::string utc_time_text(std::time_t t) {
  std::tm tm{};
  // A time that gmtime_r can't represent gives empty text.
  if (gmtime_r(&t, &tm) == nullptr) return std::string();
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  return buf;
}

std::string strip_quotes(const std::string& text) {
  std::string out = text;
  if (!out.empty() && out.front() == '"') out.erase(0, 1);
  if (!out.empty() && out.back() == '"') out.pop_back();
  return out;
}

// Runs argv[0], found through PATH, with stdin and stderr on /dev/null and stdout into a pipe.
// Stdout is read until the child closes it, the deadline passes, cancel_fd turns readable, or the
// output passes max_command_output. Only a zero exit within the deadline returns true with the
// output; every failure after the spawn clears the output. timed_out is set when the deadline or
// cancel_fd forced a kill.
bool run_command_output(const std::vector<std::string>& argv, std::string& output,
                        std::chrono::milliseconds deadline, int cancel_fd, bool* timed_out) {
  output.clear();
  if (timed_out) *timed_out = false;
  if (argv.empty() || argv[0].empty()) return false;
  int pipe_fds[2];
  // O_CLOEXEC keeps both ends out of other children; dup2 onto descriptor 1 gives this child a
  // copy without the flag.
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return false;

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  // Closes every inherited descriptor above 2 in the child (a glibc extension).
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);

  // Own process group, so that a time-out kills the helpers it starts too; no
  // blocked or ignored signals carried over from our threads.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  posix_spawnattr_setflags(&attributes,
                           POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  posix_spawnattr_setpgroup(&attributes, 0);
  sigset_t signals;
  sigemptyset(&signals);
  posix_spawnattr_setsigmask(&attributes, &signals);
  for (int sig : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGCHLD, SIGALRM, SIGUSR1, SIGUSR2})
    sigaddset(&signals, sig);
  posix_spawnattr_setsigdefault(&attributes, &signals);

  std::vector<char*> args;
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);

  pid_t pid = -1;
  int spawned = ::posix_spawnp(&pid, argv[0].c_str(), &actions, &attributes, args.data(), environ);
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipe_fds[1]);
  // The parent has closed its write end, so the read end reaches end of file once the child, and
  // anything it started, close stdout.
  if (spawned != 0) {
    ::close(pipe_fds[0]);
    return false;
  }

  using clock = std::chrono::steady_clock;
  const clock::time_point give_up = clock::now() + deadline;
  bool in_time = true;
  bool too_long = false;
  char buffer[4096];
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(give_up - clock::now());
    // One deadline covers both reading and waiting for the exit, so a slow writer shortens the
    // time left for the exit.
    if (left.count() <= 0) {
      in_time = false;
      break;
    }
    pollfd readable[2] = {{pipe_fds[0], POLLIN, 0}, {cancel_fd, POLLIN, 0}};
    // Without a cancel_fd only the pipe is polled. A poll time-out, a poll error or a readable
    // cancel_fd all end reading as a time-out.
    int ready = ::poll(readable, cancel_fd >= 0 ? 2 : 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0 || (cancel_fd >= 0 && readable[1].revents != 0)) {
      in_time = false;
      break;
    }
    ssize_t got = ::read(pipe_fds[0], buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    // End of file or a read error ends the read loop, and the exit status decides the result.
    if (got <= 0) break;
    output.append(buffer, static_cast<std::size_t>(got));
    if (output.size() > max_command_output) {
      too_long = true;
      break;
    }
  }
  ::close(pipe_fds[0]);

  int status = 0;
  bool exited = false;
  // The child may close stdout before it exits, so its exit is polled every 5 ms until the same
  // deadline.
  while (in_time && !too_long) {
    pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) {
      exited = true;
      break;
    }
    if (done < 0 && errno != EINTR) return false;  // reaped elsewhere
    if (clock::now() >= give_up) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // Killing -pid reaches every process in the child's group; reap then collects the child itself.
  if (!exited) {
    ::kill(-pid, SIGKILL);
    reap(pid);
    output.clear();
    if (timed_out) *timed_out = !too_long;
    return false;
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    output.clear();
    return false;
  }
  return true;
}

void set_browser_command_runner(command_runner runner) {
  std::lock_guard<std::mutex> lock(browser_mutex);
  browser_runner = std::move(runner);
  // A new runner makes the remembered answer stale, so it is dropped and the next call asks again.
  remembered_browser.reset();
}

std::string browser_name_from_desktop_id(const std::string& desktop_id) {
  if (desktop_id.empty()) return {};
  for (char c : desktop_id) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '.' || c == '-' || c == '_' || c == '+';
    // The name goes into a request header.
    if (!ok) return {};
  }
  for (const desktop_entry_name& known : known_browsers)
    if (desktop_id == known.desktop_id) return known.name;
  // An unknown id loses its ".desktop" suffix, so "my-browser.desktop" gives "my-browser". An id
  // that is only ".desktop", or has no such suffix, is returned as it is.
  const std::string suffix = ".desktop";
  if (desktop_id.size() > suffix.size() &&
      desktop_id.compare(desktop_id.size() - suffix.size(), suffix.size(), suffix) == 0)
    return desktop_id.substr(0, desktop_id.size() - suffix.size());
  return desktop_id;
}

namespace {

// Asks the desktop (a process, which starts more of its own); no lock held.
std::string ask_browser_name(const command_runner& runner) {
  std::string output;
  const std::vector<std::string> argv{"xdg-settings", "get", "default-web-browser"};
  // A runner installed by set_browser_command_runner replaces the real xdg-settings call.
  const bool answered = runner ? runner(argv, output) : run_xdg_settings(argv, output);
  std::string id;
  if (answered) {
    // Only the first line counts, trimmed of blanks, tabs and CR. A failed run leaves the id
    // empty, which gives an empty name.
    id = output.substr(0, output.find('\n'));
    std::size_t first = id.find_first_not_of(" \t\r");
    std::size_t last = id.find_last_not_of(" \t\r");
    id = first == std::string::npos ? std::string() : id.substr(first, last - first + 1);
  }
  return browser_name_from_desktop_id(id);
}

// The background question, joined at exit.
struct browser_query {
  std::thread thread;
  ~browser_query() {
    if (thread.joinable()) thread.join();
  }
};

}  // namespace

void start_default_browser_query() {
  // A function-local static, so its destructor joins the thread at exit.
  static browser_query query;
  command_runner runner;
  {
    std::lock_guard<std::mutex> lock(browser_mutex);
    // At most one query runs. Nothing starts if an answer is remembered, a query is running, or an
    // ended thread is still joinable, since assigning to a joinable std::thread would terminate
    // the program.
    if (remembered_browser || browser_query_running || query.thread.joinable()) return;
    browser_query_running = true;
    // The runner is copied under the lock, so the thread can use it without the lock while the
    // desktop answers.
    runner = browser_runner;
  }
  query.thread = std::thread([runner] {
    std::string name = ask_browser_name(runner);
    std::lock_guard<std::mutex> lock(browser_mutex);
    remembered_browser = std::move(name);
    browser_query_running = false;
  });
}

std::string default_browser_name() {
  std::lock_guard<std::mutex> lock(browser_mutex);
  // Asking the desktop starts processes; the answer rarely changes.
  if (remembered_browser) return *remembered_browser;
  // Being asked in the background: no caller waits for the desktop.
  if (browser_query_running) return std::string();
  // With no answer and no query running, the desktop is asked here, on the caller's thread, with
  // browser_mutex held.
  remembered_browser = ask_browser_name(browser_runner);
  return *remembered_browser;
}
