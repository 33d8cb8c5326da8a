#pragma once
// The records of shown notifications, keyed by the identifier that travels with
// each one; the tray looks a record up when the user clicks or it times out.
// Identifiers run from 32771 to 33771 and wrap; one still held is skipped. All
// members lock the object's mutex; any thread may call them.
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include <spdlog/logger.h>

#include "platform/system_notifier.hpp"

struct notification_record {
  notification_kind kind = notification_kinds::unspecified;
  std::string torrent_hash;
  std::string category;
  std::string label;
};

class notification_records {
 public:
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
  mutable std::mutex m_mutex;
  std::map<std::uint32_t, notification_record> m_records;
  std::uint32_t m_next = first_identifier;
};
