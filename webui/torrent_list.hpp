#pragma once
// The rows of the web API's torrent list and the helpers that build them. Free
// functions without state, safe from any thread.
#include <string>

#include <libtorrent/torrent_status.hpp>

#include "webui/json_writer.hpp"
#include "webui/webui_reply.hpp"

namespace pelmo::webui {

// OR of: 1 running (downloading metadata, downloading, finished, seeding); 2
// checking while not paused; 8 paused or not checking; 16 error; 64 auto-managed;
// 128 has metadata.
int torrent_status_bits(const lt::torrent_status& st);
// "Seeding", "[F] Downloading", "Checking (12.5000%)", "Error: ..." and so on.
std::string torrent_status_text(const lt::torrent_status& st);
// Every byte of 0x80 or more becomes its two-byte UTF-8 form.
std::string latin1_to_utf8(const std::string& text);

// The 30-element row of one torrent (the last element is an array of 10).
void write_torrent_row(json_writer& out, const lt::torrent_status& st);
webui_reply torrent_row(const lt::torrent_status& st);
// The 6-element row of a torrent waiting in the add dialog.
void write_dialog_row(json_writer& out, const lt::torrent_status& st);
webui_reply dialog_row(const lt::torrent_status& st);

}  // namespace pelmo::webui
