#include "webui/webui_query.hpp"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <civetweb.h>

#include "session/hex.hpp"

namespace {

// Decodes until the first invalid escape.
std::string unescape(const std::string& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '+') {
      out += ' ';
    } else if (c != '%') {
      out += c;
    } else {
      if (i + 2 >= text.size()) break;
      const int high = hex_digit_value(text[i + 1]);
      const int low = hex_digit_value(text[i + 2]);
      if (high < 0 || low < 0) break;
      out += static_cast<char>(high * 16 + low);
      i += 2;
    }
  }
  return out;
}

}  // namespace

bool read_query_var(const char* query, const char* name, std::size_t capacity, std::string& out) {
  out.clear();
  if (!query || capacity == 0) return false;
  std::vector<char> buffer(capacity, '\0');
  const int length = mg_get_var(query, std::strlen(query), name, buffer.data(), buffer.size());
  if (length <= 0) return false;
  out.assign(buffer.data(), static_cast<std::size_t>(length));
  return true;
}

std::map<std::string, std::string> parse_query_args(const std::string& query) {
  std::map<std::string, std::string> args;
  std::size_t start = 0;
  while (start <= query.size()) {
    std::size_t end = query.find('&', start);
    if (end == std::string::npos) end = query.size();
    const std::string piece = query.substr(start, end - start);
    const std::size_t eq = piece.find('=');
    if (eq != std::string::npos) {
      std::size_t value_end = piece.find('=', eq + 1);
      if (value_end == std::string::npos) value_end = piece.size();
      const std::string value = piece.substr(eq + 1, value_end - eq - 1);
      if (!value.empty()) args[piece.substr(0, eq)] = unescape(value);
    }
    start = end + 1;
  }
  return args;
}

int leading_int(const std::string& text) {
  errno = 0;
  const long value = std::strtol(text.c_str(), nullptr, 10);
  if (value > INT_MAX) return INT_MAX;
  if (value < INT_MIN) return INT_MIN;
  return static_cast<int>(value);
}
