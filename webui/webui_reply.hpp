#pragma once
// The web API's JSON answer and its serialisation, plus the process-wide hook
// that hears of answers that could not be serialised.
//
// Free functions, safe from any thread. The hook is set by the session host
// (usually once) and called from the web server's worker threads; a mutex guards
// it, and it is called without that mutex held.
#include <cstddef>
#include <functional>
#include <map>
#include <string>

#include <nlohmann/json.hpp>

#include "webui/json_writer.hpp"

namespace pelmo::webui {

// The JSON library keeps object keys sorted, so the answer's keys always come out
// in ascending byte order.
using webui_reply = nlohmann::json;

constexpr int webui_build = 10202;

// {"build": 10202}
webui_reply make_webui_reply();

// Compact JSON (non-ASCII written as UTF-8; invalid UTF-8 sequences written as
// U+FFFD). A reply that still cannot be serialised (memory) gives the body
// { "message": "exception: <why>" } and is reported through report_webui_exception
// with the request's argument name and value ("action" or "list", or both empty).
std::string serialize_webui_reply(const webui_reply& reply, const std::string& arg_name,
                                  const std::string& arg_value);
// A member of the answer written as JSON text straight into the answer (a long
// list, see json_writer) rather than held in the document.
struct webui_raw_member {
  std::size_t size_hint = 0;  // the bytes it likely takes, room made for up front
  // Appends the member's value; called once, while the answer is serialised. Set
  // for every member.
  std::function<void(webui_text& out)> write;
};
// By key; none of them is also a key of the document.
using webui_raw_members = std::map<std::string, webui_raw_member>;
// As above, with `raw` merged into the answer in key order: the same bytes as if
// the document held their values.
webui_text serialize_webui_reply(const webui_reply& reply, const webui_raw_members& raw,
                                 const std::string& arg_name, const std::string& arg_value);

// { "message": "exception: <text>" }, with the text escaped as a JSON string.
std::string webui_exception_body(const std::string& text);
// The answer to a request whose action or list failed: a fixed text, since
// the failure's own text may tell a client about paths, peers or the engine.
inline constexpr const char* webui_failure_body = R"({ "message": "Internal error" })";

using webui_exception_hook_fn = std::function<void(const nlohmann::json&)>;
// An empty function removes the hook.
void set_webui_exception_hook(webui_exception_hook_fn hook);
// Passes {"api": name, name: value, "exception": message} to the hook, if any.
void report_webui_exception(const std::string& name, const std::string& value,
                            const std::string& message);

// The text as it is when it is valid UTF-8, else with every invalid sequence
// replaced by U+FFFD.
std::string valid_utf8_or_replaced(const std::string& text);

}  // namespace pelmo::webui
