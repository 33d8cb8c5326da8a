/*
 * Wraps the registry functions in a key object that remembers the mode it was opened in and logs
 * failures. It also provides RegistryContainer for binary values under HKCU and
 * read_registry_string, a one-call string reader. A registry_key must be opened before value
 * calls: open checks for or creates the key, and every later call goes back to the hive through
 * the registry functions, gated by the mode. Reading and deleting may query, writing and deleting
 * may set, and only deleting may delete a tree. Results map error_success to done,
 * error_file_not_found mostly to not_found and the rest to failed with an error line.
 */
#include "platform/registry_key.hpp"

#include <cstring>

#include "session/utf_text.hpp"

namespace pelmo::platform {

namespace {

// A value larger than this in UTF-16 form is refused with error_more_data.
constexpr std::size_t value_buffer_size = 2048;  // bytes, as UTF-16 on the registry

const char* mode_name(int mode) {
  switch (mode) {
    case registry_nothing:
      return "nothing";
    case registry_reading:
      return "reading";
    case registry_writing:
      return "writing";
    case registry_deleting:
      return "deleting";
    default:
      return "unknown";
  }
}

// The returned pointer points into name, so it lives only as long as name.
const char* value_label(const std::string& name) { return name.empty() ? "default" : name.c_str(); }

// The size the value takes in the registry's own (UTF-16) form.
std::size_t stored_size(const registry::value& v) {
  switch (v.type) {
    case registry::value_type::sz:
      // UTF-16 units plus the terminator, two bytes each: "abc" takes (3 + 1) * 2 = 8.
      return (pelmo::session::utf8_to_wide_lenient(v.data).size() + 1) * 2;
    case registry::value_type::binary:
      return v.data.size();
    case registry::value_type::dword:
      return 4;
    case registry::value_type::none:
      break;
  }
  return 0;
}

bool may_query(int mode) { return mode == registry_reading || mode == registry_deleting; }
bool may_set(int mode) { return mode == registry_writing || mode == registry_deleting; }

}  // namespace

registry_key::registry_key(registry::root root, std::string root_name, std::string path,
                           std::shared_ptr<spdlog::logger> log)
    : m_root(root),
      m_root_name(std::move(root_name)),
      m_path(std::move(path)),
      m_log(std::move(log)) {}

// Without a root name or logger, full_name starts with a backslash and nothing is logged.
registry_key::registry_key(registry::root root, std::string path)
    : m_root(root), m_path(std::move(path)) {}

registry_key::registry_key(const registry_key& parent, const std::string& name)
    : m_root(parent.m_root),
      m_root_name(parent.m_root_name),
      m_path(name.empty() ? parent.m_path : parent.m_path + "\\" + name),
      m_log(parent.m_log) {}

// Closing only resets the mode; no hive lock is held between calls.
registry_key::~registry_key() { close(); }

std::string registry_key::full_name() const { return m_root_name + "\\" + m_path; }

registry_result registry_key::open(int mode) {
  PELMO_ASSERT_THREAD(m_owner);
  // A second open is refused until close; the log line names the newly requested mode.
  if (m_mode != registry_nothing) {
    if (m_log) m_log->error("Registry key {} already open for {}", full_name(), mode_name(mode));
    return registry_result::failed;
  }
  if (m_log) m_log->debug("Opening {} for {}", full_name(), mode_name(mode));
  int code = registry::error_success;
  switch (mode) {
    case registry_reading:
    case registry_deleting:
      // Reading and deleting only check that the key exists, so neither creates it.
      code = registry::find_key(m_root, m_path, hive_log());
      break;
    case registry_writing: {
      bool created = false;
      // Writing creates the key and its missing parents; the local_machine hive refuses with
      // error_access_denied.
      code = registry::create_key(m_root, m_path, created, hive_log());
      if (code == registry::error_success && m_log)
        m_log->debug(created ? "Created new key" : "Opened existing key");
      break;
    }
    default:
      if (m_log) m_log->error("Can't handle rights value {}", mode);
      return registry_result::failed;
  }
  if (code == registry::error_success) {
    m_mode = mode;
    return registry_result::done;
  }
  if (code == registry::error_file_not_found) {
    if (m_log) m_log->debug("Can't find registry key {}", full_name());
    return registry_result::not_found;
  }
  // Every other code, such as access denied for writing local_machine, is logged as a failure.
  if (m_log)
    m_log->error("Can't obtain handle to {} - {}:  {}", full_name(), code,
                 registry::error_text(code));
  return registry_result::failed;
}

bool registry_key::close() {
  PELMO_ASSERT_THREAD(m_owner);
  if (m_mode == registry_nothing) return false;
  if (m_log) m_log->debug("Closing {}", full_name());
  m_mode = registry_nothing;
  return true;
}

registry_result registry_key::get_value(const std::string& name, std::uint32_t& type,
                                        std::string& text) {
  PELMO_ASSERT_THREAD(m_owner);
  registry::value v;
  // Not open gives error_invalid_handle, writing-only mode gives error_access_denied, and only
  // otherwise is the hive read.
  int code = m_mode == registry_nothing ? registry::error_invalid_handle
             : !may_query(m_mode)       ? registry::error_access_denied
                                        : registry::get_value(m_root, m_path, name, v, hive_log());
  // A missing value returns not_found without an error line.
  if (code == registry::error_file_not_found) return registry_result::not_found;
  // Example: a REG_SZ of 1024 characters takes (1024 + 1) * 2 = 2050 bytes, above 2048, so it
  // fails with error_more_data.
  if (code == registry::error_success && stored_size(v) > value_buffer_size)
    code = registry::error_more_data;
  if (code != registry::error_success) {
    if (m_log)
      m_log->error("Can't obtain {} value of {} - {}:  {}", value_label(name), full_name(), code,
                   registry::error_text(code));
    return registry_result::failed;
  }
  type = static_cast<std::uint32_t>(v.type);
  // text is set only for REG_SZ; for other types it keeps the caller's content while type still
  // reports the stored type.
  if (v.type == registry::value_type::sz) text = v.data;
  return registry_result::done;
}

// Shared by set_value and set_empty_value; the mode gate matches get_value with may_set in place
// of may_query.
registry_result registry_key::write_value(const std::string& name, const registry::value& v) {
  const int code = m_mode == registry_nothing ? registry::error_invalid_handle
                   : !may_set(m_mode)         ? registry::error_access_denied
                                      : registry::set_value(m_root, m_path, name, v, hive_log());
  if (code == registry::error_success) return registry_result::done;
  if (m_log)
    m_log->error("Can't set {} value of {} - {}:  {}", value_label(name), full_name(), code,
                 registry::error_text(code));
  return registry_result::failed;
}

registry_result registry_key::set_value(const std::string& name, const std::string& text) {
  PELMO_ASSERT_THREAD(m_owner);
  return write_value(name, {registry::value_type::sz, text, 0});
}

registry_result registry_key::set_empty_value(const std::string& name) {
  PELMO_ASSERT_THREAD(m_owner);
  // A default-constructed value is REG_NONE with no data.
  return write_value(name, {});
}

registry_result registry_key::delete_value(const std::string& name) {
  PELMO_ASSERT_THREAD(m_owner);
  // An unopened key fails without logging.
  if (m_mode == registry_nothing) return registry_result::failed;
  if (m_log) m_log->debug("Deleting value {} in key {}", value_label(name), full_name());
  // Writing and deleting may delete values; the hive reports a missing value before refusing a
  // read-only hive.
  const int code = may_set(m_mode) ? registry::delete_value(m_root, m_path, name, hive_log())
                                   : registry::error_access_denied;
  if (code == registry::error_success) return registry_result::done;
  if (code == registry::error_file_not_found) return registry_result::not_found;
  if (m_log)
    m_log->error("Can't delete {} value of {} - {}:  {}", value_label(name), full_name(), code,
                 registry::error_text(code));
  return registry_result::failed;
}

registry_result registry_key::delete_key(const std::string& sub_key) {
  PELMO_ASSERT_THREAD(m_owner);
  if (m_mode == registry_nothing) return registry_result::failed;
  if (m_log) m_log->debug("Deleting key {}\\{}", full_name(), sub_key);
  // Any open mode reaches the hive, which answers error_access_denied for a read-only hive or a
  // sub-key with sub-keys of its own.
  const int code = registry::delete_key(m_root, m_path, sub_key, hive_log());
  if (code == registry::error_success) return registry_result::done;
  if (code == registry::error_file_not_found) return registry_result::not_found;
  if (m_log)
    m_log->error("Can't delete registry key {}\\{} - {} {}", full_name(), sub_key, code,
                 registry::error_text(code));
  return registry_result::failed;
}

bool registry_key::delete_tree() {
  PELMO_ASSERT_THREAD(m_owner);
  if (m_mode == registry_nothing) return false;
  if (m_log) m_log->debug("Deleting tree under {}", full_name());
  // Only a key opened for deleting may delete its tree.
  const int code = m_mode == registry_deleting ? registry::delete_tree(m_root, m_path, hive_log())
                                               : registry::error_access_denied;
  if (code == registry::error_success) return true;
  if (m_log)
    m_log->error("Can't delete registry tree under {} - {} {}", full_name(), code,
                 registry::error_text(code));
  return false;
}

std::string read_registry_string(registry::root root, const std::string& path,
                                 const std::string& name) {
  // The key is destroyed at the end of the function, which closes it.
  registry_key key(root, path);
  if (key.open(registry_reading) != registry_result::done) return {};
  std::uint32_t type = reg_none;
  std::string text;
  // Any failure or a type other than REG_SZ gives an empty string, the same as an empty stored
  // string.
  if (key.get_value(name, type, text) != registry_result::done || type != reg_sz) return {};
  return text;
}

RegistryContainer::~RegistryContainer() { close(); }

bool RegistryContainer::create(const std::string& sub_key) {
  PELMO_ASSERT_THREAD(m_owner);
  // The name is stored even if the call fails; m_open stays false then, and every value call
  // refuses.
  m_sub_key = sub_key;
  close();
  bool created = false;
  // No logger is passed, so damaged-file messages go to stderr.
  m_open = registry::create_key(registry::root::current_user, sub_key, created, nullptr) ==
           registry::error_success;
  return m_open;
}

bool RegistryContainer::open(const std::string& sub_key) {
  PELMO_ASSERT_THREAD(m_owner);
  m_sub_key = sub_key;
  close();
  m_open =
      registry::find_key(registry::root::current_user, sub_key, nullptr) == registry::error_success;
  return m_open;
}

int RegistryContainer::close() {
  PELMO_ASSERT_THREAD(m_owner);
  m_open = false;
  return 0;
}

bool RegistryContainer::read_binary(const std::string& name, void* buffer, std::size_t size,
                                    std::size_t* out_size) {
  PELMO_ASSERT_THREAD(m_owner);
  registry::value v;
  if (!m_open || registry::get_value(registry::root::current_user, m_sub_key, name, v, nullptr) !=
                     registry::error_success)
    return false;
  const std::size_t stored = stored_size(v);
  // The stored size is reported even when the call fails for the type or the buffer size: 10 bytes
  // stored with size 8 gives out_size 10 and false.
  if (out_size) *out_size = stored;
  if (v.type != registry::value_type::binary || stored > size) return false;
  // A zero-length value copies nothing and leaves buffer as it was.
  if (stored > 0) std::memcpy(buffer, v.data.data(), stored);
  return true;
}

bool RegistryContainer::write_binary(const std::string& name, const void* buffer,
                                     std::size_t size) {
  PELMO_ASSERT_THREAD(m_owner);
  if (!m_open) return false;
  registry::value v{registry::value_type::binary,
                    std::string(static_cast<const char*>(buffer), size), 0};
  // A key deleted since create or open makes the hive return error_key_deleted, so this fails
  // instead of recreating it.
  return registry::set_value(registry::root::current_user, m_sub_key, name, v, nullptr) ==
         registry::error_success;
}

bool RegistryContainer::delete_value(const std::string& name) {
  PELMO_ASSERT_THREAD(m_owner);
  return m_open && registry::delete_value(registry::root::current_user, m_sub_key, name, nullptr) ==
                       registry::error_success;
}

}  // namespace pelmo::platform
