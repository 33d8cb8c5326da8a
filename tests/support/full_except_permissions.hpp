#pragma once
// A permission set that allows everything a full user may do, except the one
// query a test names, or nothing at all (`everything` denied). Test thread only;
// the object is read by server workers.
#include "serving/permissions.hpp"

enum class denied_query { list, remove_data, get_data, everything };

struct full_except_permissions final : pelmo::serving::permissions_interface {
  explicit full_except_permissions(denied_query q)
      : pelmo::serving::permissions_interface(q == denied_query::everything
                                                  ? pelmo::serving::permissions_interface()
                                                  : pelmo::serving::full_permissions),
        denied(q) {
    if (q == denied_query::list) list = false;
    if (q == denied_query::remove_data) remove_data = false;
    if (q == denied_query::get_data) get_data = false;
  }

  denied_query denied;
};
