#pragma once
// Reading downloaded ZIP packages without trusting them: entry names with "..",
// absolute names, links and archives that unpack to more than a cap are refused.
// Free functions; any thread.
#include <cstdint>
#include <string>
#include <vector>

namespace pelmo::update {

inline constexpr std::uint64_t package_size_cap = std::uint64_t(256) << 20;

// The entry names, when the archive opens and every entry passes the rules.
bool inspect_archive(const std::string& archive, std::vector<std::string>& names,
                     std::uint64_t cap = package_size_cap);

// Unpacks every entry into `dest` (created one level deep when missing). An entry
// in a subfolder needs that subfolder to exist already as a real folder. Files
// are written without following links and made owner-only executable. False on
// the first failure; files written before it stay.
bool unpack_archive(const std::string& archive, const std::string& dest,
                    std::uint64_t cap = package_size_cap);

}  // namespace pelmo::update
