/*
 * Turns start at log-on on or off through the "pelmo" value under the current user's Run key and
 * mirrors it into an autostart desktop entry. Both paths first read the existing entry to learn
 * whether it carries the marker line, and only a marked entry is deleted. Enabling keeps /HIDE
 * when the Run value or our own entry already asked for it, so turning autostart on again does not
 * drop it.
 */
#include "platform/autostart.hpp"

#include <unistd.h>

#include <system_error>

#include "platform/atomic_file.hpp"
#include "platform/desktop_entry.hpp"
#include "platform/registry_key.hpp"
#include "session/utf_text.hpp"

namespace pelmo::platform {

namespace {

const char* const run_key = "Software\\Microsoft\\Windows\\CurrentVersion\\Run";
const char* const run_value = "pelmo";
// Marks the autostart entry as ours, so a file the user made is never removed.
const char* const marker_line = "X-Pelmora-Autostart=true";
// Entries over 1 MiB are not read and so never count as ours.
constexpr std::uintmax_t max_entry_size = 1 << 20;

// The search ignores case and looks at the whole text, so "/hide" or "/Hide" anywhere counts.
bool contains_hide(const std::string& text) {
  const std::u16string wide = pelmo::session::utf8_to_wide_lenient(text);
  return pelmo::session::wfind_nocase(wide.c_str(), u"HIDE") != nullptr;
}

}  // namespace

std::string autostart_entry_path() {
  const std::string config = xdg_config_home();
  return config.empty() ? std::string() : config + "/autostart/pelmo.desktop";
}

void set_autostart(bool enable, const std::string& executable) {
  registry_key key(registry::root::current_user, run_key);
  const std::string entry = autostart_entry_path();
  std::string entry_text;
  if (!entry.empty()) read_small_file(entry, entry_text, max_entry_size);
  // A missing or unread entry leaves entry_text empty, so it counts as not ours.
  const bool ours = entry_text.find(marker_line) != std::string::npos;
  if (!enable) {
    // The value is deleted only when the key opens; without a key there is nothing to remove.
    if (key.open(registry_deleting) == registry_result::done) key.delete_value(run_value);
    if (ours) ::unlink(entry.c_str());
    return;
  }
  // The Run key is made on demand: a fresh hive has none.
  if (key.open(registry_writing) != registry_result::done) return;
  const bool hide =
      contains_hide(read_registry_string(registry::root::current_user, run_key, run_value)) ||
      (ours && contains_hide(desktop_entry_value(entry_text, "Exec")));
  std::vector<std::string> arguments{executable};
  if (hide) arguments.push_back("/HIDE");
  arguments.push_back("/MINIMIZED");
  // Only the executable is quoted; "/opt/p/pelmo" with hide gives "\"/opt/p/pelmo\" /HIDE
  // /MINIMIZED", and the same arguments make the Exec line.
  std::string value = "\"" + executable + "\"";
  for (std::size_t i = 1; i < arguments.size(); ++i) value += " " + arguments[i];
  key.set_value(run_value, value);
  if (entry.empty()) return;
  const std::string text = "[Desktop Entry]\nType=Application\nName=Pelmora\n" +
                           desktop_exec_line(arguments) + "\nTerminal=false\n" + marker_line + "\n";
  std::error_code ec;
  // A failed write is not reported; the Run value stays set.
  replace_file_atomically(entry, text, ec, 0644);
}

}  // namespace pelmo::platform
