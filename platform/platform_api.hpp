#pragma once
// The operating-system services the session host and the web API use. The host
// keeps a pointer; the object outlives the host. Safe to call from any thread.
#include <string>

class platform_api {
 public:
  virtual ~platform_api() = default;
  // A new unique id as 32 lower-case hexadecimal digits.
  virtual std::string new_uid() = 0;
};
