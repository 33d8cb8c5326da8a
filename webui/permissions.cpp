/*
 * Defines the single object of each of the three fixed permission sets.
 */
#include "webui/permissions.hpp"

namespace libtorrent {

const read_only_permissions_set read_only_permissions;
const full_permissions_set full_permissions;
const localapi_permissions_set localapi_permissions;

}  // namespace libtorrent
