/*
 * Answers the requests a relay carries down the remote link: a three-step SRP sign-in under
 * "/gui/srp/", then, for a browser whose GUID cookie names a signed-in session, the token page and
 * the web API. handle() routes by path and query. srp_user hands out N, g, the salt and a GUID
 * cookie. srp_pub starts a session from the browser's public value, and srp_verify checks its
 * proof, stores the shared key and remembers the GUID as a known browser. dispatch() decrypts a
 * request body with that key at a request sequence that only rises, runs web_api(), then encrypts
 * and hex-encodes the answer at the session's separate answer sequence. Sessions, login work
 * windows and wrong-proof throttles live in memory, the known browsers also in a file, and every
 * entry point asserts serial use through m_caller.
 */
#include "remote/remote_login.hpp"

#include <algorithm>
#include <exception>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <vector>

#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <spdlog/logger.h>
#include <nlohmann/json.hpp>

#include "serving/permissions.hpp"
#include "session/file_helpers.hpp"
#include "session/hex.hpp"
#include "session/synced_file.hpp"
#include "session/web_text.hpp"
#include "storage/save_settings_interface.hpp"
#include "webui/marrowin_webui.hpp"
#include "webui/webui_reply.hpp"

namespace pelmo::remote {

namespace http = boost::beast::http;

namespace {

constexpr const char* login_user_key = "webui.dravis_username";
constexpr const char* login_password_key = "webui.dravis_password";

// Fills `size` bytes from OpenSSL's private generator; when it fails this throws instead of
// returning the buffer, so the constructor and each login step fail with it.
std::string random_bytes(std::size_t size) {
  std::string out(size, '\0');
  if (RAND_priv_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(size)) != 1)
    throw std::runtime_error("no random bytes");
  return out;
}

// Sets status and body together, so the callers' `return answer(...)` leaves a handler at once
// with the response filled.
void answer(relay_response& response, http::status status, std::string body) {
  response.result(status);
  response.body() = std::move(body);
}

// Each number goes in as a JSON string of decimal digits, e.g. {"12","5"} dumps to ["12","5"], so
// values wider than a JSON number keep every digit.
std::string json_numbers(std::initializer_list<std::string> numbers) {
  nlohmann::json array = nlohmann::json::array();
  for (const std::string& n : numbers) array.push_back(n);
  return array.dump();
}

// Strict unsigned decimal: empty text, a sign, any non-digit or more than 20 characters fails. The
// check before each step refuses overflow: at value 1844674407370955161 with digit 6, (UINT64_MAX
// - 6) / 10 is 1844674407370955160, below the value, so "18446744073709551616" fails while
// "18446744073709551615" passes.
bool parse_u64(const std::string& text, std::uint64_t& out) {
  if (text.empty() || text.size() > 20) return false;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    if (value > (UINT64_MAX - digit) / 10) return false;
    value = value * 10 + digit;
  }
  out = value;
  return true;
}

// An absent header reads as empty, which the callers take as missing (e.g. "No GUID").
std::string header_of(const relay_request& request, http::field field) {
  const auto it = request.find(field);
  return it == request.end() ? std::string() : std::string(it->value());
}

// The login's cookie; the relay may join cookies with "&" as well as ";".
std::string guid_of(const relay_request& request) {
  return pelmo::session::cookie_value(header_of(request, http::field::cookie), "GUID", ";&");
}

// The relay's rule for its query: the scan ends at a piece without "=".
std::optional<std::string_view> relay_value(std::string_view query, std::string_view name) {
  return pelmo::session::first_query_value(query, name, pelmo::session::name_match::exact,
                                           pelmo::session::bare_piece::ends_scan);
}

std::string relay_arg(std::string_view query, std::string_view name) {
  return std::string(relay_value(query, name).value_or(std::string_view()));
}

bool hex_decode(const std::string& text, std::string& out) {
  // Odd length fails before decoding; otherwise `out` is sized to half the text and from_hex
  // decides the rest.
  if (text.size() % 2 != 0) return false;
  out.resize(text.size() / 2);
  return pelmo::session::from_hex(text, out.data(), out.size());
}

// A GUID the browsers file can carry: a cookie value of visible characters.
bool storable_guid(std::string_view guid) {
  // Refuses empty text, more than 256 characters, and any space, control or non-ASCII byte, so one
  // GUID can never span or break a line of the file.
  if (guid.empty() || guid.size() > 256) return false;
  return std::all_of(guid.begin(), guid.end(), [](char c) { return c > ' ' && c < 0x7f; });
}

