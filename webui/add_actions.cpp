// The web API's adding actions: a torrent from a URL or magnet link, confirming
// a torrent of the add dialog, and creating (and seeding) a new torrent.
#include <cctype>
#include <chrono>
#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <libtorrent/error.hpp>
#include <libtorrent/load_torrent.hpp>
#include <libtorrent/magnet_uri.hpp>
#include <libtorrent/torrent_flags.hpp>
#include <libtorrent/torrent_info.hpp>

#include "session/ascii.hpp"
#include "session/engine_setting_limits.hpp"
#include "session/http_connection.hpp"
#include "session/resolver.hpp"
#include "session/system_info.hpp"
#include "storage/torrent_tags.hpp"
#include "webui/marrowin_webui.hpp"
#include "webui/torrent_creator.hpp"
#include "webui/webui_query.hpp"

namespace libtorrent {

namespace {

// Commits run one after another.
std::mutex g_commit_mutex;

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
  for (std::string_view value : values_after_ampersand(query, name))
    values.push_back(*url_decode(value, decode_percent_only));
  return values;
}

// The whole body of a 200 answer, at most `cap` bytes; `ec` tells why not. Data
// that keeps arriving keeps the fetch alive, but `timeout` bounds all of it,
// redirects included.
std::vector<char> fetch_url(const std::string& url, int cap, std::chrono::milliseconds timeout,
                            error_code& ec) {
  boost::asio::io_context ios;
  pelmo::resolver resolver(ios);
  boost::asio::steady_timer deadline(ios, timeout);
  std::vector<char> body;
  bool called = false;
  auto connection = std::make_shared<pelmo::http_connection>(
      ios, resolver,
      [&](const boost::system::error_code& e, const pelmo::http_parser& parser,
          span<const char> data, pelmo::http_connection& c) {
        if (called) return;
        called = true;
        deadline.cancel();
        ec = e;
        if (!ec && parser.status_code() != 200) ec = error_code(EPROTO, generic_category());
        if (!ec) body.assign(data.begin(), data.end());
        c.close();
      },
      true, cap);
  connection->set_bottled_read_timeout_restarts(true);
  connection->get("GET", url, timeout);
  deadline.async_wait([&](const boost::system::error_code& e) {
    if (e || called) return;
    called = true;
    ec = errors::timed_out;
    connection->close(true);
  });
  ios.run();
  if (!called && !ec) ec = error_code(ECONNABORTED, generic_category());
  return body;
}

}  // namespace

void marrowin_webui::add_torrent_by_url(const std::string& url, int mode) {
  const bool magnet = starts_with_nocase(url, "magnet:");
  if (!magnet && !starts_with_nocase(url, "http://") && !starts_with_nocase(url, "https://")) {
    m_logger->warn("Refused to add a torrent from a URL that is not magnet, http or https");
    return;
  }
  const add_torrent_params base = make_add_params(mode);
  add_torrent_params params;
  error_code ec;
  if (magnet) {
    // The engine reads the scheme in lower case only.
    params = parse_magnet_uri("magnet:" + url.substr(7), ec);
  } else {
    // The answer's head counts against the cap as well.
    const std::vector<char> body =
        fetch_url(url, static_cast<int>(max_upload_size) + 64 * 1024, url_fetch_timeout(), ec);
    if (!ec && body.size() > static_cast<std::size_t>(max_upload_size))
      ec = error_code(EFBIG, generic_category());
    if (!ec) {
      try {
        params = load_torrent_buffer(body);
      } catch (const system_error& e) {
        ec = e.code();
      }
    }
  }
  if (ec) {
    m_logger->warn("Failed to add a torrent from a URL: {}", ec.message());
    if (m_tasks) m_tasks->report_add_error(ec.value());
    // The web UI hears of it with the list's messages, as of the engine's failed adds.
    if (m_history) m_history->record_add_error(ec, url);
    return;
  }
  params.save_path = base.save_path;
  params.flags = base.flags;
  params.userdata = base.userdata;
  if (!add_torrent_to(m_adder, m_ses, std::move(params), ec)) {
    if (m_tasks) m_tasks->report_add_error(ec.value());
  }
}

