/*
 * Keeps notification records in a map under one mutex, handing out identifiers in turn from
 * first_identifier to last_identifier. Each add first drops expired records, then tries up to
 * max_attempts identifiers in a row.
 */
#include "platform/notification_records.hpp"

#include <iterator>
#include <stdexcept>

namespace pelmo::platform {

namespace {
constexpr int max_attempts = 11;
}

std::optional<std::uint32_t> notification_records::add(const notification_record& record,
                                                       spdlog::logger* log) {
  std::lock_guard<std::mutex> lock(m_mutex);
  const clock::time_point now = clock::now();
  for (auto it = m_records.begin(); it != m_records.end();)
    it = now - it->second.added >= m_max_age ? m_records.erase(it) : std::next(it);
  std::uint32_t tried = m_next;
  for (int attempt = 0; attempt < max_attempts; ++attempt) {
    tried = m_next;
    // m_next advances even past a held identifier, so the next add starts after it; 33771 wraps to
    // 32771.
    m_next = m_next == last_identifier ? first_identifier : m_next + 1;
    // emplace fails only when the identifier is still held.
    if (m_records.emplace(tried, entry{record, now}).second) return tried;
  }
  if (log)
    log->error("Can't create notification record for identifier {} after {} tries", tried,
               max_attempts - 1);
  return std::nullopt;
}

bool notification_records::remove(std::uint32_t identifier) {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_records.erase(identifier) > 0;
}

notification_record notification_records::record(std::uint32_t identifier) const {
  std::lock_guard<std::mutex> lock(m_mutex);
  auto it = m_records.find(identifier);
  // The record is returned as a copy, so the lock is not needed afterwards.
  if (it == m_records.end()) throw std::out_of_range("invalid map<K, T> key");
  return it->second.record;
}

std::size_t notification_records::size() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_records.size();
}

}  // namespace pelmo::platform
