/*
 * Builds the analytics reporter. Each report operation takes the mutex and asks
 * check_installation_id for the id. It then either sends the payload through the http_report
 * sender, stamped with that id, or queues it in m_postponed until an id turns up. The id is the
 * store's client id when the client_id callback returns one; otherwise the local id is adopted by
 * flush or by the id timer after enough empty ticks. While the id is local, send_payload turns
 * form-encoded GA payloads into nubel pings. Periodic legacy pings are scheduled once an id is
 * found, and a request made before that is remembered. stop resets m_alive, so metrics completions
 * still pending are dropped.
 */
#include "telemetry/http_analytics_reporter.hpp"

#include <system_error>

#include <boost/asio/post.hpp>
#include <libtorrent/hasher.hpp>

#include "net/resolver.hpp"
#include "session/hex.hpp"

namespace pelmo::telemetry {

namespace {

// Empty when no id was found, otherwise the word the debug line in check_installation_id prints
// for the id's source.
const char* source_word(bool found, bool local) {
  if (!found) return "";
  return local ? "local" : "GA";
}

}  // namespace

// Depends only on the uid, so the same installation always gets the same local id; the SHA-1
// digest is 20 bytes before hex encoding.
std::string http_analytics_reporter::local_id_for(const std::array<std::uint8_t, 16>& uid) {
  lt::hasher hash;
  hash.update("CFU", 3);
  hash.update(reinterpret_cast<const char*>(uid.data()), static_cast<int>(uid.size()));
  const lt::sha1_hash digest = hash.final();
  return pelmo::session::to_hex(digest.data(), digest.size());
}

// Uses new because the constructor is private; the object must be owned by a shared_ptr since
// wait_id_timer calls weak_from_this.
std::shared_ptr<http_analytics_reporter> http_analytics_reporter::create(
    reporter_environment environment, std::shared_ptr<spdlog::logger> log) {
  return std::shared_ptr<http_analytics_reporter>(
      new http_analytics_reporter(std::move(environment), std::move(log)));
}

// m_local_id is computed in the initializer list from m_env.uid, which works because m_env is
// declared before m_local_id.
http_analytics_reporter::http_analytics_reporter(reporter_environment environment,
                                                 std::shared_ptr<spdlog::logger> log)
    : m_env(std::move(environment)), m_log(std::move(log)), m_local_id(local_id_for(m_env.uid)) {
  // Everything below, the resolver, the sender and the id timer, runs on this context, so a
  // missing one is refused before anything is built.
  if (!m_env.network)
    throw std::system_error(std::make_error_code(std::errc::invalid_argument),
                            "no network context");
  if (!m_env.resolver) m_env.resolver = std::make_shared<pelmo::net::resolver>(*m_env.network);
  m_sender = http_report::create(*m_env.network, m_env.resolver, m_env.sender_log);
}

// stop_id_timer runs even when already stopped, so a timer is never left armed with a handler that
// could reach this object.
http_analytics_reporter::~http_analytics_reporter() {
  std::lock_guard<std::mutex> lock(m_mutex);
  if (m_running) stop_locked();
  stop_id_timer();
}

std::string http_analytics_reporter::channel_for_reports() const {
  return is_accepted_channel_id(m_env.channel.channel_id) ? m_env.channel.channel_id : "unknown";
}

// A null object becomes an empty object so the channel can be written into it; the caller's JSON
// is copied, not changed.
nlohmann::json http_analytics_reporter::json_with_channel(const nlohmann::json& object) const {
  nlohmann::json copy = object.is_null() ? nlohmann::json::object() : object;
  channel_attribution::write_channel_id(copy, m_env.channel);
  return copy;
}

void http_analytics_reporter::report_event(const std::string& name, const nlohmann::json& object,
                                           int id) {
  std::lock_guard<std::mutex> lock(m_mutex);
  if (!m_running) return;
  // Errors while building or sending the payload are logged and swallowed, so report_event never
  // throws to its caller.
  try {
    report_or_postpone(
        std::make_unique<nubel_ping_payload>("web_" + name, json_with_channel(object), id));
  } catch (const std::exception& e) {
    m_log->error("Failed to send report: {}", e.what());
  }
}

// Unlike the other reports, metrics are never postponed: they always carry the local id and go out
// at once. The result is false when stopped or when sending throws.
bool http_analytics_reporter::report_metrics(const nlohmann::json& object, int id,
                                             std::function<void(bool delivered)> completion) {
  std::lock_guard<std::mutex> lock(m_mutex);
  if (!m_running) return false;
  nlohmann::json extra = object.is_null() ? nlohmann::json::object() : object;
  // Channel fields are written only into objects; a non-null value of another JSON kind is sent as
  // given.
  if (extra.is_object()) channel_attribution::write_json_fields(extra, m_env.channel);
  nubel_ping_payload payload("client_metrics_full", std::move(extra), id);
  payload.set_client_id(m_local_id);
  http_report::completion done;
  if (completion) {
    // The completion holds only a weak reference to m_alive; after stop_locked resets it, lock()
    // fails and the caller's completion is skipped.
    std::weak_ptr<int> alive = m_alive;
    done = [alive, completion = std::move(completion)](bool ok) {
      if (alive.lock()) completion(ok);
    };
  }
  m_log->debug("reporting {} with installation ID", payload.kind_name());
  return send_payload(payload, std::move(done));
}

void http_analytics_reporter::report_ga_event(bool interactive, const std::string& category,
                                              const std::string& action, const std::string& label,
                                              bool value) {
  std::lock_guard<std::mutex> lock(m_mutex);
  // Events are dropped, not postponed, when the send_analytics callback is missing or returns
  // false.
  if (!m_running || !m_env.send_analytics || !m_env.send_analytics()) return;
  // No callback means every event is sampled; a negative percent is clamped before the unsigned
  // cast, so -5 becomes 0.
  const int percent = m_env.sample_percent ? m_env.sample_percent() : 100;
  report_or_postpone(std::make_unique<ga_payload>(
      m_installation_id, static_cast<unsigned>(percent < 0 ? 0 : percent), interactive, category,
      action, label, value, channel_for_reports()));
}

void http_analytics_reporter::report_cfu() {
  std::lock_guard<std::mutex> lock(m_mutex);
  if (!m_running) return;
  report_or_postpone(
      std::make_unique<cfu_legacy_payload>(m_installation_id, m_local_id, channel_for_reports()));
}

void http_analytics_reporter::configure_periodic_report(int hours) {
  std::lock_guard<std::mutex> lock(m_mutex);
  // Once scheduled, later calls are ignored, so the first call's hours stay in force.
  if (!m_running || m_periodic_state == periodic_state::scheduled) return;
  switch (check_installation_id(false)) {
    // check_installation_id(false) has already started the id timer here; the remembered hours are
    // used when the id is first found.
    case id_check::not_found:
      m_log->debug("periodic report configuration postponed");
      m_periodic_hours = hours;
      m_periodic_state = periodic_state::postponed;
      break;
    case id_check::found_first_time:
      schedule_periodic_report(hours);
      break;
    case id_check::already_found:
      break;
  }
}

// Forces a decision: the timer is stopped, the store is asked once more, and the local id is used
// if it still has nothing. Then every postponed payload is sent.
void http_analytics_reporter::flush() {
  std::lock_guard<std::mutex> lock(m_mutex);
  if (!m_running) return;
  m_log->debug("Flushing reports");
  if (m_id_timer_running) stop_id_timer();
  if (m_installation_id.empty()) {
    refresh_store_client_id();
    if (m_installation_id.empty()) adopt_local_id();
    resolve_postponed();
  }
}

// The sender is copied under the mutex and waited on without it, so reports and the id timer
// handler can still run during the wait. Returns true at once when stopped.
bool http_analytics_reporter::wait_for_pending(int milliseconds) {
  std::shared_ptr<http_report> sender;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_running || !m_sender) return true;
    sender = m_sender;
  }
  return sender->wait_idle(milliseconds);
}

