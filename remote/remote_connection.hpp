#pragma once
// Remote access: one outgoing connection to the maker's relay, which, once the
// client has attached, carries requests of remote browsers down the same
// connection; the client answers each in order (login and encrypted web API in
// remote_login). Off while "webui.dravis_username" is empty.
//
// Once every relay address has failed (refused, time-out, bad answer), the
// link waits the long delay (5 minutes) and then resolves the relay again, so
// an unreachable relay is not hammered. Other failures (a link that broke after
// it was attached, a registration that does not work, a name that does not
// resolve) lead to another attempt after a short wait that doubles with each
// failure in a row up to the long one; an attach starts it short again. A
// registration is tried again after each failure and for every new user name;
// every read and write has a time-out; a redirect is followed only to the
// relay's own host or a name under it; an "https://" relay or registration
// address is reached over TLS with verification (peer and host name), and a
// trust store that cannot be loaded fails the connection. A relay address that
// cannot be read (a port that is not one) leaves the link off, with an error in
// the log. Credentials are never logged.
//
// The link itself is one long-lived connection that carries requests both
// ways, so it keeps a stream of its own; the registration is one plain request
// and goes through the program's HTTP client.
//
// Life: one `link_state`, moved only through next_link_state() (move()); the
// network context moves it, stop() moves it to `stopped` from any thread, and
// nothing moves it on from there. Any thread reads it.
//
// Threads: the link runs on the session's network context, one handler at a
// time; every member that works the link checks it. Relayed requests are worked on
// one worker thread of the object's own (the web API blocks on the engine, which
// runs on the network thread), and the answer is written from the network context
// again. stop() may be called from any thread but the worker (it waits for the
// worker; checked).
//
// Lifetime: held by a std::shared_ptr; pending operations hold it too (the
// worker's jobs and the retry hook hold it weakly). stop() ends the link for good
// and waits for the worker, so that once it returns nothing touches the settings
// or the web API any more.
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include "net/http_connection.hpp"
#include "net/resolver.hpp"
#include "remote/remote_login.hpp"

namespace spdlog {
class logger;
}

namespace pelmo::remote {

struct remote_options {
  std::string relay;         // "host", "host:port" or "http(s)://host[:port]"
  std::string registration;  // as `relay`
  std::chrono::milliseconds retry_delay_min{5 * 1000};       // the first short wait
  std::chrono::milliseconds retry_delay_max{5 * 60 * 1000};  // after every address failed
  // Arms the wait before the next attempt; empty: the link's own steady timer.
  // Called on the network context. `retry` may be called from any thread, and
  // does nothing once the link has moved on (a start, a stop). Tests record it.
  std::function<void(std::chrono::milliseconds delay, std::function<void()> retry)> retry_timer;
  std::chrono::milliseconds io_timeout{30 * 1000};     // connect, write, an answer
  std::chrono::milliseconds idle_timeout{150 * 1000};  // attached link without a request
  login_limits login;
  // TLS trust for an https relay or registration service; null: the system's
  // store and the endpoints' CA bundle.
  std::shared_ptr<boost::asio::ssl::context> tls;

  // "remote_relay" and "remote_registration" of the outside-endpoints table.
  static remote_options from_endpoints();
};

// The link's life. Only `stopped` is for good.
enum class link_state {
  idle,         // built, no user name, or an address that cannot be read: no link
  resolving,    // the relay's name (or a redirect's) is being resolved
  attaching,    // connecting to a relay address and asking it to attach
  registering,  // the relay did not know the user: registering the name
  waiting,      // a failure: the next attempt waits for the retry delay
  attached,     // the relay carries remote browsers' requests down the link
  stopped,      // stop() ran; nothing moves it on
};

// What moves the link from one state to the next.
enum class link_event {
  switch_off,     // a start found no user name or an unreadable relay address
  resolve,        // a start without addresses, or a redirect
  attach,         // a start with addresses, or the next address after a failure
  attached,       // the relay answered the attach with 200
  register_user,  // the relay answered the attach with "no such user"
  wait,           // a failure: the retry is scheduled
  stop,           // stop()
};

// The state `event` moves the link to from `state`; none when the event does
// nothing there (anything once stopped, an answer to an attach that is no longer
// under way, a wait while nothing is tried).
std::optional<link_state> next_link_state(link_state state, link_event event);

class remote_connection : public std::enable_shared_from_this<remote_connection> {
 public:
  using installation_id = std::array<std::uint8_t, 16>;

  // `listen_port` is asked on the caller's thread of start(); `settings` and
  // `webui` must outlive the object (or its stop()).
  remote_connection(boost::asio::io_context& ios, std::function<int()> listen_port,
                    std::shared_ptr<spdlog::logger> logger, const installation_id& id,
                    int build_number, pelmo::storage::save_settings_interface* settings,
                    pelmo::webui::marrowin_webui* webui, remote_options options);
  ~remote_connection();
  remote_connection(const remote_connection&) = delete;
  remote_connection& operator=(const remote_connection&) = delete;

  // (Re)reads the user name and starts, restarts or ends the link accordingly.
  // Any thread, the worker included: a relayed web API request that sets
  // "webui.dravis_username" lands here on the worker, through the settings'
  // change callback. It only hands the link's set-up (the engine's listen port,
  // the TLS context) to the worker, which then posts it to the network context.
  void start();
  // Ends the link for good. Any thread but the worker.
  void stop();

