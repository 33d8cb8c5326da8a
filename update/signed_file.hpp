#pragma once
// The signed installer format: the program's bytes, then a trailer that carries
// the version metadata (JSON) and a detached CMS (PKCS#7) signature over the
// bytes and the metadata together:
//
//   payload | metadata | CMS (DER) | u32 metadata size | u32 CMS size | "PELMOSIG"
//
// (sizes little-endian). A shell-script installer stays runnable: the shell stops
// at its "exit" before the trailer. Free functions; any thread.
#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

namespace pelmo::update {

inline constexpr char signed_file_magic[] = "PELMOSIG";

// The trailer appended to `payload`.
inline std::string make_signed_file(const std::string& payload, const std::string& metadata,
                                    const std::string& signature) {
  std::string out = payload + metadata + signature;
  for (std::uint32_t v :
       {static_cast<std::uint32_t>(metadata.size()), static_cast<std::uint32_t>(signature.size())})
    for (int i = 0; i < 4; ++i) out += static_cast<char>((v >> (8 * i)) & 0xff);
  out.append(signed_file_magic, sizeof(signed_file_magic) - 1);
  return out;
}

// A signed file's trailer without its payload: read from the end of the file only.
struct signed_trailer {
  std::string metadata;   // JSON text
  std::string signature;  // CMS DER
  // The bytes the signature covers: the payload and the metadata, from the start.
  std::uint64_t content_size = 0;
};
// False when the file cannot be read, has no well-formed trailer, or its
// metadata or signature is larger than `part_cap`.
bool read_signed_trailer(const std::string& path, signed_trailer& trailer,
                         std::uint64_t part_cap = std::uint64_t(1) << 20);

// "product_version" of the metadata; "0.0.0.0" without a well-formed one.
std::string signed_file_version(const std::string& path);

}  // namespace pelmo::update
