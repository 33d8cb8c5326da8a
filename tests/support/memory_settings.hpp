#pragma once
// A settings store in memory for tests; safe from any thread. Tests may read and
// seed `ints` and `strs` directly while nothing else uses the store.
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <utility>

#include "storage/save_settings_interface.hpp"

namespace loopback {

class memory_settings final : public pelmo::storage::save_settings_interface {
 public:
  void save(libtorrent::error_code& ec) override { ec.clear(); }
  void set_int(const char* key, std::int64_t value) override {
    std::lock_guard<std::mutex> lock(mutex);
    ints[key] = value;
  }
  void set_str(const char* key, std::string value) override {
    std::lock_guard<std::mutex> lock(mutex);
    strs[key] = std::move(value);
  }
  std::int64_t get_int(const char* key, std::int64_t def) const override {
    std::lock_guard<std::mutex> lock(mutex);
    auto it = ints.find(key);
    return it == ints.end() ? def : it->second;
  }
  std::string get_str(const char* key, const char* def) const override {
    std::lock_guard<std::mutex> lock(mutex);
    auto it = strs.find(key);
    return it == strs.end() ? def : it->second;
  }

  mutable std::mutex mutex;
  std::map<std::string, std::int64_t> ints;
  std::map<std::string, std::string> strs;
};

}  // namespace loopback
