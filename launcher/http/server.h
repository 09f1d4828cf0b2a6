// The embedded HTTP/1.1 server: serves a backend `app` (include/tamsel/app.h)
// on one TCP listener, with libmicrohttpd doing the protocol.
//
// Each connection is served on a server thread of its own, so requests run
// concurrently and a handler that blocks delays only its own connection's
// later requests. The listener is close-on-exec, so no child process of the
// launcher ever holds it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "tamsel/app.h"

namespace tamsel {

// Where the server's messages go: a level and one line. The server filters
// nothing itself (it reports a client's own faults at info level); the
// function applies the program's threshold. Called on any server thread.
using http_log_function = void (*)(tamsel_log_level level, std::string_view line);

struct http_server_config {
  std::string address = "127.0.0.1";  // IPv4 address to listen on
  uint16_t port = 0;                  // 0: any free port (see http_server_port)
  const tamsel_app* app = nullptr;
  void* app_state = nullptr;
  // Connections (and so server threads) served at once. Beyond it the
  // connection idle longest is closed to make room; only when all are busy
  // with a request do more get 503 (see http/connection_guard.h).
  unsigned connection_limit = 256;
  // A request must arrive whole within this, counted from when the server
  // began to wait for it; a slower one ends its connection (408 when part of
  // it came). Guards against clients that trickle a request (slowloris).
  unsigned request_timeout_ms = 30000;
  // A connection that neither sends nor reads anything for this long is
  // closed: a client that stops reading a reply.
  unsigned connection_timeout_seconds = 60;
  // libmicrohttpd's memory per connection, which holds the request head: a
  // longer one gets 431 (414 when the request line alone is too long).
  size_t connection_memory_bytes = 32u << 10;
  size_t max_body_bytes = 16u << 20;  // larger request bodies get 413
  // Request bodies held at once, across all connections; a request whose
  // body finds too little left gets 503 (see http/body_budget.h).
  size_t body_budget_bytes = 64u << 20;
  http_log_function log = nullptr;  // nullptr: the server says nothing
};

struct http_server;

// Binds the listener and starts serving. On failure returns nullptr and fills
// `*err` with one line naming the address, the port and the reason.
http_server* http_server_start(const http_server_config& config, std::string* err);

// The port actually bound.
uint16_t http_server_port(const http_server* server);

// Blocks the calling thread for as long as the server runs: until the process
// ends. This is the run call of the server thread.
[[noreturn]] void http_server_wait(http_server* server);

// Stops serving, closes the listener and frees the server; waits for the
// requests being handled to end. Not while another thread is in
// http_server_wait.
void http_server_stop(http_server* server);

}  // namespace tamsel
