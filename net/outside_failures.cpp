/*
 * Keeps a process-wide set of failed services, keyed by scheme, host and port under a mutex; warn
 * is returned only when a key is newly inserted.
 */
#include "net/outside_failures.hpp"

#include <mutex>
#include <set>

#include "net/http_url.hpp"

namespace pelmo::net {

namespace {

constexpr std::size_t remembered_services = 256;

}  // namespace

spdlog::level::level_enum outside_failure_level(const std::string& url) {
  static std::mutex mutex;
  static std::set<std::string> failed;
  boost::system::error_code ec;
  const url_parts parts = split_url(url, ec);
  const std::string service =
      ec ? url : parts.scheme + "://" + url_host(parts.host) + ":" + std::to_string(parts.port);
  std::lock_guard<std::mutex> lock(mutex);
  if (failed.size() >= remembered_services || !failed.insert(service).second)
    return spdlog::level::debug;
  return spdlog::level::warn;
}

}  // namespace pelmo::net