void http_analytics_reporter::stop() {
  std::lock_guard<std::mutex> lock(m_mutex);
  if (m_running) stop_locked();
}

// Caller holds m_mutex. m_alive is reset first so no metrics completion reaches its caller once
// stopping has begun.
void http_analytics_reporter::stop_locked() {
  m_alive.reset();
  if (m_id_timer_running) stop_id_timer();
  m_log->debug("stopping");
  m_sender->stop();
  m_running = false;
}

// A store id found earlier is final and the store is not asked again. A local id is re-checked on
// every call, so a store id that appears later replaces it and counts as found for the first time.
http_analytics_reporter::id_check http_analytics_reporter::check_installation_id(
    bool accept_local) {
  if (!m_installation_id.empty() && m_source != id_source::local) {
    m_log->debug("{} ID {}", "GA", "already found");
    return id_check::already_found;
  }
  refresh_store_client_id();
  id_check answer = id_check::not_found;
  const char* status = "not found";
  if (m_source == id_source::store) {
    status = "found first time";
    // Reports queued while the id was unknown go out before the caller's own payload, which keeps
    // their order.
    resolve_postponed();
    answer = id_check::found_first_time;
  } else if (m_source == id_source::local) {
    status = "already found";
    answer = id_check::already_found;
  } else if (!accept_local) {
    // Only the first miss starts the timer; later misses leave the running timer alone.
    if (!m_id_timer_running) start_id_timer();
  } else {
    adopt_local_id();
    status = "found first time";
    resolve_postponed();
    answer = id_check::found_first_time;
  }
  m_log->debug("{} ID {}", source_word(answer != id_check::not_found, m_source == id_source::local),
               status);
  return answer;
}

