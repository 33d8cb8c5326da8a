/*
 * Builds the user agent for report requests from sanitized system, app and browser names, and
 * starts each report request on a connection with the shared timeout, redirect limit, IPv4
 * any-address binding and the resolver's abort_on_shutdown flag.
 */
#include "telemetry/report_request.hpp"

#include <boost/asio/ip/address_v4.hpp>

#include "net/http_connection.hpp"
#include "platform/folder_listing.hpp"
#include "session/system_info.hpp"
#include "session/thread_checker.hpp"

namespace pelmo::telemetry {

namespace {

// The browser's name is a token of the user agent: nothing may break out of it.
std::string user_agent_token(const std::string& text) {
  // Keeps only ASCII letters, digits, '.', '_' and '-' and drops every other byte, so spaces,
  // parentheses, semicolons and line breaks cannot close the token or the header. For example,
  // "Ubuntu 22.04 (x)" becomes "Ubuntu22.04x", and an empty input gives an empty token.
  std::string out;
  for (char c : text)
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
        c == '_' || c == '-')
      out += c;
  return out;
}

}  // namespace

std::string report_user_agent() {
  // Each piece is passed through user_agent_token, so a name loses its spaces: an app version "1.6
  // beta" appears as "1.6beta".
  return "Mozilla/5.0 (Linux " + user_agent_token(pelmo::session::os_version_string()) + "; " +
         user_agent_token(pelmo::session::app_product_name()) + " " +
         user_agent_token(pelmo::session::app_version()) + "; " +
         user_agent_token(pelmo::session::system_ui_language()) + ") " +
         user_agent_token(pelmo::platform::default_browser_name_from_progid()) + "/1.0.0";
}

void start_report_request(pelmo::net::http_connection& connection, const std::string& method,
                          const std::string& url, const std::string& body) {
  // The caller must already run on the connection context's executor.
  PELMO_ASSERT_ON(connection.context().get_executor().running_in_this_thread());
  pelmo::net::http_request request;
  request.method = method;
  request.url = url;
  request.body = body;
  request.timeout = report_request_timeout;
  request.redirects = report_max_redirects;
  request.user_agent = report_user_agent();
  // Binding to the IPv4 any address makes the request leave over IPv4 from whatever local
  // interface the system picks.
  request.bind_address = boost::asio::ip::address(boost::asio::ip::address_v4::any());
  request.resolve_flags = pelmo::net::resolver_interface::abort_on_shutdown;
  connection.send(std::move(request));
}

}  // namespace pelmo::telemetry