// More than known_browsers of the longest GUIDs ever need.
constexpr int known_file_limit = 1 << 20;

// The one key of the account's wrong proofs.
constexpr const char* account_key = "account";

// The throttle's key table holds at least one key: the account throttle is built for its single
// account_key, the known-browser one for a key per remembered GUID.
pelmo::serving::throttle_limits proof_limits(const login_limits& limits, std::size_t keys) {
  pelmo::serving::throttle_limits out;
  out.free_failures = limits.account_free_failures;
  out.first_wait = limits.login_backoff;
  out.max_wait = limits.login_backoff_max;
  out.max_keys = std::max<std::size_t>(keys, 1);
  out.now = limits.now;
  return out;
}

}  // namespace

// Salt and token are fresh random bytes for each object, so every verifier and the token page
// differ from one object to the next; random_bytes throwing fails the construction.
remote_login::remote_login(pelmo::storage::save_settings_interface* settings,
                           pelmo::webui::marrowin_webui* webui, login_limits limits,
                           std::shared_ptr<spdlog::logger> log)
    : m_settings(settings),
      m_webui(webui),
      m_limits(limits),
      m_log(std::move(log)),
      m_account_failures(proof_limits(m_limits, 1)),
      m_known_failures(proof_limits(m_limits, m_limits.known_browsers)) {
  const std::string salt = random_bytes(salt_size);
  m_salt = bn_from_bytes(salt.data(), salt.size());
  const std::string token = random_bytes(32);
  m_token = pelmo::session::to_hex(token.data(), token.size());
  // A salt number that could not be made fails construction as out of memory.
  if (!m_salt) throw std::bad_alloc();
  // The known browsers are read from the file only here, before any request is handled.
  load_known();
}

void remote_login::handle(const std::string& path, const std::string& query,
                          const relay_request& request, relay_response& response) {
  PELMO_ASSERT_SERIAL(m_caller);
  // Under "/gui/srp/", the first of "user", "pub", "verify" present in the query picks the step,
  // checked in that order; a query with none of them gets 400. Every other path goes to
  // dispatch().
  if (path == "/gui/srp/") {
    if (relay_value(query, "user"))
      srp_user(request, response);
    else if (relay_value(query, "pub"))
      srp_pub(query, request, response);
    else if (relay_value(query, "verify"))
      srp_verify(query, request, response);
    else
      answer(response, http::status::bad_request, "");
    return;
  }
  dispatch(path, request, response);
}

std::size_t remote_login::session_count() const {
  PELMO_ASSERT_SERIAL(m_caller);
  return m_sessions.size();
}

remote_login::clock::time_point remote_login::now() const {
  // An injected clock in the limits, when set, replaces the steady clock for every session and
  // window time.
  return m_limits.now ? m_limits.now() : clock::now();
}

// Drops every session idle longer than session_idle, signed in or not; callers run it before each
// lookup, so an expired session reads as absent.
void remote_login::expire_sessions(clock::time_point now) {
  for (auto it = m_sessions.begin(); it != m_sessions.end();) {
    if (now - it->second.last_used > m_limits.session_idle)
      it = m_sessions.erase(it);
    else
      ++it;
  }
}

remote_login::srp_session* remote_login::session_for(const std::string& guid,
                                                     clock::time_point now) {
  auto it = m_sessions.find(guid);
  if (it == m_sessions.end()) {
    // A full table makes room by dropping the session, not signed in, that has
    // been unused for longest, a stranger's before a known browser's; the
    // owner's signed-in sessions are never pushed out, nor by a stranger a known
    // browser's session that is signing in.
    if (m_sessions.size() >= m_limits.max_sessions) {
      const bool newcomer_known = known_browser(guid);
      auto victim = m_sessions.end();
      bool victim_known = false;
      for (auto s = m_sessions.begin(); s != m_sessions.end(); ++s) {
        // Candidates skip signed-in sessions and, when the newcomer is a stranger, known browsers'
        // sessions. A stranger's session wins over a known one, then the older last_used: with a
        // stranger idle 10 s and a known browser idle 60 s, the stranger's goes.
        if (s->second.logged_in) continue;
        const bool s_known = known_browser(s->first);
        if (s_known && !newcomer_known) continue;
        if (victim == m_sessions.end() || (victim_known && !s_known) ||
            (victim_known == s_known && s->second.last_used < victim->second.last_used)) {
          victim = s;
          victim_known = s_known;
        }
      }
      // No candidate: the newcomer gets no session (null) instead of displacing anyone.
      if (victim == m_sessions.end()) return nullptr;
      m_sessions.erase(victim);
    }
    it = m_sessions.emplace(guid, srp_session{}).first;
  }
  // New and found sessions alike are touched, so the idle expiry counts from this call.
  it->second.last_used = now;
  return &it->second;
}

