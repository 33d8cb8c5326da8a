#pragma once
// Signed installer fixtures for the updater's tests: a throw-away code-signing
// CA and signers made with OpenSSL at test time, and files in the signed
// installer format (update/signed_file.hpp) that are signed, unsigned, tampered
// with, signed by a name that is not allowed, by an expired certificate or under
// an unknown CA. Nothing secret is committed. Test thread only.
#include <memory>
#include <string>

class update_signer {
 public:
  enum class kind { allowed, other_name, expired, unknown_ca, server_only };

  // Writes "<folder>/signing-ca.pem", the trust anchor to configure.
  explicit update_signer(const std::string& folder);
  ~update_signer();
  const std::string& anchors() const { return m_anchors; }

  // The signed form of `payload` with "product_version" `version`.
  std::string sign(const std::string& payload, const std::string& version,
                   kind signer = kind::allowed) const;
  // A file of that form at `path`.
  void write(const std::string& path, const std::string& payload, const std::string& version,
             kind signer = kind::allowed) const;

 private:
  struct keys;
  std::unique_ptr<keys> m_keys;
  std::string m_anchors;
};

// A shell script that writes its arguments, one a line, to `record_file` and exits.
std::string recording_installer_script(const std::string& record_file);
// Flips one byte of the payload of a signed file in place.
void tamper_signed_file(const std::string& path);
