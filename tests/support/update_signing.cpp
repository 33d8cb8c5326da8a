/*
 * Builds two self-signed CAs and five leaf certificates that all share one leaf key, and writes
 * only the first CA out as the PEM trust anchor. sign joins the payload and a JSON metadata
 * object, makes a detached binary CMS signature over the pair, and packs payload, metadata and
 * signature with make_signed_file. Each OpenSSL failure that is checked becomes std::runtime_error
 * through check_signing. The free helpers give an installer script that records its own arguments
 * and a one-byte change to a written file.
 */
#include "tests/support/update_signing.hpp"

#include <fstream>
#include <stdexcept>

#include <openssl/bio.h>
#include <openssl/cms.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <nlohmann/json.hpp>

#include "update/signed_file.hpp"

namespace {

void check_signing(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("update signing: ") + what);
}

void add_ext(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // The context names both issuer and subject so that extension values referring to either can be
  // resolved; with no config database the value strings must stand on their own.
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  check_signing(ext != nullptr, "extension");
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

X509* make_cert(EVP_PKEY* key, const char* cn, long serial, long not_before, long not_after) {
  X509* cert = X509_new();
  // Version field 2 means X.509 v3, which the extensions added later need; the validity offsets
  // are seconds from now, so -3600 and 86400 mean an hour ago to a day ahead.
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), serial);
  X509_gmtime_adj(X509_getm_notBefore(cert), not_before);
  X509_gmtime_adj(X509_getm_notAfter(cert), not_after);
  X509_set_pubkey(cert, key);
  X509_NAME_add_entry_by_txt(X509_get_subject_name(cert), "CN", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
  return cert;
}

X509* make_ca(EVP_PKEY* key, const char* cn) {
  X509* ca = make_cert(key, cn, 1, -3600, 86400);
  X509_set_issuer_name(ca, X509_get_subject_name(ca));
  add_ext(ca, ca, NID_basic_constraints, "critical,CA:TRUE");
  add_ext(ca, ca, NID_key_usage, "critical,keyCertSign,cRLSign");
  check_signing(X509_sign(ca, key, EVP_sha256()) > 0, "sign CA");
  return ca;
}

X509* make_leaf(EVP_PKEY* key, X509* ca, EVP_PKEY* ca_key, const char* cn, long serial,
                long not_before, long not_after, const char* usage) {
  X509* cert = make_cert(key, cn, serial, not_before, not_after);
  X509_set_issuer_name(cert, X509_get_subject_name(ca));
  add_ext(cert, ca, NID_basic_constraints, "critical,CA:FALSE");
  add_ext(cert, ca, NID_key_usage, "critical,digitalSignature");
  add_ext(cert, ca, NID_ext_key_usage, usage);
  check_signing(X509_sign(cert, ca_key, EVP_sha256()) > 0, "sign leaf");
  return cert;
}

}  // namespace

struct update_signer::keys {
  EVP_PKEY* ca_key = EVP_EC_gen("P-256");
  EVP_PKEY* other_ca_key = EVP_EC_gen("P-256");
  EVP_PKEY* leaf_key = EVP_EC_gen("P-256");
  X509* ca = nullptr;
  X509* other_ca = nullptr;
  // Indexed by static_cast<int>(kind): allowed, other_name, expired, unknown_ca and server_only,
  // in the order the constructor fills them.
  X509* leaves[5] = {};
  // Freeing a null entry is fine. If the update_signer constructor throws after m_keys has been
  // built, this destructor still runs and releases whatever was made.
  ~keys() {
    for (X509* c : leaves) X509_free(c);
    X509_free(ca);
    X509_free(other_ca);
    EVP_PKEY_free(ca_key);
    EVP_PKEY_free(other_ca_key);
    EVP_PKEY_free(leaf_key);
  }
};

