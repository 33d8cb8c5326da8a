#include "net/http_tls.hpp"

#include <mutex>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ssl/error.hpp>

#include "session/endpoints.hpp"

namespace pelmo::net {

namespace ssl = boost::asio::ssl;

namespace {

boost::system::error_code last_ssl_error() {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return ssl::error::unspecified_system_error;
  return {static_cast<int>(code), boost::asio::error::get_ssl_category()};
}

}  // namespace

std::shared_ptr<ssl::context> make_tls_client_context(const std::string& ca_bundle,
                                                      boost::system::error_code& ec) {
  ec.clear();
  std::shared_ptr<ssl::context> context;
  try {
    context = std::make_shared<ssl::context>(ssl::context::tls_client);
  } catch (const boost::system::system_error& e) {
    ec = e.code();
    return nullptr;
  }
  context->set_options(
      ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3, ec);
  if (!ec) context->set_default_verify_paths(ec);
  if (!ec && !ca_bundle.empty()) context->load_verify_file(ca_bundle, ec);
  if (!ec) context->set_verify_mode(ssl::verify_peer, ec);
  if (ec) return nullptr;
  return context;
}

std::shared_ptr<ssl::context> default_tls_client_context(boost::system::error_code& ec) {
  struct shared_trust {
    std::mutex mutex;
    std::shared_ptr<ssl::context> context;  // guarded by mutex; null until a load succeeds
  };
  // Never destroyed: a connection may still ask while the process exits.
  static auto* const trust = new shared_trust;
  // Held while loading, so that a second caller waits for this load, not starts its own.
  std::lock_guard<std::mutex> lock(trust->mutex);
  ec.clear();
  if (!trust->context)
    trust->context = make_tls_client_context(pelmo::session::endpoints::ca_bundle(), ec);
  return trust->context;
}

void prepare_tls_client(SSL* handle, const std::string& host, boost::system::error_code& ec) {
  ec.clear();
  // Even a context handed in by a caller never turns verification off.
  SSL_set_verify(handle, SSL_VERIFY_PEER, SSL_get_verify_callback(handle));
  boost::system::error_code not_an_address;
  boost::asio::ip::make_address(host, not_an_address);
  if (!not_an_address) {
    if (X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(handle), host.c_str()) != 1)
      ec = last_ssl_error();
    return;
  }
  if (SSL_set_tlsext_host_name(handle, host.c_str()) != 1) {
    ec = last_ssl_error();
    return;
  }
  SSL_set_hostflags(handle, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  if (SSL_set1_host(handle, host.c_str()) != 1) ec = last_ssl_error();
}

}  // namespace pelmo::net
