/*
 * Wraps Beast's response parser behind a pimpl. reset() builds a fresh Beast parser for each
 * answer instead of reusing one. feed() pushes bytes in until Beast needs more, finishes, fails
 * or, when not collecting, has the head. The accessors return empty text, 0 or -1 while the head
 * is incomplete.
 */
#include "net/http_parser.hpp"

// GCC 12 reports Beast's optional content length as maybe uninitialised where it
// inlines the parser (a known false positive).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#include <limits>

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/vector_body.hpp>

namespace pelmo::net {

namespace http = boost::beast::http;

struct http_parser::impl {
  http::response_parser<http::vector_body<char>> parser;
  bool collect_body = true;
};

http_parser::http_parser() { reset(true, false, 8192); }

http_parser::~http_parser() = default;

void http_parser::reset(bool collect_body, bool no_body, std::uint32_t header_limit) {
  m_impl = std::make_unique<impl>();
  m_impl->collect_body = collect_body;
  auto& p = m_impl->parser;
  // The connection caps the whole answer itself. (Boost 1.74 compares a
  // disabled limit wrongly, so "no limit" is the largest one.)
  p.body_limit(std::numeric_limits<std::uint64_t>::max());
  p.header_limit(header_limit);
  // Collecting: take every complete element at once. Otherwise stop after the head.
  p.eager(collect_body);
  // skip tells Beast the answer carries no body, so the head alone finishes it.
  p.skip(no_body);
}

std::size_t http_parser::feed(lt::span<const char> data, boost::system::error_code& ec) {
  ec.clear();
  auto& p = m_impl->parser;
  std::size_t used = 0;
  // Loops because a non-eager put may take only one element, such as the head, per call.
  while (used < static_cast<std::size_t>(data.size()) && !p.is_done()) {
    // When the body is not collected, parsing stops right after the head and the remaining bytes
    // stay unused.
    if (!m_impl->collect_body && p.is_header_done()) break;
    boost::system::error_code step_ec;
    const std::size_t n =
        p.put(boost::asio::buffer(data.data() + used, data.size() - used), step_ec);
    used += n;
    // need_more is not an error: the bytes taken so far count, and the caller offers the rest
    // again once more data arrives.
    if (step_ec == http::error::need_more) break;
    if (step_ec) {
      ec = step_ec;
      break;
    }
    // Stops if Beast takes no bytes yet reports nothing, so the loop cannot spin.
    if (n == 0) break;
  }
  return used;
}

void http_parser::feed_eof() {
  auto& p = m_impl->parser;
  // Only an answer with a complete head and an unfinished body can be ended by the close.
  // put_eof's error is dropped, so a body cut short just leaves finished() false.
  if (!p.is_header_done() || p.is_done()) return;
  boost::system::error_code ec;
  p.put_eof(ec);
}

bool http_parser::header_finished() const { return m_impl->parser.is_header_done(); }

bool http_parser::finished() const { return m_impl->parser.is_done(); }

int http_parser::status_code() const {
  return header_finished() ? static_cast<int>(m_impl->parser.get().result_int()) : 0;
}

std::string http_parser::message() const {
  return header_finished() ? std::string(m_impl->parser.get().reason()) : std::string();
}

std::string http_parser::header(std::string_view name) const {
  if (!header_finished()) return {};
  const auto& fields = m_impl->parser.get();
  auto it = fields.find(boost::beast::string_view(name.data(), name.size()));
  return it == fields.end() ? std::string() : std::string(it->value());
}

std::vector<std::pair<std::string, std::string>> http_parser::headers() const {
  std::vector<std::pair<std::string, std::string>> out;
  if (!header_finished()) return out;
  for (const auto& field : m_impl->parser.get())
    out.emplace_back(std::string(field.name_string()), std::string(field.value()));
  return out;
}

std::int64_t http_parser::content_length() const {
  if (!header_finished()) return -1;
  const auto length = m_impl->parser.content_length();
  // Beast gives an optional; an answer with no Content-Length, such as a chunked one, yields -1.
  return length ? static_cast<std::int64_t>(*length) : -1;
}

bool http_parser::chunked_encoding() const { return header_finished() && m_impl->parser.chunked(); }

// Unlike the other accessors, this reads the body without checking whether the head is complete.
lt::span<const char> http_parser::body() const {
  const auto& body = m_impl->parser.get().body();
  return {body.data(), static_cast<std::ptrdiff_t>(body.size())};
}

}  // namespace pelmo::net
