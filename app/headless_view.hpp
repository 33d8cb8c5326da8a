#pragma once
// An embedded_view without a screen: a navigation is an HTTP GET of the URL
// (success: the answer arrived and its status is below 400), a page given as
// text always loads. Records every call. For tests, and for running the view
// host where no browser engine exists.
//
// Threads: called on the main thread; the GETs run on a network thread of the
// view's own, and every completion is handed to `post`, which must run it on the
// main thread. Destruction stops and joins the network thread; completions not
// yet run still reach `post`'s queue and find the host gone.
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ssl/context.hpp>

#include "app/embedded_browser.hpp"

namespace pelmo::net {
class resolver;
}  // namespace pelmo::net

namespace pelmo::app {

class headless_view : public embedded_view {
 public:
  using poster = std::function<void(std::function<void()>)>;
  struct log {
    std::mutex mutex;
    std::vector<std::string> calls;
    void add(std::string call);
    std::vector<std::string> get();
  };

  // `tls`: the trust for https navigations; empty: the system's and the
  // endpoints table's.
  headless_view(poster post, std::shared_ptr<log> calls, bool create_works = true,
                std::shared_ptr<boost::asio::ssl::context> tls = {});
  ~headless_view() override;

  bool create(completion created) override;
  void apply_settings(const embedded_view_settings& settings) override;
  bool set_bounds(const view_rect& rect) override;
  bool set_visible(bool visible) override;
  void open_dev_tools() override;
  bool navigate(const std::string& url, completion completed) override;
  bool navigate_to_string(const std::string& html, completion completed) override;
  void invalidate() override;

 private:
  poster m_post;
  std::shared_ptr<log> m_log;
  bool m_create_works;
  std::shared_ptr<boost::asio::ssl::context> m_tls;
  boost::asio::io_context m_ios;
  std::unique_ptr<pelmo::net::resolver> m_resolver;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> m_work;
  std::thread m_thread;
};

}  // namespace pelmo::app
