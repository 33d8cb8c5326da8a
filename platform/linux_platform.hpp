#pragma once
// platform_api on Linux.
#include "platform/platform_api.hpp"

class linux_platform : public platform_api {
 public:
  // A random (version 4) UUID: a time-based one would embed the MAC address.
  std::string new_uid() override;
};
