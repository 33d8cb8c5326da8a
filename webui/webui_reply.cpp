#include "webui/webui_reply.hpp"

#include <mutex>
#include <utility>

#include "session/utf_text.hpp"

namespace pelmo::webui {

namespace {

std::mutex hook_mutex;
webui_exception_hook_fn& hook() {
  static webui_exception_hook_fn instance;
  return instance;
}

}  // namespace

webui_reply make_webui_reply() { return webui_reply{{"build", webui_build}}; }

namespace {

// One stored text that is not UTF-8 must not turn every answer into an error.
std::string compact(const nlohmann::json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

void append(webui_text& out, const std::string& text) { out.append(text.data(), text.size()); }

// The object's members in key order, `raw` among them; only for an object.
webui_text merged(const webui_reply& reply, const webui_raw_members& raw) {
  webui_text out = "{";
  // The raw members are the long ones (the torrent list): one block for them all,
  // as a text of megabytes grown by doubling is copied again and again.
  std::size_t raw_bytes = 0;
  for (const auto& [key, member] : raw) raw_bytes += key.size() + member.size_hint + 4;
  out.reserve(raw_bytes + 4096);
  const auto key_of = [&](const std::string& key) {
    if (out.size() > 1) out += ',';
    append(out, compact(key));
    out += ':';
  };
  auto next_raw = raw.begin();
  const auto raw_member = [&] {
    key_of(next_raw->first);
    next_raw->second.write(out);
    ++next_raw;
  };
  for (auto it = reply.begin(); it != reply.end(); ++it) {
    while (next_raw != raw.end() && next_raw->first < it.key()) raw_member();
    key_of(it.key());
    append(out, compact(it.value()));
  }
  while (next_raw != raw.end()) raw_member();
  out += '}';
  return out;
}

}  // namespace

std::string serialize_webui_reply(const webui_reply& reply, const std::string& arg_name,
                                  const std::string& arg_value) {
  std::string why;
  try {
    return compact(reply);
  } catch (const std::exception& e) {
    why = e.what();
  }
  report_webui_exception(arg_name, arg_value, why);
  return webui_exception_body(why);
}

webui_text serialize_webui_reply(const webui_reply& reply, const webui_raw_members& raw,
                                 const std::string& arg_name, const std::string& arg_value) {
  if (raw.empty() || !reply.is_object()) {
    const std::string text = serialize_webui_reply(reply, arg_name, arg_value);
    return webui_text(text.data(), text.size());
  }
  std::string why;
  try {
    return merged(reply, raw);
  } catch (const std::exception& e) {
    why = e.what();
  }
  report_webui_exception(arg_name, arg_value, why);
  const std::string body = webui_exception_body(why);
  return webui_text(body.data(), body.size());
}

std::string webui_exception_body(const std::string& text) {
  // The error text may quote the bad bytes themselves.
  const nlohmann::json message = "exception: " + text;
  return "{ \"message\": " +
         message.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + " }";
}

void set_webui_exception_hook(webui_exception_hook_fn fn) {
  std::lock_guard<std::mutex> l(hook_mutex);
  hook() = std::move(fn);
}

void report_webui_exception(const std::string& name, const std::string& value,
                            const std::string& message) {
  webui_exception_hook_fn fn;
  {
    std::lock_guard<std::mutex> l(hook_mutex);
    fn = hook();
  }
  if (!fn) return;
  nlohmann::json report = nlohmann::json::object();
  // The hook's receiver serialises the object; keep every text UTF-8.
  report["api"] = valid_utf8_or_replaced(name);
  report[valid_utf8_or_replaced(name)] = valid_utf8_or_replaced(value);
  report["exception"] = valid_utf8_or_replaced(message);
  fn(report);
}

std::string valid_utf8_or_replaced(const std::string& text) {
  if (pelmo::session::is_valid_utf8(text)) return text;
  return pelmo::session::wide_to_utf8(pelmo::session::utf8_to_wide_lenient(text));
}

}  // namespace pelmo::webui
