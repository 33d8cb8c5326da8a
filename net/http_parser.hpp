#pragma once
// Incremental parser of one HTTP/1.1 answer for the outgoing HTTP client: status,
// reason, headers (looked up without regard to case) and, when collecting, the
// body with any chunked transfer coding removed. Owned by one connection and used
// on its thread; the completion handler reads it through a constant reference.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/system/error_code.hpp>
#include <libtorrent/span.hpp>

namespace pelmo::net {

class http_parser {
 public:
  http_parser();
  ~http_parser();
  http_parser(const http_parser&) = delete;
  http_parser& operator=(const http_parser&) = delete;

  // Starts over for a new answer. With `collect_body` the body is parsed and kept;
  // without it parsing stops after the head. `no_body` is for answers that never
  // carry one (to HEAD requests). The head may not exceed `header_limit` bytes.
  void reset(bool collect_body, bool no_body, std::uint32_t header_limit);

  // Parses as much of `data` as it can; returns how many bytes were used (the
  // rest must be offered again, with more data behind it). A malformed answer
  // sets `ec`.
  std::size_t feed(lt::span<const char> data, boost::system::error_code& ec);
  // The peer closed: an answer whose body runs to the end is then finished.
  void feed_eof();

  bool header_finished() const;
  bool finished() const;

  int status_code() const;  // 0 until the head is complete
  std::string message() const;
  // The value of the first header of that name, empty when there is none.
  std::string header(std::string_view name) const;
  std::vector<std::pair<std::string, std::string>> headers() const;
  // -1 when the answer has no "Content-Length".
  std::int64_t content_length() const;
  bool chunked_encoding() const;
  // The body collected so far, chunk-size lines removed.
  lt::span<const char> body() const;

 private:
  struct impl;
  std::unique_ptr<impl> m_impl;
};

}  // namespace pelmo::net