update_signer::update_signer(const std::string& folder) : m_keys(std::make_unique<keys>()) {
  auto& k = *m_keys;
  check_signing(k.ca_key && k.other_ca_key && k.leaf_key, "keys");
  k.ca = make_ca(k.ca_key, "Pelmora test code signing CA");
  k.other_ca = make_ca(k.other_ca_key, "Unknown test CA");
  k.leaves[0] =
      make_leaf(k.leaf_key, k.ca, k.ca_key, "Vantrell Inc", 2, -3600, 86400, "codeSigning");
  k.leaves[1] = make_leaf(k.leaf_key, k.ca, k.ca_key, "Other Corp", 3, -3600, 86400, "codeSigning");
  // The expired leaf: valid from two hours ago until one hour ago.
  k.leaves[2] =
      make_leaf(k.leaf_key, k.ca, k.ca_key, "Vantrell Inc", 4, -7200, -3600, "codeSigning");
  // Signed by the second CA, which is never written out, so its chain ends at no configured
  // anchor.
  k.leaves[3] = make_leaf(k.leaf_key, k.other_ca, k.other_ca_key, "Vantrell Inc", 5, -3600, 86400,
                          "codeSigning");
  // Right name and right CA, but its extended key usage is serverAuth instead of codeSigning.
  k.leaves[4] =
      make_leaf(k.leaf_key, k.ca, k.ca_key, "Vantrell Inc", 6, -3600, 86400, "serverAuth");
  m_anchors = folder + "/signing-ca.pem";
  FILE* f = std::fopen(m_anchors.c_str(), "w");
  check_signing(f && PEM_write_X509(f, k.ca) == 1, "write anchors");
  std::fclose(f);
}

update_signer::~update_signer() = default;

std::string update_signer::sign(const std::string& payload, const std::string& version,
                                kind signer) const {
  const std::string metadata = nlohmann::json{{"product_version", version}}.dump();
  // The signature covers the payload followed by the metadata. For example, payload "abc" and
  // version "1.2" give abc{"product_version":"1.2"}. CMS_DETACHED leaves that content out of the
  // signature, and CMS_BINARY keeps its bytes unchanged.
  const std::string content = payload + metadata;
  X509* cert = m_keys->leaves[static_cast<int>(signer)];
  BIO* data = BIO_new_mem_buf(content.data(), static_cast<int>(content.size()));
  CMS_ContentInfo* cms = CMS_sign(cert, m_keys->leaf_key, nullptr, data, CMS_DETACHED | CMS_BINARY);
  BIO_free(data);
  check_signing(cms != nullptr, "CMS_sign");
  unsigned char* der = nullptr;
  // Given a null pointer, i2d allocates der itself, which is why it is freed with OPENSSL_free
  // after being copied into the string.
  const int size = i2d_CMS_ContentInfo(cms, &der);
  CMS_ContentInfo_free(cms);
  check_signing(size > 0, "encode");
  std::string signature(reinterpret_cast<char*>(der), static_cast<std::size_t>(size));
  OPENSSL_free(der);
  return pelmo::update::make_signed_file(payload, metadata, signature);
}

void update_signer::write(const std::string& path, const std::string& payload,
                          const std::string& version, kind signer) const {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << sign(payload, version, signer);
  check_signing(static_cast<bool>(out), "write file");
}

std::string recording_installer_script(const std::string& record_file) {
  // The loop's output is redirected only once, so the file holds $0 and then each argument on its
  // own line; a call as "inst.sh a b" gives three lines.
  return "#!/bin/sh\nfor a in \"$0\" \"$@\"; do printf '%s\\n' \"$a\"; done > '" + record_file +
         "'\nexit 0\n";
}

void tamper_signed_file(const std::string& path) {
  std::fstream f(path, std::ios::binary | std::ios::in | std::ios::out);
  char c = 0;
  // XOR with 0x20 flips one bit of the byte at offset 12, which is read and written back through
  // the same stream.
  f.seekg(12);
  f.get(c);
  f.seekp(12);
  f.put(static_cast<char>(c ^ 0x20));
}
