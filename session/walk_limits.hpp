#pragma once
// How far one walk of the file system goes before it stops: a folder of a hundred
// thousand entries, or a tree without end, must not hold a web server worker for
// minutes or fill its memory. A plain value; each walk says which bounds it keeps
// and asks its `walk_budget` (one per walk, on the walking thread) whether it may
// go on.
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

// One walk's use of its limits, counted as it goes.
class walk_budget {
 public:
  explicit walk_budget(const walk_limits& limits)
      : m_limits(limits), m_deadline(std::chrono::steady_clock::now() + limits.max_time) {}

  const walk_limits& limits() const { return m_limits; }
  // One more entry read; false once more than `max_entries` were.
  bool take_entry() { return ++m_entries <= m_limits.max_entries; }
  // Whether `max_time` has passed since the walk began.
  bool out_of_time() const { return std::chrono::steady_clock::now() >= m_deadline; }
  // `bytes` more held; false once more than `max_bytes` are.
  bool take_bytes(std::size_t bytes) {
    m_bytes += bytes;
    return m_bytes <= m_limits.max_bytes;
  }
  void give_bytes(std::size_t bytes) { m_bytes -= bytes; }
  // Whether a folder `depth` folders below the walked one may be walked.
  bool may_descend(std::size_t depth) const { return depth <= m_limits.max_depth; }

 private:
  const walk_limits m_limits;
  const std::chrono::steady_clock::time_point m_deadline;
  std::size_t m_entries = 0;
  std::size_t m_bytes = 0;
};

// One folder's listing for the folder browser: what a person scrolls through.
inline constexpr walk_limits folder_listing_limits{20'000, std::chrono::seconds(5), 4 << 20};

}  // namespace pelmo::session
