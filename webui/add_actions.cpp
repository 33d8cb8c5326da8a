// The web API's adding actions: a torrent from a URL or magnet link, confirming
// a torrent of the add dialog, and creating (and seeding) a new torrent.
#include <cctype>
#include <chrono>
#include <cstring>
#include <exception>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <libtorrent/error.hpp>
#include <libtorrent/load_torrent.hpp>
#include <libtorrent/magnet_uri.hpp>
#include <libtorrent/torrent_flags.hpp>
#include <libtorrent/torrent_info.hpp>

#include "engine/engine_setting_limits.hpp"
#include "engine/existing_files.hpp"
#include "engine/plain_file_disk_io.hpp"
#include "engine/top_entries.hpp"
#include "engine/torrent_id.hpp"
#include "session/ascii.hpp"
#include "session/data_folder_rule.hpp"
#include "session/data_paths.hpp"
#include "session/system_info.hpp"
#include "session/waiting_folders.hpp"
#include "session/web_text.hpp"
#include "storage/torrent_adder.hpp"
#include "storage/torrent_tags.hpp"
#include "webui/marrowin_webui.hpp"
#include "webui/torrent_creator.hpp"

namespace pelmo::webui {

namespace {

// Commits run one after another.
std::mutex g_commit_mutex;

constexpr char still_moving_message[] =
    "The torrent's files are still being moved: ask again once that move has ended";

// Why `h` can't move to `folder` keeping the files there, or empty. A file already
// there that is not wholly the torrent's data would be written over by its download.
std::string commit_refusal(const lt::torrent_handle& h, const std::string& folder) {
  const std::shared_ptr<const lt::torrent_info> ti = h.torrent_file();
  if (!ti) return "The torrent's files are not known yet";
  if (pelmo::engine::file_in_data_folder(ti->files(), folder) != lt::file_index_t(-1))
    return pelmo::session::save_path_in_data_folder_message;
  // Another user's link, folder or file in its place is theirs, whatever it holds;
  // the text names it.
  const pelmo::engine::foreign_top below = pelmo::engine::top_entries().look(ti->files(), folder);
  if (!below.none()) return below.why.message();
  std::error_code ec;
  const std::string current = h.status(lt::torrent_handle::query_save_path).save_path;
  if (std::filesystem::equivalent(current, folder, ec)) return {};  // its own files
  const lt::file_index_t foreign = pelmo::engine::first_foreign_file(*ti, folder);
  if (foreign == lt::file_index_t(-1)) return {};
  return "A different file is already in the download folder: " + ti->files().file_path(foreign);
}

bool flag_of(const std::map<std::string, std::string>& args, const char* name) {
  const auto it = args.find(name);
  return it != args.end() && it->second != "false" && it->second != "0";
}

std::string arg_of(const std::map<std::string, std::string>& args, const char* name) {
  const auto it = args.find(name);
  return it == args.end() ? std::string() : it->second;
}

// Every value of "&name=" in the raw query, decoded ("+" stays).
std::vector<std::string> repeated_args(const char* query, const char* name) {
  std::vector<std::string> values;
  if (!query) return values;
  for (std::string_view value : pelmo::session::values_after_ampersand(query, name))
    values.push_back(*pelmo::session::url_decode(value, pelmo::session::decode_percent_only));
  return values;
}

// Whether a file of `files` (below `parent`) is one of the data folder's.
bool reaches_data_folder(const lt::file_storage& files, const std::string& parent) {
  std::vector<std::string> paths;
  paths.reserve(static_cast<std::size_t>(files.num_files()));
  for (const lt::file_index_t i : files.file_range()) paths.push_back(files.file_path(i, parent));
  return pelmo::session::first_inside_data_folder(paths) < paths.size();
}

}  // namespace

void marrowin_webui::add_torrent_by_url(const std::string& url, pelmo::storage::torrent_tag tag) {
  const bool magnet = pelmo::session::starts_with_nocase(url, "magnet:");
  if (!magnet && !pelmo::session::starts_with_nocase(url, "http://") &&
      !pelmo::session::starts_with_nocase(url, "https://")) {
    m_logger->warn("Refused to add a torrent from a URL that is not magnet, http or https");
    // Listed as a failed download is, so that the web UI can tell it.
    report_url_add_error(url, lt::errors::unsupported_url_protocol);
    return;
  }
  if (!magnet) {
    // Kept before the answer: a stop before the file arrives must not lose the add.
    lt::error_code ec;
    const std::int64_t pending = m_adder.keep_pending_url(url, tag, ec);
    if (ec) {
      report_url_add_error(url, ec);
      return;
    }
    fetch_url_add(url, tag, pending);
    return;
  }
  lt::error_code ec;
  // The engine reads the scheme in lower case only.
  lt::add_torrent_params params = lt::parse_magnet_uri("magnet:" + url.substr(7), ec);
  if (ec) {
    report_url_add_error(url, ec);
    return;
  }
  const lt::add_torrent_params base = make_add_params(tag);
  params.save_path = base.save_path;
  params.flags = base.flags;
  params.userdata = base.userdata;
  if (!add_answered(std::move(params), ec)) report_url_add_error(url, ec);
}

void marrowin_webui::fetch_url_add(const std::string& url, pelmo::storage::torrent_tag tag,
                                   std::int64_t pending) {
  const auto settle = [this, pending] {
    if (pending != 0) m_adder.forget_pending_url(pending);
  };
  // Ended after the add, whatever the add does: the actions waiting for it look
  // for the torrent then.
  struct fetch_end {
    fetching_adds& adds;
    std::uint64_t ticket;
    lt::sha1_hash added;
    ~fetch_end() { adds.end(ticket, added); }
  };
  const std::uint64_t ticket = m_fetching_adds.begin();
  // The answer's head counts against the cap as well.
  const bool queued = m_url_fetcher->fetch(
      url, static_cast<int>(max_upload_size) + 64 * 1024, url_fetch_timeout(),
      [this, url, tag, settle, ticket](std::vector<char> body, const lt::error_code& ec) {
        fetch_end end{m_fetching_adds, ticket, {}};
        end.added = add_fetched_torrent(url, tag, body, ec);
        settle();
      });
  if (queued) return;
  fetch_end end{m_fetching_adds, ticket, {}};
  report_url_add_error(url, lt::error_code(ECANCELED, lt::generic_category()));
  settle();
}

void marrowin_webui::resume_url_adds() {
  for (const pelmo::storage::torrent_adder::pending_url& add : m_adder.pending_urls()) {
    // The link may carry a passkey: not logged.
    m_logger->info("Fetching again a torrent added by URL before the last stop");
    fetch_url_add(add.url, add.tag, add.id);
  }
}

lt::sha1_hash marrowin_webui::add_fetched_torrent(const std::string& url,
                                                  pelmo::storage::torrent_tag tag,
                                                  const std::vector<char>& body,
                                                  lt::error_code ec) {
  if (!ec && body.size() > static_cast<std::size_t>(max_upload_size))
    ec = lt::error_code(EFBIG, lt::generic_category());
  lt::add_torrent_params params;
  if (!ec) {
    try {
      params = lt::load_torrent_buffer(body);
    } catch (const lt::system_error& e) {
      ec = e.code();
    }
  }
  if (!ec) {
    const lt::add_torrent_params base = make_add_params(tag);
    params.save_path = base.save_path;
    params.flags = base.flags;
    params.userdata = base.userdata;
    lt::sha1_hash id;
    if (add_answered(std::move(params), ec, &id)) return id;
  }
  report_url_add_error(url, ec);
  return {};
}

void marrowin_webui::report_url_add_error(const std::string& url, const lt::error_code& ec) {
  m_logger->warn("Failed to add a torrent from a URL: {}", ec.message());
  // Told as the engine's failed adds are, in words: a number alone says nothing.
  m_tasks.report_add_failure(ec.message());
  // The web UI hears of it with the list's messages, as of the engine's failed adds.
  m_history.record_add_error(ec, url);
}

void marrowin_webui::stop_url_fetches() {
  // First: the stopped fetches call no completion that would end the waits.
  m_fetching_adds.stop();
  m_url_fetcher->stop();
}

void marrowin_webui::add_url(webui_reply&, const char* query,
                             const pelmo::serving::permissions_interface* p) {
  if (!p->allow_add()) return;
  const auto args = pelmo::session::parse_query_args(query ? query : "");
  auto it = args.find("url");
  if (it == args.end()) it = args.find("s");
  if (it == args.end()) return;
  const std::string quiet = arg_of(args, "quiet");
  const bool skip_dialog = !quiet.empty() && (quiet[0] == 't' || quiet[0] == 'T');
  const auto source = skip_dialog ? pelmo::storage::add_source::quiet_web_link
                                  : pelmo::storage::add_source::web_link;
  add_torrent_by_url(it->second, pelmo::storage::tag_for_add(source, &m_settings));
}

void marrowin_webui::commit_torrent(webui_reply& reply, const char* query,
                                    const pelmo::serving::permissions_interface* p) {
  if (!p->allow_add()) return;
  const auto args = pelmo::session::parse_query_args(query ? query : "");
  const std::string path = arg_of(args, "save_path");
  // A NUL would make the probed folder differ from the one the engine gets.
  if (path.empty() || !pelmo::engine::acceptable_text(path) ||
      !pelmo::session::folder_is_writable(path)) {
    const std::string file = path.empty() || !pelmo::engine::acceptable_text(path)
                                 ? std::string()
                                 : pelmo::storage::file_on_save_path_text(path);
    if (file.empty())
      reply["messages"].push_back({{"code", 2}});
    else
      reply["messages"].push_back({{"code", 2}, {"message", file}});
    return;
  }
  if (pelmo::session::inside_data_folder(path)) {
    reply["messages"].push_back(
        {{"code", 2}, {"message", pelmo::session::save_path_in_data_folder_message}});
    return;
  }
  const bool start = flag_of(args, "start");
  // Before the lock: the list may wait for adds by URL, and other commits need not.
  const std::vector<lt::torrent_status> torrents = parse_hash_list(query);
  std::lock_guard<std::mutex> l(g_commit_mutex);
  // Every torrent is looked at before any moves: a refusal moves nothing.
  std::string refusal;
  for_each_listed(torrents, nullptr, [&](const lt::torrent_status& st) {
    // Its row keeps one move: a second one while the first runs could leave it
    // restored where its files are not.
    if (refusal.empty() &&
        m_adder.moving_elsewhere(pelmo::engine::torrent_id(st.info_hashes), path))
      refusal = still_moving_message;
    if (refusal.empty()) refusal = commit_refusal(st.handle, path);
  });
  if (!refusal.empty()) {
    reply["messages"].push_back({{"code", 2}, {"message", refusal}});
    return;
  }
  for_each_listed(torrents, nullptr, [&](const lt::torrent_status& st) {
    // Stored as confirmed, the target before the files start to go: a crash during
    // the move restores it at the folder that holds them.
    const lt::sha1_hash id = pelmo::engine::torrent_id(st.info_hashes);
    m_adder.note_move(id, path);
    const std::string waiting = st.handle.status(lt::torrent_handle::query_save_path).save_path;
    st.handle.move_storage(path, lt::move_flags_t::dont_replace);
    // Out of the dialog: its waiting folder, empty while it only uploaded, goes.
    pelmo::session::release_waiting_folder(waiting);
    st.handle.force_recheck();
    if (start) {
      st.handle.set_flags(lt::torrent_flags::auto_managed);
    } else {
      st.handle.unset_flags(lt::torrent_flags::auto_managed);
      st.handle.pause();
    }
    st.handle.unset_flags(lt::torrent_flags::upload_mode);
    m_adder.keep_flags(id, start ? lt::torrent_flags::auto_managed : lt::torrent_flags::paused,
                       lt::torrent_flags::paused | lt::torrent_flags::auto_managed |
                           lt::torrent_flags::upload_mode);
    // While it only uploaded, the seeds the tracker named were dropped and are not
    // tried again: ask the tracker for them now rather than at its next interval.
    if (start) st.handle.force_reannounce(0, -1, lt::torrent_handle::ignore_min_interval);
  });
}

void marrowin_webui::create_torrent_file(webui_reply& reply, const char* query,
                                         const pelmo::serving::permissions_interface* p) {
  // Creating reads and shares any folder the server can read: adding is required.
  if (!p->allow_add()) return;
  const auto args = pelmo::session::parse_query_args(query ? query : "");
  std::string target;
  if (args.count("torrent")) {
    if (args.count("torrent_path") || args.count("torrent_file")) {
      reply["message"] = "Only use torrent or (torrent_path and torrent_file)";
      return;
    }
    target = args.at("torrent");
  } else {
    if (!args.count("torrent_path") || !args.count("torrent_file")) {
      reply["message"] = "Missing torrent or (torrent_path and torrent_file)";
      return;
    }
    target = args.at("torrent_path");
    if (target.back() != '/') target += '/';
    target += args.at("torrent_file");
  }
  static const std::string suffix = ".torrent";
  if (target.size() < suffix.size() ||
      target.compare(target.size() - suffix.size(), suffix.size(), suffix) != 0)
    target += suffix;
  const std::string source = arg_of(args, "files");
  if (source.empty()) {
    reply["message"] = "Missing file path";
    return;
  }
  if (!pelmo::engine::acceptable_text(source) || !pelmo::engine::acceptable_text(target)) {
    reply["message"] = "Invalid path";
    return;
  }
  if (target == source) {
    reply["message"] = "Torrent file can't be torrent source";
    return;
  }
  std::error_code fs_ec;
  const auto target_status = std::filesystem::status(target, fs_ec);
  if (std::filesystem::is_directory(target_status)) {
    reply["message"] = "Torrent file can't be existing directory";
    return;
  }
  // An existing file there stays until the new one replaces it whole.
  if (pelmo::session::landing_folder(target).place != pelmo::session::folder_place::elsewhere) {
    reply["message"] = torrent_file_in_data_folder_message;
    return;
  }
  if (pelmo::session::shares_data_folder(source)) {
    reply["message"] = torrent_source_in_data_folder_message;
    return;
  }

  torrent_creation options;
  options.priv = flag_of(args, "priv");
  const bool start = flag_of(args, "start");
  options.comment = arg_of(args, "comment");
  if (options.comment.empty()) options.comment = arg_of(args, "name");
  options.trackers = repeated_args(query, "t");
  options.web_seeds = repeated_args(query, "url_seed");

  try {
    lt::file_storage files;
    {
      // The walk takes its turn among the folder walks, bounded as they are.
      const walk_slots::slot turn = take_walk_turn(reply);
      if (!turn) return;
      files = collect_torrent_files(source, walk_limits().walk, &m_creation_stopped);
    }
    if (files.num_files() == 0) {
      reply["message"] = "No files specified";
      return;
    }
    std::string parent = parent_folder_of(source);
    if (parent.empty()) parent = ".";
    if (pelmo::session::inside_data_folder(parent)) {
      reply["message"] = pelmo::session::save_path_in_data_folder_message;
      return;
    }
    // The files are collected through links: one below the source may lead in.
    if (reaches_data_folder(files, parent)) {
      reply["message"] = torrent_source_in_data_folder_message;
      return;
    }
    // Seeded where it lies: a torrent that would stop at once on another user's
    // entry, or a folder others may write, is not made.
    const pelmo::engine::foreign_top below = pelmo::engine::top_entries().look(files, parent);
    if (!below.none()) {
      reply["message"] = below.why.message();
      return;
    }
    const std::vector<char> buffer = build_torrent(files, parent, options, &m_creation_stopped);
    write_torrent_file(target, buffer);

    lt::add_torrent_params params = make_add_params(
        pelmo::storage::tag_for_add(pelmo::storage::add_source::created, &m_settings));
    params.flags &= ~(lt::torrent_flags::paused | lt::torrent_flags::auto_managed);
    params.flags |= start ? lt::torrent_flags::auto_managed : lt::torrent_flags::paused;
    params.ti = std::make_shared<lt::torrent_info>(buffer, lt::from_span);
    params.save_path = parent;
    lt::error_code ec;
    if (!add_answered(std::move(params), ec)) {
      reply["message"] = "Can't store the new torrent: " + ec.message();
      return;
    }
    reply["completed"] = true;
  } catch (const std::exception& e) {
    reply["message"] = e.what();
  }
}

}  // namespace pelmo::webui