// An empty answer keeps the current id and source, so a local id is never cleared by it.
void http_analytics_reporter::refresh_store_client_id() {
  const std::string id = m_env.client_id ? m_env.client_id() : std::string();
  if (id.empty()) return;
  m_installation_id = id;
  m_source = id_source::store;
}

// m_source becomes local only when the local id is non-empty; otherwise it stays none.
void http_analytics_reporter::adopt_local_id() {
  m_installation_id = m_local_id;
  if (!m_installation_id.empty()) m_source = id_source::local;
}

// Returns true when sent and false when queued; a queued payload gets its client id later, in
// resolve_postponed.
bool http_analytics_reporter::report_or_postpone(std::unique_ptr<http_report_payload> payload) {
  const id_check answer = check_installation_id(false);
  if (answer == id_check::not_found) {
    m_log->debug("postponing {} report", payload->kind_name());
    m_postponed.push_back(std::move(payload));
    return false;
  }
  // The first time the id is known, a postponed periodic schedule is started before this payload
  // goes out.
  if (answer == id_check::found_first_time) schedule_if_postponed();
  payload->set_client_id(m_installation_id);
  m_log->debug("reporting {}", payload->kind_name());
  send_payload(*payload, {});
  return true;
}

// Caller holds m_mutex. Drains the queue front to back, stamping each payload with the current id.
void http_analytics_reporter::resolve_postponed() {
  m_log->debug("Resolving postponed payloads");
  int count = 0;
  while (!m_postponed.empty()) {
    std::unique_ptr<http_report_payload> payload = std::move(m_postponed.front());
    m_postponed.pop_front();
    m_log->debug("Reporting postponed payload {}", ++count);
    payload->set_client_id(m_installation_id);
    send_payload(*payload, {});
  }
}

// Returns false, calling done(false) when it is set, for a GA payload that cannot be converted.
// Returns false without calling done when sending throws.
bool http_analytics_reporter::send_payload(http_report_payload& payload,
                                           http_report::completion done) {
  try {
    m_log->debug("Reporting payload {}", payload.body());
    if (m_source == id_source::local && payload.is_ga()) {
      // The body is prefixed with '?' so parse_form can read it as a query string.
      form_fields form = parse_form("?" + payload.body());
      const std::string& ec = form["ec"];
      const std::string& ea = form["ea"];
      const std::string& el = form["el"];
      const std::string& ev = form["ev"];
      // Conversion needs category, action and label all present and a value of exactly "1" or "0".
      if (ec.empty() || ea.empty() || el.empty() || (ev != "1" && ev != "0")) {
        if (done) done(false);
        return false;
      }
      // The four fields join into the event name, e.g. ec=app, ea=start, el=ui, ev=1 gives
      // "app.start.ui.1".
      nubel_ping_payload converted(ec + "." + ea + "." + el + "." + ev,
                                   json_with_channel(nlohmann::json()), nubel_id);
      m_sender->send(converted, std::move(done));
      return true;
    }
    m_sender->send(payload, std::move(done));
    return true;
  } catch (const std::exception& e) {
    m_log->error("Failed to send report: {}", e.what());
    return false;
  }
}

