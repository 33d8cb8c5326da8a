#pragma once
// Writes compact JSON text straight into a string, byte for byte as the JSON
// library serialises the same values for the web API (compact, UTF-8 kept,
// invalid UTF-8 replaced): long lists are written without building a document
// first. The text is gathered in a small buffer of the writer's own and reaches
// the string in blocks, at the latest when the outermost value is complete (a
// list is millions of small pieces). One writer per text; not shared between
// threads.
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "platform/heap_release.hpp"

namespace pelmo::webui {

// The text of an answer: one of megabytes (a long list) has a mapping of its own,
// given back as soon as the answer is gone.
using webui_text =
    std::basic_string<char, std::char_traits<char>, pelmo::platform::mapped_allocator<char>>;

class json_writer {
 public:
  explicit json_writer(webui_text& out) : m_out(out) {}
  json_writer(const json_writer&) = delete;
  json_writer& operator=(const json_writer&) = delete;

  // Arrays nest at most 64 deep (std::length_error beyond).
  void begin_array();
  void end_array();
  void value(std::int64_t number);
  void value(int number) { value(static_cast<std::int64_t>(number)); }
  // As the library writes a floating-point number: shortest round-trip form.
  void value(double number);
  void value(std::string_view text);
  void value(const char* text) { value(std::string_view(text)); }
  void value(const std::string& text) { value(std::string_view(text)); }

 private:
  static constexpr std::size_t buffer_bytes = 8192;

  void separate();
  // Room for `bytes` more in the buffer (at most buffer_bytes).
  char* room(std::size_t bytes) {
    if (buffer_bytes - m_used < bytes) flush();
    return m_buffer + m_used;
  }
  void put(char c) {
    *room(1) = c;
    ++m_used;
  }
  void put(const char* data, std::size_t size);
  // Hands the buffer to the string; once the outermost value is complete, the
  // string holds the whole text.
  void flush();
  void value_done() {
    if (m_depth == 0) flush();
  }

  webui_text& m_out;
  std::size_t m_used = 0;
  int m_depth = 0;
  std::uint64_t m_written = 0;  // bit d: something written in the array at depth d + 1
  char m_buffer[buffer_bytes];
};

}  // namespace pelmo::webui
