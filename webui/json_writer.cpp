#include "webui/json_writer.hpp"

#include <charconv>
#include <cmath>

#include <nlohmann/json.hpp>

void json_writer::separate() {
  if (m_first.empty()) return;
  if (!m_first.back()) m_out += ',';
  m_first.back() = false;
}

void json_writer::begin_array() {
  separate();
  m_out += '[';
  m_first.push_back(true);
}

void json_writer::end_array() {
  m_out += ']';
  m_first.pop_back();
}

void json_writer::value(std::int64_t number) {
  separate();
  char buf[24];
  const char* end = std::to_chars(buf, buf + sizeof buf, number).ptr;
  m_out.append(buf, static_cast<std::size_t>(end - buf));
}

void json_writer::value(double number) {
  separate();
  if (!std::isfinite(number)) {
    m_out += "null";
    return;
  }
  char buf[64];
  const char* end = nlohmann::detail::to_chars(buf, buf + sizeof buf, number);
  m_out.append(buf, static_cast<std::size_t>(end - buf));
}

void json_writer::value(std::string_view text) {
  separate();
  bool plain = true;
  for (char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte >= 0x80 || c == '"' || c == '\\') {
      plain = false;
      break;
    }
  }
  if (plain) {
    m_out += '"';
    m_out.append(text.data(), text.size());
    m_out += '"';
    return;
  }
  // Escapes and UTF-8 checks exactly as the library does them.
  const std::string escaped = nlohmann::json(std::string(text))
                                  .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  m_out.append(escaped.data(), escaped.size());
}
