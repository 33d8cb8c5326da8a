/*
 * Generates a throwaway P-256 certificate authority and a server certificate it signs, and writes
 * both certificates and the server key as PEM files. make_cert builds the common fields,
 * add_extension adds X.509 v3 extensions with the issuer in context, and the write helpers store
 * the results. Any OpenSSL failure throws std::runtime_error through check.
 */
#include "tests/support/test_certificates.hpp"

#include <cstdio>
#include <memory>
#include <stdexcept>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace {

// Deleters letting unique_ptr free OpenSSL objects on every path, including throws.
struct key_free {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct cert_free {
  void operator()(X509* c) const { X509_free(c); }
};
using key_ptr = std::unique_ptr<EVP_PKEY, key_free>;
using cert_ptr = std::unique_ptr<X509, cert_free>;

void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test certificate: ") + what);
}

// The issuer in the context lets extensions such as the authority key identifier read the issuer's
// key identifier.
void add_extension(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX context;
  X509V3_set_ctx_nodb(&context);
  X509V3_set_ctx(&context, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value.c_str());
  check(extension != nullptr, "extension");
  // X509_add_ext keeps its own copy, so ours is freed.
  X509_add_ext(cert, extension, -1);
  X509_EXTENSION_free(extension);
}

cert_ptr make_cert(EVP_PKEY* key, const char* common_name, long serial) {
  cert_ptr cert(X509_new());
  check(cert != nullptr, "X509_new");
  // Zero-based: 2 means X.509 version 3, needed for the extensions.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
  // Valid from an hour ago for a day, tolerating small clock differences.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 86400);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(common_name), -1, -1, 0);
  return cert;
}

void write_cert(const std::string& path, X509* cert) {
  FILE* f = std::fopen(path.c_str(), "w");
  check(f != nullptr, "open certificate file");
  const bool ok = PEM_write_X509(f, cert) == 1;
  // Closed before the check so the file is not left open when writing failed.
  std::fclose(f);
  check(ok, "write certificate");
}

void write_key(const std::string& path, EVP_PKEY* key) {
  FILE* f = std::fopen(path.c_str(), "w");
  check(f != nullptr, "open key file");
  const bool ok = PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
  std::fclose(f);
  check(ok, "write key");
}

}  // namespace

test_certificates make_test_certificates(const std::string& folder,
                                         const std::string& subject_alt_names) {
  key_ptr ca_key(EVP_EC_gen("P-256"));
  key_ptr server_key(EVP_EC_gen("P-256"));
  check(ca_key && server_key, "key generation");

  cert_ptr ca = make_cert(ca_key.get(), "Pelmora test CA", 1);
  // Self-issued: the CA's issuer is its own subject.
  X509_set_issuer_name(ca.get(), X509_get_subject_name(ca.get()));
  add_extension(ca.get(), ca.get(), NID_basic_constraints, "critical,CA:TRUE");
  add_extension(ca.get(), ca.get(), NID_key_usage, "critical,keyCertSign,cRLSign");
  // Must exist before the server's "keyid:always" authority key identifier, which copies it from
  // this certificate.
  add_extension(ca.get(), ca.get(), NID_subject_key_identifier, "hash");
  check(X509_sign(ca.get(), ca_key.get(), EVP_sha256()) > 0, "sign CA");

  cert_ptr server = make_cert(server_key.get(), "Pelmora test server", 2);
  X509_set_issuer_name(server.get(), X509_get_subject_name(ca.get()));
  add_extension(server.get(), ca.get(), NID_basic_constraints, "critical,CA:FALSE");
  add_extension(server.get(), ca.get(), NID_key_usage, "critical,digitalSignature");
  add_extension(server.get(), ca.get(), NID_ext_key_usage, "serverAuth");
  add_extension(server.get(), ca.get(), NID_subject_alt_name, subject_alt_names);
  add_extension(server.get(), ca.get(), NID_authority_key_identifier, "keyid:always");
  // Signed with the CA's key, so a client trusting ca.pem accepts the server certificate.
  check(X509_sign(server.get(), ca_key.get(), EVP_sha256()) > 0, "sign server");

  // Fixed names inside `folder`, which must exist; files already there are overwritten.
  test_certificates files{folder + "/ca.pem", folder + "/server.pem", folder + "/server.key"};
  write_cert(files.ca_file, ca.get());
  write_cert(files.cert_file, server.get());
  write_key(files.key_file, server_key.get());
  return files;
}
