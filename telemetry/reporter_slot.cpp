/*
 * Holds the process-wide reporter pointer, which is read and replaced only through the atomic
 * shared_ptr functions, and builds the analytics action prefix from the version.
 */
#include "telemetry/reporter_slot.hpp"

#include <atomic>

#include "session/version.hpp"

namespace pelmo::telemetry {

namespace {
// A plain read or write of this pointer outside atomic_load/atomic_store would race with those
// calls.
std::shared_ptr<analytics_reporter> g_reporter;
}  // namespace

std::shared_ptr<analytics_reporter> current_analytics_reporter() {
  return std::atomic_load(&g_reporter);
}

void set_current_analytics_reporter(std::shared_ptr<analytics_reporter> reporter) {
  std::atomic_store(&g_reporter, std::move(reporter));
}

std::string analytics_action_prefix() { return std::string("v3.") + PELMO_VERSION; }

}  // namespace pelmo::telemetry
