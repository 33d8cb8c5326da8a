#pragma once
// The JSON web API and the web UI's files: the first handler of the HTTP server's
// chain. It owns every request below "/gui": it serves the web UI's files, the
// token page, checks credentials and the API token, runs one named action from
// its action table, adds the torrent list with change frames, takes .torrent
// uploads and writes the JSON answer.
//
// Owned by the session host, which builds it, registers it first, gives it the
// version texts and the peer id, and asks it whether the UI is polling. Requests
// arrive on the server's worker threads at once; remote access calls
// dispatch_action() and list() on the session's network thread. The object keeps
// no lock across engine calls: the stores, the history and the authenticator
// guard their own state. The version texts and the peer id are guarded by a small
// mutex; the poll time and the wallet fields are atomics; the options and the
// folder-walk limits are fixed at construction; the folder walks take turns through
// their own slots. An action naming a torrent not listed yet may wait for the adds by URL
// being fetched (fetching_adds), holding no lock while it waits; one that may not
// wait is answered "503 Service Unavailable" with a Retry-After, having done nothing.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <spdlog/logger.h>
#include <libtorrent/add_torrent_params.hpp>
#include <libtorrent/error_code.hpp>
#include <libtorrent/session.hpp>
#include <libtorrent/torrent_status.hpp>

#include "engine/held_trackers.hpp"
#include "serving/http_handler.hpp"
#include "serving/permissions.hpp"
#include "serving/request_credentials.hpp"
#include "storage/auto_load.hpp"
#include "storage/save_settings_interface.hpp"
#include "storage/torrent_adder.hpp"
#include "storage/torrent_history.hpp"
#include "storage/torrent_tags.hpp"
#include "webui/answered_adds.hpp"
#include "webui/external_task_handler.hpp"
#include "webui/fetching_adds.hpp"
#include "webui/host_actions.hpp"
#include "webui/url_fetcher.hpp"
#include "webui/walk_slots.hpp"
#include "webui/webui_reply.hpp"

namespace pelmo::serving {
class http_server;
}  // namespace pelmo::serving

namespace pelmo::webui {

// What the host leaves at its defaults and tests choose (marrowin_webui::options).
struct webui_options {
  // How folders are opened; empty: in the desktop's file manager.
  std::function<void(const std::string& folder)> open_folder;
  // Where the setting "bind_port" makes the engine listen: every IPv4 interface
  // (tests keep to loopback).
  std::string bind_port_address = "0.0.0.0";
  // How long an add by URL may take to fetch its torrent file.
  std::chrono::milliseconds url_fetch_timeout{30'000};
  // How far "folder-size" walks before it stops early, and how many walks run at once.
  folder_walk_limits folder_walks;
  // The user's tracker lists of torrents with trackers held back from the engine
  // (the host's server_url_guard keeps them); none: the engine's lists are the users'.
  std::shared_ptr<const pelmo::engine::held_trackers> held_trackers;
};

class marrowin_webui : public pelmo::serving::http_handler {
 public:
  // Adds its keys to the reply; never writes to the connection. `query` is the
  // raw query string (may be null); `permissions` the user's set.
  using action_handler =
      void (marrowin_webui::*)(webui_reply& reply, const char* query,
                               const pelmo::serving::permissions_interface* permissions);
  struct action_entry {
    const char* name;
    action_handler handler;
  };
  // Opens a folder in the desktop's file manager.
  using folder_opener = std::function<void(const std::string& folder)>;

  static constexpr std::int64_t poll_window_ns = 2'000'000'000;
  static constexpr long long max_upload_size = 10 * 1024 * 1024;
  // Adds by URL fetched at once, and waiting for a turn.
  static constexpr std::size_t max_url_fetches = 8;
  static constexpr std::size_t max_waiting_url_fetches = 256;
  using options = webui_options;

  // Everything is borrowed and must outlive this object. Every add goes through
  // `adder`, which stores the torrent before the answer. `server` is the one that carries the
  // requests; only its ports are read, and only by requests, so it may still be under construction.
  // `autoload` is the watcher whose folder and switch the settings show and set.
  marrowin_webui(lt::session& ses, std::shared_ptr<spdlog::logger> logger,
                 pelmo::storage::save_settings_interface& settings, external_task_handler& tasks,
                 pelmo::storage::auto_load& autoload, pelmo::storage::torrent_history& history,
                 pelmo::storage::torrent_adder& adder,
                 pelmo::serving::auth_interface& authenticator,
                 const pelmo::serving::http_server& server, options choices = {});
  marrowin_webui(const marrowin_webui&) = delete;
  marrowin_webui& operator=(const marrowin_webui&) = delete;

