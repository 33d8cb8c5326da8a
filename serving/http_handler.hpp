#pragma once
// The interface every request handler of the embedded server implements.
// Handlers are members of the session host and registered with `http_server`,
// which offers each request to them in registration order on its worker threads:
// every operation may run on several threads at once, so a handler guards its own
// state. Handlers are never destroyed through this base, hence no virtual
// destructor (the protected one keeps anyone from trying).
#include <cstddef>

struct mg_connection;
struct mg_request_info;

namespace pelmo::serving {

struct http_handler {
  // True once this handler has written the whole answer. A handler answers false,
  // or throws, only before it has written anything to the connection; the server
  // answers an escaping exception with a 500.
  virtual bool handle_http(mg_connection* conn, const mg_request_info* request) { return false; }

  // True to accept the websocket.
  virtual bool on_websocket_connect(const mg_connection* conn, const mg_request_info* request) {
    return false;
  }

  // `bits` is the first byte of the frame; true keeps the websocket open.
  virtual bool on_websocket_data(mg_connection* conn, int bits, char* data, std::size_t length) {
    return false;
  }

  virtual void on_request_end(const mg_connection* conn) {}

 protected:
  ~http_handler() = default;
};

}  // namespace pelmo::serving
