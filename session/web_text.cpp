/*
 * Parses and builds web texts without shared state: percent decoding and encoding, splitting query
 * strings and header values into pieces, base64 in strict, trimmed and lenient (libb64) forms, and
 * multipart/form-data bodies. query_pieces is the splitter under the query, header,
 * Content-Disposition and cookie lookups, and piece_value the name=value matcher the query readers
 * share. query_pieces, piece_value and part_header return string_views into the caller's text,
 * valid only while that text lives.
 */
#include "session/web_text.hpp"

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>

// libb64's header has no C++ linkage block of its own.
extern "C" {
#include <b64/cdecode.h>
}

#include "session/ascii.hpp"
#include "session/hex.hpp"

namespace pelmo::session {

namespace {

constexpr char base64_alphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

bool names_equal(std::string_view a, std::string_view b, name_match match) {
  return match == name_match::exact ? a == b : equals_nocase(a, b);
}

std::string_view view_of(const char* text) { return text != nullptr ? text : ""; }

// Only spaces and tabs count as blanks here; line ends are kept.
std::string_view trim_blanks(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// The unreserved characters of RFC 3986: letters, digits, "-", ".", "_" and "~".
bool is_unreserved(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

// The index of c in base64_alphabet, or -1 for "=" and any character outside it.
int base64_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

}  // namespace

std::optional<std::string> url_decode(std::string_view text, url_decoding policy) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '+' && policy.plus_is_space) {
      out += ' ';
      continue;
    }
    if (c != '%') {
      out += c;
      continue;
    }
    // Both digits must exist: "%41" gives "A", while "%4" at the end or "%zz" is a bad escape.
    const int high = i + 2 < text.size() ? hex_digit_value(text[i + 1]) : -1;
    const int low = i + 2 < text.size() ? hex_digit_value(text[i + 2]) : -1;
    if (high >= 0 && low >= 0) {
      out += static_cast<char>(high * 16 + low);
      i += 2;
      continue;
    }
    // stop returns what was decoded before the "%", reject returns nothing, and keep copies the
    // "%" and goes on from the next character, so "%zz" stays "%zz".
    switch (policy.on_bad_escape) {
      case bad_escape::stop:
        return out;
      case bad_escape::reject:
        return std::nullopt;
      case bad_escape::keep:
        out += c;
        break;
    }
  }
  return out;
}

std::string percent_encode(std::string_view text, std::string_view also_keep) {
  static constexpr char digits[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    // Characters in also_keep stay as they are even when reserved; any other byte becomes %XX, so
    // 0xE9 gives "%E9".
    if (is_unreserved(c) || also_keep.find(c) != std::string_view::npos) {
      out += c;
      continue;
    }
    const auto byte = static_cast<unsigned char>(c);
    out += '%';
    out += digits[byte >> 4];
    out += digits[byte & 15];
  }
  return out;
}

std::vector<std::string_view> query_pieces(std::string_view query, std::string_view separators) {
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = query.find_first_of(separators, start);
    // There is always at least one piece: an empty query gives one empty piece, and "a&&b" gives
    // "a", "" and "b".
    pieces.push_back(query.substr(start, end == std::string_view::npos ? end : end - start));
    if (end == std::string_view::npos) return pieces;
    start = end + 1;
  }
}

std::optional<std::string_view> piece_value(std::string_view piece, std::string_view name,
                                            name_match match) {
  // The name must be followed right away by "=": "name=" gives an empty value, while "name" alone
  // or "names=x" gives none.
  if (piece.size() <= name.size() || piece[name.size()] != '=') return std::nullopt;
  if (!names_equal(piece.substr(0, name.size()), name, match)) return std::nullopt;
  return piece.substr(name.size() + 1);
}

std::optional<std::string_view> first_query_value(std::string_view query, std::string_view name,
                                                  name_match match, bare_piece bare) {
  for (std::string_view piece : query_pieces(query)) {
    // With ends_scan the first piece without "=" ends the search, even when a later piece would
    // match.
    if (bare == bare_piece::ends_scan && piece.find('=') == std::string_view::npos) break;
    if (const auto value = piece_value(piece, name, match)) return value;
  }
  return std::nullopt;
}

std::vector<std::string_view> values_after_ampersand(std::string_view query,
                                                     std::string_view name) {
  std::vector<std::string_view> values;
  const std::vector<std::string_view> pieces = query_pieces(query);
  // Starts at 1: the text before the first separator is never taken as a value.
  for (std::size_t i = 1; i < pieces.size(); ++i)
    if (const auto value = piece_value(pieces[i], name)) values.push_back(*value);
  return values;
}

bool read_query_var(const char* query, const char* name, std::size_t capacity, std::string& out) {
  // A variable that is present but empty counts as not found, and out is then empty too.
  if (read_query_var_status(query, name, capacity, out) == query_var::found && !out.empty())
    return true;
  out.clear();
  return false;
}

