#pragma once
// A platform for a host that runs with no desktop (benchmarks, tests that do not
// look at the desktop): nothing reaches a desktop, every request is answered as
// refused or empty, and ids are all zero. Stateless; any thread.
#include <memory>
#include <string>
#include <vector>

#include "platform/platform_api.hpp"

namespace loopback {

class idle_platform final : public pelmo::platform::platform_api {
 public:
  void set_autostart(bool) override {}
  void open_url(const std::string&, const std::string&, std::string, const std::string&,
                const std::shared_ptr<spdlog::logger>&, bool, bool) override {}
  std::string new_uid() override { return std::string(32, '0'); }
  bool show_notification(int, const std::string&, const std::string&, int, const std::string&,
                         const std::string&, const std::string&) override {
    return false;
  }
  bool set_tooltip(const std::string&) override { return false; }
  bool check_associations(const std::shared_ptr<spdlog::logger>&) override { return false; }
  bool register_associations(const std::shared_ptr<spdlog::logger>&) override { return false; }
  int post_restart() override { return 0; }
  int post_launch_update() override { return 0; }
  std::string pick_path(int, std::vector<file_filter>) override { return std::string(); }
  std::vector<record> list_folder(const std::string&, bool, bool) override { return {}; }
  std::vector<record> list_volumes() override { return {}; }
};

}  // namespace loopback