  bool handle_http(mg_connection* conn, const mg_request_info* request) override;

  // Runs the handler of the table entry named exactly `action`; false when there
  // is none.
  bool dispatch_action(const std::string& action, webui_reply& reply, const char* query,
                       const pelmo::serving::permissions_interface* permissions);
  // Logs the text of a failed action or list and gives the body that answers
  // it (webui_failure_body): the detail stays in the log.
  std::string action_failure(const std::string& what);
  // The torrents changed since the query's "cid", the removed ones, the new frame,
  // the failed adds and the statistics. The row lists go to `rows` as writers that
  // read the torrent history when the answer is serialised, right after this call.
  void list(webui_reply& reply, webui_raw_members& rows, const char* query,
            const pelmo::serving::permissions_interface* permissions);

  // Add parameters for the web API's adds: `tag` is storage::torrent_tags::webui
  // (added at once) or storage::torrent_tags::webui_dialog (added into the temporary
  // folder in upload mode while the add dialog is open).
  lt::add_torrent_params make_add_params(pelmo::storage::torrent_tag tag) const;
  // Adds the torrent of a magnet link, or of an http(s) URL fetched in the
  // background within the URL fetch time-out, with the add parameters of `tag`;
  // other schemes are refused. A refused link, or one that cannot be read, fetched
  // or stored, is listed with the failed adds. A fetch is kept by the torrent adder
  // until its torrent is stored or the add failed.
  void add_torrent_by_url(const std::string& url, pelmo::storage::torrent_tag tag);
  // Fetches again the adds by URL that the last run left unfinished; the host
  // calls it once the stored torrents are being added.
  void resume_url_adds();
  // Ends the fetches of adds by URL, running and waiting, and the actions that wait
  // for them; later ones fail. The host calls it when it begins to shut down; the
  // kept adds wait for the next start.
  void stop_url_fetches();
  // Ends the walks and hashing of "create-torrent", running and later (they
  // answer that the program is stopping): the host calls it when it begins to
  // shut down, so that a stop never waits on a large or endless folder.
  void stop_torrent_creation() { m_creation_stopped = true; }
  // The actions waiting now for adds by URL still being fetched.
  std::size_t actions_waiting_for_url_adds() { return m_fetching_adds.waiting(); }

  // The torrents named by the query's "&hash=" arguments, in query order. Throws
  // fetch_wait_refused (nothing done yet) when a torrent not listed yet cannot
  // wait for the adds by URL that may bring it.
  std::vector<lt::torrent_status> parse_hash_list(const char* query);

  // Takes the session's peer id (as 40 lower-case hex digits); called at start.
  // The id starts with the engine's fingerprint: read from the engine, or given by
  // the caller that configured it, which spares a wait behind the engine's work.
  void update_peer_id();
  void update_peer_id(std::string fingerprint);
  void set_version(const std::string& version);
  void set_new_version(const std::string& version);
  // Keeps both only for the products "pelmo" and "kavri" with a context id of 1
  // to 32 letters, digits, "-" or "_"; otherwise clears both.
  void set_product(const std::string& product, const std::string& context_id);

  std::string peer_id() const;
  std::string version() const;
  std::string new_version() const;
  std::string product() const;
  std::string context_id() const;

  // True when a list answer was made less than 2 s ago.
  bool polled_recently() const;
  void touch_poll_time();

  // The web UI file at `relative_path`, from the data folder's "webui" folder or
  // "webui.zip"; empty when found nowhere.
  std::string read_ui_file(const std::string& relative_path) const;

  // Where the setting "bind_port" makes the engine listen (options).
  const std::string& bind_port_address() const { return m_bind_port_address; }

  void set_wallet_webui_port(std::uint16_t port) { m_wallet_webui_port.store(port); }
  std::uint16_t wallet_webui_port() const { return m_wallet_webui_port.load(); }
  // The wallet bridge's status byte, kept as given; non-zero is listed as failed.
  void set_wallet_failed(std::uint8_t status) { m_wallet_failed.store(status); }
  bool wallet_failed() const { return m_wallet_failed.load() != 0; }

 private:
  static const action_entry action_table[];

  std::chrono::milliseconds url_fetch_timeout() const { return m_url_fetch_timeout; }
  const folder_walk_limits& walk_limits() const { return m_folder_walk_limits; }

