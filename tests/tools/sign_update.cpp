// Makes a signed installer for the end-to-end scripts: a throw-away code-signing
// CA (written as <folder>/signing-ca.pem, the trust anchor to configure) and the
// payload file in the signed installer format with the given version.
//   sign_update <folder> <version> <payload file> <output file> [allowed|other_name|expired]
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

#include "tests/support/update_signing.hpp"

int main(int argc, char** argv) {
  if (argc < 5) {
    std::fprintf(stderr, "usage: %s <folder> <version> <payload> <output> [kind]\n", argv[0]);
    return 2;
  }
  const std::string kind_name = argc > 5 ? argv[5] : "allowed";
  auto kind = update_signer::kind::allowed;
  if (kind_name == "other_name") kind = update_signer::kind::other_name;
  if (kind_name == "expired") kind = update_signer::kind::expired;
  std::ifstream in(argv[3], std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "cannot read %s\n", argv[3]);
    return 1;
  }
  const std::string payload((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  update_signer signer(argv[1]);
  signer.write(argv[4], payload, argv[2], kind);
  return 0;
}
