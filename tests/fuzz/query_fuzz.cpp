// The web API's query string: the "&s=NAME&v=VALUE" settings pairs and the values
// they would hand the engine, the argument readers, credentials in the query, and
// the JSON answer built from what the query carried.
#include <cstdint>
#include <string>

#include <libtorrent/settings_pack.hpp>

#include "session/engine_setting_limits.hpp"
#include "tests/fuzz/fuzz_support.hpp"
#include "webui/auth.hpp"
#include "webui/settings_table.hpp"
#include "webui/webui_query.hpp"
#include "webui/webui_reply.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string input = fuzz::text_of(data, size);
  // The server hands handlers a C string: it ends at the first NUL.
  const char* query = input.c_str();

  lt::settings_pack pack;
  webui_reply reply = make_webui_reply();
  for (const lt::setting_pair& pair : lt::parse_setting_pairs(query)) {
    if (!pair.decoded) FUZZ_CHECK(pair.value.empty());
    int index = lt::engine_setting_index(pair.name);
    if (const lt::web_setting_rename* r = lt::rename_by_web_name(pair.name))
      index = r->engine_index;
    if (index >= 0 && lt::set_web_setting(pack, index, pair.value)) {
      if (lt::web_setting_type(index) == 2) FUZZ_CHECK(lt::acceptable_text(pair.value));
      reply["set"].push_back({pair.name, lt::web_setting_value(pack, index)});
    } else {
      reply["refused"].push_back(pair.name);
    }
  }
  // Whatever was taken is a value the engine may get.
  lt::settings_pack taken = pack;
  FUZZ_CHECK(lt::drop_unacceptable_engine_settings(taken, nullptr) == 0);

  for (const auto& [name, value] : parse_query_args(input)) reply["args"][name] = value;
  static const char* const names[] = {"action", "list", "cid", "p", "hash", "token", "localauth"};
  for (const char* name : names) {
    std::string value;
    if (read_query_var(query, name, 10, value)) FUZZ_CHECK(!value.empty() && value.size() < 10);
  }
  const std::optional<std::int64_t> number = lt::strict_web_int(input);
  if (number) FUZZ_CHECK(lt::strict_web_int(std::to_string(*number)) == number);
  (void)leading_int(input);

  // Credentials from the query and from an authorization header made of it.
  (void)lt::find_request_permissions(nullptr, query, "127.0.0.1", lt::no_auth::instance());
  (void)lt::find_request_permissions(query, nullptr, "10.0.0.1", lt::no_auth::instance());

  // Every answer parses back, whatever bytes the query carried.
  const std::string body = serialize_webui_reply(reply, "action", "setsetting");
  FUZZ_CHECK(nlohmann::json::accept(body));
  return 0;
}
