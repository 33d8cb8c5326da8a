/*
 * Keeps an outgoing link to a relay and answers the web UI requests the relay forwards over it.
 * start has the worker load the TLS context and listen port, then do_start on the io_context
 * resolves the relay, tries its addresses last to first and sends an attach POST; a 200 turns the
 * stream into a loop of reading a relayed request, answering it on the worker and writing the
 * answer back. Redirects, registration of an unknown user and back-off retries branch from the
 * attach answer. State changes go through move, and close_stream bumps a generation that makes
 * every pending handler stale.
 */
#include "remote/remote_connection.hpp"

#include <algorithm>
#include <exception>
#include <optional>
#include <utility>

#include <spdlog/logger.h>
#include <boost/asio/post.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <nlohmann/json.hpp>

#include "net/http_connection.hpp"
#include "net/http_tls.hpp"
#include "net/http_url.hpp"
#include "session/ascii.hpp"
#include "session/endpoints.hpp"
#include "session/thread_checker.hpp"
#include "session/web_text.hpp"
#include "storage/save_settings_interface.hpp"

namespace pelmo::remote {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

namespace {

// Used when the endpoints lookup for the matching name answers empty.
constexpr const char* default_relay = "tolvek.pelmora.example";
constexpr const char* default_registration = "remote.pelmora.example";
// Settings key holding the user name; an empty name switches the link off.
constexpr const char* user_key = "webui.dravis_username";
// Appended to the user name in the attach request's Basic authorization.
constexpr const char* fixed_password_part = ":pelmolnk";
// Caps for a relayed request's body (1 MiB) and for attach or registration answers (64 KiB).
constexpr std::size_t max_relayed_body = 1024 * 1024;
constexpr std::size_t max_answer_body = 64 * 1024;

int default_port(bool tls) { return tls ? 443 : 80; }

// "host[:port]" with an optional "http://" or "https://" in front and a path
// behind; the port defaults by scheme. Anything else (a port that is not one,
// another scheme) sets `ec`.
pelmo::net::url_parts service_address(const std::string& text, boost::system::error_code& ec) {
  pelmo::net::url_parts parts =
      pelmo::net::split_url(text.find("://") == std::string::npos ? "http://" + text : text, ec);
  if (!ec && parts.scheme != "http" && parts.scheme != "https") ec = asio::error::invalid_argument;
  if (ec) return {};
  // A negative port means the text gave none: 80 for http, 443 for https.
  if (parts.port < 0) parts.port = default_port(parts.scheme == "https");
  // Lower-cased so follow_redirect, which lower-cases too, compares host names case-insensitively.
  parts.host = pelmo::session::ascii_lower(parts.host);
  return parts;
}

std::string describe_delay(std::chrono::milliseconds delay) {
  const long long ms = delay.count();
  // Picks the largest whole unit: 120000 ms reads "2 minutes", 1000 ms "1 second", 1500 ms "1500
  // ms", and 0 ms "0 minutes".
  if (ms % 60000 == 0) return std::to_string(ms / 60000) + (ms == 60000 ? " minute" : " minutes");
  if (ms % 1000 == 0) return std::to_string(ms / 1000) + (ms == 1000 ? " second" : " seconds");
  return std::to_string(ms) + " ms";
}

// The "Host" line: the port only when it is not the scheme's own.
std::string host_line(const std::string& host, int port, bool tls) {
  const std::string name = pelmo::net::url_host(host);
  // With TLS, port 443 gives the bare name and 8443 gives "name:8443".
  return port == default_port(tls) ? name : name + ":" + std::to_string(port);
}

}  // namespace

// One connection: plain, or TLS on a TCP stream of its own for an "https://"
// address; its own read buffer. Handlers keep it alive until they have run.
struct remote_connection::stream {
  // Exactly one of plain and tls is engaged, chosen by whether a TLS context is given.
  stream(asio::io_context& ios, asio::ssl::context* context) {
    if (context != nullptr)
      tls.emplace(ios, *context);
    else
      plain.emplace(ios);
  }
  // The TCP layer carries the timeouts and is what close_stream shuts down, in both modes.
  beast::tcp_stream& tcp() { return tls ? tls->next_layer() : *plain; }
  // Lets each HTTP read or write be written once, as a generic lambda, for either stream type.
  template <class F>
  void with(F&& f) {
    if (tls)
      f(*tls);
    else
      f(*plain);
  }