void http_analytics_reporter::schedule_periodic_report(int hours) {
  m_log->debug("Preparing periodic reporting");
  http_report_user_context context{m_installation_id, m_local_id, channel_for_reports()};
  // The period is hours times periodic_unit, e.g. 24 with the default one-hour unit gives a
  // 24-hour period. The ids and channel are captured now. The state becomes scheduled only if the
  // sender accepted the job, which fails once it is stopped.
  if (m_sender->schedule_periodic(hours * m_env.periodic_unit, make_periodic_cfu_payload,
                                  std::move(context)))
    m_periodic_state = periodic_state::scheduled;
}

void http_analytics_reporter::schedule_if_postponed() {
  if (m_periodic_state == periodic_state::postponed) schedule_periodic_report(m_periodic_hours);
}

// Any previous timer is replaced. The expiry is absolute, one period from now, and the tick count
// restarts at zero.
void http_analytics_reporter::start_id_timer() {
  try {
    m_log->debug("Starting timer");
    stop_id_timer();
    m_id_timer = std::make_shared<boost::asio::steady_timer>(*m_env.network);
    m_id_timer_expiry = std::chrono::steady_clock::now() + m_env.id_timer_period;
    m_id_ticks = 0;
    m_id_timer_running = true;
    wait_id_timer();
  } catch (const std::exception& e) {
    // Clearing the flag lets a later id check try to start a timer again.
    m_id_timer_running = false;
    m_log->error("can't create id check timer: {}", e.what());
  }
}

// The timer is touched only on the network thread; its handler holds a weak
// reference, so a reporter gone meanwhile is never reached.
void http_analytics_reporter::wait_id_timer() {
  std::weak_ptr<http_analytics_reporter> weak = weak_from_this();
  auto timer = m_id_timer;
  const auto expiry = m_id_timer_expiry;
  // The timer is armed on the network thread. The expiry is copied here because m_id_timer_expiry
  // is only read and written under the mutex.
  boost::asio::post(*m_env.network, [weak, timer, expiry] {
    timer->expires_at(expiry);
    timer->async_wait([weak, timer](const boost::system::error_code&) {
      auto self = weak.lock();
      if (!self) return;
      std::lock_guard<std::mutex> lock(self->m_mutex);
      // A timer that was stopped or replaced meanwhile has nothing to say.
      if (self->m_id_timer == timer) self->on_id_timer();
    });
  });
}

// Runs under m_mutex on the network thread. Local ids are accepted only once m_id_ticks exceeds 4:
// with the default 10 s period, the sixth firing, at 60 s, adopts the local id.
void http_analytics_reporter::on_id_timer() {
  if (!m_running) return;
  switch (check_installation_id(m_id_ticks > 4)) {
    case id_check::found_first_time:
      schedule_if_postponed();
      stop_id_timer();
      break;
    case id_check::not_found:
      ++m_id_ticks;
      // Each expiry is the previous one plus a period, not now plus a period, so a late handler
      // does not shift the later ticks.
      m_id_timer_expiry += m_env.id_timer_period;
      wait_id_timer();
      break;
    // The id was already settled elsewhere, for example by flush, so the timer is simply not
    // rearmed.
    case id_check::already_found:
      break;
  }
}

// Moving the timer out of m_id_timer makes a handler that is already queued fail its identity
// check. The cancel is posted because the timer is touched only on the network thread.
void http_analytics_reporter::stop_id_timer() {
  if (!m_id_timer) {
    m_id_timer_running = false;
    return;
  }
  m_log->debug("Stopping timer");
  auto timer = std::move(m_id_timer);
  boost::asio::post(*m_env.network, [timer] { timer->cancel(); });
  m_id_timer_running = false;
}

}  // namespace pelmo::telemetry
