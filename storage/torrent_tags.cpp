/*
 * Picks the tag for a user's add and converts tags to and from the engine's client data. Each
 * known tag has one static object, so a pointer handed to the engine stays valid for the whole
 * run.
 */
#include "storage/torrent_tags.hpp"

#include "storage/save_settings_interface.hpp"

namespace pelmo::storage {

namespace {

// Not const: client_data_t keeps a plain pointer. Nothing writes to them.
torrent_tag tag_42{torrent_tags::visible};
torrent_tag tag_43{torrent_tags::webui};
torrent_tag tag_44{torrent_tags::webui_dialog};
torrent_tag tag_45{torrent_tags::hidden_update};

}  // namespace

torrent_tag tag_for_add(add_source source, const save_settings_interface* settings) {
  // quiet_web_link and created return webui at once; the other sources fall through to the dialog
  // setting.
  switch (source) {
    case add_source::web_link:
    case add_source::web_upload:
    case add_source::command_line:
      break;
    case add_source::quiet_web_link:
    case add_source::created:
      return torrent_tags::webui;
  }
  // A missing store or any value but 0 picks the dialog; only a stored 0 gives webui.
  const bool dialog = !settings || settings->get_int("gui.show_add_torrent_dialog", 1) != 0;
  return dialog ? torrent_tags::webui_dialog : torrent_tags::webui;
}

bool is_user_add(torrent_tag tag) {
  return tag == torrent_tags::visible || tag == torrent_tags::webui ||
         tag == torrent_tags::webui_dialog;
}

torrent_tag tag_of(const lt::client_data_t& data) {
  // get returns null when the data holds nothing or a pointer of another type, and that reads as
  // tag 0.
  const torrent_tag* tag = data.get<torrent_tag>();
  return tag ? *tag : torrent_tag{};
}

lt::client_data_t client_data_for_tag(torrent_tag tag) {
  switch (tag) {
    case torrent_tags::visible:
      return lt::client_data_t(&tag_42);
    case torrent_tags::webui:
      return lt::client_data_t(&tag_43);
    case torrent_tags::webui_dialog:
      return lt::client_data_t(&tag_44);
    case torrent_tags::hidden_update:
      return lt::client_data_t(&tag_45);
    default:
      // Any other value, including 0, gets empty data rather than a pointer.
      return lt::client_data_t();
  }
}

}  // namespace pelmo::storage