  // Router parts; each writes a complete answer.
  // A refusal of the API or a UI file: the status ("400 Invalid Request (...)"),
  // the CORS and private lines, and `reason` as a plain-text body (none when empty).
  static void send_refusal(mg_connection* conn, const std::string& status,
                           const std::string& reason = std::string());
  bool serve_ui_file(mg_connection* conn, const std::string& path);
  void send_noauth(mg_connection* conn);
  // `session_cookie`: set in the browser when not empty (a redeemed launch code).
  void send_token_page(mg_connection* conn, const std::string& session_cookie);
  void send_exception(mg_connection* conn, const std::string& what);
  bool answer_api(mg_connection* conn, const mg_request_info* request,
                  const pelmo::serving::permissions_interface* permissions,
                  const std::string& action, bool ping);
  // False when it has answered with a refusal; true when the torrent was added.
  bool add_uploaded_torrent(mg_connection* conn,
                            const pelmo::serving::permissions_interface* permissions);

  // Applies `step` to every listed torrent; one that went away meanwhile, or
  // whose removal was asked for, is skipped. With `removes`, `step` removes the
  // torrent and the history marks it first. Logs `done_line` with the info-hash
  // after each torrent when given.
  void for_each_listed(const char* query, const char* done_line,
                       const std::function<void(const lt::torrent_status&)>& step,
                       bool removes = false);
  // The same over a list parse_hash_list made.
  void for_each_listed(const std::vector<lt::torrent_status>& torrents, const char* done_line,
                       const std::function<void(const lt::torrent_status&)>& step,
                       bool removes = false);

  // Queues the fetch of an add by URL kept as `pending` (0: not kept).
  void fetch_url_add(const std::string& url, pelmo::storage::torrent_tag tag, std::int64_t pending);
  // Adds a fetched .torrent file (on the fetcher's thread), or reports why not.
  // Answers the id of the torrent added; all zeros when none was.
  lt::sha1_hash add_fetched_torrent(const std::string& url, pelmo::storage::torrent_tag tag,
                                    const std::vector<char>& body, lt::error_code ec);
  // A failed add by URL, for the web UI and the host.
  void report_url_add_error(const std::string& url, const lt::error_code& ec);

  // Adds through the torrent adder, noting the torrent as answered: an action that
  // names it before the history lists it waits for it rather than missing it.
  // `added`, when given, gets the torrent's id on success.
  bool add_answered(lt::add_torrent_params params, lt::error_code& ec,
                    lt::sha1_hash* added = nullptr);
  // The history's status of `id`; for a torrent whose add was answered and that the
  // engine holds, once the history lists it (a short wait at most). A torrent no
  // one has added yet, or one whose add the engine does not hold yet, may come from
  // an add by URL still being fetched: that waits for the fetches queued before,
  // within the URL fetch time-out. Throws fetch_wait_refused when it may not wait.
  lt::torrent_status listed_status(const lt::sha1_hash& id);
  // Waits, within one short deadline, until the history lists every add answered
  // that the engine holds: a list asked right after an add's answer shows it.
  void wait_for_answered_adds();
  // Whether the engine holds `id`: a synchronous call into the engine.
  bool in_engine(const lt::sha1_hash& id);
  // `st` (the history's status of `id`) or, for an add answered that the engine
  // holds and the history does not list yet, its status once listed or at
  // `deadline`. Forgets the add once listed, or when the engine does not hold it.
  lt::torrent_status answered_listing(const lt::sha1_hash& id, lt::torrent_status st,
                                      std::chrono::steady_clock::time_point deadline);
  // Waits for the adds by URL queued before this call (fetching_adds::wait_for);
  // throws fetch_wait_refused when too many wait already or the deadline passed.
  void wait_for_url_adds(const lt::sha1_hash& id);

  // A stop or start written into the torrent's stored row at once.
  void keep_flags(const lt::torrent_status& st, lt::torrent_flags_t flags,
                  lt::torrent_flags_t mask);

  // Torrent control actions.
  void start_torrents(webui_reply& reply, const char* query,
                      const pelmo::serving::permissions_interface* p);
  void force_start_torrents(webui_reply& reply, const char* query,
                            const pelmo::serving::permissions_interface* p);
  void stop_torrents(webui_reply& reply, const char* query,
                     const pelmo::serving::permissions_interface* p);
  void recheck_torrents(webui_reply& reply, const char* query,
                        const pelmo::serving::permissions_interface* p);
  void remove_torrents(webui_reply& reply, const char* query,
                       const pelmo::serving::permissions_interface* p);
  void remove_torrents_and_data(webui_reply& reply, const char* query,
                                const pelmo::serving::permissions_interface* p);
  void queue_up(webui_reply& reply, const char* query,
                const pelmo::serving::permissions_interface* p);
  void queue_down(webui_reply& reply, const char* query,
                  const pelmo::serving::permissions_interface* p);
  void queue_top(webui_reply& reply, const char* query,
                 const pelmo::serving::permissions_interface* p);
  void queue_bottom(webui_reply& reply, const char* query,
                    const pelmo::serving::permissions_interface* p);
  void set_file_priority(webui_reply& reply, const char* query,
                         const pelmo::serving::permissions_interface* p);
  void open_torrent_folder(webui_reply& reply, const char* query,
                           const pelmo::serving::permissions_interface* p);

