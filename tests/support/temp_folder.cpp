/*
 * Makes a unique folder with mkdtemp and removes it recursively on destruction.
 */
#include "tests/support/temp_folder.hpp"

#include <stdlib.h>

#include <stdexcept>
#include <system_error>

namespace loopback {

namespace fs = std::filesystem;

temp_folder::temp_folder(const std::string& prefix) {
  std::string pattern = (fs::temp_directory_path() / (prefix + "-XXXXXX")).string();
  // mkdtemp replaces "XXXXXX" in place.
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  m_path = pattern;
}

temp_folder::~temp_folder() {
  std::error_code ec;
  // The error_code form never throws from the destructor.
  fs::remove_all(m_path, ec);
}

}  // namespace loopback
