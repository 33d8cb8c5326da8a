#pragma once
// The four registry locations that register us for ".torrent" files and magnet
// links, each with a validator that knows what we write there, tells whether the
// location still holds it, and writes it again. Validators are built on the
// calling thread for one check or repair and hold no shared state.
//
// The installation path is the executable the commands name; an empty one counts
// as "cannot be obtained" (the inspects and writes that need it fail).
#include <memory>
#include <string>

#include <spdlog/logger.h>

#include "platform/registry_key.hpp"

namespace pelmo::platform {

class regkey_validator {
 public:
  regkey_validator(registry::root root, std::string root_name, const std::string& key_path,
                   std::string executable, std::shared_ptr<spdlog::logger> log);
  virtual ~regkey_validator() = default;

  registry::root root() const { return m_key.root(); }
  const std::string& root_name() const { return m_key.root_name(); }
  const std::string& key_path() const { return m_key.path(); }

  // The user's location holds our registration, or is missing while the
  // machine-wide one holds it.
  virtual bool check();
  virtual bool write() = 0;
  // 0 the key holds our registration, 1 it does not exist, 2 anything else.
  virtual int inspect(registry_key& key) = 0;

 protected:
  // False (and an error line) when the installation path is not known.
  bool installation_path_known();
  std::string icon_text() const;     // path + ",0"
  std::string command_text() const;  // path + " \"%1\" /SHELLASSOC"
  // The value exists as REG_SZ with exactly this text.
  static bool equals(registry_key& key, const std::string& name, const std::string& expected);
  // The value exists as REG_NONE.
  static bool is_empty_typed(registry_key& key, const std::string& name);
  // Opens parent\sub for writing and sets its default value.
  static bool write_default(registry_key& parent, const std::string& sub, const std::string& text);
  // Opens parent\sub for reading; true when its default value equals `expected`.
  static bool default_equals(registry_key& parent, const std::string& sub,
                             const std::string& expected);

  std::string m_executable;
  std::shared_ptr<spdlog::logger> m_log;
  registry_key m_key;
};

class dot_torrent_validator : public regkey_validator {
 public:
  dot_torrent_validator(std::string executable, std::shared_ptr<spdlog::logger> log);
  bool write() override;
  int inspect(registry_key& key) override;
};

class torrent_file_validator : public regkey_validator {
 public:
  torrent_file_validator(std::string executable, std::shared_ptr<spdlog::logger> log);
  bool write() override;
  int inspect(registry_key& key) override;
};

class magnet_validator : public regkey_validator {
 public:
  magnet_validator(std::string executable, std::shared_ptr<spdlog::logger> log);
  bool write() override;
  int inspect(registry_key& key) override;
};

class explorer_fileext_validator : public regkey_validator {
 public:
  explorer_fileext_validator(std::string executable, std::shared_ptr<spdlog::logger> log);
  bool check() override;  // the machine-wide location is not consulted
  bool write() override;
  int inspect(registry_key& key) override;
};

}  // namespace pelmo::platform
