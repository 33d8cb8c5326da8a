#pragma once
// Who added a torrent: the tag an adder puts into add_torrent_params::userdata. The
// engine carries it as a pointer to a static tag object that never changes, so
// every function here is safe from any thread. The numbers are stored (kept URL
// adds) and never change.
#include <libtorrent/client_data.hpp>

namespace pelmo::storage {

class save_settings_interface;

// A type of its own, so that a tag is never taken for another number.
enum class torrent_tag : int {};

namespace torrent_tags {
// A user's add that opens the web UI on the new torrent (unless
// "add_torrent_new_tab" is 0).
constexpr torrent_tag visible{42};
// Added by the web API.
constexpr torrent_tag webui{43};
// Added by the web API into the temporary folder while its add dialog is open.
constexpr torrent_tag webui_dialog{44};
// The hidden background-update torrent.
constexpr torrent_tag hidden_update{45};
}  // namespace torrent_tags

// Where a user's add comes from.
enum class add_source {
  web_link,        // "add-url"
  quiet_web_link,  // "add-url" whose "quiet" argument begins with "t" or "T"
  web_upload,      // a .torrent file sent to the web API
  command_line,    // a link or .torrent file handed to the program
  created,         // "create-torrent": the new torrent seeds its files in place
};

// The tag an add from `source` gets: webui_dialog (held for the add dialog) when
// "gui.show_add_torrent_dialog" (default 1) is not 0 and the source may ask the
// dialog, else webui. Without a settings store the default holds, as it does for
// every other setting an add reads.
torrent_tag tag_for_add(add_source source, const save_settings_interface* settings);

// Whether `tag` marks a user's add (42, 43 or 44): such a torrent is the user's
// own even when the hidden update task holds the same content.
bool is_user_add(torrent_tag tag);

// The tag carried by `data`; torrent_tag{} (0) when it carries none (or something
// that is not a tag).
torrent_tag tag_of(const lt::client_data_t& data);
// The client data for `tag`; empty for values other than 42 to 45.
lt::client_data_t client_data_for_tag(torrent_tag tag);

}  // namespace pelmo::storage
