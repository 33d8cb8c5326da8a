#pragma once
// What the rest of the program sees of the key/value store: named integers, texts
// and byte values kept across runs. Keys are zero-terminated UTF-8 texts; the three
// kinds of value are separate name spaces. Any thread may call every operation.
#include <cstdint>
#include <string>

namespace pelmo::storage {

class general_store_interface {
 public:
  virtual void put_int(const char* key, std::int32_t value) = 0;
  virtual void put_string(const char* key, std::string value) = 0;
  virtual std::int32_t get_int(const char* key, std::int32_t def) = 0;
  virtual std::string get_string(const char* key, const char* def) = 0;
  // The stored bytes read as text, up to their first zero byte.
  virtual std::string get(const char* key, const char* def) = 0;
  // Stores bytes; any content type the value had is dropped.
  virtual void put(const char* key, const std::string& data) = 0;

  virtual ~general_store_interface() = default;
};

}  // namespace pelmo::storage
