/*
 * Builds the HTTP report payloads: an analytics event form, a JSON event ping and a legacy
 * update-check URL, along with form encoding and parsing helpers and system details. Each payload
 * derives its URL and body from its fields. The form and the check URL are built in the
 * constructor; the ping body is built on the first body() call. set_client_id() rebuilds the text
 * so it carries the new id. The ping's client id lives in one process-wide string that
 * set_nubel_client_id() and every ping share. The OS version and architecture are computed once
 * and cached.
 */
#include "telemetry/report_payloads.hpp"

#include <sys/utsname.h>

#include <chrono>
#include <mutex>
#include <sstream>

#include "session/endpoints.hpp"
#include "session/hex.hpp"
#include "session/system_info.hpp"
#include "session/thread_checker.hpp"
#include "session/utf_text.hpp"
#include "session/version.hpp"
#include "session/web_text.hpp"
#include "telemetry/channel_attribution.hpp"

namespace pelmo::telemetry {

namespace {

constexpr const char* product_short_name = "pelmo";
// The analytics property this program reports to.
constexpr const char* analytics_tracking_id = "UA-91473551-7";

// A single function-local static holds the id for the whole process; nothing here locks it.
std::string& nubel_client_id_storage() {
  static std::string id;
  return id;
}

std::string channel_or_unknown(const std::string& channel) {
  // Any channel that is not accepted is reported as "unknown".
  return is_accepted_channel_id(channel) ? channel : "unknown";
}

std::string form_unescape(std::string_view text) {
  return *pelmo::session::url_decode(text, pelmo::session::decode_percent_only);
}

// Empty values are skipped; the first pair is preceded by `first_separator` and later ones by "&",
// in the container's order. E.g. a=1, b empty, c=2 with "?" gives "?a=1&c=2".
std::string joined_pairs(const form_fields& fields, const char* first_separator) {
  std::string out;
  for (const auto& [key, value] : fields) {
    if (value.empty()) continue;
    out += out.empty() ? first_separator : "&";
    out += pelmo::session::percent_encode(key) + "=" + pelmo::session::percent_encode(value);
  }
  return out;
}

std::int64_t now_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

// Packs major<<25, minor<<21, patch<<17, plus build; e.g. 1.2.3 build 5 gives
// 33554432+4194304+393216+5 = 38141957.
std::int64_t packed_client_version() {
  return (std::int64_t{PELMO_VERSION_MAJOR} << 25) + (std::int64_t{PELMO_VERSION_MINOR} << 21) +
         (std::int64_t{PELMO_VERSION_PATCH} << 17) + PELMO_VERSION_BUILD;
}

// The low 17 bits, which hold the build when it is below 131072.
std::int64_t client_build_number() { return packed_client_version() & 0x1ffff; }

void set_nubel_client_id(const std::string& id) { nubel_client_id_storage() = id; }
std::string nubel_client_id() { return nubel_client_id_storage(); }

std::string encode_form_fields(const form_fields& fields) { return joined_pairs(fields, ""); }

std::string encode_query(const form_fields& fields) { return joined_pairs(fields, "?"); }

form_fields parse_form(const std::string& text) {
  form_fields fields;
  // Everything up to the first '&' or '?' is skipped, so "a=1" alone gives nothing; "x?a=1&b=&c"
  // gives only a=1, because pieces without '=' or without a value are dropped and later duplicates
  // overwrite earlier ones.
  const std::size_t first = text.find_first_of("&?");
  if (first == std::string::npos) return fields;
  for (std::string_view piece :
       pelmo::session::query_pieces(std::string_view(text).substr(first + 1), "&?")) {
    const std::size_t eq = piece.find('=');
    if (eq != std::string_view::npos && eq + 1 < piece.size())
      fields[form_unescape(piece.substr(0, eq))] = form_unescape(piece.substr(eq + 1));
  }
  return fields;
}

std::string os_version_short() {
  // Keeps major.minor: "5.15.0-91" gives "5.15", and a release with one dot or none is kept whole.
  static const std::string text = [] {
    const std::string release = pelmo::session::os_version_string();
    const std::size_t first = release.find('.');
    if (first == std::string::npos) return release;
    const std::size_t second = release.find('.', first + 1);
    return release.substr(0, second);
  }();
  return text;
}

std::string os_arch_name() {
  static const std::string text = [] {
    struct utsname names {};
    // If uname() fails, the cached value is "unknown" for the rest of the process.
    if (::uname(&names) != 0) return std::string("unknown");
    return std::string(names.machine);
  }();
  return text;
}

// The analytics form.

ga_payload::ga_payload(const std::string& client_id, unsigned sample_percent, bool interactive,
                       const std::string& category, const std::string& action,
                       const std::string& label, bool value, const std::string& channel) {
  m_fields["v"] = "1";
  m_fields["tid"] = analytics_tracking_id;
  m_fields["cid"] = client_id;
  m_fields["t"] = "event";
  m_fields["ec"] = category;
  m_fields["ea"] = action;
  m_fields["el"] = label;
  m_fields["ev"] = value ? "0" : "1";
  m_fields["ni"] = interactive ? "0" : "1";
  m_fields["an"] = product_short_name;
  m_fields["av"] = PELMO_VERSION;
  m_fields["channel_id"] = channel_or_unknown(channel);
  // A sample percent above 100 leaves the "sf" field out.
  if (sample_percent <= 100) m_fields["sf"] = std::to_string(sample_percent);
  m_url =
      pelmo::session::endpoints::get(pelmo::session::endpoints::analytics_collector) + "/collect";
  // The body is encoded once here; set_client_id() re-encodes it.
  m_body = encode_form_fields(m_fields);
}

void ga_payload::set_client_id(const std::string& id) {
  PELMO_ASSERT_SERIAL(m_user);
  m_fields["cid"] = id;
  m_body = encode_form_fields(m_fields);
}

// The nubel ping.

nubel_ping_payload::nubel_ping_payload(const std::string& event_name, nlohmann::json extra,
                                       int product)
    : m_event_name(event_name), m_extra(std::move(extra)), m_created(now_seconds()) {
  m_url = pelmo::session::endpoints::get(pelmo::session::endpoints::nubel_collector) +
          "/e?i=" + std::to_string(product);
}

const std::string& nubel_ping_payload::body() {
  PELMO_ASSERT_SERIAL(m_user);
  // Built lazily, so the client id set in the shared string before the first demand is the one
  // used.
  if (!m_body_built) build_body();
  return m_body;
}

void nubel_ping_payload::build_body() {
  try {
    // A non-object extra throws and is caught below, leaving the body empty and unbuilt, so every
    // body() call retries.
    if (!m_extra.is_null() && !m_extra.is_object()) throw std::invalid_argument("not an object");
    nlohmann::json event = nlohmann::json::object();
    event["h"] = nubel_client_id_storage();
    event["cl"] = product_short_name;
    event["osarch"] = os_arch_name();
    event["osv"] = os_version_short();
    event["ostype"] = "linux";
    event["v"] = packed_client_version();
    event["rev"] = client_build_number();
    event["cts"] = m_created;
    event["eventName"] = m_event_name;
    // Extra keys are written after the fixed ones and override any of the same name; invalid UTF-8
    // strings are replaced, since nlohmann::json::dump() throws on them.
    if (m_extra.is_object()) {
      for (auto it = m_extra.begin(); it != m_extra.end(); ++it) {
        if (it.value().is_string() &&
            !pelmo::session::is_valid_utf8(it.value().get_ref<const std::string&>()))
          event[it.key()] = "invalid_utf8_redacted";
        else
          event[it.key()] = it.value();
      }
    }
    m_body = event.dump();
    m_body_built = true;
  } catch (const std::exception&) {
    // The next demand tries again; the body keeps its previous text.
  }
}

void nubel_ping_payload::set_client_id(const std::string& id) {
  PELMO_ASSERT_SERIAL(m_user);
  nubel_client_id_storage() = id;
  // An unbuilt body needs nothing here, since its first build reads the shared id anyway.
  if (m_body_built) build_body();
}

// The legacy check ping.

cfu_legacy_payload::cfu_legacy_payload(const std::string& installation_id,
                                       const std::string& local_id, const std::string& channel) {
  m_fields["cl"] = product_short_name;
  m_fields["h"] = installation_id;
  m_fields["v"] = std::to_string(packed_client_version());
  m_fields["prodv"] = PELMO_VERSION;
  m_fields["iid"] = local_id;
  m_fields["osv"] = os_version_short();
  m_fields["channel_id"] = channel_or_unknown(channel);
  rebuild();
}

void cfu_legacy_payload::rebuild() {
  // The query starts with "?" unless every field is empty.
  m_query = encode_query(m_fields);
  m_url = pelmo::session::endpoints::get(pelmo::session::endpoints::legacy_check) +
          "/checkupdate.php" + m_query;
}

void cfu_legacy_payload::set_client_id(const std::string& id) {
  PELMO_ASSERT_SERIAL(m_user);
  m_fields["h"] = id;
  rebuild();
}

// The error code is ignored; each call makes a fresh payload from the context's ids and channel.
std::unique_ptr<http_report_payload> make_periodic_cfu_payload(
    const boost::system::error_code&, const http_report_user_context& context) {
  return std::make_unique<cfu_legacy_payload>(context.installation_id, context.local_id,
                                              context.channel);
}

}  // namespace pelmo::telemetry