void marrowin_webui::add_url(webui_reply&, const char* query, const permissions_interface* p) {
  if (!p->allow_add()) return;
  const auto args = parse_query_args(query ? query : "");
  auto it = args.find("url");
  if (it == args.end()) it = args.find("s");
  if (it == args.end()) return;
  int mode = torrent_tags::webui;
  if (m_settings && m_settings->get_int("gui.show_add_torrent_dialog", 1) != 0) {
    const std::string quiet = arg_of(args, "quiet");
    if (quiet.empty() || (quiet[0] != 't' && quiet[0] != 'T')) mode = torrent_tags::webui_dialog;
  }
  add_torrent_by_url(it->second, mode);
}

void marrowin_webui::commit_torrent(webui_reply& reply, const char* query,
                                    const permissions_interface* p) {
  if (!p->allow_add()) return;
  const auto args = parse_query_args(query ? query : "");
  const std::string path = arg_of(args, "save_path");
  // A NUL would make the probed folder differ from the one the engine gets.
  if (path.empty() || !acceptable_text(path) || !folder_is_writable(path)) {
    reply["messages"].push_back({{"code", 2}});
    return;
  }
  const bool start = flag_of(args, "start");
  std::lock_guard<std::mutex> l(g_commit_mutex);
  for_each_listed(query, nullptr, [&](const torrent_status& st) {
    st.handle.move_storage(path, move_flags_t::dont_replace);
    st.handle.force_recheck();
    if (start) {
      st.handle.set_flags(torrent_flags::auto_managed);
    } else {
      st.handle.unset_flags(torrent_flags::auto_managed);
      st.handle.pause();
    }
    st.handle.unset_flags(torrent_flags::upload_mode);
  });
}

void marrowin_webui::create_torrent_file(webui_reply& reply, const char* query,
                                         const permissions_interface* p) {
  // Creating reads and shares any folder the server can read: adding is required.
  if (!p->allow_add()) return;
  const auto args = parse_query_args(query ? query : "");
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
  if (!acceptable_text(source) || !acceptable_text(target)) {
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
  if (std::filesystem::is_regular_file(target_status)) std::filesystem::remove(target, fs_ec);

  torrent_creation options;
  options.priv = flag_of(args, "priv");
  const bool start = flag_of(args, "start");
  options.comment = arg_of(args, "comment");
  if (options.comment.empty()) options.comment = arg_of(args, "name");
  options.trackers = repeated_args(query, "t");
  options.web_seeds = repeated_args(query, "url_seed");

  try {
    file_storage files = collect_torrent_files(source);
    if (files.num_files() == 0) {
      reply["message"] = "No files specified";
      return;
    }
    std::string parent = parent_folder_of(source);
    if (parent.empty()) parent = ".";
    const std::vector<char> buffer = build_torrent(files, parent, options);

    std::ofstream out;
    out.exceptions(std::ios::failbit | std::ios::badbit);
    out.open(target, std::ios::binary | std::ios::trunc);
    out.write(buffer.data(), static_cast<std::streamsize>(buffer.size()));
    out.close();

    add_torrent_params params = make_add_params(torrent_tags::webui);
    params.flags &= ~(torrent_flags::paused | torrent_flags::auto_managed);
    params.flags |= start ? torrent_flags::auto_managed : torrent_flags::paused;
    params.ti = std::make_shared<torrent_info>(buffer, from_span);
    params.save_path = parent;
    error_code ec;
    if (!add_torrent_to(m_adder, m_ses, std::move(params), ec)) {
      reply["message"] = "Can't store the new torrent: " + ec.message();
      return;
    }
    reply["completed"] = true;
  } catch (const std::exception& e) {
    reply["message"] = e.what();
  }
}

}  // namespace libtorrent