bool remote_login::take_login_work(work_window& window, clock::time_point now) {
  // A fixed window: once login_work_window has passed since its start, the count restarts at zero,
  // and within it at most login_work_budget calls succeed. With a budget of 3, the fourth call in
  // one window returns false until the window rolls over.
  if (now - window.start >= m_limits.login_work_window) {
    window.start = now;
    window.used = 0;
  }
  if (window.used >= m_limits.login_work_budget) return false;
  ++window.used;
  return true;
}

bool remote_login::known_browser(const std::string& guid) const {
  // An empty GUID is never known; otherwise a linear search of the list.
  return !guid.empty() && std::find(m_known.begin(), m_known.end(), guid) != m_known.end();
}

void remote_login::remember(const std::string& guid) {
  // Moves `guid` to the back as the most recent, dropping from the front past known_browsers; a
  // GUID already at the back skips both the search and the file write.
  if (!m_known.empty() && m_known.back() == guid) return;
  const auto it = std::find(m_known.begin(), m_known.end(), guid);
  if (it != m_known.end()) m_known.erase(it);
  m_known.push_back(guid);
  while (m_known.size() > m_limits.known_browsers) m_known.pop_front();
  save_known();
}

void remote_login::load_known() {
  if (m_limits.known_browsers_file.empty()) return;
  std::vector<char> bytes;
  std::error_code ec;
  const pelmo::session::load_file_result read =
      pelmo::session::load_file(m_limits.known_browsers_file, bytes, ec, known_file_limit);
  if (read == pelmo::session::load_file_result::not_own_file && m_log) {
    // Someone else's GUIDs would skip the strangers' count: none are taken from it.
    m_log->warn("set aside {}: {}, not a file of ours; no browser is known from it",
                m_limits.known_browsers_file, ec.message());
  }
  // Any result but ok leaves the list as it was, empty at construction.
  if (read != pelmo::session::load_file_result::ok) return;
  std::string_view text(bytes.data(), bytes.size());
  // Line by line; lines storable_guid refuses are skipped, and a repeated GUID moves to its later
  // position, so the file's last order wins before the trim keeps the last known_browsers.
  while (!text.empty()) {
    const auto end = text.find('\n');
    const std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    if (!storable_guid(line)) continue;
    const auto it = std::find(m_known.begin(), m_known.end(), line);
    if (it != m_known.end()) m_known.erase(it);
    m_known.emplace_back(line);
  }
  while (m_known.size() > m_limits.known_browsers) m_known.pop_front();
}

void remote_login::save_known() const {
  if (m_limits.known_browsers_file.empty()) return;
  std::vector<char> bytes;
  // One GUID per line, skipping any that load_known would refuse; replace_synced writes the whole
  // file at once.
  for (const std::string& guid : m_known) {
    if (!storable_guid(guid)) continue;
    bytes.insert(bytes.end(), guid.begin(), guid.end());
    bytes.push_back('\n');
  }
  // A file cut short or lost by a power cut would make the owner's browser a
  // stranger again. Either way the list in memory stays.
  std::error_code ec;
  if (!pelmo::session::replace_synced(m_limits.known_browsers_file, bytes, ec) && m_log)
    m_log->warn("could not keep the known browsers in {}: {}", m_limits.known_browsers_file,
                ec.message());
}

void remote_login::srp_user(const relay_request& request, relay_response& response) {
  PELMO_ASSERT_SERIAL(m_caller);
  // N, g and the salt go out as decimal strings, the same for every browser of this object.
  answer(response, http::status::ok,
         json_numbers({bn_to_decimal(srp_n()), bn_to_decimal(srp_g()), bn_to_decimal(salt())}));
  std::string guid = guid_of(request);
  // A known GUID is kept; any other, a missing cookie included, is replaced by 12 random bytes in
  // URL-safe base64.
  if (!known_browser(guid)) guid = pelmo::session::url_safe_base64(random_bytes(12));
  response.set(http::field::set_cookie, "GUID=" + guid + "; path=/");
}