  // Settings actions.
  void get_settings(webui_reply& reply, const char* query,
                    const pelmo::serving::permissions_interface* p);
  void set_settings(webui_reply& reply, const char* query,
                    const pelmo::serving::permissions_interface* p);
  void list_download_dirs(webui_reply& reply, const char* query,
                          const pelmo::serving::permissions_interface* p);

  // Torrent detail actions.
  void get_properties(webui_reply& reply, const char* query,
                      const pelmo::serving::permissions_interface* p);
  void get_files(webui_reply& reply, const char* query,
                 const pelmo::serving::permissions_interface* p);
  void get_peers(webui_reply& reply, const char* query,
                 const pelmo::serving::permissions_interface* p);
  void get_magnet_link(webui_reply& reply, const char* query,
                       const pelmo::serving::permissions_interface* p);

  // Adding and creating torrents.
  void add_url(webui_reply& reply, const char* query,
               const pelmo::serving::permissions_interface* p);
  void commit_torrent(webui_reply& reply, const char* query,
                      const pelmo::serving::permissions_interface* p);
  void create_torrent_file(webui_reply& reply, const char* query,
                           const pelmo::serving::permissions_interface* p);

  // Host and file-system actions.
  void get_version(webui_reply& reply, const char* query,
                   const pelmo::serving::permissions_interface* p);
  void get_device_id(webui_reply& reply, const char* query,
                     const pelmo::serving::permissions_interface* p);
  void notify(webui_reply& reply, const char* query,
              const pelmo::serving::permissions_interface* p);
  void check_registration(webui_reply& reply, const char* query,
                          const pelmo::serving::permissions_interface* p);
  void reregister(webui_reply& reply, const char* query,
                  const pelmo::serving::permissions_interface* p);
  void restart(webui_reply& reply, const char* query,
               const pelmo::serving::permissions_interface* p);
  void verify_path(webui_reply& reply, const char* query,
                   const pelmo::serving::permissions_interface* p);
  void show_path_picker(webui_reply& reply, const char* query,
                        const pelmo::serving::permissions_interface* p);
  void folder_contents(webui_reply& reply, const char* query,
                       const pelmo::serving::permissions_interface* p);
  void available_drives(webui_reply& reply, const char* query,
                        const pelmo::serving::permissions_interface* p);
  void folder_size(webui_reply& reply, const char* query,
                   const pelmo::serving::permissions_interface* p);
  // A turn among the folder walks; empty, with the busy answer written, when none came.
  walk_slots::slot take_walk_turn(webui_reply& reply);
  // The feed and filter names the web UI still sends: answered, no effect.
  void no_operation(webui_reply& reply, const char* query,
                    const pelmo::serving::permissions_interface* p);

  lt::session& m_ses;
  std::shared_ptr<spdlog::logger> m_logger;
  pelmo::storage::auto_load& m_autoload;
  pelmo::serving::auth_interface& m_auth;
  const pelmo::serving::http_server& m_server;
  pelmo::storage::save_settings_interface& m_settings;
  external_task_handler& m_tasks;
  pelmo::storage::torrent_history& m_history;
  pelmo::storage::torrent_adder& m_adder;
  const folder_opener m_open_folder;
  const std::string m_bind_port_address;
  const std::chrono::milliseconds m_url_fetch_timeout;
  const folder_walk_limits m_folder_walk_limits;
  const std::shared_ptr<const pelmo::engine::held_trackers> m_held_trackers;  // may be null

  mutable std::mutex m_text_mutex;  // guards the five texts below
  std::string m_peer_id;
  std::string m_product;
  std::string m_context_id;
  std::string m_version;
  std::string m_new_version;
  walk_slots m_walk_slots;

  std::atomic<std::uint16_t> m_wallet_webui_port{0};
  std::atomic<std::uint8_t> m_wallet_failed{0};
  // Steady-clock nanoseconds of the last list answer; 0: none yet.
  std::atomic<std::int64_t> m_last_list_time{0};
  std::atomic<bool> m_creation_stopped{false};
  // Adds answered whose torrent the history may not list yet.
  answered_adds m_answered_adds;
  // Adds by URL whose file has not arrived yet, and the actions waiting for them.
  fetching_adds m_fetching_adds;
  // Last: stopped and joined before the members its completions use go.
  std::unique_ptr<url_fetcher> m_url_fetcher;
};

}  // namespace pelmo::webui
