/*
 * Pulls pieces out of relayed HTTP requests by scanning string_views: query arguments, the GUID
 * cookie, a multipart boundary and form fields, plus URL-safe base64. Nothing is percent-decoded
 * or unquoted, so values come back exactly as they appear, and no function keeps state.
 */
#include "remote/relay_text.hpp"

#include "session/base64.hpp"

namespace remote {
namespace {

// Calls `visit(name, value)` for each "name=value" piece until one has no "=".
template <class Visit>
void each_pair(std::string_view query, Visit visit) {
  // Pieces are split on "&"; an empty piece, as in the middle of "a=1&&b=2", has no "=" and ends
  // the scan. A trailing "&" simply ends the loop, and a visitor returning true stops it early.
  std::size_t at = 0;
  while (at < query.size()) {
    std::size_t end = query.find('&', at);
    if (end == std::string_view::npos) end = query.size();
    const std::string_view piece = query.substr(at, end - at);
    const std::size_t eq = piece.find('=');
    if (eq == std::string_view::npos) return;
    if (visit(piece.substr(0, eq), piece.substr(eq + 1))) return;
    at = end + 1;
  }
}

std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

}  // namespace

std::string relay_arg(std::string_view query, std::string_view name) {
  std::string out;
  each_pair(query, [&](std::string_view n, std::string_view v) {
    // The first matching piece wins: in "a=1&a=2" the value is "1".
    if (n != name) return false;
    out = std::string(v);
    return true;
  });
  return out;
}

bool has_relay_arg(std::string_view query, std::string_view name) {
  bool found = false;
  // The assignment records a match and stops the scan on it; a non-match leaves found false and
  // the scan goes on.
  each_pair(query, [&](std::string_view n, std::string_view) { return found = n == name; });
  return found;
}

std::string guid_cookie(std::string_view header) {
  std::size_t at = 0;
  // Using <= also visits the empty piece after a trailing separator. For "a=1; GUID=xyz" the
  // second piece trims to "GUID=xyz" and "xyz" is returned; the prefix test is case-sensitive.
  while (at <= header.size()) {
    std::size_t end = header.find_first_of(";&", at);
    if (end == std::string_view::npos) end = header.size();
    const std::string_view piece = trim(header.substr(at, end - at));
    if (piece.substr(0, 5) == "GUID=") return std::string(piece.substr(5));
    at = end + 1;
  }
  return std::string();
}

std::string multipart_boundary(std::string_view content_type) {
  const std::size_t at = content_type.find("boundary=");
  if (at == std::string_view::npos) return std::string();
  // 9 is the length of "boundary="; "multipart/form-data; boundary=abc; x=y" gives "abc".
  std::string_view value = content_type.substr(at + 9);
  value = value.substr(0, value.find(';'));
  return std::string(value);
}

bool parse_multipart(std::string_view body, std::string_view boundary,
                     std::vector<form_field>& fields) {
  if (boundary.empty()) return false;
  // Only the first delimiter lacks a leading CRLF; every later one is the marker, and a new part
  // follows only when CRLF comes right after it.
  const std::string first = "--" + std::string(boundary) + "\r\n";
  const std::string marker = "\r\n--" + std::string(boundary);
  std::size_t at = body.find(first);
  if (at == std::string_view::npos) return false;
  at += first.size();
  while (at <= body.size()) {
    const std::size_t headers_end = body.find("\r\n\r\n", at);
    if (headers_end == std::string_view::npos) break;
    std::string name;
    bool named = false;
    // Only an exact "Content-Disposition:" header line is searched for name="...", and the text up
    // to the next quote becomes the field name.
    for (std::size_t line = at; line < headers_end;) {
      std::size_t line_end = body.find("\r\n", line);
      if (line_end == std::string_view::npos || line_end > headers_end) line_end = headers_end;
      const std::string_view text = body.substr(line, line_end - line);
      if (text.substr(0, 20) == "Content-Disposition:") {
        const std::size_t n = text.find("name=\"");
        if (n != std::string_view::npos) {
          const std::size_t close = text.find('"', n + 6);
          if (close != std::string_view::npos) {
            name = std::string(text.substr(n + 6, close - n - 6));
            named = true;
          }
        }
      }
      line = line_end + 2;
    }
    const std::size_t value_at = headers_end + 4;
    // The value ends at the next delimiter, or at the closing one ("--" after the
    // boundary), or with the body.
    const std::size_t next = body.find(marker, value_at);
    const std::size_t value_end = next == std::string_view::npos ? body.size() : next;
    // A part with no name or an empty one is skipped, but parsing goes on.
    if (named && !name.empty())
      fields.push_back({name, std::string(body.substr(value_at, value_end - value_at))});
    // The closing delimiter is followed by "--" rather than CRLF and stops here; a body without a
    // further delimiter stops too, its last value running to the end.
    if (next == std::string_view::npos || body.substr(next + marker.size(), 2) != "\r\n") break;
    at = next + marker.size() + 2;
  }
  return true;
}

std::string url_safe_base64(std::string_view bytes) {
  std::string text = pelmo::base64_encode(bytes);
  for (char& c : text) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  while (!text.empty() && text.back() == '=') text.pop_back();
  return text;
}

}  // namespace remote
