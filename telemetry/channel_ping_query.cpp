/*
 * Puts the channel id into a ping's query string in one of two ways. The first decodes the "e"
 * argument (URL escapes, then base64 JSON), sets its channel_id and writes it back encoded. The
 * second sets or appends a plain channel_id argument. '+' is not treated as a space, since base64
 * text uses it.
 */
#include "telemetry/channel_ping_query.hpp"

#include <cstddef>

#include <nlohmann/json.hpp>

#include "session/base64.hpp"
#include "session/hex.hpp"

namespace {

int base64_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  // Only the standard alphabet is accepted; '-' and '_' give -1.
  return -1;
}

// The value of the first piece whose key is exactly `key`: [begin, end) of the
// value in `query`. False when there is none.
bool find_argument(const std::string& query, const std::string& key, std::size_t& begin,
                   std::size_t& end) {
  std::size_t piece = 0;
  // The key must equal the whole text before the first '='. A piece without '=' never matches.
  // Example: in "a=1&e=xyz", key "e" gives begin 6 and end 9.
  while (piece <= query.size()) {
    std::size_t piece_end = query.find('&', piece);
    if (piece_end == std::string::npos) piece_end = query.size();
    const std::size_t eq = query.find('=', piece);
    if (eq != std::string::npos && eq < piece_end && query.compare(piece, eq - piece, key) == 0) {
      begin = eq + 1;
      end = piece_end;
      return true;
    }
    piece = piece_end + 1;
  }
  return false;
}

}  // namespace

bool url_unescape(const std::string& text, std::string& out) {
  std::string result;
  result.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      result += text[i];
      continue;
    }
    // A '%' needs two more characters after it, so a trailing "%4" fails the whole unescape.
    if (i + 2 >= text.size()) return false;
    const int high = hex_digit_value(text[i + 1]);
    const int low = hex_digit_value(text[i + 2]);
    if (high < 0 || low < 0) return false;
    // Example: "%2B" gives '+'.
    result += static_cast<char>(high * 16 + low);
    i += 2;
  }
  out = std::move(result);
  return true;
}

std::string url_escape_base64(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '+')
      out += "%2B";
    else if (c == '/')
      out += "%2F";
    else if (c == '=')
      out += "%3D";
    else
      out += c;
  }
  return out;
}

bool channel_base64_decode(const std::string& text, std::string& out) {
  std::string result;
  unsigned buffer = 0;
  int bits = 0;
  std::size_t i = 0;
  for (; i < text.size() && text[i] != '='; ++i) {
    const int v = base64_value(text[i]);
    if (v < 0) return false;
    buffer = (buffer << 6) | static_cast<unsigned>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      // Example: "TWE" gives 18 bits and decodes to the two bytes "Ma". The two bits left over are
      // dropped.
      result += static_cast<char>((buffer >> bits) & 0xff);
    }
  }
  // Padding is optional, but once '=' appears, nothing but '=' may follow.
  for (; i < text.size(); ++i)
    if (text[i] != '=') return false;
  out = std::move(result);
  return true;
}

std::string channel_base64_encode(const std::string& bytes) { return pelmo::base64_encode(bytes); }

bool add_channel_to_ping_payload(std::string& query, const channel_attribution& record) {
  std::size_t begin = 0;
  std::size_t end = 0;
  if (!find_argument(query, "e", begin, end)) return false;
  std::string unescaped;
  std::string decoded;
  if (!url_unescape(query.substr(begin, end - begin), unescaped) ||
      !channel_base64_decode(unescaped, decoded))
    return false;
  // Parsing without exceptions gives a discarded value on bad JSON, which fails the object check.
  // On every false return the query is left unchanged.
  auto object = nlohmann::json::parse(decoded, nullptr, /*allow_exceptions=*/false);
  if (!object.is_object()) return false;
  channel_attribution::write_channel_id(object, record);
  // The three base64 characters that have a meaning in a query are escaped, so "+/=" becomes
  // "%2B%2F%3D".
  query.replace(begin, end - begin, url_escape_base64(channel_base64_encode(object.dump())));
  return true;
}

void append_channel_id_query(std::string& query, const channel_attribution& record) {
  const std::string channel =
      is_accepted_channel_id(record.channel_id) ? record.channel_id : std::string("unknown");
  std::size_t begin = 0;
  std::size_t end = 0;
  if (find_argument(query, "channel_id", begin, end)) {
    query.replace(begin, end - begin, channel);
    return;
  }
  // Example: "a=1" becomes "a=1&channel_id=official". An existing channel_id value is replaced
  // instead.
  if (!query.empty()) query += '&';
  query += "channel_id=" + channel;
}
