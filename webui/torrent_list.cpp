/*
 * Turns the engine's torrent statuses into the web API's list answer. Each torrent is written as a
 * positional JSON array, either the long list row or the short dialog row. Its status bits and
 * status text are worked out from the paused, auto-managed, upload-mode, error and state fields,
 * and names and paths are made valid UTF-8 on the way out. list() reads the request's cid and
 * takes the history's changes since it. It then registers writer closures that emit the rows only
 * while the answer is serialised, and fills the removals, frame, add errors and stats around them.
 */
#include "webui/torrent_list.hpp"

#include <cstdio>
#include <memory>
#include <string_view>
#include <vector>

#include <libtorrent/torrent_flags.hpp>
#include <libtorrent/torrent_info.hpp>

#include "engine/torrent_handle_helpers.hpp"
#include "engine/torrent_id.hpp"
#include "session/utf_text.hpp"
#include "session/web_text.hpp"
#include "webui/marrowin_webui.hpp"

namespace pelmo::webui {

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
// Rows are written by the ten thousand: a valid text is not copied.
std::string_view display_name(const lt::torrent_status& st, const std::string& hex,
                              std::string& replaced) {
  // The returned view may point into st.name, hex or replaced, so each must outlive the view's
  // use; a torrent with no name yet is shown by its hash.
  if (st.name.empty()) return hex;
  if (pelmo::session::is_valid_utf8(st.name)) return st.name;
  replaced = valid_utf8_or_replaced(st.name);
  return replaced;
}

// A path that is not UTF-8 is taken as Latin-1, so it always converts; `converted` holds the text
// when the view points at it.
std::string_view save_path_text(const std::string& path, std::string& converted) {
  if (pelmo::session::is_valid_utf8(path)) return path;
  converted = latin1_to_utf8(path);
  return converted;
}

// The torrent_info is held weakly: 0 is given while metadata is missing or once it has gone.
std::int64_t total_size(const lt::torrent_status& st) {
  const std::shared_ptr<const lt::torrent_info> ti = st.torrent_file.lock();
  return ti && st.has_metadata ? ti->total_size() : 0;
}

}  // namespace

// The bits follow from the flags alone. For example, an unpaused, auto-managed seeding torrent
// with metadata and no error gets 1|8|64|128 = 201. A paused one in the same state gets 8|64|128 =
// 200.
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
  // An error hides every other state, upload mode included, and upload mode hides the queue state.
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
      // For example, paused and managed gives "Queued", not paused and not managed gives "[F]
      // Downloading", and paused and not managed gives "Stopped".
      if (managed) return paused ? "Queued" : "Downloading";
      return paused ? "Stopped" : "[F] Downloading";
    case state::finished:
    case state::seeding:
      if (managed) return paused ? "Queued Seed" : "Seeding";
      return paused ? "Finished" : "[F] Seeding";
    case state::downloading_metadata:
      // A stopped magnet link asks no peer for its files: it is not downloading.
      if (paused) return managed ? "Queued" : "Stopped";
      return "Downloading metadata";
    case 6:
      return "Allocating";
    default:
      return "??";
  }
}

// Each byte from 0x80 up becomes two bytes. For example, 0xE9 gives 0xC0|3 = 0xC3 and 0x80|0x29 =
// 0xA9, so twice the input's size is always enough room.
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

void write_torrent_row(json_writer& out, const lt::torrent_status& st) {
  const std::string hex = pelmo::engine::info_hash_hex(pelmo::engine::torrent_id(st.info_hashes));
  // The ratio is in thousandths: 3 GB up over 2 GB down gives 1500. It stays 0 until something has
  // been downloaded, which avoids a division by zero.
  const float ratio = st.all_time_download == 0 ? 0.0f
                                                : static_cast<float>(st.all_time_upload) * 1000.0f /
                                                      static_cast<float>(st.all_time_download);
  const std::int64_t remaining = st.total_wanted - st.total_wanted_done;
  // Seconds left at the current payload rate: 10 MB left at 1 MB/s gives 10. It is 0 while nothing
  // arrives.
  const std::int64_t time_left =
      st.download_payload_rate == 0 ? 0 : remaining / st.download_payload_rate;
  // Full copies are scaled by 65536, and the fraction, in thousandths, is scaled the same way. For
  // example, 2 copies and 500 give 131072 + 32768 = 163840. A negative count gives 0.
  const int availability =
      st.distributed_full_copies >= 0
          ? st.distributed_full_copies * 65536 + st.distributed_fraction * 65536 / 1000
          : 0;
  const std::int64_t added = st.added_time;
  const std::int64_t completed = st.completed_time;
  // Both buffers live until the row is written, since the views taken from them are written below.
  std::string converted_path;
  const std::string_view save_path = save_path_text(st.save_path, converted_path);
  const std::string status_text = torrent_status_text(st);
  std::string replaced_name;

  // The fields are positional: their order is the row's format, so adding, dropping or moving one
  // shifts every field after it.
  out.begin_array();
  out.value(hex);
  out.value(torrent_status_bits(st));
  out.value(display_name(st, hex, replaced_name));
  out.value(total_size(st));
  out.value(st.progress_ppm / 1000);
  out.value(st.all_time_download);
  out.value(st.all_time_upload);
  out.value(static_cast<double>(ratio));
  out.value(st.upload_payload_rate);
  out.value(st.download_payload_rate);
  out.value(time_left);
  out.value("");
  // Connected peers that are not seeds, then the same count from the swarm's lists.
  out.value(st.num_peers - st.num_seeds);
  out.value(st.list_peers - st.list_seeds);
  out.value(st.num_seeds);
  out.value(st.list_seeds);
  out.value(availability);
  out.value(static_cast<int>(st.queue_position));
  out.value(remaining);
  // The row ends as its extension block does, after a different head.
  const auto tail = [&] {
    out.value(hex);
    out.value(added);
    out.value(completed);
    out.value("");
    out.value(save_path);
    out.value(0);
    out.value("");
  };
  // The tail lambda writes the shared ending twice: once after three empty fields, and once inside
  // the nested block after two empty fields and the status text.
  for (const char* empty : {"", "", ""}) out.value(empty);
  tail();
  out.begin_array();
  for (const char* empty : {"", ""}) out.value(empty);
  out.value(status_text);
  tail();
  out.end_array();
  out.end_array();
}

