#pragma once
// Writing the installation's channel into the query strings of analytics pings
// the web UI sends through the forward proxy. Free functions over their
// arguments; safe from any thread.
#include <string>

#include "telemetry/channel_attribution.hpp"

// Rewrites the ping payload argument "e" (percent-escaped base64 of a JSON
// object) with the record's "channel_id". False, `query` untouched, when there
// is no such argument or it does not decode to a JSON object.
bool add_channel_to_ping_payload(std::string& query, const channel_attribution& record);
// Sets the "channel_id" argument to the record's channel ("unknown" unless the
// id is accepted), replacing an existing one or appending it.
void append_channel_id_query(std::string& query, const channel_attribution& record);

// "%XX" decoding; false on a "%" without two hexadecimal digits.
bool url_unescape(const std::string& text, std::string& out);
// "+", "/" and "=" percent-escaped, every other character kept.
std::string url_escape_base64(const std::string& text);
bool channel_base64_decode(const std::string& text, std::string& out);
std::string channel_base64_encode(const std::string& bytes);
