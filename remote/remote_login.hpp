#pragma once
// The remote browser's side of remote access: the SRP login against the
// settings "webui.dravis_username" / "webui.dravis_password", and the web API
// with AES-128 counter-mode bodies under the session key (see srp_math.hpp).
//
// The relay carries this traffic in plain HTTP, so it is trusted with nothing:
// the web API's arguments come only from the decrypted body (never from the
// query the relay could rewrite), each session's request sequence must grow
// (no replay, no reordering), a logged-in session takes no plaintext body.
// Anyone who reaches the relay can open sessions and send proofs, so none of
// that may sign the owner out or lock them out for long: a full table makes room
// only by dropping a session that has not signed in (signed-in ones expire when
// idle), a wrong proof makes the session that sent it wait (a growing time)
// before its next attempt, and the login steps share a budget of work per time
// window.
//
// A fresh session costs nothing, so wrong proofs are also counted for the whole
// account: past a few, a proof from a browser the client does not know waits a
// growing, capped time. No sign-in clears that count (it fades with time), so
// the owner signing in does not hand guessers fresh attempts. A browser that
// has signed in before is known by the GUID of that sign-in (the most recent
// `known_browsers` of them, kept across runs in `known_browsers_file`, so that a
// restart does not hand the owner's browser back to the strangers' count): its
// "user" step gets the same GUID back,
// and its proofs wait only on a count of their own and use a work budget of
// their own, so strangers' guesses neither hold it nor push its session out.
// The GUID is no secret from the relay, which reads every cookie: whoever
// sends a known GUID is held by that GUID's own count, and each wrong proof
// counts for the account too, so guessing through known GUIDs is bounded by
// their number times one GUID's rate.
// Login failures are told only in the answer, never logged; a relayed
// action that fails is logged by the web UI and answered with a fixed text.
// The browsers file is read only when it is a regular file of ours (anything
// else at its name is set aside, with a line in the log) and replaced in one
// synced step, so that a power cut loses neither it nor its browsers.
//
// Threads: not thread-safe. The relay link calls it from its one worker thread,
// one request at a time. The settings and the web API are thread-safe and must
// outlive this object.
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include "remote/srp_math.hpp"
#include "serving/login_throttle.hpp"
#include "session/clock.hpp"
#include "session/thread_checker.hpp"

namespace spdlog {
class logger;
}  // namespace spdlog

namespace pelmo::storage {
class save_settings_interface;
}  // namespace pelmo::storage

namespace pelmo::webui {
class marrowin_webui;
}  // namespace pelmo::webui

namespace pelmo::remote {

using relay_request = boost::beast::http::request<boost::beast::http::string_body>;
using relay_response = boost::beast::http::response<boost::beast::http::string_body>;

struct login_limits {
  std::size_t max_sessions = 16;
  std::chrono::seconds session_idle{30 * 60};
  // The wait of a session after its first wrong proof; it doubles with each
  // further one up to the maximum.
  std::chrono::milliseconds login_backoff{1000};
  std::chrono::milliseconds login_backoff_max{60 * 1000};
  // At most this many login steps ("pub" and "verify", each a few big-number
  // powers) per window, over all sessions.
  int login_work_budget = 64;
  std::chrono::milliseconds login_work_window{1000};
  // Wrong proofs over all sessions before a new browser's proof waits
  // (login_backoff, doubling up to login_backoff_max).
  int account_free_failures = 5;
  // Browsers remembered by the GUID of their sign-in; each has its own count of
  // wrong proofs (with the account's limits) and they share their own work budget.
  std::size_t known_browsers = 16;
  // Where their GUIDs are kept (owner-only), read when the object is built and
  // written when they change; empty: in memory only.
  std::string known_browsers_file;
  // The time source; empty: the steady clock. Tests advance their own.
  pelmo::session::steady_clock_fn now;
};

class remote_login {
 public:
  using clock = std::chrono::steady_clock;

  // `log` hears only of the browsers file; may be null.
  remote_login(pelmo::storage::save_settings_interface* settings,
               pelmo::webui::marrowin_webui* webui, login_limits limits = {},
               std::shared_ptr<spdlog::logger> log = nullptr);

  // The web API token of remote access (64 lowercase hex digits, this run's).
  const std::string& token() const { return m_token; }
  const BIGNUM* salt() const { return m_salt.get(); }

  // A relayed request under "/gui/"; `response` comes set to 200 with the link's
  // header lines and gets status, headers and body.
  void handle(const std::string& path, const std::string& query, const relay_request& request,
              relay_response& response);

  // Keeps the GUID of a browser that signed in before; any other gets a new one.
  void srp_user(const relay_request& request, relay_response& response);
  void srp_pub(const std::string& query, const relay_request& request, relay_response& response);
  void srp_verify(const std::string& query, const relay_request& request, relay_response& response);
  void dispatch(const std::string& path, const relay_request& request, relay_response& response);

  std::size_t session_count() const;

 private:
  struct srp_session {
    bn_ptr a_pub;
    bn_ptr b;
    bn_ptr v;
    std::uint64_t response_sequence = 0;
    std::uint64_t next_request_sequence = 0;
    digest key{};
    bool logged_in = false;
    clock::time_point last_used;
    int failures = 0;              // wrong proofs so far
    clock::time_point not_before;  // no login step before then
  };

  struct work_window {
    clock::time_point start;
    int used = 0;
  };

  clock::time_point now() const;
  void expire_sessions(clock::time_point now);
  // The session of `guid`, made when missing; null when the table holds no
  // session the new one may push out.
  srp_session* session_for(const std::string& guid, clock::time_point now);
  // Takes one unit of the login budget; false when the window's is spent.
  bool take_login_work(work_window& window, clock::time_point now);
  bool known_browser(const std::string& guid) const;
  void remember(const std::string& guid);
  void load_known();
  void save_known() const;
  std::string web_api(const relay_request& request, relay_response& response);

  pelmo::storage::save_settings_interface* m_settings;
  pelmo::webui::marrowin_webui* m_webui;
  login_limits m_limits;
  std::shared_ptr<spdlog::logger> m_log;  // may be null
  bn_ptr m_salt;
  std::string m_token;
  std::map<std::string, srp_session> m_sessions;
  // GUIDs of successful sign-ins, the most recent last; at most known_browsers.
  std::deque<std::string> m_known;
  // Wrong proofs of the one account, whichever session sent them.
  pelmo::serving::login_throttle m_account_failures;
  // Wrong proofs sent with a known GUID, by GUID.
  pelmo::serving::login_throttle m_known_failures;
  work_window m_stranger_work;
  work_window m_known_work;
  mutable pelmo::session::serial_checker m_caller;
};

}  // namespace pelmo::remote