query_var read_query_var_status(const char* query, const char* name, std::size_t capacity,
                                std::string& out) {
  out.clear();
  if (query == nullptr || capacity == 0) return query_var::absent;
  const auto raw = first_query_value(query, name, name_match::ascii_nocase);
  if (!raw) return query_var::absent;
  // The result is dereferenced, so decode_leniently must never reject.
  std::string value = *url_decode(*raw, decode_leniently);
  // capacity counts one more than the longest value kept: with capacity 8, seven decoded bytes fit
  // and eight give too_long.
  if (value.size() >= capacity) return query_var::too_long;
  out = std::move(value);
  return query_var::found;
}

std::map<std::string, std::string> parse_query_args(const std::string& query) {
  std::map<std::string, std::string> args;
  for (std::string_view piece : query_pieces(query)) {
    const std::size_t eq = piece.find('=');
    if (eq == std::string_view::npos) continue;
    const std::string_view rest = piece.substr(eq + 1);
    // The value runs only to a second "=", so "a=b=c" gives "b"; pieces without "=" or with an
    // empty value are skipped, names are not decoded, and a later duplicate replaces an earlier
    // one.
    const std::string_view value = rest.substr(0, rest.find('='));
    if (!value.empty())
      args[std::string(piece.substr(0, eq))] = *url_decode(value, decode_until_bad_escape);
  }
  return args;
}

std::string query_arg(std::string_view query, std::string_view name) {
  // A missing name and an empty value both give an empty string.
  return std::string(first_query_value(query, name).value_or(std::string_view()));
}

std::string query_arg(const char* query, std::string_view name) {
  return query_arg(view_of(query), name);
}

int leading_int(const std::string& text) {
  errno = 0;
  // strtol takes an optional sign and the leading digits and ignores the rest: "12abc" gives 12
  // and text without digits 0; the result is clamped to int's range.
  const long value = std::strtol(text.c_str(), nullptr, 10);
  if (value > INT_MAX) return INT_MAX;
  if (value < INT_MIN) return INT_MIN;
  return static_cast<int>(value);
}

std::string base64_encode(std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t v = std::uint32_t(std::uint8_t(bytes[i])) << 16 |
                            std::uint32_t(std::uint8_t(bytes[i + 1])) << 8 |
                            std::uint8_t(bytes[i + 2]);
    out += base64_alphabet[v >> 18 & 63];
    out += base64_alphabet[v >> 12 & 63];
    out += base64_alphabet[v >> 6 & 63];
    out += base64_alphabet[v & 63];
  }
  const std::size_t rest = bytes.size() - i;
  // One or two leftover bytes are zero-filled and padded: "M" gives "TQ==", "Ma" gives "TWE=".
  if (rest > 0) {
    std::uint32_t v = std::uint32_t(std::uint8_t(bytes[i])) << 16;
    if (rest == 2) v |= std::uint32_t(std::uint8_t(bytes[i + 1])) << 8;
    out += base64_alphabet[v >> 18 & 63];
    out += base64_alphabet[v >> 12 & 63];
    out += rest == 2 ? base64_alphabet[v >> 6 & 63] : '=';
    out += '=';
  }
  return out;
}

std::string url_safe_base64(std::string_view bytes) {
  std::string text = base64_encode(bytes);
  for (char& c : text) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  while (!text.empty() && text.back() == '=') text.pop_back();
  return text;
}

bool base64_decode(std::string_view text, std::string& bytes) {
  // An empty text passes and gives no bytes; a length not a multiple of four fails, and on any
  // failure bytes is left untouched.
  if (text.size() % 4 != 0) return false;
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t group = 0; group < text.size(); group += 4) {
    const bool last = group + 4 == text.size();
    int values[4];
    int padding = 0;
    for (int i = 0; i < 4; ++i) {
      const char c = text[group + i];
      if (c == '=') {
        // Only at the end of the last group: "x=" or "xx==" positions.
        if (!last || i < 2) return false;
        values[i] = 0;
        ++padding;
      } else {
        // A character after "=" within the group fails, as in "xy=z".
        if (padding > 0) return false;
        values[i] = base64_value(c);
        if (values[i] < 0) return false;
      }
    }
    // The bits that padding drops must be zero, so each byte string has one encoding: "TQ=="
    // decodes to "M", while "TR==" fails because R's low four bits are not zero.
    if (padding == 2 && (values[1] & 0x0f) != 0) return false;
    if (padding == 1 && (values[2] & 0x03) != 0) return false;
    const std::uint32_t triple = std::uint32_t(values[0]) << 18 | std::uint32_t(values[1]) << 12 |
                                 std::uint32_t(values[2]) << 6 | std::uint32_t(values[3]);
    out += static_cast<char>(triple >> 16 & 0xff);
    if (padding < 2) out += static_cast<char>(triple >> 8 & 0xff);
    if (padding < 1) out += static_cast<char>(triple & 0xff);
  }
  bytes = std::move(out);
  return true;
}

