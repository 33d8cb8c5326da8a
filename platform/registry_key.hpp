#pragma once
// Wrappers over the emulated registry (registry_hive.hpp).
//
// registry_key opens one key for one declared purpose, logs each open, close and
// failure with the key's full name, and answers a `registry_result`. RegistryContainer is the plain
// wrapper with binary values below HKEY_CURRENT_USER; it answers true/false and logs nothing.
//
// Neither is shared between threads: each user builds its own objects for one
// operation. "Open" checks (or creates) the key; later calls act on the hive file
// and report a key deleted meanwhile as a failure. Names are UTF-8.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include <spdlog/logger.h>

#include "platform/registry_hive.hpp"
#include "session/thread_checker.hpp"

namespace pelmo::platform {

enum registry_key_access : int {
  registry_nothing = 0,
  registry_reading = 1,
  registry_writing = 2,  // creates missing keys
  registry_deleting = 3,
};

enum class registry_result : int {
  done = 0,
  not_found = 1,
  failed = 2,  // any other failure
};

// The registry's type numbers, as get_value reports them.
constexpr std::uint32_t reg_none = 0;
constexpr std::uint32_t reg_sz = 1;
constexpr std::uint32_t reg_binary = 3;
constexpr std::uint32_t reg_dword = 4;

class registry_key {
 public:
  registry_key(registry::root root, std::string root_name, std::string path,
               std::shared_ptr<spdlog::logger> log);
  // No name and no logger: logs nothing.
  registry_key(registry::root root, std::string path);
  // A sub-key of `parent` (which need not be open): its root, name and logger,
  // the path parent\name (the parent's path alone for an empty name).
  registry_key(const registry_key& parent, const std::string& name);
  ~registry_key();
  registry_key(const registry_key&) = delete;
  registry_key& operator=(const registry_key&) = delete;

  registry::root root() const { return m_root; }
  const std::string& root_name() const { return m_root_name; }
  const std::string& path() const { return m_path; }
  bool is_open() const { return m_mode != registry_nothing; }

  registry_result open(int mode);
  bool close();
  // A REG_SZ value's text goes to `text`; other types leave it unchanged. The
  // empty name is the key's default value.
  registry_result get_value(const std::string& name, std::uint32_t& type, std::string& text);
  registry_result set_value(const std::string& name, const std::string& text);
  registry_result set_empty_value(const std::string& name);  // REG_NONE, no data
  registry_result delete_value(const std::string& name);
  registry_result delete_key(const std::string& sub_key);
  bool delete_tree();

 private:
  std::string full_name() const;
  registry_result write_value(const std::string& name, const registry::value& v);
  spdlog::logger* hive_log() const { return m_log.get(); }

  registry::root m_root;
  std::string m_root_name;
  std::string m_path;
  std::shared_ptr<spdlog::logger> m_log;
  int m_mode = registry_nothing;
  pelmo::session::thread_checker m_owner{true};
};

// The text of a REG_SZ value, or empty (a missing key or value, another type).
std::string read_registry_string(registry::root root, const std::string& path,
                                 const std::string& name);

class RegistryContainer {
 public:
  RegistryContainer() = default;
  virtual ~RegistryContainer();
  RegistryContainer(const RegistryContainer&) = delete;
  RegistryContainer& operator=(const RegistryContainer&) = delete;

  bool create(const std::string& sub_key);
  bool open(const std::string& sub_key);
  int close();  // 0, also when nothing was open
  // False for a missing value, another type, or one larger than `size`;
  // `out_size` (when given) receives the stored size.
  bool read_binary(const std::string& name, void* buffer, std::size_t size,
                   std::size_t* out_size = nullptr);
  bool write_binary(const std::string& name, const void* buffer, std::size_t size);
  bool delete_value(const std::string& name);

 private:
  std::string m_sub_key;
  bool m_open = false;
  pelmo::session::thread_checker m_owner{true};
};

}  // namespace pelmo::platform