void remote_login::srp_pub(const std::string& query, const relay_request& request,
                           relay_response& response) {
  PELMO_ASSERT_SERIAL(m_caller);
  const std::string guid = guid_of(request);
  if (guid.empty()) return answer(response, http::status::bad_request, "No GUID");
  const clock::time_point now = this->now();
  expire_sessions(now);
  const auto known = m_sessions.find(guid);
  // A session still inside its wait from wrong proofs is refused before any login work is counted.
  if (known != m_sessions.end() && now < known->second.not_before)
    return answer(response, http::status::too_many_requests, "Too many login attempts");
  // Known browsers and strangers draw on separate work windows, so strangers' attempts do not use
  // up a known browser's budget.
  if (!take_login_work(known_browser(guid) ? m_known_work : m_stranger_work, now))
    return answer(response, http::status::too_many_requests, "Too many login attempts");
  srp_session* found = session_for(guid, now);
  if (found == nullptr)
    return answer(response, http::status::service_unavailable, "Too many sessions");
  srp_session& session = *found;

  const std::string pub = relay_arg(query, "pub");
  bn_ptr a_pub = bn_from_decimal(pub);
  // A value longer than srp_pad_size bytes is refused, and the session, possibly just created by
  // session_for, is erased.
  if (a_pub && static_cast<std::size_t>(BN_num_bytes(a_pub.get())) > srp_pad_size) {
    m_sessions.erase(guid);
    return answer(response, http::status::bad_request, "Invalid user public key (too big)");
  }
  bn_ptr rem = secure_bn();
  std::unique_ptr<BN_CTX, void (*)(BN_CTX*)> ctx(BN_CTX_new(), BN_CTX_free);
  // A value that did not parse, or is zero modulo N, is refused the same way.
  if (!a_pub || !rem || !ctx || BN_mod(rem.get(), a_pub.get(), srp_n(), ctx.get()) != 1 ||
      BN_is_zero(rem.get())) {
    m_sessions.erase(guid);
    return answer(response, http::status::bad_request, "Invalid user public key");
  }

  // A new public value starts the login over.
  session.logged_in = false;
  session.key.fill(0);
  session.response_sequence = 0;
  session.next_request_sequence = 0;
  session.a_pub = std::move(a_pub);
  // The verifier is made from the user name and password in the settings at each pub, so changed
  // settings count from the next sign-in.
  session.v = srp_verifier(m_settings->get_str(login_user_key, ""),
                           m_settings->get_str(login_password_key, ""), salt());
  if (!session.v)
    return answer(response, http::status::internal_server_error, "Failed to generate verifier");
  // b is 128 random bytes reduced modulo N; the raw bytes are wiped once turned into a number.
  std::string secret = random_bytes(128);
  session.b = bn_from_bytes(secret.data(), secret.size());
  OPENSSL_cleanse(secret.data(), secret.size());
  bn_ptr b_pub;
  if (session.b && BN_mod(session.b.get(), session.b.get(), srp_n(), ctx.get()) == 1)
    b_pub = srp_server_public(session.b.get(), session.v.get());
  if (!b_pub)
    return answer(response, http::status::internal_server_error, "Failed to generate verifier");
  answer(response, http::status::ok, json_numbers({bn_to_decimal(b_pub.get())}));
}

