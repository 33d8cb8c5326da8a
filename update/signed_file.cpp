/*
 * Reads the signed-installer trailer from the end of the file without loading the payload, and
 * takes the file's version from its metadata. read_signed_trailer checks the fixed footer, bounds
 * both part sizes, then seeks back to read the metadata and the signature; signed_file_version
 * calls it with a 64 KiB limit per part.
 */
#include "update/signed_file.hpp"

#include <cstring>
#include <fstream>

#include "update/version_rules.hpp"

namespace pelmo::update {

namespace {
// The length of the magic, without its terminating NUL.
constexpr std::size_t magic_size = sizeof(signed_file_magic) - 1;
constexpr std::size_t footer_size = 8 + magic_size;

// Assembled byte by byte as little-endian, so the result does not depend on the host's byte order.
std::uint32_t read_u32(const char* p) {
  return std::uint32_t(static_cast<unsigned char>(p[0])) |
         std::uint32_t(static_cast<unsigned char>(p[1])) << 8 |
         std::uint32_t(static_cast<unsigned char>(p[2])) << 16 |
         std::uint32_t(static_cast<unsigned char>(p[3])) << 24;
}

}  // namespace

bool read_signed_trailer(const std::string& path, signed_trailer& trailer, std::uint64_t part_cap) {
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  if (!in) return false;
  const auto size = static_cast<std::uint64_t>(in.tellg());
  char footer[footer_size];
  if (size < footer_size || !in.seekg(static_cast<std::streamoff>(size - footer_size)) ||
      !in.read(footer, footer_size) || std::memcmp(footer + 8, signed_file_magic, magic_size) != 0)
    return false;
  const std::uint64_t meta_size = read_u32(footer);
  const std::uint64_t cms_size = read_u32(footer + 4);
  // Each size is at most part_cap, so their sum cannot overflow. Example: a 1000-byte file with
  // metadata 100 and CMS 200 gives content_size 784, metadata at bytes 684 to 783 and the
  // signature at 784 to 983.
  if (meta_size > part_cap || cms_size > part_cap || meta_size + cms_size > size - footer_size)
    return false;
  trailer.content_size = size - footer_size - cms_size;
  trailer.metadata.assign(static_cast<std::size_t>(meta_size), '\0');
  trailer.signature.assign(static_cast<std::size_t>(cms_size), '\0');
  return in.seekg(static_cast<std::streamoff>(trailer.content_size - meta_size)) &&
         in.read(trailer.metadata.data(), static_cast<std::streamsize>(meta_size)) &&
         in.read(trailer.signature.data(), static_cast<std::streamsize>(cms_size));
}

std::string signed_file_version(const std::string& path) {
  // Only the trailer is read: an installer is never held whole to learn its version.
  signed_trailer trailer;
  if (!read_signed_trailer(path, trailer, 64 * 1024)) return "0.0.0.0";
  // Parsed with exceptions turned off, so malformed metadata does not throw.
  auto meta = nlohmann::json::parse(trailer.metadata, nullptr, false);
  const std::string version = json_text_or(meta, "product_version", "");
  return is_four_part_version(version) ? version : "0.0.0.0";
}

}  // namespace pelmo::update