bool base64_decode_trimmed(std::string_view text, std::string& bytes) {
  const auto blank = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
  };
  std::size_t begin = 0;
  std::size_t end = text.size();
  while (begin < end && blank(text[begin])) ++begin;
  while (end > begin && blank(text[end - 1])) --end;
  // Unlike base64_decode, a text that is empty after trimming fails.
  if (begin == end) return false;
  return base64_decode(text.substr(begin, end - begin), bytes);
}

std::string base64_decode_lenient(std::string_view text) {
  // Texts of three characters or fewer give an empty result, and the upper bound keeps the length
  // within int for libb64.
  if (text.size() <= 3 || text.size() > static_cast<std::size_t>(INT_MAX / 2)) return {};
  // Three bytes per four characters plus slack: 8 characters give a 10-byte buffer.
  std::string out(text.size() * 3 / 4 + 4, '\0');
  base64_decodestate state;
  base64_init_decodestate(&state);
  const int size = base64_decode_block(text.data(), static_cast<int>(text.size()), &out[0], &state);
  out.resize(size > 0 ? static_cast<std::size_t>(size) : 0);
  return out;
}

std::string multipart_boundary(std::string_view content_type) {
  const std::size_t at = content_type.find("boundary=");
  if (at == std::string_view::npos) return std::string();
  const std::string_view value = content_type.substr(at + 9);
  // Takes the text after the first "boundary=" up to ";" or the end, quotes included:
  // "multipart/form-data; boundary=abc; x" gives "abc".
  return std::string(value.substr(0, value.find(';')));
}

std::optional<std::vector<multipart_part>> multipart_parts(std::string_view body,
                                                           std::string_view boundary) {
  if (boundary.empty()) return std::nullopt;
  const std::string first = "--" + std::string(boundary) + "\r\n";
  const std::string marker = "\r\n--" + std::string(boundary);
  // The body must contain "--", the boundary and CRLF; whatever comes before it is skipped.
  std::size_t at = body.find(first);
  if (at == std::string_view::npos) return std::nullopt;
  at += first.size();
  std::vector<multipart_part> parts;
  while (at <= body.size()) {
    const std::size_t headers_end = body.find("\r\n\r\n", at);
    // Headers without their blank line end the list, so the result may be an empty vector rather
    // than nullopt.
    if (headers_end == std::string_view::npos) break;
    const std::size_t value_at = headers_end + 4;
    const std::size_t next = body.find(marker, value_at);
    // A part with no delimiter after it runs to the end of the body.
    const std::size_t value_end = next == std::string_view::npos ? body.size() : next;
    parts.push_back(
        {body.substr(at, headers_end - at), body.substr(value_at, value_end - value_at)});
    // "--" after the boundary closes the body; anything but a line end is no delimiter.
    if (next == std::string_view::npos || body.substr(next + marker.size(), 2) != "\r\n") break;
    at = next + marker.size() + 2;
  }
  return parts;
}

std::string_view part_header(std::string_view headers, std::string_view name) {
  for (std::string_view line : query_pieces(headers, "\n")) {
    // Lines are split on LF and a trailing CR is removed, so CRLF and bare LF both work; the first
    // header whose name matches without case wins.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    const std::size_t colon = line.find(':');
    if (colon != std::string_view::npos && equals_nocase(line.substr(0, colon), name))
      return trim_blanks(line.substr(colon + 1));
  }
  return {};
}

std::string_view part_field_name(std::string_view headers) {
  // A parameter of its own: "filename=" is not "name=".
  for (std::string_view parameter :
       query_pieces(part_header(headers, "Content-Disposition"), ";")) {
    parameter = trim_blanks(parameter);
    // For `form-data; name="file"; filename="a.txt"` this gives "file"; a name without its closing
    // quote gives an empty view.
    if (parameter.substr(0, 6) != "name=\"") continue;
    const std::size_t close = parameter.find('"', 6);
    return close == std::string_view::npos ? std::string_view() : parameter.substr(6, close - 6);
  }
  return {};
}

std::string cookie_value(std::string_view header, std::string_view name,
                         std::string_view separators) {
  for (std::string_view pair : query_pieces(header, separators)) {
    pair = trim_blanks(pair);
    // Names compare exactly and the value comes back as it stands, quotes included: with ";" among
    // the separators, "a=1; sid=xyz" and name "sid" give "xyz".
    if (pair.size() > name.size() && pair[name.size()] == '=' &&
        pair.substr(0, name.size()) == name)
      return std::string(pair.substr(name.size() + 1));
  }
  return std::string();
}

}  // namespace pelmo::session
