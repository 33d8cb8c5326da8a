#include "serving/permissions.hpp"

namespace pelmo::serving {

namespace {

// The sets differ only in whether they may change anything and reach the
// local API.
constexpr permissions_interface set_of(bool changes, bool local_api) {
  permissions_interface p;
  p.start = p.stop = p.recheck = p.set_file_priority = changes;
  p.list = true;
  p.add = p.remove = p.remove_data = p.queue_change = changes;
  p.get_setting = true;
  p.set_setting = changes;
  p.get_data = p.read_status = p.open_folder = true;
  p.local_api = local_api;
  return p;
}

}  // namespace

const permissions_interface read_only_permissions = set_of(false, false);
const permissions_interface full_permissions = set_of(true, false);
const permissions_interface localapi_permissions = set_of(true, true);

}  // namespace pelmo::serving
