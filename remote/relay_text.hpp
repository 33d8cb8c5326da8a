#pragma once
// Reading the parts of relayed requests: query arguments, the login cookie and
// multipart form bodies. Free functions over their arguments, any thread.
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace remote {

// The value of argument `name` in "a=1&b=2": exact name, raw value up to the next
// "&". The scan stops at the first piece without "=". Empty when absent.
std::string relay_arg(std::string_view query, std::string_view name);
// Whether the argument is present (before the scan stops).
bool has_relay_arg(std::string_view query, std::string_view name);

// The "GUID" cookie of a "Cookie" header; pairs are separated by ";" or "&",
// blanks around them are ignored. Empty when absent.
std::string guid_cookie(std::string_view cookie_header);

struct form_field {
  std::string name;
  std::string value;
};
// The named fields of a multipart body with `boundary`; false when the body has
// no first delimiter.
bool parse_multipart(std::string_view body, std::string_view boundary,
                     std::vector<form_field>& fields);
// The boundary of a "multipart/form-data; boundary=..." content type; empty when none.
std::string multipart_boundary(std::string_view content_type);

// Standard base64 made URL-safe ("-" and "_"), without "=" padding.
std::string url_safe_base64(std::string_view bytes);

}  // namespace remote