void write_dialog_row(json_writer& out, const lt::torrent_status& st) {
  const std::string hex = pelmo::engine::info_hash_hex(pelmo::engine::torrent_id(st.info_hashes));
  std::string replaced_name;
  out.begin_array();
  out.value(hex);
  out.value(display_name(st, hex, replaced_name));
  out.value(st.num_peers - st.num_seeds);
  out.value(st.list_peers - st.list_seeds);
  out.value(st.num_seeds);
  out.value(st.list_seeds);
  out.end_array();
}

namespace {

// The row is written as text and parsed back, for callers that need a reply tree rather than raw
// text.
webui_reply parsed_row(void (*write)(json_writer&, const lt::torrent_status&),
                       const lt::torrent_status& st) {
  webui_text text;
  json_writer out(text);
  write(out, st);
  return webui_reply::parse(text);
}

}  // namespace

webui_reply torrent_row(const lt::torrent_status& st) { return parsed_row(write_torrent_row, st); }

webui_reply dialog_row(const lt::torrent_status& st) { return parsed_row(write_dialog_row, st); }

namespace {

// Rows with a short name and save path.
constexpr std::size_t typical_row_bytes = 400;
// These are only sizing hints: each is multiplied by its row count to give the expected size of a
// raw member.
constexpr std::size_t typical_dialog_row_bytes = 100;

}  // namespace

void marrowin_webui::list(webui_reply& reply, webui_raw_members& raw_rows, const char* query,
                          const pelmo::serving::permissions_interface* permissions) {
  // Without a permissions object or list permission, the reply is left as it came.
  if (!permissions || !permissions->allow_list()) return;
  std::string cid_text;
  // When there is no cid, cid stays 0, which asks for the full list.
  const int cid = pelmo::session::read_query_var(query, "cid", 50, cid_text)
                      ? pelmo::session::leading_int(cid_text)
                      : 0;

  // An add answered just before is listed: the history hears of it a moment later.
  wait_for_answered_adds();
  // The frame and the removals now; the rows of the torrents listed at that frame
  // are written straight into the answer as it is serialised: a list of 10,000
  // rows is not copied on its way. A full list holds every one of them, also those
  // touched meanwhile. Its dialog rows ("torrentpd") are written before the others
  // ("torrents"), so a torrent that leaves the dialog in between is in both.
  const pelmo::storage::torrent_history::changes changes = m_history.changes_since(cid);
  // The closures copy the history pointer, cid and frame because they run after list() has
  // returned, while the answer is serialised.
  const auto rows = [history = &m_history, cid, until = changes.frame](
                        bool pending_dialog,
                        void (*write)(json_writer&, const lt::torrent_status&)) {
    return [=](webui_text& text) {
      json_writer out(text);
      out.begin_array();
      history->visit_changes(cid, until, pending_dialog,
                             [&](const lt::torrent_status& st) { write(out, st); });
      out.end_array();
    };
  };
  const auto put_rows = [&](const char* key, webui_raw_member member) {
    // The key is dropped from the reply so that it appears once, as the raw member.
    reply.erase(key);
    raw_rows[key] = std::move(member);
  };
  // A cid of 0 or below gets every row under "torrents"; a positive one gets the changed rows
  // under "torrentp".
  put_rows(cid <= 0 ? "torrents" : "torrentp",
           {changes.updated * typical_row_bytes, rows(false, write_torrent_row)});
  put_rows("torrentpd",
           {changes.pending_dialog * typical_dialog_row_bytes, rows(true, write_dialog_row)});
  if (cid > 0) {
    // Removals are only sent when the list is built on an earlier frame, since a full list has
    // nothing to remove.
    webui_reply& gone = reply["torrentm"];
    gone = webui_reply::array();
    for (const lt::sha1_hash& id : changes.removed)
      gone.push_back(pelmo::engine::info_hash_hex(id));
  }
  reply["label"] = webui_reply::array();
  // This frame is the value that changes_since() takes as cid when it comes back in a later
  // request.
  reply["torrentc"] = changes.frame;

  std::vector<pelmo::storage::torrent_history::add_error> errors;
  // Each error is sent as a message with code 1 and its URL made valid UTF-8, so a bad URL cannot
  // break the answer.
  m_history.take_add_errors(errors);
  webui_reply& messages = reply["messages"];
  for (const pelmo::storage::torrent_history::add_error& e : errors)
    messages.push_back({{"code", 1}, {"url", valid_utf8_or_replaced(e.url)}});

  webui_reply& stats = reply["stats"];
  stats = webui_reply::object();
  m_tasks.export_stats(stats);

  touch_poll_time();
}

}  // namespace pelmo::webui
