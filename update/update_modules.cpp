/*
 * Keeps the three modules in one static table and their default URLs in a parallel array guarded
 * by one mutex, located by each module's position in the table. reset_update_modules clears each
 * module's flags and URL, then the helper package URL.
 */
#include "update/update_modules.hpp"

#include <mutex>

#include "update/helper_package.hpp"
#include "update/update_services.hpp"

namespace pelmo::update {

namespace {
std::mutex module_url_mutex;
// One URL for each table entry, in the same order.
std::string urls[3];

// Valid only for modules stored in the table: the pointer difference gives 0, 1 or 2 as the index
// into `urls`.
int index_of(const update_module& m) {
  auto& table = update_modules();
  return static_cast<int>(&m - table.data());
}
}  // namespace

std::string update_module::default_url() const {
  std::lock_guard<std::mutex> lock(module_url_mutex);
  return urls[index_of(*this)];
}

void update_module::set_default_url(std::string url) {
  std::lock_guard<std::mutex> lock(module_url_mutex);
  urls[index_of(*this)] = std::move(url);
}

std::array<update_module, 3>& update_modules() {
  static std::array<update_module, 3> table{{
      {"client", "update.exe", "", nullptr},
      {"helper", "helper_update/helper", "helper/helper", install_helper_package},
      {"cau_offers", "web_cau.exe", "QZ.exe", nullptr},
  }};
  return table;
}

update_module& client_module() { return update_modules()[0]; }
update_module& helper_module() { return update_modules()[1]; }
update_module& cau_offers_module() { return update_modules()[2]; }

void reset_update_modules() {
  for (auto& m : update_modules()) {
    m.busy = 0;
    m.ready = false;
    m.set_default_url("");
  }
  reset_helper_package_url();
}

}  // namespace pelmo::update
