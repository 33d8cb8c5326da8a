#pragma once
// How far one walk of the file system goes before it stops: a folder of a hundred
// thousand entries, or a tree without end, must not hold a web server worker for
// minutes or fill its memory. A plain value; each walk says which bounds it keeps.
#include <chrono>
#include <cstddef>

namespace pelmo::session {

struct walk_limits {
  // Entries read, in all folders, kept or not.
  std::size_t max_entries = 200'000;
  std::chrono::milliseconds max_time = std::chrono::seconds(10);
  // What the walk holds while it goes, in bytes: the folders still to walk, or the
  // names and paths it lists.
  std::size_t max_bytes = 16 << 20;
  // Folders further below the walked one.
  std::size_t max_depth = 64;
};

// One folder's listing for the folder browser: what a person scrolls through.
inline constexpr walk_limits folder_listing_limits{20'000, std::chrono::seconds(5), 4 << 20};

}  // namespace pelmo::session
