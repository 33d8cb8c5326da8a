#pragma once
// Pages that send the browser on to an address carrying a secret (the web UI's
// launch code). The opener's command line, and the browser's, can be read by
// every local user, so they get the file URL of such a page instead: a file
// only this user can read (mode 0600, in a folder of ours with mode 0700) that
// forwards the browser at once.
//
// A page is kept for `keep_for` (the browser reads it a moment after the opener
// starts), then removed when a later page is written; the destructor removes the
// pages it wrote. Any thread (one mutex).
#include <chrono>
#include <mutex>
#include <string>
#include <system_error>
#include <vector>

namespace pelmo::platform {

class launch_pages {
 public:
  // Pages go into `folder`, made when missing.
  explicit launch_pages(std::string folder,
                        std::chrono::seconds keep_for = std::chrono::seconds(120));
  ~launch_pages();
  launch_pages(const launch_pages&) = delete;
  launch_pages& operator=(const launch_pages&) = delete;

  // The file URL of a new page forwarding to `url`; empty with `ec` when the
  // folder is not one of ours or the page cannot be written.
  std::string write(const std::string& url, std::error_code& ec);

  const std::string& folder() const { return m_folder; }

 private:
  bool prepare_folder(std::error_code& ec) const;
  void remove_old_pages() const;

  const std::string m_folder;
  const std::chrono::seconds m_keep_for;
  std::mutex m_mutex;
  std::vector<std::string> m_written;  // guarded by m_mutex
};

// The page's HTML: a refresh to `url` and a link to it, with every byte that
// could end the attribute or the refresh's address percent-encoded.
std::string launch_page_html(const std::string& url);

// `url` without its "localauth" argument (in the query or the fragment): the
// address to show in the log, which must not hold the launch code.
std::string address_without_launch_code(const std::string& url);

}  // namespace pelmo::platform
