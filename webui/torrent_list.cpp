#include "webui/torrent_list.hpp"

#include <cstdio>
#include <memory>
#include <vector>

#include <libtorrent/torrent_flags.hpp>
#include <libtorrent/torrent_info.hpp>

#include "session/file_helpers.hpp"
#include "webui/marrowin_webui.hpp"
#include "webui/webui_query.hpp"

namespace {

using state = lt::torrent_status::state_t;

bool is_paused(const lt::torrent_status& st) {
  return static_cast<bool>(st.flags & lt::torrent_flags::paused);
}
bool is_auto_managed(const lt::torrent_status& st) {
  return static_cast<bool>(st.flags & lt::torrent_flags::auto_managed);
}
bool is_upload_mode(const lt::torrent_status& st) {
  return static_cast<bool>(st.flags & lt::torrent_flags::upload_mode);
}

// The engine no longer uses 0, but older states map as before.
bool is_checking(const lt::torrent_status& st) {
  return st.state == state::checking_files || static_cast<int>(st.state) == 0;
}

std::string error_text(const lt::torrent_status& st) {
  return st.errc ? valid_utf8_or_replaced(st.errc.message()) : std::string();
}

// The name may come from anywhere (a torrent file, a magnet link); a text that is
// not UTF-8 is shown with replacement characters rather than breaking the list.
std::string display_name(const lt::torrent_status& st, const std::string& hex) {
  return st.name.empty() ? hex : valid_utf8_or_replaced(st.name);
}

std::string save_path_text(const std::string& path) {
  return is_valid_json_text(path) ? path : latin1_to_utf8(path);
}

std::int64_t total_size(const lt::torrent_status& st) {
  const std::shared_ptr<const lt::torrent_info> ti = st.torrent_file.lock();
  return ti && st.has_metadata ? ti->total_size() : 0;
}

}  // namespace

int torrent_status_bits(const lt::torrent_status& st) {
  int bits = 0;
  const bool paused = is_paused(st);
  switch (st.state) {
    case state::downloading_metadata:
    case state::downloading:
    case state::finished:
    case state::seeding:
      if (!paused) bits |= 1;
      break;
    default:
      break;
  }
  if (!paused && is_checking(st)) bits |= 2;
  if (paused || !is_checking(st)) bits |= 8;
  if (st.errc) bits |= 16;
  if (is_auto_managed(st)) bits |= 64;
  if (st.has_metadata) bits |= 128;
  return bits;
}

std::string torrent_status_text(const lt::torrent_status& st) {
  if (st.errc) return "Error: " + error_text(st);
  if (is_upload_mode(st)) return "Upload Mode";
  const bool paused = is_paused(st);
  const bool managed = is_auto_managed(st);
  switch (static_cast<int>(st.state)) {
    case 0:
    case state::checking_resume_data:
      return "Checking";
    case state::checking_files: {
      char text[64];
      std::snprintf(text, sizeof text, "Checking (%d.%1d%%)", st.progress_ppm / 10000,
                    st.progress_ppm % 10000);
      return text;
    }
    case state::downloading:
      if (managed) return paused ? "Queued" : "Downloading";
      return paused ? "Stopped" : "[F] Downloading";
    case state::finished:
    case state::seeding:
      if (managed) return paused ? "Queued Seed" : "Seeding";
      return paused ? "Finished" : "[F] Seeding";
    case state::downloading_metadata:
      return "Downloading metadata";
    case 6:
      return "Allocating";
    default:
      return "??";
  }
}

bool is_valid_json_text(const std::string& text) {
  try {
    (void)nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
    return true;
  } catch (const nlohmann::json::type_error&) {
    return false;
  }
}

std::string latin1_to_utf8(const std::string& text) {
  std::string out;
  out.reserve(text.size() * 2);
  for (char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x80) {
      out += c;
    } else {
      out += static_cast<char>(0xC0 | (byte >> 6));
      out += static_cast<char>(0x80 | (byte & 0x3F));
    }
  }
  return out;
}

