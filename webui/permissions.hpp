#pragma once
// What a user of the web server may do: fifteen yes/no queries, and the three
// fixed sets the users file refers to by index. The sets are stateless constants,
// safe from any thread; callers compare them by address (the local API rule looks
// for the one `localapi_permissions` object).
namespace libtorrent {

struct permissions_interface {
  virtual bool allow_start() const = 0;
  virtual bool allow_stop() const = 0;
  virtual bool allow_recheck() const = 0;
  virtual bool allow_set_file_priority() const = 0;
  virtual bool allow_list() const = 0;
  virtual bool allow_add() const = 0;
  virtual bool allow_remove() const = 0;
  virtual bool allow_remove_data() const = 0;
  virtual bool allow_queue_change() const = 0;
  // `setting` is the engine's settings-pack index, or -1 for a setting of our own.
  virtual bool allow_get_setting(int setting) const = 0;
  virtual bool allow_set_setting(int setting) const = 0;
  virtual bool allow_get_data() const = 0;
  virtual bool allow_read_status() const = 0;
  virtual bool allow_open_folder() const = 0;
  virtual bool allow_local_api() const = 0;

 protected:
  ~permissions_interface() = default;
};

// Listing, reading settings and data, opening folders; no changes.
struct read_only_permissions_set final : permissions_interface {
  bool allow_start() const override { return false; }
  bool allow_stop() const override { return false; }
  bool allow_recheck() const override { return false; }
  bool allow_set_file_priority() const override { return false; }
  bool allow_list() const override { return true; }
  bool allow_add() const override { return false; }
  bool allow_remove() const override { return false; }
  bool allow_remove_data() const override { return false; }
  bool allow_queue_change() const override { return false; }
  bool allow_get_setting(int) const override { return true; }
  bool allow_set_setting(int) const override { return false; }
  bool allow_get_data() const override { return true; }
  bool allow_read_status() const override { return true; }
  bool allow_open_folder() const override { return true; }
  bool allow_local_api() const override { return false; }
};

// Everything a remote user may do.
struct full_permissions_set final : permissions_interface {
  bool allow_start() const override { return true; }
  bool allow_stop() const override { return true; }
  bool allow_recheck() const override { return true; }
  bool allow_set_file_priority() const override { return true; }
  bool allow_list() const override { return true; }
  bool allow_add() const override { return true; }
  bool allow_remove() const override { return true; }
  bool allow_remove_data() const override { return true; }
  bool allow_queue_change() const override { return true; }
  bool allow_get_setting(int) const override { return true; }
  bool allow_set_setting(int) const override { return true; }
  bool allow_get_data() const override { return true; }
  bool allow_read_status() const override { return true; }
  bool allow_open_folder() const override { return true; }
  bool allow_local_api() const override { return false; }
};

// The local user's set: everything, and only ever granted on the loopback network.
struct localapi_permissions_set final : permissions_interface {
  bool allow_start() const override { return true; }
  bool allow_stop() const override { return true; }
  bool allow_recheck() const override { return true; }
  bool allow_set_file_priority() const override { return true; }
  bool allow_list() const override { return true; }
  bool allow_add() const override { return true; }
  bool allow_remove() const override { return true; }
  bool allow_remove_data() const override { return true; }
  bool allow_queue_change() const override { return true; }
  bool allow_get_setting(int) const override { return true; }
  bool allow_set_setting(int) const override { return true; }
  bool allow_get_data() const override { return true; }
  bool allow_read_status() const override { return true; }
  bool allow_open_folder() const override { return true; }
  bool allow_local_api() const override { return true; }
};

extern const read_only_permissions_set read_only_permissions;
extern const full_permissions_set full_permissions;
extern const localapi_permissions_set localapi_permissions;

}  // namespace libtorrent
