/*
 * Keeps each handler in a table indexed by alert type number and runs the one matching an alert's
 * type.
 */
#include "engine/alert_handlers.hpp"

#include <cassert>
#include <utility>

namespace pelmo::engine {

void alert_handlers::add(int type, handler fn) {
  assert(type > 0 && fn);
  if (type <= 0 || !fn) return;
  if (m_by_type.size() <= static_cast<std::size_t>(type)) m_by_type.resize(type + 1);
  // Only a type's first handler is appended to m_types, so a replacement keeps its place.
  if (!m_by_type[type]) m_types.push_back(type);
  m_by_type[type] = std::move(fn);
}

bool alert_handlers::handle(const lt::alert* a) const {
  const int type = a->type();
  if (type <= 0 || static_cast<std::size_t>(type) >= m_by_type.size() || !m_by_type[type])
    return false;
  return m_by_type[type](*a);
}

}  // namespace pelmo::engine
