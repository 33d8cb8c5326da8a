#include "app/mirrel_client.hpp"

#include <ctime>

#include <boost/asio/post.hpp>

#include "net/http_connection.hpp"
#include "net/resolver.hpp"

namespace pelmo::app {

// What lives on the network context: the resolver and the current connection.
// Posted work holds it, so it outlives the client when a request is still on its way.
struct mirrel_client::network {
  explicit network(boost::asio::io_context& context) : ios(context), resolver(context) {}
  boost::asio::io_context& ios;
  pelmo::net::resolver resolver;
  std::shared_ptr<pelmo::net::http_connection> connection;
};

mirrel_client::mirrel_client(boost::asio::io_context& ios, std::string service_base,
                             std::chrono::steady_clock::duration timeout)
    : m_ios(ios),
      m_url(std::move(service_base) + "/api/v1/context/fetch"),
      m_timeout(timeout),
      m_network(std::make_shared<network>(ios)) {}

mirrel_client::~mirrel_client() { close(); }

void mirrel_client::fetch(const std::string& device_id, const std::string& region,
                          completion done) {
  const std::string body = make_mirrel_request_body(device_id, region);
  boost::asio::post(m_ios, [net = m_network, url = m_url, timeout = m_timeout, body,
                            done = std::move(done)]() mutable {
    std::weak_ptr<network> weak = net;
    auto on_answer = [done, weak](const boost::system::error_code& ec,
                                  const pelmo::net::http_parser& parser, lt::span<const char> data,
                                  pelmo::net::http_connection& c) {
      mirrel_profile profile;
      if (!ec && parser.status_code() == 200)
        profile =
            parse_mirrel_response(std::string(data.data(), static_cast<std::size_t>(data.size())),
                                  static_cast<std::int64_t>(std::time(nullptr)));
      done(profile);
      // The connection holds this handler, which holds the policy: let go of it.
      if (auto n = weak.lock(); n && n->connection.get() == &c) n->connection.reset();
    };
    // A new fetch replaces the reference to an earlier connection without closing it.
    net->connection =
        std::make_shared<pelmo::net::http_connection>(net->ios, net->resolver, on_answer);
    pelmo::net::http_request request;
    request.method = "POST";
    request.url = url;
    request.headers = {{"Content-Type", "application/json"}, {"Accept", "application/json"}};
    request.body = body;
    request.timeout = timeout;
    request.redirects = 0;
    request.max_size = mirrel::max_answer_bytes;
    request.resolve_flags = pelmo::net::resolver_interface::abort_on_shutdown;
    net->connection->send(std::move(request));
  });
}

void mirrel_client::close() {
  boost::asio::post(m_ios, [net = m_network] {
    net->resolver.abort();
    if (net->connection) net->connection->close(true);
    net->connection.reset();
  });
}

}  // namespace pelmo::app
