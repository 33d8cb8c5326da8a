/*
 * Writes launch pages and cleans them up. launch_pages::write prepares and checks the private
 * folder, then removes launch pages older than keep_for. It creates the new page under a random
 * name, fills it with launch_page_html's content, and records the path so the destructor can
 * unlink it. The whole of write runs under one mutex. address_without_launch_code strips the
 * localauth argument from an address before it is logged.
 */
#include "platform/launch_page.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <random>

#include "session/hex.hpp"
#include "session/private_folder.hpp"
#include "session/web_text.hpp"

namespace pelmo::platform {

namespace fs = std::filesystem;

namespace {

constexpr const char* page_prefix = "launch-";
constexpr const char* page_suffix = ".html";

// The name is 16 random bytes in hex between "launch-" and ".html".
std::string random_page_name() {
  std::random_device rd;
  std::array<std::uint8_t, 16> bytes{};
  for (auto& b : bytes) b = static_cast<std::uint8_t>(rd() & 0xFF);
  return page_prefix + pelmo::session::to_hex(bytes.data(), bytes.size()) + page_suffix;
}

// This loops because write may take fewer bytes than asked; EINTR retries, and a zero-byte or
// failed write returns false.
bool write_all_to(int fd, const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

std::string launch_page_html(const std::string& url) {
  // Bytes a URL never holds bare, and those that would end the attribute or
  // the refresh's address, become escapes; "&" becomes the entity.
  std::string address;
  // Bytes at or below space and from 0x7F up, quotes, angle brackets, backslash and backtick are
  // percent-encoded one at a time. "&" becomes "&amp;" because the address sits inside HTML
  // attributes; every other byte is copied.
  for (const unsigned char c : url) {
    if (c <= 0x20 || c >= 0x7F || c == '"' || c == '\'' || c == '<' || c == '>' || c == '\\' ||
        c == '`') {
      address += pelmo::session::percent_encode(std::string(1, static_cast<char>(c)));
    } else if (c == '&') {
      address += "&amp;";
    } else {
      address += static_cast<char>(c);
    }
  }
  return "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\">"
         "<meta name=\"referrer\" content=\"no-referrer\">"
         "<meta http-equiv=\"refresh\" content=\"0; url=" +
         address + "\"><title>Pelmora</title></head>\n<body><a href=\"" + address +
         "\">Pelmora</a></body></html>\n";
}

launch_pages::launch_pages(std::string folder, std::chrono::seconds keep_for)
    : m_folder(std::move(folder)), m_keep_for(keep_for) {}

launch_pages::~launch_pages() {
  // Pages already removed by remove_old_pages simply fail to unlink.
  for (const std::string& page : m_written) ::unlink(page.c_str());
}

bool launch_pages::prepare_folder(std::error_code& ec) const {
  // Only the parent is made with create_directories. The folder itself is made with mkdir so it
  // has mode 0700 from the start; an existing folder is accepted here and judged by
  // claim_private_folder.
  fs::create_directories(fs::path(m_folder).parent_path(), ec);
  if (ec) return false;
  if (::mkdir(m_folder.c_str(), 0700) != 0 && errno != EEXIST) {
    ec = std::error_code(errno, std::generic_category());
    return false;
  }
  // Ours, no link, and closed to everyone else.
  return pelmo::session::claim_private_folder(m_folder, ec);
}

void launch_pages::remove_old_pages() const {
  std::error_code ec;
  const auto now = fs::file_time_type::clock::now();
  for (fs::directory_iterator it(m_folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    // Only files whose names start with "launch-" are touched; anything else in the folder stays.
    if (name.rfind(page_prefix, 0) != 0) continue;
    std::error_code time_ec;
    const auto written = fs::last_write_time(it->path(), time_ec);
    // A page is removed only when it is older than keep_for (120 s by default), so a page a
    // browser has yet to read survives; a page whose time cannot be read also stays.
    if (!time_ec && now - written > m_keep_for) ::unlink(it->path().c_str());
  }
}

std::string launch_pages::write(const std::string& url, std::error_code& ec) {
  ec.clear();
  std::lock_guard<std::mutex> lock(m_mutex);
  if (!prepare_folder(ec)) return {};
  // Pages of earlier launches, of this run or one that ended without cleaning up.
  remove_old_pages();
  const std::string path = (fs::path(m_folder) / random_page_name()).string();
  // O_EXCL and O_NOFOLLOW refuse an existing file or link at the name, and mode 0600 keeps the
  // page to this user.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    ec = std::error_code(errno, std::generic_category());
    return {};
  }
  const bool written = write_all_to(fd, launch_page_html(url));
  // A failed close also counts as a failed write; when close succeeded, EIO stands for the short
  // write.
  const int close_error = ::close(fd) != 0 ? errno : 0;
  if (!written || close_error != 0) {
    ec = std::error_code(close_error != 0 ? close_error : EIO, std::generic_category());
    ::unlink(path.c_str());
    return {};
  }
  // Paths that no longer exist are dropped, so m_written holds only pages still on disk.
  m_written.erase(
      std::remove_if(m_written.begin(), m_written.end(),
                     [](const std::string& page) { return ::access(page.c_str(), F_OK) != 0; }),
      m_written.end());
  m_written.push_back(path);
  // Slashes are kept as they are, and the rest of the path is percent-encoded.
  return "file://" + pelmo::session::percent_encode(path, "/");
}

std::string address_without_launch_code(const std::string& url) {
  static const std::string key = "localauth=";
  for (std::size_t at = url.find(key); at != std::string::npos; at = url.find(key, at + 1)) {
    // A match at position 0 has no separator before it and is skipped, as is a match inside
    // another name such as "xlocalauth=".
    if (at == 0) continue;
    const char separator = url[at - 1];
    if (separator != '?' && separator != '&' && separator != '#') continue;
    const std::size_t end = url.find_first_of("&#", at);
    std::string rest = end == std::string::npos ? std::string() : url.substr(end);
    // What followed takes the separator's place: "?a&localauth=x&b" keeps "?a&b".
    if (!rest.empty() && rest[0] == '&' && separator != '&') rest[0] = separator;
    // Example: "p?localauth=x&b" has separator "?" and rest "&b", which becomes "?b", giving
    // "p?b"; when there is no rest, the separator is dropped too.
    return url.substr(0, at - 1) + rest;
  }
  return url;
}

}  // namespace pelmo::platform
