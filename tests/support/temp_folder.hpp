#pragma once
// A new folder under the system temp folder, removed with its content on
// destruction. For the test's own thread.
#include <filesystem>
#include <string>

namespace loopback {

class temp_folder {
 public:
  explicit temp_folder(const std::string& prefix = "pelmo-test");
  ~temp_folder();
  temp_folder(const temp_folder&) = delete;
  temp_folder& operator=(const temp_folder&) = delete;

  const std::filesystem::path& path() const { return m_path; }
  // path()/name as text.
  std::string file(const std::string& name) const { return (m_path / name).string(); }

 private:
  std::filesystem::path m_path;
};

}  // namespace loopback
