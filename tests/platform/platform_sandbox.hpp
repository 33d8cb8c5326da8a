#pragma once
// A private world for platform tests: the data folder (and so the registry),
// the home folder and the machine id all live in one temp folder; the XDG
// variables that would point elsewhere are unset. Test thread only.
#include <fstream>
#include <memory>
#include <string>

#include <spdlog/logger.h>

#include "platform/atomic_file.hpp"
#include "platform/registry_hive.hpp"
#include "tests/support/loopback_swarm.hpp"
#include "tests/support/scoped_env.hpp"
#include "tests/support/test_log_sink.hpp"

namespace pelmo::platform {

// A file's whole text; empty when it cannot be read.
inline std::string file_text(const std::string& path) {
  std::string text;
  read_small_file(path, text, 1 << 24);
  return text;
}

class platform_sandbox {
 public:
  static constexpr const char* machine_id = "3D1219C7C4C5404AAA1F6D2A48ADFDA4";

  platform_sandbox()
      : m_appdata("APPDATA", m_root.file("appdata").c_str()),
        m_home("HOME", m_root.file("home").c_str()),
        m_config("XDG_CONFIG_HOME", nullptr),
        m_data("XDG_DATA_HOME", nullptr),
        sink(std::make_shared<test_log_sink>()),
        log(std::make_shared<spdlog::logger>("platform", sink)) {
    log->set_level(spdlog::level::debug);
    std::ofstream(m_root.file("machine-id")) << machine_id << "\n";
    registry::set_machine_id_file(m_root.file("machine-id"));
  }
  ~platform_sandbox() { registry::set_machine_id_file("/etc/machine-id"); }

  std::string file(const std::string& name) const { return m_root.file(name); }
  std::string home() const { return m_root.file("home"); }
  std::string registry_folder() const {
    const std::string hive = registry::hive_file(registry::root::current_user);
    return hive.substr(0, hive.rfind('/'));
  }

 private:
  loopback::temp_folder m_root;
  scoped_env m_appdata;
  scoped_env m_home;
  scoped_env m_config;
  scoped_env m_data;

 public:
  std::shared_ptr<test_log_sink> sink;
  std::shared_ptr<spdlog::logger> log;
};

}  // namespace pelmo::platform
