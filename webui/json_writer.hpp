#pragma once
// Writes compact JSON text straight into a string, byte for byte as the JSON
// library serialises the same values for the web API (compact, UTF-8 kept,
// invalid UTF-8 replaced): long lists are written without building a document
// first. One writer per text; not shared between threads.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/heap_release.hpp"

// The text of an answer: one of megabytes (a long list) has a mapping of its own,
// given back as soon as the answer is gone.
using webui_text = std::basic_string<char, std::char_traits<char>, mapped_allocator<char>>;

class json_writer {
 public:
  explicit json_writer(webui_text& out) : m_out(out) {}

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
  void separate();

  webui_text& m_out;
  std::vector<bool> m_first;  // per open array: nothing written in it yet
};
