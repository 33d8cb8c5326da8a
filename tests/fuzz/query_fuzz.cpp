// The web API's query string: the "&s=NAME&v=VALUE" settings pairs and the values
// they would hand the engine, the argument readers and the rest of the web text
// readers, credentials in the query, and the JSON answer built from what the
// query carried.
#include <cstdint>
#include <cstring>
#include <string>

#include <civetweb.h>
#include <libtorrent/settings_pack.hpp>

#include "engine/engine_setting_limits.hpp"
#include "serving/auth.hpp"
#include "serving/launch_codes.hpp"
#include "serving/request_credentials.hpp"
#include "serving/sign_in_throttle.hpp"
#include "session/web_text.hpp"
#include "tests/fuzz/fuzz_support.hpp"
#include "webui/settings_table.hpp"
#include "webui/webui_reply.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string input = fuzz::text_of(data, size);
  // The server hands handlers a C string: it ends at the first NUL.
  const char* query = input.c_str();

  lt::settings_pack pack;
  pelmo::webui::webui_reply reply = pelmo::webui::make_webui_reply();
  for (const pelmo::webui::setting_pair& pair : pelmo::webui::parse_setting_pairs(query)) {
    if (!pair.decoded) FUZZ_CHECK(pair.value.empty());
    const int index = pelmo::webui::engine_index_of_web_name(pair.name);
    if (index >= 0 && pelmo::webui::set_web_setting(pack, index, pair.value)) {
      if (pelmo::webui::web_setting_type(index) == 2)
        FUZZ_CHECK(pelmo::engine::acceptable_text(pair.value));
      reply["set"].push_back({pair.name, pelmo::webui::web_setting_value(pack, index)});
    } else {
      reply["refused"].push_back(pair.name);
    }
  }
  // Whatever was taken is a value the engine may get.
  lt::settings_pack taken = pack;
  FUZZ_CHECK(pelmo::engine::drop_unacceptable_engine_settings(taken, nullptr) == 0);

  for (const auto& [name, value] : pelmo::session::parse_query_args(input))
    reply["args"][name] = value;
  static const char* const names[] = {"action", "list", "cid", "p", "hash", "token", "localauth"};
  for (const char* name : names) {
    std::string value;
    const bool found = pelmo::session::read_query_var(query, name, 10, value);
    if (found) FUZZ_CHECK(!value.empty() && value.size() < 10);
    // The server library's own reader agrees.
    char buffer[10];
    const int length = mg_get_var(query, std::strlen(query), name, buffer, sizeof buffer);
    FUZZ_CHECK(found == (length > 0));
    if (found) FUZZ_CHECK(value == std::string(buffer, static_cast<std::size_t>(length)));
    (void)pelmo::session::query_arg(input, name);
    for (std::string_view v : pelmo::session::values_after_ampersand(query, name)) (void)v;
  }
  // The policies differ only from the first bad escape on.
  const std::string lenient = *pelmo::session::url_decode(input, pelmo::session::decode_leniently);
  const std::string until_bad =
      *pelmo::session::url_decode(input, pelmo::session::decode_until_bad_escape);
  FUZZ_CHECK(lenient.compare(0, until_bad.size(), until_bad) == 0);
  if (const auto strict = pelmo::session::url_decode(input, pelmo::session::decode_or_refuse))
    FUZZ_CHECK(*strict == lenient);
  (void)pelmo::session::url_decode(input, pelmo::session::decode_percent_only);
  const std::optional<std::int64_t> number = pelmo::webui::strict_web_int(input);
  if (number) FUZZ_CHECK(pelmo::webui::strict_web_int(std::to_string(*number)) == number);
  (void)pelmo::session::leading_int(input);
  // Encoding round-trips whatever the bytes; a text the strict decoder takes is
  // exactly what the encoder writes for its bytes.
  FUZZ_CHECK(pelmo::session::url_decode(pelmo::session::percent_encode(input),
                                        pelmo::session::decode_percent_or_refuse) == input);
  std::string bytes;
  FUZZ_CHECK(pelmo::session::base64_decode(pelmo::session::base64_encode(input), bytes) &&
             bytes == input);
  if (pelmo::session::base64_decode(input, bytes))
    FUZZ_CHECK(pelmo::session::base64_encode(bytes) == input);
  (void)pelmo::session::base64_decode_lenient(input);
  (void)pelmo::session::cookie_value(input, "GUID", ";&");
  if (const auto parts = pelmo::session::multipart_parts(input, "b"))
    for (const pelmo::session::multipart_part& part : *parts)
      (void)pelmo::session::part_field_name(part.headers);

  // Credentials from the query and from an authorization header made of it.
  static pelmo::serving::sign_in_throttle throttle{pelmo::serving::throttle_limits{}};
  static pelmo::serving::launch_codes codes;
  static pelmo::serving::auth users("fuzz", throttle, codes);
  (void)pelmo::serving::find_request_permissions(nullptr, query, "127.0.0.1", users);
  (void)pelmo::serving::find_request_permissions(query, nullptr, "10.0.0.1", users);

  // Every answer parses back, whatever bytes the query carried.
  const std::string body = pelmo::webui::serialize_webui_reply(reply, "action", "setsetting");
  FUZZ_CHECK(nlohmann::json::accept(body));
  return 0;
}
