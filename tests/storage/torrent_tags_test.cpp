#include "storage/torrent_tags.hpp"

#include <gtest/gtest.h>

#include "tests/support/memory_settings.hpp"

namespace pelmo::storage {

namespace {

// The dialog setting as a case sets it up.
enum class dialog_setting { no_store, unset, on, off, other };

TEST(TagForAdd, Cases) {
  const torrent_tag direct = torrent_tags::webui;
  const torrent_tag dialog = torrent_tags::webui_dialog;
  const struct {
    add_source source;
    dialog_setting setting;
    torrent_tag tag;
  } cases[] = {
      // Without a store, as with a store that lacks the key, the default (on) holds.
      {add_source::web_link, dialog_setting::no_store, dialog},
      {add_source::web_link, dialog_setting::unset, dialog},
      {add_source::web_link, dialog_setting::on, dialog},
      {add_source::web_link, dialog_setting::other, dialog},
      {add_source::web_link, dialog_setting::off, direct},
      {add_source::web_upload, dialog_setting::no_store, dialog},
      {add_source::web_upload, dialog_setting::unset, dialog},
      {add_source::web_upload, dialog_setting::on, dialog},
      {add_source::web_upload, dialog_setting::off, direct},
      {add_source::command_line, dialog_setting::no_store, dialog},
      {add_source::command_line, dialog_setting::unset, dialog},
      {add_source::command_line, dialog_setting::on, dialog},
      {add_source::command_line, dialog_setting::off, direct},
      // These never ask the dialog.
      {add_source::quiet_web_link, dialog_setting::no_store, direct},
      {add_source::quiet_web_link, dialog_setting::on, direct},
      {add_source::quiet_web_link, dialog_setting::off, direct},
      {add_source::created, dialog_setting::no_store, direct},
      {add_source::created, dialog_setting::on, direct},
      {add_source::created, dialog_setting::off, direct},
  };
  int row = 0;
  for (const auto& c : cases) {
    loopback::memory_settings settings;
    if (c.setting == dialog_setting::on) settings.ints["gui.show_add_torrent_dialog"] = 1;
    if (c.setting == dialog_setting::off) settings.ints["gui.show_add_torrent_dialog"] = 0;
    if (c.setting == dialog_setting::other) settings.ints["gui.show_add_torrent_dialog"] = 7;
    const save_settings_interface* store =
        c.setting == dialog_setting::no_store ? nullptr : &settings;
    EXPECT_EQ(static_cast<int>(tag_for_add(c.source, store)), static_cast<int>(c.tag))
        << "row " << row;
    ++row;
  }
}

TEST(TorrentTags, NumbersStayTravelInTheClientDataAndMarkUserAdds) {
  // Kept adds by URL store these numbers: they never change.
  const struct {
    torrent_tag tag;
    int number;
    bool user_add;
  } cases[] = {
      {torrent_tags::visible, 42, true},
      {torrent_tags::webui, 43, true},
      {torrent_tags::webui_dialog, 44, true},
      {torrent_tags::hidden_update, 45, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(static_cast<int>(c.tag), c.number);
    EXPECT_EQ(static_cast<int>(tag_of(client_data_for_tag(torrent_tag{c.number}))), c.number);
    EXPECT_EQ(is_user_add(c.tag), c.user_add) << c.number;
  }
  // An add without a tag (a restored torrent, a plug-in's) is not the user's.
  EXPECT_FALSE(is_user_add(torrent_tag{}));
  EXPECT_FALSE(is_user_add(torrent_tag{46}));
  // Other numbers carry no tag; data that is not a tag reads as none.
  EXPECT_EQ(static_cast<int>(tag_of(client_data_for_tag(torrent_tag{46}))), 0);
  int other = 43;
  EXPECT_EQ(static_cast<int>(tag_of(lt::client_data_t(&other))), 0);
  EXPECT_EQ(static_cast<int>(tag_of(lt::client_data_t())), 0);
}

}  // namespace

}  // namespace pelmo::storage
