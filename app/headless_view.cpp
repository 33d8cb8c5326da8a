/*
 * Implements the headless back-end. Each call appends a line to the shared log. Creation and text
 * pages complete at once through the poster. A URL navigation is handed to the view's own
 * io_context thread, which sends a GET and posts the outcome back through the same poster.
 */
#include "app/headless_view.hpp"

#include <boost/asio/post.hpp>

#include "net/http_connection.hpp"
#include "net/resolver.hpp"

namespace pelmo::app {

void headless_view::log::add(std::string call) {
  std::lock_guard<std::mutex> lock(mutex);
  calls.push_back(std::move(call));
}

std::vector<std::string> headless_view::log::get() {
  std::lock_guard<std::mutex> lock(mutex);
  return calls;
}

// Members start in declaration order, so the io_context exists before the resolver and work guard
// that use it, and the thread that runs it starts last.
headless_view::headless_view(poster post, std::shared_ptr<log> calls, bool create_works,
                             std::shared_ptr<boost::asio::ssl::context> tls)
    : m_post(std::move(post)),
      m_log(std::move(calls)),
      m_create_works(create_works),
      m_tls(std::move(tls)),
      m_resolver(std::make_unique<pelmo::net::resolver>(m_ios)),
      m_work(m_ios.get_executor()),
      m_thread([this] { m_ios.run(); }) {}

// Dropping the guard lets run() return once idle, and stop() ends it at once even with a GET in
// flight. join returns only after the thread has left run(), so no network-thread code touches the
// members afterwards.
headless_view::~headless_view() {
  m_work.reset();
  m_ios.stop();
  m_thread.join();
}

bool headless_view::create(completion created) {
  m_log->add("create");
  if (!m_create_works) return false;
  m_post([created] { created(true); });
  return true;
}

void headless_view::apply_settings(const embedded_view_settings& s) {
  m_log->add(std::string("settings dev_tools=") + (s.dev_tools ? "1" : "0") +
             " script=" + (s.script ? "1" : "0"));
}

bool headless_view::set_bounds(const view_rect& r) {
  m_log->add("bounds " + std::to_string(r.left) + " " + std::to_string(r.top) + " " +
             std::to_string(r.right) + " " + std::to_string(r.bottom));
  return true;
}

bool headless_view::set_visible(bool visible) {
  m_log->add(std::string("visible ") + (visible ? "1" : "0"));
  return true;
}

void headless_view::open_dev_tools() { m_log->add("dev_tools"); }

bool headless_view::navigate(const std::string& url, completion completed) {
  m_log->add("navigate " + url);
  auto post = m_post;
  boost::asio::post(m_ios, [this, url, post, completed] {
    auto c = std::make_shared<pelmo::net::http_connection>(
        m_ios, *m_resolver,
        [post, completed](const boost::system::error_code& ec,
                          const pelmo::net::http_parser& parser, lt::span<const char>,
                          pelmo::net::http_connection&) {
          // Success needs no network error and a parsed status from 1 to 399; a 404 fails, and so
          // does a status never parsed (0).
          const bool success = !ec && parser.status_code() > 0 && parser.status_code() < 400;
          post([completed, success] { completed(success); });
        });
    pelmo::net::http_request request;
    request.url = url;
    request.timeout = std::chrono::seconds(10);
    request.tls = m_tls;
    c->send(std::move(request));
  });
  return true;
}

bool headless_view::navigate_to_string(const std::string& html, completion completed) {
  m_log->add("navigate_to_string " + std::to_string(html.size()));
  m_post([completed] { completed(true); });
  return true;
}

void headless_view::invalidate() { m_log->add("invalidate"); }

}  // namespace pelmo::app
