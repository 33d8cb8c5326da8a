#pragma once
// The small integers an adder puts into add_torrent_params::userdata. The engine
// carries them as pointers to static tag objects that never change, so every
// function here is safe from any thread.
#include <libtorrent/client_data.hpp>

namespace pelmo::storage {

struct torrent_tag {
  int value;
};

namespace torrent_tags {
constexpr int visible = 42;
// Added by the web API.
constexpr int webui = 43;
// Added by the web API into the temporary folder while its add dialog is open.
constexpr int webui_dialog = 44;
// The hidden background-update torrent.
constexpr int hidden_update = 45;
}  // namespace torrent_tags

// The tag carried by `data`; 0 when it carries none (or something that is not a tag).
int tag_of(const lt::client_data_t& data);
// The client data for `tag`; empty for values other than 42 to 45.
lt::client_data_t client_data_for_tag(int tag);

}  // namespace pelmo::storage