void remote_login::srp_verify(const std::string& query, const relay_request& request,
                              relay_response& response) {
  PELMO_ASSERT_SERIAL(m_caller);
  const std::string guid = guid_of(request);
  if (guid.empty()) return answer(response, http::status::bad_request, "No GUID");
  const clock::time_point now = this->now();
  expire_sessions(now);
  auto it = m_sessions.find(guid);
  // Needs a session that went through pub with all three values; a wrong proof clears them, so
  // another verify without a new pub gets 404.
  if (it == m_sessions.end() || !it->second.v || !it->second.a_pub || !it->second.b)
    return answer(response, http::status::not_found, "User session not found");
  srp_session& session = it->second;
  session.last_used = now;
  // A browser that signed in before waits only on its own wrong proofs.
  const bool returning = known_browser(guid);
  // A known browser is held only by its own GUID's throttle; a stranger by the single account-wide
  // one, which every wrong proof feeds, a known browser's included.
  const clock::duration held =
      returning ? m_known_failures.wait({guid}) : m_account_failures.wait({account_key});
  if (now < session.not_before || held > clock::duration::zero() ||
      !take_login_work(returning ? m_known_work : m_stranger_work, now))
    return answer(response, http::status::too_many_requests, "Too many login attempts");

  const std::string user = m_settings->get_str(login_user_key, "");

  bn_ptr proof_number = bn_from_decimal(relay_arg(query, "verify"));
  // A proof wider than 160 bits is refused and its session erased; a narrower one is left-padded
  // with zeros to the digest size.
  if (!proof_number || BN_num_bits(proof_number.get()) > 160) {
    m_sessions.erase(it);
    return answer(response, http::status::bad_request, "Invalid proof (wrong length)");
  }
  digest proof{};
  BN_bn2binpad(proof_number.get(), proof.data(), static_cast<int>(proof.size()));

  bn_ptr b_pub = srp_server_public(session.b.get(), session.v.get());
  const std::optional<digest> key =
      b_pub ? srp_session_key(session.a_pub.get(), b_pub.get(), session.b.get(), session.v.get())
            : std::nullopt;
  if (!key)
    return answer(response, http::status::internal_server_error, "Could not compute host key");
  const digest expected = srp_client_proof(user, salt(), session.a_pub.get(), b_pub.get(), *key);
  // CRYPTO_memcmp compares in time that does not depend on where the bytes differ.
  if (CRYPTO_memcmp(expected.data(), proof.data(), proof.size()) != 0) {
    // The session starts over (a new "pub"), after a wait that grows with its
    // wrong proofs; other sessions go on as before.
    ++session.failures;
    if (returning) m_known_failures.failed({guid});
    m_account_failures.failed({account_key});
    auto wait = m_limits.login_backoff;
    // The session's wait doubles per wrong proof from login_backoff, capped at login_backoff_max:
    // with 1 s and 8 s, failures 1 to 5 wait 1, 2, 4, 8 and 8 s.
    for (int i = 1; i < session.failures && wait < m_limits.login_backoff_max; ++i) wait *= 2;
    session.not_before = now + std::min(wait, m_limits.login_backoff_max);
    session.a_pub.reset();
    session.b.reset();
    session.v.reset();
    return answer(response, http::status::bad_request, "Invalid SRP proof");
  }
  // The counts stay: a sign-in gives guessers no fresh attempts.
  remember(guid);
  session.key = *key;
  session.logged_in = true;
  // The host proof goes back so the browser can check that this side holds the same key.
  const digest host_proof = srp_host_proof(session.a_pub.get(), proof, *key);
  bn_ptr host_number = bn_from_bytes(host_proof.data(), host_proof.size());
  answer(response, http::status::ok, json_numbers({bn_to_decimal(host_number.get())}));
}

void remote_login::dispatch(const std::string& path, const relay_request& request,
                            relay_response& response) {
  PELMO_ASSERT_SERIAL(m_caller);
  // A private-network preflight is granted before the GUID check, so even a refused answer carries
  // the header.
  if (request.find("Access-Control-Request-Private-Network") != request.end())
    response.set("Access-Control-Allow-Private-Network", "true");
  const std::string guid = guid_of(request);
  if (guid.empty()) return answer(response, http::status::bad_request, "No GUID");
  const clock::time_point now = this->now();
  expire_sessions(now);
  auto it = m_sessions.find(guid);
  if (it == m_sessions.end() || !it->second.logged_in)
    return answer(response, http::status::not_found, "User session not found");
  srp_session& session = it->second;
  session.last_used = now;

  // A copy whose body is replaced by the plain text; a request without a body passes on unchanged.
  relay_request plain = request;
  const auto seq_header = request.find("X-Qz-Seq");
  // A body needs an X-Qz-Seq at or above the session's next request sequence, which then moves
  // past the blocks the body used: sequence 5 with a 3-block body sets it to 8, so 5, 6 or 7 are
  // refused afterwards.
  if (!request.body().empty()) {
    // After login every body travels encrypted, at a sequence never used before.
    std::uint64_t sequence = 0;
    if (seq_header == request.end())
      return answer(response, http::status::bad_request, "Encrypted body required");
    if (!parse_u64(std::string(seq_header->value()), sequence) ||
        sequence < session.next_request_sequence)
      return answer(response, http::status::bad_request, "Invalid sequence");
    std::string data;
    if (!hex_decode(request.body(), data))
      return answer(response, http::status::bad_request, "Invalid encoding in request body");
    const std::uint64_t blocks = ctr_blocks(data.size());
    // Refuses a sequence whose blocks would run past UINT64_MAX.
    if (sequence > UINT64_MAX - blocks)
      return answer(response, http::status::bad_request, "Invalid sequence");
    relay_ctr_crypt(data, session.key, sequence, relay_direction::request);
    session.next_request_sequence = sequence + blocks;
    plain.body() = std::move(data);
  }

  std::string body;
  // The token page is encrypted like any other answer, since its body is not empty.
  if (path == "/gui/token.html") {
    body = "<html><div id='token' style='display:none;'>" + m_token + "</div></html>";
  } else if (path == "/gui/") {
    body = web_api(plain, response);
  } else {
    // Unknown paths get 404 with an empty body, which skips the encryption below.
    response.result(http::status::not_found);
  }

  // Answers advance their own sequence, apart from the requests'; the header names the sequence
  // this body was encrypted at before it moves on.
  if (!body.empty()) {
    const std::uint64_t sequence = session.response_sequence;
    response.set("X-qz-seq", std::to_string(sequence));
    relay_ctr_crypt(body, session.key, sequence, relay_direction::answer);
    session.response_sequence += ctr_blocks(body.size());
    body = pelmo::session::to_hex(body.data(), body.size());
  }
  response.body() = std::move(body);
}

