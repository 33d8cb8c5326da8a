#pragma once
// The settings every report request is started with, and the user agent it
// names. Network thread (start_report_request); report_user_agent from any thread.
#include <chrono>
#include <string>

namespace pelmo::net {
class http_connection;
}  // namespace pelmo::net

namespace pelmo::telemetry {

constexpr std::chrono::seconds report_request_timeout{5};
constexpr int report_max_redirects = 5;

// "Mozilla/5.0 (Linux <release>; pelmo <version>; <language>) <browser>/1.0.0";
// composed anew for each request.
std::string report_user_agent();

void start_report_request(pelmo::net::http_connection& connection, const std::string& method,
                          const std::string& url, const std::string& body);

}  // namespace pelmo::telemetry