  // Where the link's life is. Any thread.
  link_state state() const { return m_state.load(); }
  // How many times the link has attached so far. Any thread.
  int attach_count() const { return m_attaches.load(); }
  // The login's token for the remote web UI (tests); set once by the login.
  const std::string& remote_token() const { return m_login->token(); }

  // base64 of the id's first 9 bytes (12 characters).
  static std::string name_of(const installation_id& id);
  // Ten decimal digits: byte i modulo 10.
  static std::string client_id_of(const installation_id& id);
  // The "User-Agent" of the attach and the registration. Any thread.
  std::string user_agent() const;

 private:
  struct endpoint {
    boost::asio::ip::tcp::endpoint address;
    std::string host;
    int port = 80;
  };
  struct stream;
  using outgoing = boost::beast::http::request<boost::beast::http::string_body>;
  using incoming = boost::beast::http::response<boost::beast::http::string_body>;
  enum class exchange_step { write, read };
  // (generation of the new stream, error of the connect or TLS hand-shake).
  using opened_handler = std::function<void(std::uint64_t, const boost::system::error_code&)>;
  // (step that ended it, its error, the answer when there is none).
  using answer_handler =
      std::function<void(exchange_step, const boost::system::error_code&, const incoming&)>;

  // Moves the state by `event`; false when the event does nothing there (the
  // link was stopped meanwhile). Any thread.
  bool move(link_event event);
  bool on_network_context() const;
  void do_start(int listen_port);
  void restart();
  bool stale(std::uint64_t generation) const;
  void close_stream();
  // Null with `ec` set when the trust store could not be loaded.
  boost::asio::ssl::context* tls_context(boost::system::error_code& ec);
  void resolve_relay(const std::string& host, int port);
  void connect_last();
  // A new stream to `address`; with `tls`, a verified hand-shake for `host`.
  // `then` is called only while the stream is still the current one.
  void open_stream(bool tls, const boost::asio::ip::tcp::endpoint& address, const std::string& host,
                   opened_handler then);
  // Writes `request` on the current stream and reads one answer.
  void exchange(std::uint64_t generation, std::shared_ptr<outgoing> request, answer_handler then);
  void send_attach(std::uint64_t generation, const endpoint& target);
  void on_attach_answer(std::uint64_t generation, const incoming& answer);
  void follow_redirect(const std::string& location);
  void next_endpoint();
  enum class retry_after { failure, every_address_failed };
  void schedule_retry(retry_after why = retry_after::failure);
  void start_registration();
  void on_registered(const boost::system::error_code& ec, int status, pelmo::net::http_stage stage,
                     const std::string& user);
  void read_relayed(std::uint64_t generation);
  void answer_relayed(std::uint64_t generation, relay_request request);
  void write_answer(std::uint64_t generation, std::shared_ptr<relay_response> answer);

  // Set by the constructor and unchanged after it; any thread reads them.
  boost::asio::io_context& m_ios;         // not owned: the session's; outlives the link
  std::function<int()> m_listen_port_of;  // asked on the worker by start()
  std::shared_ptr<spdlog::logger> m_log;  // shared with the host's registry
  installation_id m_id;
  int m_build;
  // Not owned: the host's; outlives the link's stop().
  pelmo::storage::save_settings_interface* m_settings;
  remote_options m_options;
  // Owned with the relayed requests' jobs, which hold it too; used on the worker only.
  std::shared_ptr<remote_login> m_login;
  // One thread for the relayed requests and the start's set-up; stopped and joined
  // by stop() and the destructor.
  boost::asio::thread_pool m_worker{1};

  // Network context only, from construction to destruction unless said otherwise.
  // The relay's address as the options give it; set by the constructor.
  std::string m_relay_host;
  int m_relay_port = 80;
  bool m_relay_tls = false;
  boost::system::error_code m_relay_error;  // the relay address could not be read
  // "scheme://host:port" of the registration service; set by the constructor.
  std::string m_registration_url;
  boost::system::error_code m_registration_error;
  // The link's connection; replaced by each attempt, closed by close_stream().
  std::shared_ptr<stream> m_stream;
  // The registration under way; closed by close_stream().
  std::shared_ptr<pelmo::net::http_connection> m_registering;
  // The options' context or the process's shared one, taken by the start's worker
  // job or the first TLS connection; shared with the registration's connection.
  std::shared_ptr<boost::asio::ssl::context> m_tls_context;
  boost::system::error_code m_tls_error;    // why m_tls_context could not be made
  pelmo::net::resolver m_resolver;          // aborted by stop()
  boost::asio::steady_timer m_retry_timer;  // cancelled by each start and by stop()
  // The relay's addresses; the last one is tried next. Kept between attempts until
  // every one has failed.
  std::vector<endpoint> m_endpoints;
  std::string m_cookie;   // the relay's last cookie, kept for the object's life
  std::string m_user;     // the user name, read again by each start
  int m_listen_port = 0;  // the engine's port, from the last start that had one
  std::chrono::milliseconds m_retry_delay{0};  // the last wait; 0 after an attach
  // The name the registration service last accepted, until the next attach: the
  // one "no such user" after it waits instead of registering again.
  std::string m_registered_user;
  // Counts the attempts: each close_stream() makes the handlers of the one before stale.
  std::uint64_t m_generation = 0;

  // Any thread.
  std::atomic<link_state> m_state{link_state::idle};  // moved only by move()
  std::atomic<int> m_attaches{0};                     // counted on the network context
};

}  // namespace pelmo::remote
