#pragma once
// What other components see of the settings store: named integers and named texts,
// read with a default, written with a deferred save, or saved at once. Any thread
// may call every operation; implementations guard their own state.
#include <cstdint>
#include <string>

#include <libtorrent/error_code.hpp>

namespace pelmo::storage {

class save_settings_interface {
 public:
  virtual ~save_settings_interface() = default;

  // Writes the settings file now; `ec` receives the write's failure, if any.
  virtual void save(lt::error_code& ec) = 0;
  // Store the value (inserting or replacing), request a deferred save and tell the
  // change callback.
  virtual void set_int(const char* key, std::int64_t value) = 0;
  virtual void set_str(const char* key, std::string value) = 0;
  // The stored value, or `def` when the key holds none of that kind.
  virtual std::int64_t get_int(const char* key, std::int64_t def) const = 0;
  virtual std::string get_str(const char* key, const char* def) const = 0;
};

}  // namespace pelmo::storage