std::string remote_login::web_api(const relay_request& request, relay_response& response) {
  pelmo::webui::webui_reply reply = pelmo::webui::make_webui_reply();
  // Only what came encrypted counts: the relay can rewrite the plain query.
  std::string arguments;
  bool token_ok = false;
  // Arguments come only from the multipart body, rebuilt as "&name=value" pairs; a body that does
  // not parse yields no parts and so no token, and gets 403.
  const auto parts = pelmo::session::multipart_parts(
      request.body(),
      pelmo::session::multipart_boundary(header_of(request, http::field::content_type)));
  for (const pelmo::session::multipart_part& part :
       parts ? *parts : std::vector<pelmo::session::multipart_part>()) {
    const std::string_view name = pelmo::session::part_field_name(part.headers);
    if (name.empty()) continue;
    // The token must match in length and content, compared in constant time; it is never passed to
    // the web UI, and a later token part overrides an earlier one.
    if (name == "token") {
      token_ok = part.body.size() == m_token.size() &&
                 CRYPTO_memcmp(part.body.data(), m_token.data(), m_token.size()) == 0;
      continue;
    }
    arguments += "&" + std::string(name) + "=" + std::string(part.body);
  }
  if (!token_ok) {
    response.result(http::status::forbidden);
    return "Invalid token";
  }
  response.set(http::field::content_type, "text/plain");
  // substr(1) drops the leading "&" so the first pair is found by the relay's query rule.
  const std::string action =
      relay_arg(arguments.empty() ? arguments : arguments.substr(1), "action");
  const std::string list = relay_arg(arguments.empty() ? arguments : arguments.substr(1), "list");
  pelmo::webui::webui_raw_members rows;
  try {
    if (action == "add-file") {
      // "add-file" is answered 501 yet still falls through to the list and the serialized reply.
      response.result(http::status::not_implemented);
    } else if (!action.empty()) {
      m_webui->dispatch_action(action, reply, arguments.c_str(), &pelmo::serving::full_permissions);
    }
    // A list is added only when the list argument starts with a positive number.
    if (pelmo::session::leading_int(list) > 0)
      m_webui->list(reply, rows, arguments.c_str(), &pelmo::serving::full_permissions);
  } catch (const pelmo::webui::fetch_wait_refused& e) {
    // Nothing was done: the browser may send it again.
    response.result(http::status::service_unavailable);
    response.set(http::field::retry_after,
                 std::to_string(pelmo::webui::fetch_wait_refused::retry_after_seconds));
    return e.what();
  } catch (const std::exception& e) {
    response.result(http::status::internal_server_error);
    return m_webui->action_failure(e.what());
  }
  // The reply is labelled "list" with the list value when no action came, else "action" with the
  // action's name.
  const pelmo::webui::webui_text body = serialize_webui_reply(
      reply, rows, action.empty() ? "list" : "action", action.empty() ? list : action);
  return std::string(body.data(), body.size());
}

}  // namespace pelmo::remote