webui_reply torrent_row(const lt::torrent_status& st) {
  const std::string hex = info_hash_hex(torrent_id(st.info_hashes));
  const float ratio = st.all_time_download == 0 ? 0.0f
                                                : static_cast<float>(st.all_time_upload) * 1000.0f /
                                                      static_cast<float>(st.all_time_download);
  const std::int64_t remaining = st.total_wanted - st.total_wanted_done;
  const std::int64_t time_left =
      st.download_payload_rate == 0 ? 0 : remaining / st.download_payload_rate;
  const int availability =
      st.distributed_full_copies >= 0
          ? st.distributed_full_copies * 65536 + st.distributed_fraction * 65536 / 1000
          : 0;
  const std::int64_t added = st.added_time;
  const std::int64_t completed = st.completed_time;
  const std::string save_path = save_path_text(st.save_path);

  webui_reply extension = webui_reply::array(
      {"", "", torrent_status_text(st), hex, added, completed, "", save_path, 0, ""});
  return webui_reply::array({hex,
                             torrent_status_bits(st),
                             display_name(st, hex),
                             total_size(st),
                             st.progress_ppm / 1000,
                             st.all_time_download,
                             st.all_time_upload,
                             ratio,
                             st.upload_payload_rate,
                             st.download_payload_rate,
                             time_left,
                             "",
                             st.num_peers - st.num_seeds,
                             st.list_peers - st.list_seeds,
                             st.num_seeds,
                             st.list_seeds,
                             availability,
                             static_cast<int>(st.queue_position),
                             remaining,
                             "",
                             "",
                             "",
                             hex,
                             added,
                             completed,
                             "",
                             save_path,
                             0,
                             "",
                             extension});
}

webui_reply dialog_row(const lt::torrent_status& st) {
  const std::string hex = info_hash_hex(torrent_id(st.info_hashes));
  return webui_reply::array({hex, display_name(st, hex), st.num_peers - st.num_seeds,
                             st.list_peers - st.list_seeds, st.num_seeds, st.list_seeds});
}

namespace libtorrent {

void marrowin_webui::list(webui_reply& reply, const char* query,
                          const permissions_interface* permissions) {
  if (!permissions || !permissions->allow_list()) return;
  std::string cid_text;
  const int cid = read_query_var(query, "cid", 50, cid_text) ? leading_int(cid_text) : 0;

  // One snapshot: a change landing between separate queries could be stamped with
  // the frame handed out and so never reach this poller.
  torrent_history::changes changes;
  if (m_history) changes = m_history->changes_since(cid);
  const std::vector<torrent_status>& updated = changes.updated;
  const std::vector<torrent_status>& pending_dialog = changes.pending_dialog;
  const std::vector<sha1_hash>& removed = changes.removed;

  webui_reply& rows = reply[cid <= 0 ? "torrents" : "torrentp"];
  rows = webui_reply::array();
  for (const torrent_status& st : updated) rows.push_back(torrent_row(st));
  webui_reply& dialog_rows = reply["torrentpd"];
  dialog_rows = webui_reply::array();
  for (const torrent_status& st : pending_dialog) dialog_rows.push_back(dialog_row(st));
  if (cid > 0) {
    webui_reply& gone = reply["torrentm"];
    gone = webui_reply::array();
    for (const sha1_hash& id : removed) gone.push_back(info_hash_hex(id));
  }
  reply["label"] = webui_reply::array();
  reply["torrentc"] = changes.frame;

  std::vector<torrent_history::add_error> errors;
  if (m_history) m_history->take_add_errors(errors);
  webui_reply& messages = reply["messages"];
  for (const torrent_history::add_error& e : errors)
    messages.push_back({{"code", 1}, {"url", valid_utf8_or_replaced(e.url)}});

  webui_reply& stats = reply["stats"];
  stats = webui_reply::object();
  if (m_tasks) m_tasks->export_stats(stats);

  touch_poll_time();
}

}  // namespace libtorrent
