#pragma once
// A permission set that allows everything a full user may do, except the one
// query a test names, or nothing at all (`everything` denied). Test thread only;
// the object is read by server workers.
#include "webui/permissions.hpp"

enum class denied_query { list, remove_data, get_data, everything };

struct full_except_permissions final : libtorrent::permissions_interface {
  explicit full_except_permissions(denied_query q) : denied(q) {}
  bool allow_start() const override { return allowed(); }
  bool allow_stop() const override { return allowed(); }
  bool allow_recheck() const override { return allowed(); }
  bool allow_set_file_priority() const override { return allowed(); }
  bool allow_list() const override { return allowed(denied_query::list); }
  bool allow_add() const override { return allowed(); }
  bool allow_remove() const override { return allowed(); }
  bool allow_remove_data() const override { return allowed(denied_query::remove_data); }
  bool allow_queue_change() const override { return allowed(); }
  bool allow_get_setting(int) const override { return allowed(); }
  bool allow_set_setting(int) const override { return allowed(); }
  bool allow_get_data() const override { return allowed(denied_query::get_data); }
  bool allow_read_status() const override { return allowed(); }
  bool allow_open_folder() const override { return allowed(); }
  bool allow_local_api() const override { return false; }

  denied_query denied;

 private:
  bool allowed(denied_query query = denied_query::everything) const {
    return denied != denied_query::everything && denied != query;
  }
};
