/*
 * Gives the client's own error enum a Boost.System category. make_error_code pairs a value with
 * the one category object, and message() turns the value back into text, so these codes compare
 * and print like any other error_code.
 */
#include "net/http_errors.hpp"

#include <string>

namespace pelmo::net {

namespace {

class http_client_error_category final : public boost::system::error_category {
 public:
  const char* name() const noexcept override { return "pelmo.http"; }
  std::string message(int ev) const override {
    switch (static_cast<http_errors::error_code_enum>(ev)) {
      case http_errors::no_error:
        return "no error";
      case http_errors::insecure_redirect:
        return "redirect from https to http refused";
      case http_errors::proxy_handshake_failed:
        return "invalid answer from the proxy";
      case http_errors::proxy_auth_failed:
        return "proxy authentication failed";
      case http_errors::proxy_refused:
        return "the proxy could not connect to the host";
      case http_errors::unsupported_proxy_type:
        return "unsupported proxy type";
    }
    // A value outside the enum, such as an int cast from elsewhere, falls through the switch and
    // gets this generic text.
    return "unknown error";
  }
};

}  // namespace

const boost::system::error_category& http_client_category() {
  // A function-local static, built once on first use, so every code made here refers to the same
  // category object.
  static const http_client_error_category category;
  return category;
}

namespace http_errors {
boost::system::error_code make_error_code(error_code_enum e) {
  return {static_cast<int>(e), http_client_category()};
}
}  // namespace http_errors

}  // namespace pelmo::net
