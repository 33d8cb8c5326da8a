#pragma once
// A throw-away certificate authority and a server certificate signed by it, made
// with OpenSSL at test time (EC P-256, valid from an hour ago for a day) and
// written as PEM files. Nothing secret is ever committed. Test thread only.
#include <string>

struct test_certificates {
  std::string ca_file;    // the CA's certificate: what a client must trust
  std::string cert_file;  // the server's certificate
  std::string key_file;   // the server's private key
};

// `subject_alt_names` in OpenSSL's form, e.g. "DNS:right.pelmora.example,IP:127.0.0.1".
// Files go into `folder` (which must exist). Throws std::runtime_error on failure.
test_certificates make_test_certificates(const std::string& folder,
                                         const std::string& subject_alt_names);
