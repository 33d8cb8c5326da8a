#pragma once
namespace pelmo::serving {

// What a user of the web server may do: fifteen yes/no answers, and the three
// fixed sets the users file refers to by index. A set is plain constant data,
// safe from any thread; callers compare the fixed sets by address (the local
// API rule looks for the one `localapi_permissions` object).

struct permissions_interface {
  bool start = false;
  bool stop = false;
  bool recheck = false;
  bool set_file_priority = false;
  bool list = false;
  bool add = false;
  bool remove = false;
  bool remove_data = false;
  bool queue_change = false;
  bool get_setting = false;  // every setting alike
  bool set_setting = false;
  bool get_data = false;
  bool read_status = false;
  bool open_folder = false;
  bool local_api = false;

  bool allow_start() const { return start; }
  bool allow_stop() const { return stop; }
  bool allow_recheck() const { return recheck; }
  bool allow_set_file_priority() const { return set_file_priority; }
  bool allow_list() const { return list; }
  bool allow_add() const { return add; }
  bool allow_remove() const { return remove; }
  bool allow_remove_data() const { return remove_data; }
  bool allow_queue_change() const { return queue_change; }
  // `setting` is the engine's settings-pack index, or -1 for a setting of our own.
  bool allow_get_setting(int /*setting*/) const { return get_setting; }
  bool allow_set_setting(int /*setting*/) const { return set_setting; }
  bool allow_get_data() const { return get_data; }
  bool allow_read_status() const { return read_status; }
  bool allow_open_folder() const { return open_folder; }
  bool allow_local_api() const { return local_api; }
};

// Listing, reading settings and data, opening folders; no changes.
extern const permissions_interface read_only_permissions;
// Everything a remote user may do.
extern const permissions_interface full_permissions;
// The local user's set: everything, and only ever granted on the loopback network.
extern const permissions_interface localapi_permissions;

}  // namespace pelmo::serving