  std::optional<beast::tcp_stream> plain;
  std::optional<beast::ssl_stream<beast::tcp_stream>> tls;
  // Lives with the stream, so bytes read past one message stay for the next read on the same
  // connection.
  beast::flat_buffer buffer;
};

std::optional<link_state> next_link_state(link_state state, link_event event) {
  using s = link_state;
  using e = link_event;
  // stopped is final: no event leaves it, which is how handlers and move learn of a stop.
  if (state == s::stopped) return std::nullopt;
  switch (event) {
    case e::stop:
      return s::stopped;
    case e::switch_off:
      return s::idle;
    case e::resolve:
      return s::resolving;
    case e::attach:
      return s::attaching;
    // attached and register_user are accepted only from attaching, so an answer arriving in any
    // other state moves nothing.
    case e::attached:
      if (state == s::attaching) return s::attached;
      return std::nullopt;
    case e::register_user:
      if (state == s::attaching) return s::registering;
      return std::nullopt;
    case e::wait:
      // A wait is refused while idle (switched off) or already waiting, so a second failure does
      // not start a second timer.
      if (state == s::idle || state == s::waiting) return std::nullopt;
      return s::waiting;
  }
  return std::nullopt;
}

remote_options remote_options::from_endpoints() {
  remote_options options;
  options.relay = pelmo::session::endpoints::get("remote_relay");
  if (options.relay.empty()) options.relay = default_relay;
  options.registration = pelmo::session::endpoints::get("remote_registration");
  if (options.registration.empty()) options.registration = default_registration;
  return options;
}

remote_connection::remote_connection(asio::io_context& ios, std::function<int()> listen_port,
                                     std::shared_ptr<spdlog::logger> logger,
                                     const installation_id& id, int build_number,
                                     pelmo::storage::save_settings_interface* settings,
                                     pelmo::webui::marrowin_webui* webui, remote_options options)
    : m_ios(ios),
      m_listen_port_of(std::move(listen_port)),
      m_log(std::move(logger)),
      m_id(id),
      m_build(build_number),
      m_settings(settings),
      m_options(std::move(options)),
      m_login(std::make_shared<remote_login>(settings, webui, m_options.login, m_log)),
      m_resolver(ios),
      m_retry_timer(ios) {
  // Both addresses are parsed once; an error is kept and reported only when a start or a
  // registration needs that address.
  const pelmo::net::url_parts relay = service_address(m_options.relay, m_relay_error);
  m_relay_host = relay.host;
  m_relay_port = relay.port;
  m_relay_tls = relay.scheme == "https";
  const pelmo::net::url_parts registration =
      service_address(m_options.registration, m_registration_error);
  // The port is always written out, so an https registration URL ends in ":443".
  if (!m_registration_error)
    m_registration_url = registration.scheme + "://" + pelmo::net::url_host(registration.host) +
                         ":" + std::to_string(registration.port);
}

remote_connection::~remote_connection() {
  // Stopping and joining the worker means no worker job still runs once the members are destroyed.
  m_worker.stop();
  m_worker.join();
}

std::string remote_connection::name_of(const installation_id& id) {
  // Nine bytes encode to twelve base64 characters, without padding.
  return pelmo::session::base64_encode(
      std::string_view(reinterpret_cast<const char*>(id.data()), 9));
}

std::string remote_connection::client_id_of(const installation_id& id) {
  std::string out;
  // Ten digits, one per byte, from its value modulo 10: a byte of 23 gives '3'.
  for (int i = 0; i < 10; ++i) out += static_cast<char>('0' + id[i] % 10);
  return out;
}

std::string remote_connection::user_agent() const {
  return "PelmoClient/353W(" + std::to_string(m_build) + ")";
}

bool remote_connection::move(link_event event) {
  // Compare-and-swap loop: if another thread changed the state meanwhile, the transition is
  // recomputed from the new state, so a concurrent stop is never overwritten. False means the
  // event is not allowed from the current state.
  link_state current = m_state.load();
  for (;;) {
    const auto next = next_link_state(current, event);
    if (!next) return false;
    if (m_state.compare_exchange_weak(current, *next)) return true;
  }
}

bool remote_connection::on_network_context() const {
  return m_ios.get_executor().running_in_this_thread();
}

void remote_connection::start() {
  if (state() == link_state::stopped) return;
  // Reading the engine's port waits behind the engine's work (thousands of torrents
  // being added at start-up), and the process's trust store may still have to be
  // loaded, which takes a while: the worker waits, not the caller. Like the relayed
  // requests' work, it holds the connection only weakly, so a stop that drops it
  // never leaves it owned by itself. Without a user name no link is made: the trust
  // store, near a megabyte, waits for the start that a new name brings.
  std::weak_ptr<remote_connection> weak = shared_from_this();
  // Read on the caller's thread; when false and no context was given, the worker loads none and
  // tls_context loads it on demand later.
  const bool linking = !m_settings->get_str(user_key, "").empty();
  asio::post(m_worker,
             [weak, port_of = m_listen_port_of, given = m_options.tls, linking, &ios = m_ios] {
               boost::system::error_code tls_error;
               std::shared_ptr<asio::ssl::context> tls = given;
               if (!tls && linking) tls = pelmo::net::default_tls_client_context(tls_error);
               // An empty port callback yields 0, which do_start treats as keeping the previous
               // port.
               const int port = port_of ? port_of() : 0;
               asio::post(ios, [weak, tls = std::move(tls), tls_error, port] {
                 if (auto self = weak.lock()) {
                   // A context already set by a link begun before this job ran is kept: the first
                   // one wins.
                   if (!self->m_tls_context) {
                     self->m_tls_context = tls;
                     self->m_tls_error = tls_error;
                   }
                   self->do_start(port);
                 }
               });
             });
}

asio::ssl::context* remote_connection::tls_context(boost::system::error_code& ec) {
  PELMO_ASSERT_ON(on_network_context());
  // Taken on the worker by start(); a link begun another way takes it here.
  if (!m_tls_context) {
    m_tls_context =
        m_options.tls ? m_options.tls : pelmo::net::default_tls_client_context(m_tls_error);
  }
  // While m_tls_context is empty the load runs again on the next call; callers test the returned
  // pointer for failure.
  ec = m_tls_error;
  return m_tls_context.get();
}

void remote_connection::stop() {
  // Waiting for the worker from the worker would wait for ever.
  PELMO_ASSERT_ON(!m_worker.get_executor().running_in_this_thread());
  // From here on every handler finds its work stale and returns.
  move(link_event::stop);
  // Socket, resolver and timer belong to the io_context, so they are closed there; the job's
  // strong reference keeps the object alive until it has run.
  asio::post(m_ios, [self = shared_from_this()] {
    self->close_stream();
    self->m_resolver.abort();
    self->m_retry_timer.cancel();
  });
  // Work in progress ends here; nothing queued behind it runs.
  m_worker.stop();
  m_worker.join();
}

bool remote_connection::stale(std::uint64_t generation) const {
  PELMO_ASSERT_ON(on_network_context());
  // A handler is stale once the link stopped or any close_stream ran after its work began.
  return state() == link_state::stopped || generation != m_generation;
}

void remote_connection::close_stream() {
  PELMO_ASSERT_ON(on_network_context());
  // Bumped before anything is closed, so the cancelled handlers of this very stream already find
  // themselves stale.
  ++m_generation;
  if (m_registering) {
    m_registering->close(true);
    m_registering.reset();
  }
  if (!m_stream) return;
  beast::error_code ec;
  // Shutdown errors are ignored; the socket is closed anyway.
  m_stream->tcp().socket().shutdown(tcp::socket::shutdown_both, ec);
  m_stream->tcp().close();
  m_stream.reset();
}

void remote_connection::do_start(int listen_port) {
  PELMO_ASSERT_ON(on_network_context());
  if (state() == link_state::stopped) return;
  if (listen_port > 0) m_listen_port = listen_port;
  close_stream();
  m_retry_timer.cancel();
  m_user = m_settings->get_str(user_key, "");
  // The user name is reread on every start, so a changed name takes effect at the next start or
  // retry.
  if (m_user.empty()) {
    move(link_event::switch_off);
    return;
  }
  if (m_relay_error) {
    // Nothing to try again: the address stays what it is until the next start of the program.
    m_log->error("Bad tolvek address: {} ({})", m_relay_error.message(), m_relay_error.value());
    move(link_event::switch_off);
    return;
  }
  // Resolved endpoints are reused until next_endpoint has run through all of them; the start after
  // that resolves again.
  if (m_endpoints.empty())
    resolve_relay(m_relay_host, m_relay_port);
  else
    connect_last();
}

void remote_connection::restart() { do_start(m_listen_port); }

void remote_connection::resolve_relay(const std::string& host, int port) {
  close_stream();
  // close_stream comes first so the generation captured below belongs to this resolve; a refused
  // move, only after a stop, drops the work.
  if (!move(link_event::resolve)) return;
  const std::uint64_t generation = m_generation;
  m_resolver.async_resolve(
      host, pelmo::net::resolver_interface::abort_on_shutdown,
      [self = shared_from_this(), generation, host, port](
          const boost::system::error_code& ec, const std::vector<asio::ip::address>& addresses) {
        if (self->stale(generation)) return;
        if (ec) {
          self->m_log->error("Error resolving tolvek: {} ({})", ec.message(), ec.value());
          return self->schedule_retry();
        }
        if (addresses.empty()) {
          self->m_log->error("Could not resolve tolvek");
          return self->schedule_retry();
        }
        // The list replaces the previous one; each entry keeps the host name for the Host line and
        // the TLS name check.
        self->m_endpoints.clear();
        for (const auto& a : addresses)
          self->m_endpoints.push_back(
              {tcp::endpoint(a, static_cast<std::uint16_t>(port)), host, port});
        self->connect_last();
      });
}

void remote_connection::connect_last() {
  close_stream();
  if (!move(link_event::attach)) return;
  // Copied, because next_endpoint pops the back entry: addresses are tried from last to first.
  const endpoint target = m_endpoints.back();
  open_stream(m_relay_tls, target.address, target.host,
              [self = shared_from_this(), target](std::uint64_t generation,
                                                  const boost::system::error_code& ec) {
                // A connect or handshake failure moves on to the next address instead of backing
                // off.
                if (ec) return self->next_endpoint();
                self->send_attach(generation, target);
              });
}

void remote_connection::open_stream(bool tls, const tcp::endpoint& address, const std::string& host,
                                    opened_handler then) {
  PELMO_ASSERT_ON(on_network_context());
  asio::ssl::context* context = nullptr;
  if (tls) {
    boost::system::error_code ec;
    context = tls_context(ec);
    // No plain fallback is made; the failure reaches then like any connect error.
    if (context == nullptr) {
      // Never a TLS link that verifies nothing.
      m_log->error("No TLS trust store for {}: {} ({})", host, ec.message(), ec.value());
      m_stream.reset();
      const std::uint64_t generation = m_generation;
      // Posted rather than called, so then never runs inside open_stream and its caller sees the
      // same order as in the asynchronous case.
      asio::post(m_ios, [self = shared_from_this(), generation, then = std::move(then), ec] {
        if (self->stale(generation)) return;
        then(generation, ec);
      });
      return;
    }
  }
  // The handlers hold s, so the stream lives until they run even if m_stream is replaced.
  m_stream = std::make_shared<stream>(m_ios, context);
  const std::uint64_t generation = m_generation;
  auto s = m_stream;
  // This deadline covers the connect; a fresh one is set before the handshake.
  s->tcp().expires_after(m_options.io_timeout);
  s->tcp().async_connect(address, [self = shared_from_this(), s, generation, host,
                                   then = std::move(then)](const boost::system::error_code& ec) {
    if (self->stale(generation)) return;
    if (ec || !s->tls) return then(generation, ec);
    // The certificate must be valid for the name the address came from.
    boost::system::error_code prepared;
    pelmo::net::prepare_tls_client(s->tls->native_handle(), host, prepared);
    if (prepared) return then(generation, prepared);
    s->tcp().expires_after(self->m_options.io_timeout);
    s->tls->async_handshake(asio::ssl::stream_base::client,
                            [self, s, generation, then](const boost::system::error_code& ec) {
                              if (self->stale(generation)) return;
                              then(generation, ec);
                            });
  });
}

void remote_connection::exchange(std::uint64_t generation, std::shared_ptr<outgoing> request,
                                 answer_handler then) {
  PELMO_ASSERT_ON(on_network_context());
  auto s = m_stream;
  auto parser = std::make_shared<http::response_parser<http::string_body>>();
  // Answers over 64 KiB fail the read.
  parser->body_limit(max_answer_body);
  s->tcp().expires_after(m_options.io_timeout);
  s->with([&](auto& io) {
    http::async_write(io, *request,
                      [self = shared_from_this(), s, request, parser, generation,
                       then = std::move(then)](const boost::system::error_code& ec, std::size_t) {
                        if (self->stale(generation)) return;
                        // On a write failure the parser holds no answer, so then gets an empty
                        // message.
                        if (ec) return then(exchange_step::write, ec, parser->get());
                        s->tcp().expires_after(self->m_options.io_timeout);
                        s->with([&](auto& io) {
                          http::async_read(io, s->buffer, *parser,
                                           [self, s, parser, generation, then](
                                               const boost::system::error_code& ec, std::size_t) {
                                             if (self->stale(generation)) return;
                                             then(exchange_step::read, ec, parser->get());
                                           });
                        });
                      });
  });
}

void remote_connection::send_attach(std::uint64_t generation, const endpoint& target) {
  PELMO_ASSERT_ON(on_network_context());
  const std::string client_id = client_id_of(m_id);
  // The version argument 11 makes it HTTP/1.1.
  auto request =
      std::make_shared<outgoing>(http::verb::post,
                                 "/attach?name=" + name_of(m_id) + "&clientid=" + client_id +
                                     "&version=" + std::to_string(m_build) +
                                     "&p=" + std::to_string(m_listen_port) + "&ip=10.10.10.10",
                                 11);
  request->set(http::field::content_type, "application/x-www-form-urlencoded");
  // The cookie kept from the relay's last Set-Cookie goes back on each attach.
  if (!m_cookie.empty()) request->set(http::field::cookie, m_cookie);
  request->set(http::field::user_agent, user_agent());
  request->set(http::field::host, host_line(target.host, target.port, m_relay_tls));
  // The user name followed by the fixed part, base64-encoded, forms the Basic credentials.
  request->set(http::field::authorization,
               "Basic " + pelmo::session::base64_encode(m_user + fixed_password_part));
  request->body() = "clientid=" + client_id;
  request->prepare_payload();
  exchange(generation, request,
           [self = shared_from_this(), generation](
               exchange_step, const boost::system::error_code& ec, const incoming& answer) {
             // Any write or read failure tries the next address.
             if (ec) return self->next_endpoint();
             self->on_attach_answer(generation, answer);
           });
}

void remote_connection::on_attach_answer(std::uint64_t generation, const incoming& answer) {
  PELMO_ASSERT_ON(on_network_context());
  const auto cookie = answer.find(http::field::set_cookie);
  // Kept from any answer, whatever its status.
  if (cookie != answer.end()) m_cookie = std::string(cookie->value());
  switch (answer.result_int()) {
    case 200:
      // Refused only after a stop; success resets the back-off to zero and forgets the last
      // registration.
      if (!move(link_event::attached)) return;
      ++m_attaches;
      m_retry_delay = std::chrono::milliseconds(0);
      m_registered_user.clear();
      // From here on the same stream carries relayed requests.
      return read_relayed(generation);
    case 302:
      return follow_redirect(std::string(answer[http::field::location]));
    case 400: {
      // Parsed without exceptions: a body that is not JSON gives a discarded value, which is not
      // an object.
      const auto body = nlohmann::json::parse(answer.body(), nullptr, false);
      const bool no_user = body.is_object() && body.contains("code") && body["code"].is_string() &&
                           body["code"].get<std::string>() == "/api/attach/no_such_user";
      if (!no_user) {
        // The body is cut to 512 characters for the log.
        m_log->error("Received unknown request error from tolvek: {}",
                     answer.body().substr(0, 512));
        return next_endpoint();
      }
      // Just registered under this name and still unknown: the relay may need a
      // moment, so wait once; the next "no such user" registers again.
      if (m_registered_user == m_user) {
        m_registered_user.clear();
        return schedule_retry();
      }
      return start_registration();
    }
    default:
      return next_endpoint();
  }
}

void remote_connection::follow_redirect(const std::string& location) {
  PELMO_ASSERT_ON(on_network_context());
  close_stream();
  boost::system::error_code ec;
  const pelmo::net::url_parts url = pelmo::net::split_url(location, ec);
  const std::string host = pelmo::session::ascii_lower(url.host);
  // Only the relay's own host or a name under it, and never from TLS to plain.
  const bool inside =
      host == m_relay_host ||
      (host.size() > m_relay_host.size() + 1 &&
       host.compare(host.size() - m_relay_host.size(), m_relay_host.size(), m_relay_host) == 0 &&
       host[host.size() - m_relay_host.size() - 1] == '.');
  // For a relay host "r.x", "eu.r.x" passes while "eur.x" fails, because the character before the
  // suffix must be a dot; the scheme must equal the relay's, so no switch between plain and TLS in
  // either direction.
  if (ec || host.empty() || !inside || url.scheme != (m_relay_tls ? "https" : "http"))
    return next_endpoint();
  // Resolving the new host replaces the endpoint list; without a port the scheme's default is
  // used.
  resolve_relay(host, url.port > 0 ? url.port : (m_relay_tls ? 443 : 80));
}

void remote_connection::next_endpoint() {
  PELMO_ASSERT_ON(on_network_context());
  close_stream();
  // The failed address is dropped and the one before it tried; with none left the wait takes the
  // longest delay.
  if (!m_endpoints.empty()) m_endpoints.pop_back();
  if (!m_endpoints.empty()) return connect_last();
  schedule_retry(retry_after::every_address_failed);
}

void remote_connection::schedule_retry(retry_after why) {
  close_stream();
  if (!move(link_event::wait)) return;
  // From zero the first wait is retry_delay_min, then each doubles up to retry_delay_max: with 1 s
  // and 8 s the waits run 1, 2, 4, 8, 8 s. When every address failed it goes straight to the
  // maximum.
  if (why == retry_after::every_address_failed)
    m_retry_delay = m_options.retry_delay_max;
  else
    m_retry_delay = m_retry_delay.count() == 0
                        ? m_options.retry_delay_min
                        : std::min(m_retry_delay * 2, m_options.retry_delay_max);
  m_log->error("Failed to attach to tolvek, retrying in {}", describe_delay(m_retry_delay));
  const std::uint64_t generation = m_generation;
  try {
    // A timer from the options replaces the asio timer; its callback may come from any thread, so
    // it posts to the io_context and holds the connection only weakly.
    if (m_options.retry_timer) {
      std::weak_ptr<remote_connection> weak = shared_from_this();
      m_options.retry_timer(m_retry_delay, [weak, generation, &ios = m_ios] {
        asio::post(ios, [weak, generation] {
          const auto self = weak.lock();
          if (self && !self->stale(generation)) self->restart();
        });
      });
      return;
    }
    m_retry_timer.expires_after(m_retry_delay);
    m_retry_timer.async_wait(
        [self = shared_from_this(), generation](const boost::system::error_code& ec) {
          // A cancelled wait, from a restart or stop, reports an error and does nothing.
          if (ec || self->stale(generation)) return;
          self->restart();
        });
  } catch (const std::exception& e) {
    m_log->error("Failed to set retry timer: {}", e.what());
  }
}

void remote_connection::start_registration() {
  close_stream();
  // Accepted only from attaching, that is right after a "no such user" answer.
  if (!move(link_event::register_user)) return;
  // Cleared so that if this registration fails, the next "no such user" registers again instead of
  // waiting.
  m_registered_user.clear();
  if (m_registration_error) {
    m_log->error("Bad remote address: {} ({})", m_registration_error.message(),
                 m_registration_error.value());
    return schedule_retry();
  }
  boost::system::error_code tls_error;
  pelmo::net::http_request request;
  request.method = "POST";
  request.url = m_registration_url + "/api/register";
  request.headers.emplace_back("Content-Type", "application/x-www-form-urlencoded");
  if (!m_cookie.empty()) request.headers.emplace_back("Cookie", m_cookie);
  request.user_agent = user_agent();
  request.accept_gzip = false;
  request.body = "version=" + std::to_string(m_build) +
                 "&username=" + pelmo::session::percent_encode(m_user) +
                 "&clientid=" + client_id_of(m_id);
  request.timeout = m_options.io_timeout;
  request.read_timeout_restarts = true;
  // No redirects are followed, and the answer is capped like attach answers.
  request.redirects = 0;
  request.max_size = max_answer_body;
  request.resolve_flags = pelmo::net::resolver_interface::abort_on_shutdown;
  // Only an https registration URL needs the trust store, loaded on demand as for the relay.
  if (m_registration_url.rfind("https:", 0) == 0) {
    if (tls_context(tls_error) == nullptr) {
      m_log->error("No TLS trust store for remote: {} ({})", tls_error.message(),
                   tls_error.value());
      return schedule_retry();
    }
    request.tls = m_tls_context;
  }

  const std::uint64_t generation = m_generation;
  // Kept in m_registering so close_stream can close it; the callback captures the user name as it
  // was at sending.
  m_registering = std::make_shared<pelmo::net::http_connection>(
      m_ios, m_resolver,
      [self = shared_from_this(), generation, user = m_user](
          const boost::system::error_code& ec, const pelmo::net::http_parser& parser,
          lt::span<const char>, pelmo::net::http_connection& connection) {
        if (self->stale(generation)) return;
        // On error the status passes as 0, and the stage tells which step failed.
        self->on_registered(ec, ec ? 0 : parser.status_code(), connection.stage(), user);
      });
  m_registering->send(std::move(request));
}

void remote_connection::on_registered(const boost::system::error_code& ec, int status,
                                      pelmo::net::http_stage stage, const std::string& user) {
  PELMO_ASSERT_ON(on_network_context());
  // Ends the registration request before deciding, which also makes any other pending handler
  // stale.
  close_stream();
  // Every failure waits the link's back-off and then attaches again, which
  // registers again while the relay does not know the name.
  if (ec) {
    const char* what = "Error read response from remote: {} ({})";
    if (stage == pelmo::net::http_stage::resolving)
      what = "Error resolving remote: {} ({})";
    else if (stage == pelmo::net::http_stage::connecting)
      what = "Error connecting to remote: {} ({})";
    else if (stage == pelmo::net::http_stage::sending)
      what = "Error sending response to remote: {} ({})";
    m_log->error(fmt::runtime(what), ec.message(), ec.value());
    return schedule_retry();
  }
  if (status != 200) {
    m_log->error("Received error status from remote: {}", status);
    return schedule_retry();
  }
  // Remembered so that a "no such user" right after this success waits once instead of registering
  // again.
  m_registered_user = user;
  restart();
}

void remote_connection::read_relayed(std::uint64_t generation) {
  PELMO_ASSERT_ON(on_network_context());
  auto s = m_stream;
  auto parser = std::make_shared<http::request_parser<http::string_body>>();
  // Bodies over 1 MiB or headers over 16 KiB fail the read, and the link backs off.
  parser->body_limit(max_relayed_body);
  parser->header_limit(16 * 1024);
  // The idle timeout rather than the I/O one, since the stream waits here between relayed
  // requests.
  s->tcp().expires_after(m_options.idle_timeout);
  s->with([&](auto& io) {
    http::async_read(io, s->buffer, *parser,
                     [self = shared_from_this(), s, parser, generation](
                         const boost::system::error_code& ec, std::size_t) {
                       if (self->stale(generation)) return;
                       if (ec) {
                         self->m_log->error("Error reading request from tolvek: {} ({})",
                                            ec.message(), ec.value());
                         return self->schedule_retry();
                       }
                       // Only one relayed request is in flight: the next read starts after its
                       // answer is written.
                       self->answer_relayed(generation, parser->release());
                     });
  });
}

void remote_connection::answer_relayed(std::uint64_t generation, relay_request request) {
  PELMO_ASSERT_ON(on_network_context());
  // The login's number work and the web API (which waits for the engine's
  // network thread) run on the worker; the answer goes back to this context.
  std::weak_ptr<remote_connection> weak = shared_from_this();
  // The job holds the login strongly and the connection only weakly, so a stop that drops the
  // connection does not keep it alive; the answer is built entirely on the worker.
  asio::post(
      m_worker, [login = m_login, weak, generation, &ios = m_ios, request = std::move(request)] {
        auto answer = std::make_shared<relay_response>(http::status::ok, request.version());
        answer->set(http::field::content_type, "text/html");
        answer->set(http::field::connection, "keep-alive");
        answer->set(http::field::cache_control, "no-cache");
        const auto rid = request.find("x-tolvek-rid");
        // The relay's request id is copied onto the answer unchanged.
        if (rid != request.end()) answer->set("x-tolvek-rid", rid->value());
        const std::string target(request.target());
        const std::size_t question = target.find('?');
        // "/gui/x?a=1" splits into path "/gui/x" and query "a=1"; without "?" the query is empty.
        const std::string path = target.substr(0, question);
        const std::string query = question == std::string::npos ? "" : target.substr(question + 1);
        // Keepalives get the empty 200 built above.
        if (path == "/gui/keepalive") {
          // The relay keeps the link alive with these.
        } else if (path.rfind("/gui/", 0) == 0) {
          try {
            login->handle(path, query, request, *answer);
          } catch (const std::exception&) {
            // Any exception from the login becomes a 500 with an empty body.
            answer->result(http::status::internal_server_error);
            answer->body().clear();
          }
        } else {
          answer->result(http::status::not_found);
        }
        answer->prepare_payload();
        asio::post(ios, [weak, generation, answer] {
          if (auto self = weak.lock()) self->write_answer(generation, answer);
        });
      });
}

void remote_connection::write_answer(std::uint64_t generation,
                                     std::shared_ptr<relay_response> answer) {
  // Checked first because the answer was built on the worker, during which the link may have been
  // closed or restarted.
  if (stale(generation)) return;
  auto s = m_stream;
  s->tcp().expires_after(m_options.io_timeout);
  s->with([&](auto& io) {
    http::async_write(io, *answer,
                      [self = shared_from_this(), s, answer, generation](
                          const boost::system::error_code& ec, std::size_t) {
                        if (self->stale(generation)) return;
                        // A write failure backs off rather than trying another address.
                        if (ec) {
                          self->m_log->error("Error sending response to tolvek: {} ({})",
                                             ec.message(), ec.value());
                          return self->schedule_retry();
                        }
                        // A written answer goes back to waiting for the next relayed request.
                        self->read_relayed(generation);
                      });
  });
}

}  // namespace pelmo::remote
