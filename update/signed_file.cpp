#include "update/signed_file.hpp"

#include <cstring>
#include <fstream>

#include "update/version_rules.hpp"

namespace {
constexpr std::size_t magic_size = sizeof(signed_file_magic) - 1;
constexpr std::size_t footer_size = 8 + magic_size;

std::uint32_t read_u32(const char* p) {
  return std::uint32_t(static_cast<unsigned char>(p[0])) |
         std::uint32_t(static_cast<unsigned char>(p[1])) << 8 |
         std::uint32_t(static_cast<unsigned char>(p[2])) << 16 |
         std::uint32_t(static_cast<unsigned char>(p[3])) << 24;
}

}  // namespace

bool read_signed_file(const std::string& path, signed_file_parts& parts, std::uint64_t size_cap) {
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  if (!in) return false;
  const auto size = static_cast<std::uint64_t>(in.tellg());
  if (size < footer_size || size > size_cap) return false;
  std::string bytes(static_cast<std::size_t>(size), '\0');
  in.seekg(0);
  if (!in.read(bytes.data(), static_cast<std::streamsize>(size))) return false;
  const char* footer = bytes.data() + bytes.size() - footer_size;
  if (std::memcmp(footer + 8, signed_file_magic, magic_size) != 0) return false;
  const std::uint64_t meta = read_u32(footer);
  const std::uint64_t cms = read_u32(footer + 4);
  if (meta + cms > size - footer_size) return false;
  const std::size_t payload = static_cast<std::size_t>(size - footer_size - meta - cms);
  parts.payload = bytes.substr(0, payload);
  parts.metadata = bytes.substr(payload, static_cast<std::size_t>(meta));
  parts.signature =
      bytes.substr(payload + static_cast<std::size_t>(meta), static_cast<std::size_t>(cms));
  return true;
}

std::string signed_file_version(const std::string& path) {
  // Only the trailer is read: an installer is never held whole to learn its version.
  constexpr std::uint64_t max_metadata = 64 * 1024;
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  if (!in) return "0.0.0.0";
  const auto size = static_cast<std::uint64_t>(in.tellg());
  char footer[footer_size];
  if (size < footer_size || !in.seekg(static_cast<std::streamoff>(size - footer_size)) ||
      !in.read(footer, footer_size) || std::memcmp(footer + 8, signed_file_magic, magic_size) != 0)
    return "0.0.0.0";
  const std::uint64_t meta_size = read_u32(footer);
  const std::uint64_t cms_size = read_u32(footer + 4);
  if (meta_size > max_metadata || meta_size + cms_size > size - footer_size) return "0.0.0.0";
  std::string metadata(static_cast<std::size_t>(meta_size), '\0');
  if (!in.seekg(static_cast<std::streamoff>(size - footer_size - cms_size - meta_size)) ||
      !in.read(metadata.data(), static_cast<std::streamsize>(meta_size)))
    return "0.0.0.0";
  auto meta = nlohmann::json::parse(metadata, nullptr, false);
  const std::string version = json_text_or(meta, "product_version", "");
  return is_four_part_version(version) ? version : "0.0.0.0";
}
