/*
 * Finds the XDG config and data folders and the running executable, and builds and reads lines of
 * desktop entries. desktop_exec_line joins arguments into an Exec key, passing two-character field
 * codes such as %u unchanged and escaping the rest in two layers: Exec quoting first, then the
 * file format's string escapes. desktop_entry_value is a plain first-match lookup.
 */
#include "platform/desktop_entry.hpp"

#include <unistd.h>

#include <cstdlib>
#include <sstream>

namespace pelmo::platform {

namespace {

std::string env_or_home(const char* variable, const char* below_home) {
  const char* value = std::getenv(variable);
  // A relative XDG_CONFIG_HOME such as "cfg" falls back to "$HOME/.config"; without HOME the
  // result is empty.
  if (value && *value == '/') return value;  // relative values are invalid
  const char* home = std::getenv("HOME");
  if (!home || !*home) return {};
  return std::string(home) + below_home;
}

// Any two characters starting with '%' count, e.g. "%u" or "%%".
bool is_field_code(const std::string& argument) {
  return argument.size() == 2 && argument[0] == '%';
}

}  // namespace

std::string xdg_config_home() { return env_or_home("XDG_CONFIG_HOME", "/.config"); }
std::string xdg_data_home() { return env_or_home("XDG_DATA_HOME", "/.local/share"); }

std::string running_executable() {
  char buf[4096];
  // One byte is kept spare; failure or an empty result gives an empty string.
  const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
}

std::string desktop_exec_argument(const std::string& argument) {
  static const std::string reserved = " \t\n\"'\\><~|&;$*?#()`";
  // An empty argument is quoted as "" so it stays an argument.
  bool quote = argument.empty() || argument.find_first_of(reserved) != std::string::npos;
  std::string exec;
  if (quote) exec.push_back('"');
  for (char c : argument) {
    if (quote && (c == '"' || c == '`' || c == '$' || c == '\\')) exec.push_back('\\');
    // Percent signs are doubled, quoted or not, so "50%" becomes "50%%".
    if (c == '%') exec.push_back('%');
    exec.push_back(c);
  }
  if (quote) exec.push_back('"');
  // The file's own string escapes come on top of the Exec quoting.
  std::string out;
  // For a"b the Exec quoting gives "a\"b", and this layer doubles the backslash, giving "a\\"b" in
  // the file.
  for (char c : exec) {
    if (c == '\\')
      out += "\\\\";
    else if (c == '\n')
      out += "\\n";
    else if (c == '\t')
      out += "\\t";
    else if (c == '\r')
      out += "\\r";
    else
      out.push_back(c);
  }
  return out;
}

std::string desktop_exec_line(const std::vector<std::string>& arguments) {
  std::string line = "Exec=";
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    if (i > 0) line.push_back(' ');
    line += is_field_code(arguments[i]) ? arguments[i] : desktop_exec_argument(arguments[i]);
  }
  return line;
}

std::string desktop_entry_value(const std::string& text, const std::string& key) {
  std::istringstream lines(text);
  std::string line;
  // Only an exact "key=" at the start of a line matches; the first match wins, sections are
  // ignored and the value is not unescaped.
  while (std::getline(lines, line))
    if (line.compare(0, key.size() + 1, key + "=") == 0) return line.substr(key.size() + 1);
  return {};
}

}  // namespace pelmo::platform
