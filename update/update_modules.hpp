#pragma once
// The process-wide table of downloadable update modules ("client", "helper",
// "cau_offers"), walked in that order. `busy` and `ready` are atomics shared by
// every download; `default_url` is guarded by the table's mutex. Any thread.
#include <array>
#include <atomic>
#include <functional>
#include <string>

namespace pelmo::update {

struct update_services;

struct update_module {
  const char* name;
  const char* download_file;   // below the working folder
  const char* installed_file;  // below the working folder; empty: the running program
  // Unpacks the verified package in the partial file into place; success. Empty:
  // the download is a plain installer, staged with its pin as it is.
  std::function<bool(const update_services&, const std::string& partial,
                     const std::string& download)>
      finish;
  std::atomic<int> busy{0};
  std::atomic<bool> ready{false};

  std::string default_url() const;
  void set_default_url(std::string url);
  std::string partial_path() const { return std::string(name) + ".partial"; }
};

std::array<update_module, 3>& update_modules();
update_module& client_module();
update_module& helper_module();
update_module& cau_offers_module();

// Clears the flags and URLs; for tests that run several checks in one process.
void reset_update_modules();

}  // namespace pelmo::update
