#pragma once
// The update platform services on Linux: versions and signatures of downloaded
// installers (update/signed_file.hpp) checked with OpenSSL against configured
// trust anchors, and the staged helper program below the working folder.
// Immutable after construction; any thread.
#include <cstdint>
#include <string>
#include <vector>

#include "update/update_interface.hpp"

namespace pelmo::update {

// The signer names a signature may carry, compared exactly.
const std::vector<std::string>& publisher_allow_list();

// The reason name of a trust status. Statuses keep the Windows trust-check
// codes (e.g. 0x800B0100), so logs and reports read alike on every platform.
std::string authenticode_reason(std::uint32_t status);

// Trust statuses the check reports.
namespace trust_status {
inline constexpr std::uint32_t bad_digest = 0x80096010;
inline constexpr std::uint32_t no_signature = 0x800B0100;
inline constexpr std::uint32_t expired = 0x800B0101;
inline constexpr std::uint32_t chaining = 0x800B010A;
inline constexpr std::uint32_t untrusted_root = 0x800B0109;
inline constexpr std::uint32_t revoked = 0x800B010C;
inline constexpr std::uint32_t wrong_usage = 0x800B0110;
inline constexpr std::uint32_t subject_form_unknown = 0x800B0003;
}  // namespace trust_status

class linux_update_platform : public update_platform_api {
 public:
  // `trust_anchors`: a PEM file of the CA certificates installers are signed
  // under (empty: the outside-endpoints entry "update_signing_ca"); `work_dir`
  // the folder the helper's relative paths start from.
  explicit linux_update_platform(std::string trust_anchors = {}, std::string work_dir = ".");

  std::string file_version(const std::string& path) override;
  bool verify_signature(const std::string& path, spdlog::logger& log, std::string& reason) override;
  bool verify(const std::string& path, spdlog::logger& log) override;
  bool has_helper_update() override;
  bool promote_helper_update(spdlog::logger& log) override;
  std::string helper_path() override;

 private:
  std::string m_trust_anchors;
  std::string m_work_dir;
};

}  // namespace pelmo::update
