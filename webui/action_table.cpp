// The web API's actions by name. Names are compared exactly, in table order;
// several names share a handler. Each handler asks its own permission first.
#include "webui/marrowin_webui.hpp"

namespace pelmo::webui {

// The first entry whose name matches wins, and aliases share a handler: "pause" maps to
// stop_torrents, "unpause" to start_torrents, and "remove", "removetorrent" and "discard-torrent"
// all map to remove_torrents. The rss and filter names map to no_operation, so those actions are
// accepted but change nothing. The closing null pair ends the table, so new entries go before it.
// A duplicate name placed further down would never be chosen.
const marrowin_webui::action_entry marrowin_webui::action_table[] = {
    {"start", &marrowin_webui::start_torrents},
    {"forcestart", &marrowin_webui::force_start_torrents},
    {"stop", &marrowin_webui::stop_torrents},
    {"pause", &marrowin_webui::stop_torrents},
    {"unpause", &marrowin_webui::start_torrents},
    {"queueup", &marrowin_webui::queue_up},
    {"queuedown", &marrowin_webui::queue_down},
    {"queuetop", &marrowin_webui::queue_top},
    {"queuebottom", &marrowin_webui::queue_bottom},
    {"recheck", &marrowin_webui::recheck_torrents},
    {"remove", &marrowin_webui::remove_torrents},
    {"setprio", &marrowin_webui::set_file_priority},
    {"removedata", &marrowin_webui::remove_torrents_and_data},
    {"removetorrent", &marrowin_webui::remove_torrents},
    {"removedatatorrent", &marrowin_webui::remove_torrents_and_data},
    {"opentorrent-folder", &marrowin_webui::open_torrent_folder},
    {"discard-torrent", &marrowin_webui::remove_torrents},
    // Settings actions.
    {"getsettings", &marrowin_webui::get_settings},
    {"setsetting", &marrowin_webui::set_settings},
    {"list-dirs", &marrowin_webui::list_download_dirs},
    // Torrent detail actions.
    {"getprops", &marrowin_webui::get_properties},
    {"getfiles", &marrowin_webui::get_files},
    {"getpeers", &marrowin_webui::get_peers},
    {"magnet-link", &marrowin_webui::get_magnet_link},
    // Adding and creating torrents.
    {"add-url", &marrowin_webui::add_url},
    {"commit-torrent", &marrowin_webui::commit_torrent},
    {"create-torrent", &marrowin_webui::create_torrent_file},
    // Host and file-system actions.
    {"getversion", &marrowin_webui::get_version},
    {"getdeviceid", &marrowin_webui::get_device_id},
    {"notify", &marrowin_webui::notify},
    {"check_registration", &marrowin_webui::check_registration},
    {"reregister", &marrowin_webui::reregister},
    {"restart", &marrowin_webui::restart},
    {"verify-path", &marrowin_webui::verify_path},
    {"show-fs-picker", &marrowin_webui::show_path_picker},
    {"foldercontents", &marrowin_webui::folder_contents},
    {"available_drives", &marrowin_webui::available_drives},
    {"folder-size", &marrowin_webui::folder_size},
    {"rss-update", &marrowin_webui::no_operation},
    {"rss-remove", &marrowin_webui::no_operation},
    {"filter-update", &marrowin_webui::no_operation},
    {"filter-remove", &marrowin_webui::no_operation},
    {nullptr, nullptr},
};

}  // namespace pelmo::webui
