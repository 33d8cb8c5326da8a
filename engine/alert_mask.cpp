/*
 * Chooses the host's alert mask: every category at spdlog trace or debug, the subscribed ones
 * above that.
 */
#include "engine/alert_mask.hpp"

namespace pelmo::engine {

namespace {
constexpr int debug_level = 1;
}  // namespace

lt::alert_category_t host_alert_mask(int log_level) {
  if (log_level <= debug_level) return lt::alert_category::all;
  return subscribed_alert_categories;
}

}  // namespace pelmo::engine
