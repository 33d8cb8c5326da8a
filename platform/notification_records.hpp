#pragma once
// The records of shown notifications, keyed by the identifier that travels with
// each one; the tray looks a record up when the user clicks or it times out.
// Identifiers run from 32771 to 33771 and wrap; one still held is skipped. A
// record older than any balloon lives (shown or waiting for the user) is one
// nothing will answer for: it is freed when the next one is added, so the records
// stay bounded whatever the desktop does. All members lock the object's mutex;
// any thread may call them.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include <spdlog/logger.h>

#include "platform/system_notifier.hpp"

namespace pelmo::platform {

struct notification_record {
  notification_kind kind = notification_kinds::unspecified;
  std::string torrent_hash;
  std::string category;
  std::string label;
};

class notification_records {
 public:
  using clock = std::chrono::steady_clock;
  static constexpr clock::duration default_max_age = std::chrono::hours(1);

  explicit notification_records(clock::duration max_age = default_max_age) : m_max_age(max_age) {}

  static constexpr std::uint32_t first_identifier = 0x8000 + 3;    // WM_APP+3
  static constexpr std::uint32_t last_identifier = 0x8000 + 1003;  // WM_APP+1003

  // Stores the record under the next free identifier; empty (and an error line on
  // `log`) when 11 identifiers in a row are all held.
  std::optional<std::uint32_t> add(const notification_record& record, spdlog::logger* log);
  // True when a record was erased.
  bool remove(std::uint32_t identifier);
  // A copy of the record; std::out_of_range "invalid map<K, T> key" when none.
  notification_record record(std::uint32_t identifier) const;
  std::size_t size() const;

 private:
  struct entry {
    notification_record record;
    clock::time_point added;
  };
  const clock::duration m_max_age;
  mutable std::mutex m_mutex;
  std::map<std::uint32_t, entry> m_records;
  std::uint32_t m_next = first_identifier;
};

}  // namespace pelmo::platform
