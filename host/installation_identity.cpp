/*
 * Keeps the installation's uid and the analytics sampling state in the store; a missing or
 * out-of-range stored value is replaced and written back before it is used.
 */
#include "host/installation_identity.hpp"

#include <random>

#include "session/hex.hpp"
#include "storage/general_store_interface.hpp"

namespace pelmo::host {

namespace {

int uniform(int low, int high) {
  std::random_device rd;
  return std::uniform_int_distribution<int>(low, high)(rd);
}

void put_if_changed(pelmo::storage::general_store_interface& store, const char* key,
                    const std::string& value) {
  if (store.get(key, "notset") != value) store.put(key, value);
}

}  // namespace

installation_uid read_or_create_uid(pelmo::storage::general_store_interface& store,
                                    spdlog::logger& log) {
  installation_uid uid{};
  // An empty or malformed hex string fails the decode and falls through to a fresh random uid.
  if (pelmo::session::from_hex(store.get_string("/uid", ""), uid.data(), uid.size())) return uid;

  log.warn("Generating new uid");
  std::random_device rd;
  for (auto& b : uid) b = static_cast<std::uint8_t>(rd() & 0xFF);
  store.put_string("/uid", pelmo::session::to_hex(uid.data(), uid.size()));
  return uid;
}

bool decide_analytics_sampling(pelmo::storage::general_store_interface& store, bool forced) {
  int bucket = store.get_int("analytics_bucket_fine", -1);
  if (bucket < 0 || bucket > 9999) {
    // Keep an installation's old whole-percent place when it had one.
    int legacy = store.get_int("analytics_bucket", -1);
    // Fine buckets run from 0 to 9999. A legacy bucket of 37 becomes 3700 plus a draw of 0 to 99,
    // so it stays inside its old whole percent.
    bucket = (legacy >= 0 && legacy <= 99) ? legacy * 100 + uniform(0, 99) : uniform(0, 9999);
    store.put_int("analytics_bucket_fine", bucket);
  }

  int percent = store.get_int("/ga/sample_percent_fine", -1);
  if (percent < 0 || percent > 10000) {
    percent = 100;
    store.put_int("/ga/sample_percent_fine", percent);
  }

  // The percentage is in hundredths of a percent, compared with the fine bucket. The default of
  // 100 sends from buckets 0 to 99, which is one percent of installations.
  bool send = bucket < percent || forced;
  put_if_changed(store, "/store/send_analytics", send ? "true" : "false");
  put_if_changed(store, "/store/ga/sample_percent", std::to_string(percent / 100));
  return send;
}

int fine_sample_percent(pelmo::storage::general_store_interface& store) {
  return store.get_int("/ga/sample_percent_fine", 10000) / 100;
}

}  // namespace pelmo::host
