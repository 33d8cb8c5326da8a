/*
 * Fetches and stages the web UI package through the session's network context. check_webui_package
 * first promotes any staged new_webui.zip, reads the local package number from webui.zip, and
 * posts a request to the configuration service. The reply handler extracts the offered number and,
 * when it is higher, calls download_webui_zip. That function writes temp.zip, checks it and
 * renames it to new_webui.zip, which the next check promotes. One file-wide counter limits
 * download retries.
 */
#include "update/webui_package.hpp"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>

#include <minizip/unzip.h>
#include <boost/asio/error.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include "net/http_connection.hpp"
#include "platform/folder_listing.hpp"
#include "session/private_file.hpp"
#include "update/download_update.hpp"
#include "update/safe_unzip.hpp"
#include "update/version_rules.hpp"

namespace pelmo::update {

namespace fs = std::filesystem;

namespace {

constexpr int max_retries = 3;
// Nothing here resets this counter, so all downloads of the process share three retries in total.
std::atomic<int> webui_download_retries{0};

// An empty webui_served_dir means the working folder.
std::string dir_of(const update_services& services) {
  return services.env->webui_served_dir.empty() ? services.env->work_dir
                                                : services.env->webui_served_dir;
}

std::shared_ptr<pelmo::net::http_connection> make_connection(
    const update_services& services, pelmo::net::http_response_handler handler) {
  return std::make_shared<pelmo::net::http_connection>(*services.ios, *services.resolver,
                                                       std::move(handler));
}

void download_webui_zip(const update_services& services, std::int32_t number) {
  const std::string dir = dir_of(services);
  std::error_code ec;
  // Leftovers of an earlier attempt are removed first, so only this download's result can end up
  // staged.
  fs::remove(fs::path(dir) / "new_webui.zip", ec);
  fs::remove(fs::path(dir) / "temp.zip", ec);
  const std::string url =
      services.env->webui_package_url + "/pelmo/web-vui/" + std::to_string(number) + "/webui.zip";
  auto c = make_connection(
      services,
      [services, number, dir](const boost::system::error_code& e, const pelmo::net::http_parser& p,
                              lt::span<const char> body, pelmo::net::http_connection&) {
        if (services.closed()) return;
        std::error_code fec;
        const fs::path temp = fs::path(dir) / "temp.zip";
        // eof is not treated as a failure. Other errors retry after 500 ms on a tracked timer, so
        // closing the updater cancels the wait.
        if (e && e != boost::asio::error::eof) {
          fs::remove(temp, fec);
          if (webui_download_retries.fetch_add(1) < max_retries) {
            auto timer = std::make_shared<boost::asio::steady_timer>(
                *services.ios, std::chrono::milliseconds(500));
            services.track(timer);
            // The timer captures itself so that it stays alive until it fires. A cancelled wait or
            // a closed updater ends the retries.
            timer->async_wait([timer, services, number](const boost::system::error_code& te) {
              if (!te && !services.closed()) download_webui_zip(services, number);
            });
          }
          return;
        }
        // A non-200 reply is not retried and uses up no retry.
        if (p.status_code() != 200) {
          fs::remove(temp, fec);
          return;
        }
        {
          pelmo::session::make_private_file(temp.string(), fec);  // in the data folder: 0600
          std::ofstream out(temp, std::ios::binary | std::ios::trunc);
          out.write(body.data(), static_cast<std::streamsize>(body.size()));
          // A failed write removes the partial file, so a truncated archive is never checked or
          // staged.
          if (!out) {
            out.close();
            fs::remove(temp, fec);
            return;
          }
        }
        // Only a package that would be served safely waits for the swap.
        if (!is_usable_webui_package(temp.string())) {
          fs::remove(temp, fec);
          return;
        }
        // The rename's error is ignored. If it fails, temp.zip stays until the next download
        // removes it.
        fs::rename(temp, fs::path(dir) / "new_webui.zip", fec);
      });
  services.track(c);
  c->send(update_request(services, url));
}

}  // namespace

bool is_usable_webui_package(const std::string& archive) {
  std::vector<std::string> names;
  // An archive that fails inspect_archive is unusable even when index.html would be listed.
  return inspect_archive(archive, names) &&
         std::find(names.begin(), names.end(), "index.html") != names.end();
}

bool promote_webui_zip(const std::string& dir) {
  const fs::path root(dir);
  std::error_code ec;
  if (!fs::exists(root / "new_webui.zip", ec)) return false;
  // A staged file that fails the check is deleted, so it is not checked again.
  if (!is_usable_webui_package((root / "new_webui.zip").string())) {
    fs::remove(root / "new_webui.zip", ec);
    return false;
  }
  // The current webui.zip replaces the previous old_webui.zip before new_webui.zip takes its name.
  fs::remove(root / "old_webui.zip", ec);
  if (fs::exists(root / "webui.zip", ec))
    fs::rename(root / "webui.zip", root / "old_webui.zip", ec);
  fs::rename(root / "new_webui.zip", root / "webui.zip", ec);
  // ec is reused, so the result reflects only the last rename.
  return !ec;
}

std::int32_t local_webui_version(const std::string& dir) {
  // The entry is looked up by exact case and must be smaller than 4096 bytes. The number after the
  // last '=' is taken, so "build=42" gives 42.
  unzFile archive = unzOpen64((fs::path(dir) / "webui.zip").c_str());
  if (!archive) return 0;
  std::string text;
  unz_file_info64 info{};
  if (unzLocateFile(archive, "webui_version.txt", 1) == UNZ_OK &&
      unzGetCurrentFileInfo64(archive, &info, nullptr, 0, nullptr, 0, nullptr, 0) == UNZ_OK &&
      info.uncompressed_size < 4096 && unzOpenCurrentFile(archive) == UNZ_OK) {
    text.resize(static_cast<std::size_t>(info.uncompressed_size));
    const int got =
        text.empty() ? 0
                     : unzReadCurrentFile(archive, text.data(), static_cast<unsigned>(text.size()));
    // A short read clears the text, so the version reads as 0.
    if (got != static_cast<int>(text.size())) text.clear();
    unzCloseCurrentFile(archive);
  }
  unzClose(archive);
  const auto eq = text.rfind('=');
  if (eq == std::string::npos) return 0;
  const long long value = std::strtoll(text.c_str() + eq + 1, nullptr, 10);
  // A missing archive or entry, no '=', or a value outside 1..INT32_MAX gives 0, which any valid
  // offered number beats.
  return value > 0 && value <= 0x7fffffff ? static_cast<std::int32_t>(value) : 0;
}

void check_webui_package(const update_services& services) {
  const std::string progid = services.env->browser_progid
                                 ? services.env->browser_progid()
                                 : pelmo::platform::default_browser_progid();
  // Any other ProgId also leaves the staged and served packages untouched.
  if (progid != "IE.HTTP") return;
  const std::string dir = dir_of(services);
  promote_webui_zip(dir);
  const std::int32_t local = local_webui_version(dir);
  std::string version = running_version();
  // The last dot-separated part is cut, so "1.6.0.6605" asks for "1.6.0". Without a dot, rfind
  // gives npos, min keeps the whole string, and nothing is erased.
  version.erase(std::min(version.size(), version.rfind('.')));
  const std::string url =
      services.env->webui_config_url + "/v1/config/pelmo/" + version + "?bucket=1";
  auto c = make_connection(
      services,
      [services, local](const boost::system::error_code& e, const pelmo::net::http_parser& p,
                        lt::span<const char> body, pelmo::net::http_connection&) {
        if (services.closed()) return;
        if ((e && e != boost::asio::error::eof) || p.status_code() != 200 || body.empty()) return;
        // A parse error gives a discarded value, which json_text_or turns into an empty url, so no
        // number is found.
        auto doc = nlohmann::json::parse(body.begin(), body.end(), nullptr, false);
        std::int32_t number = 0;
        if (!webui_package_number(json_text_or(doc, "url", ""), number)) return;
        // An equal or lower number downloads nothing. With no local package (0), any valid number
        // downloads.
        if (number > local) download_webui_zip(services, number);
      });
  // Connections belong to the network thread.
  boost::asio::post(*services.ios, [c, url, services] {
    // A close before this job runs leaves the connection untracked and unsent.
    if (services.closed()) return;
    services.track(c);
    c->send(update_request(services, url));
  });
}

}  // namespace pelmo::update
