/*
 * Checks and writes the registry entries that make the given executable handle .torrent files and
 * magnet links. regkey_validator holds the executable path, the logger and a key under
 * HKEY_CURRENT_USER; each subclass's inspect opens a key, compares its values, closes it and
 * returns 0 for a match, 1 for a missing key, 2 otherwise. check() accepts a matching user key, or
 * a missing user key together with a matching key at the same path under HKEY_LOCAL_MACHINE.
 * write() rewrites the expected values under the user key only, and explorer_fileext_validator
 * checks the user key alone.
 */
#include "platform/association_validators.hpp"

namespace pelmo::platform {

namespace {

const char* const hkcu_name = "HKEY_CURRENT_USER";
const char* const hklm_name = "HKEY_LOCAL_MACHINE";
const char* const torrent_file = "Torrent File";
const char* const open_with = "OpenWithProgids";
const char* const default_icon = "DefaultIcon";
const char* const open_command = "shell\\open\\command";
const char* const magnet_type = "application/x-magnet";

// Opens `key` for reading: 0 opened, else the inspect result for the failure.
int open_for_inspect(registry_key& key) {
  switch (key.open(registry_reading)) {
    case registry_result::done:
      return 0;
    case registry_result::not_found:
      return 1;
    case registry_result::failed:
      break;
  }
  // Any result outside the three named cases also ends here as 2.
  return 2;
}

}  // namespace

regkey_validator::regkey_validator(registry::root root, std::string root_name,
                                   const std::string& key_path, std::string executable,
                                   std::shared_ptr<spdlog::logger> log)
    : m_executable(std::move(executable)),
      m_log(log),
      m_key(root, std::move(root_name), key_path, log) {}

bool regkey_validator::check() {
  // The user key wins when present: user 1 with machine 0 passes, but user 2 fails whatever the
  // machine key holds.
  const int user = inspect(m_key);
  registry_key machine(registry::root::local_machine, hklm_name, key_path(), m_log);
  const int machine_wide = inspect(machine);
  return user == 0 || (user == 1 && machine_wide == 0);
}

bool regkey_validator::installation_path_known() {
  if (!m_executable.empty()) return true;
  if (m_log) m_log->error("Can't get path to installation directory - {}", 2);
  return false;
}

std::string regkey_validator::icon_text() const { return m_executable + ",0"; }
std::string regkey_validator::command_text() const { return m_executable + " \"%1\" /SHELLASSOC"; }

bool regkey_validator::equals(registry_key& key, const std::string& name,
                              const std::string& expected) {
  // Only a string-typed value counts; the same text stored under another type fails.
  std::uint32_t type = reg_none;
  std::string text;
  return key.get_value(name, type, text) == registry_result::done && type == reg_sz &&
         text == expected;
}

bool regkey_validator::is_empty_typed(registry_key& key, const std::string& name) {
  // The starting type differs from the one sought, so the test passes only if get_value reports
  // reg_none for an existing value.
  std::uint32_t type = reg_sz;
  std::string text;
  return key.get_value(name, type, text) == registry_result::done && type == reg_none;
}

bool regkey_validator::write_default(registry_key& parent, const std::string& sub,
                                     const std::string& text) {
  // The empty name addresses the subkey's default value.
  registry_key key(parent, sub);
  return key.open(registry_writing) == registry_result::done &&
         key.set_value("", text) == registry_result::done;
}

bool regkey_validator::default_equals(registry_key& parent, const std::string& sub,
                                      const std::string& expected) {
  registry_key key(parent, sub);
  return key.open(registry_reading) == registry_result::done && equals(key, "", expected);
}

dot_torrent_validator::dot_torrent_validator(std::string executable,
                                             std::shared_ptr<spdlog::logger> log)
    : regkey_validator(registry::root::current_user, hkcu_name, "Software\\Classes\\.torrent",
                       std::move(executable), std::move(log)) {}

int dot_torrent_validator::inspect(registry_key& key) {
  // OpenWithProgids may list "Torrent File" either as a typeless empty value or as an empty
  // string.
  if (const int r = open_for_inspect(key)) return r;
  bool ok = equals(key, "", torrent_file);
  if (ok) {
    registry_key progids(key, open_with);
    ok = progids.open(registry_reading) == registry_result::done &&
         (is_empty_typed(progids, torrent_file) || equals(progids, torrent_file, ""));
  }
  // The key is closed on every path once opened, matching or not.
  key.close();
  return ok ? 0 : 2;
}

// set_empty_value writes the typeless form, one of the two that inspect accepts.
bool dot_torrent_validator::write() {
  bool ok = m_key.open(registry_writing) == registry_result::done &&
            m_key.set_value("", torrent_file) == registry_result::done;
  if (ok) {
    registry_key progids(m_key, open_with);
    ok = progids.open(registry_writing) == registry_result::done &&
         progids.set_empty_value(torrent_file) == registry_result::done;
  }
  m_key.close();
  return ok;
}

torrent_file_validator::torrent_file_validator(std::string executable,
                                               std::shared_ptr<spdlog::logger> log)
    : regkey_validator(registry::root::current_user, hkcu_name, "Software\\Classes\\Torrent File",
                       std::move(executable), std::move(log)) {}

int torrent_file_validator::inspect(registry_key& key) {
  if (const int r = open_for_inspect(key)) return r;
  // installation_path_known comes before the icon and command comparisons, so an empty executable
  // path fails with a log line instead of being compared as ",0".
  const bool ok = equals(key, "", torrent_file) && installation_path_known() &&
                  default_equals(key, default_icon, icon_text()) &&
                  default_equals(key, open_command, command_text());
  key.close();
  return ok ? 0 : 2;
}

bool torrent_file_validator::write() {
  const bool ok = m_key.open(registry_writing) == registry_result::done &&
                  m_key.set_value("", torrent_file) == registry_result::done &&
                  installation_path_known() && write_default(m_key, default_icon, icon_text()) &&
                  write_default(m_key, open_command, command_text());
  m_key.close();
  return ok;
}

magnet_validator::magnet_validator(std::string executable, std::shared_ptr<spdlog::logger> log)
    : regkey_validator(registry::root::current_user, hkcu_name, "Software\\Classes\\Magnet",
                       std::move(executable), std::move(log)) {}

int magnet_validator::inspect(registry_key& key) {
  if (const int r = open_for_inspect(key)) return r;
  // Content Type is checked twice: as a named value on the key itself and as the default value of
  // a subkey of that name.
  const bool ok = equals(key, "", "Magnet URI") && equals(key, "Content Type", magnet_type) &&
                  equals(key, "URL Protocol", "") && installation_path_known() &&
                  default_equals(key, default_icon, icon_text()) &&
                  default_equals(key, "Content Type", magnet_type) &&
                  default_equals(key, open_command, command_text());
  key.close();
  return ok ? 0 : 2;
}

bool magnet_validator::write() {
  const bool ok = m_key.open(registry_writing) == registry_result::done &&
                  m_key.set_value("", "Magnet URI") == registry_result::done &&
                  m_key.set_value("Content Type", magnet_type) == registry_result::done &&
                  m_key.set_value("URL Protocol", "") == registry_result::done &&
                  installation_path_known() && write_default(m_key, default_icon, icon_text()) &&
                  write_default(m_key, "Content Type", magnet_type) &&
                  write_default(m_key, open_command, command_text());
  m_key.close();
  return ok;
}

explorer_fileext_validator::explorer_fileext_validator(std::string executable,
                                                       std::shared_ptr<spdlog::logger> log)
    : regkey_validator(registry::root::current_user, hkcu_name,
                       "Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\FileExts\\.torrent",
                       std::move(executable), std::move(log)) {}

// Unlike the base check, the machine-wide key is never consulted here.
bool explorer_fileext_validator::check() { return inspect(m_key) == 0; }

int explorer_fileext_validator::inspect(registry_key& key) {
  if (const int r = open_for_inspect(key)) return r;
  // with: 0 when OpenWithProgids holds the typeless "Torrent File" value, 1 when it opens without
  // it, 2 when it cannot be opened.
  int with = 2;
  {
    registry_key progids(key, open_with);
    if (progids.open(registry_reading) == registry_result::done)
      with = is_empty_typed(progids, torrent_file) ? 0 : 1;
  }
  // choice: 1 when no UserChoice subkey exists, 0 when its ProgId is "Torrent File", 2 otherwise;
  // a missing UserChoice passes as well as a matching one.
  int choice = 2;
  {
    registry_key user_choice(key, "UserChoice");
    const registry_result r = user_choice.open(registry_reading);
    if (r == registry_result::not_found)
      choice = 1;
    else if (r == registry_result::done)
      choice = equals(user_choice, "ProgId", torrent_file) ? 0 : 2;
  }
  key.close();
  return with == 0 && (choice == 0 || choice == 1) ? 0 : 2;
}

bool explorer_fileext_validator::write() {
  // Removing UserChoice counts as done unless deletion reports failed, and a missing extension key
  // counts as nothing to remove.
  bool choice_gone = false;
  const registry_result r = m_key.open(registry_deleting);
  if (r == registry_result::done) {
    const registry_result d = m_key.delete_key("UserChoice");
    choice_gone = d != registry_result::failed;
    m_key.close();
  } else {
    choice_gone = r == registry_result::not_found;
  }
  // The OpenWithProgids entry is written whether or not the removal succeeded; success needs both
  // steps.
  registry_key progids(m_key, open_with);
  const bool with = progids.open(registry_writing) == registry_result::done &&
                    progids.set_empty_value(torrent_file) == registry_result::done;
  progids.close();
  return choice_gone && with;
}

}  // namespace pelmo::platform
