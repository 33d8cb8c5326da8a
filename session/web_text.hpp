#pragma once
// The text of the web: percent and form encoding and decoding, query strings,
// base64, multipart form bodies and cookies. Every reader and writer of these
// goes through here, so each edge case has one answer. Free functions without
// state, safe from any thread.
#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pelmo::session {

// ---- Percent encoding ----

// What percent-decoding does with a "%" not followed by two hexadecimal digits.
enum class bad_escape {
  stop,    // the text ends before it
  reject,  // the whole text is refused
  keep,    // it stays as it is
};

struct url_decoding {
  bad_escape on_bad_escape;
  bool plus_is_space;
};

// The form-value decoders ("+" as a blank) and the plain ones, named by the
// readers that use them.
inline constexpr url_decoding decode_until_bad_escape{bad_escape::stop, true};
inline constexpr url_decoding decode_or_refuse{bad_escape::reject, true};
// The server library's own rule.
inline constexpr url_decoding decode_leniently{bad_escape::keep, true};
// "+" stays: URLs in a list (trackers, web seeds), our own report forms.
inline constexpr url_decoding decode_percent_only{bad_escape::keep, false};
// "+" stays and a bad escape refuses the text: values that must be exact.
inline constexpr url_decoding decode_percent_or_refuse{bad_escape::reject, false};

// `text` decoded; empty only when `policy` rejects a bad escape. "%00" gives a
// NUL byte.
std::optional<std::string> url_decode(std::string_view text, url_decoding policy);

// Every byte outside the unreserved characters (letters, digits, "-._~") and
// those in `also_keep` as "%XX" with upper-case hex, so no text can add a field,
// a path part or a line.
std::string percent_encode(std::string_view text, std::string_view also_keep = {});

// ---- Query strings ----

// The pieces between the separators (by default "&") of `query`, in order,
// empty ones included.
std::vector<std::string_view> query_pieces(std::string_view query,
                                           std::string_view separators = "&");

enum class name_match { exact, ascii_nocase };

// The raw text after "name=" when `piece` starts with it; a name that merely
// begins or ends another name does not match.
std::optional<std::string_view> piece_value(std::string_view piece, std::string_view name,
                                            name_match match = name_match::exact);

// What a reader does at a piece without "=": passes over it, or ends its scan
// there (the relay's rule).
enum class bare_piece { skip, ends_scan };

// The raw value of the first argument `name` (at the start or after "&").
std::optional<std::string_view> first_query_value(std::string_view query, std::string_view name,
                                                  name_match match = name_match::exact,
                                                  bare_piece bare = bare_piece::skip);

// The raw values of every "&name=" in order, repeated names included; an
// argument at the very start of the query (no "&" before it) is not one of them.
std::vector<std::string_view> values_after_ampersand(std::string_view query, std::string_view name);

// One argument as the server library reads it: the first match of the name
// without regard to case, the value decoded leniently. `capacity` is the
// reader's buffer size, so the value may have at most capacity - 1 bytes. False
// when the argument is absent, empty or too long (or `query` is null).
bool read_query_var(const char* query, const char* name, std::size_t capacity, std::string& out);
// The same reader telling an absent argument from one too long for its buffer;
// an empty value counts as found.
enum class query_var { found, absent, too_long };
query_var read_query_var_status(const char* query, const char* name, std::size_t capacity,
                                std::string& out);

// Every "name=value" piece of the query, the value decoded until a bad escape
// and cut at a second "=". Pieces without "=" or with an empty value are
// skipped; a later piece of the same name replaces an earlier one.
std::map<std::string, std::string> parse_query_args(const std::string& query);

// The raw (not decoded) value of the first argument `name`, matched exactly;
// empty when absent or empty. A null query has no arguments.
std::string query_arg(std::string_view query, std::string_view name);
std::string query_arg(const char* query, std::string_view name);

// Leading decimal digits (after blanks and a sign) as a C atoi reads them,
// clamped to the int range; 0 when there are none.
int leading_int(const std::string& text);

// ---- Base64 ----

// Standard base64 (RFC 4648) with "=" padding.
std::string base64_encode(std::string_view bytes);
// Standard base64 made URL-safe ("-" and "_"), without "=" padding.
std::string url_safe_base64(std::string_view bytes);
// Strict standard base64: a length that is a multiple of 4, "=" only as the
// last one or two characters, no stray bits after the last byte. False on any
// fault; an empty text decodes to nothing.
bool base64_decode(std::string_view text, std::string& bytes);
// base64_decode of the text between leading and trailing blanks (space, tab, line
// ends, form feed, vertical tab); false as well when only blanks are left.
bool base64_decode_trimmed(std::string_view text, std::string& bytes);
// Base64 as HTTP Basic credentials are read: characters outside the alphabet
// are passed over and a text of 3 characters or fewer gives nothing.
std::string base64_decode_lenient(std::string_view text);

// ---- Multipart form bodies ----

struct multipart_part {
  std::string_view headers;  // the part's header lines, without the blank line
  std::string_view body;
};

// The boundary of a "multipart/form-data; boundary=..." content type (up to the
// next ";"); empty when none.
std::string multipart_boundary(std::string_view content_type);
// The parts of a multipart body delimited by "--" `boundary`. A part runs to
// the next delimiter, to the closing one ("--" after the boundary) or to the
// end of the body. Nothing when the boundary is empty or the body has no first
// delimiter.
std::optional<std::vector<multipart_part>> multipart_parts(std::string_view body,
                                                           std::string_view boundary);
// The value of the header `name` (without regard to case) in a part's header
// lines, blanks around it dropped; empty when absent.
std::string_view part_header(std::string_view headers, std::string_view name);
// The field name of a part (`name="..."` of its Content-Disposition); empty
// when it has none.
std::string_view part_field_name(std::string_view headers);

// ---- Cookies ----

// The value of cookie `name` in a "Cookie" header whose pairs are separated by
// any of `separators`; blanks around pairs are passed over. Empty when absent.
std::string cookie_value(std::string_view header, std::string_view name,
                         std::string_view separators = ";");

}  // namespace pelmo::session
