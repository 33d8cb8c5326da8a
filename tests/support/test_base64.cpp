/*
 * Encodes with OpenSSL's EVP_EncodeBlock into a buffer sized for the output.
 */
#include "tests/support/test_base64.hpp"

#include <openssl/evp.h>

std::string base64(const std::string& text) {
  // Four characters per started group of three bytes, plus one for the terminator EVP_EncodeBlock
  // writes; 5 bytes give 8 + 1.
  std::string out(4 * ((text.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(&out[0]),
                                reinterpret_cast<const unsigned char*>(text.data()),
                                static_cast<int>(text.size()));
  // Drops the terminator, keeping the n encoded characters.
  out.resize(static_cast<std::size_t>(n));
  return out;
}
