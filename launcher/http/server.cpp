#include "http/server.h"

#include <arpa/inet.h>
#include <microhttpd.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "http/body_budget.h"
#include "http/connection_guard.h"
#include "http/file_reply.h"
#include "http/file_watch.h"
#include "http/fixed_replies.h"
#include "http/reply_headers.h"
#include "http/request_guard.h"
#include "http/request_target.h"
#include "http/response.h"
#include "tamsel/app.hpp"

namespace tamsel {

struct http_server {
  http_server_config config;
  own_names names{0};  // the host:port forms of this server, for the request guard
  std::unique_ptr<connection_guard> guard;
  std::unique_ptr<body_budget> bodies;
  std::unique_ptr<file_watch> files;
  MHD_Daemon* daemon = nullptr;
  uint16_t port = 0;
};

namespace {

// How long a connection beyond the cap waits for connections that have
// closed to be cleaned up (see connection_guard::admit).
constexpr std::chrono::milliseconds kAdmitGrace{100};
// How often file replies in flight are checked for a file that became
// shorter than promised (see file_watch), and so the most CPU one can spin.
constexpr std::chrono::milliseconds kFileWatchPeriod{50};

void log(const http_server& server, tamsel_log_level level, const std::string& line) {
  if (server.config.log != nullptr) server.config.log(level, line);
}

// State of one request, from the first line until the response is queued.
struct request_context {
  std::string raw_uri;  // as sent: the request target, still percent-encoded
  request_target target;
  std::vector<tamsel_header> headers;  // as libmicrohttpd keeps them, valid until the reply
  std::string body;
  bool headers_seen = false;  // the first call, with the headers only, is over
  bool body_too_large = false;
  bool body_over_budget = false;  // the server holds too much in other bodies
  body_budget* bodies = nullptr;
  size_t body_taken = 0;  // taken from the budget, given back with the context
  file_watch* files = nullptr;
  file_watch::handle file_watched;  // the file reply's, stopped with the context

  ~request_context() {
    if (bodies != nullptr) bodies->give_back(body_taken);
    if (files != nullptr) files->stop(file_watched);
  }
};

// Frees the body and gives its room back: once the handler has run, or once
// the body is refused. Before the reply goes out, so that a client that has
// its reply finds the room free again.
void release_body(request_context& context) {
  context.body = std::string();
  context.bodies->give_back(context.body_taken);
  context.body_taken = 0;
}

// Takes room for `bytes` more of the request's body from the budget, unless
// what was taken already covers them; false when the budget has too little.
bool take_body_room(request_context& context, size_t bytes) {
  const size_t needed = context.body.size() + bytes;
  if (needed <= context.body_taken) return true;
  if (!context.bodies->take(needed - context.body_taken)) return false;
  context.body_taken = needed;
  return true;
}

void free_string(void* cls) {
  delete static_cast<std::string*>(cls);
}

// Watches the file of a reply that sends one (see file_watch).
file_watch::handle watch_file(file_watch& files, MHD_Connection* connection,
                              const mhd_reply& reply) {
  if (reply.file_fd < 0) return nullptr;
  const MHD_ConnectionInfo* info =
      MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD);
  return info == nullptr ? nullptr : files.start(info->connect_fd, reply.file_fd, reply.file_end);
}

// Turns what the handler built into an MHD response and queues it.
MHD_Result queue_app_response(MHD_Connection* connection, const char* method,
                              tamsel_response& built, request_context& context) {
  if (built.status == 0 && !built.has_body) {
    return queue_fixed_reply(connection, fixed_reply::internal_error);
  }
  settle_content_type(built);
  if (built.fd >= 0) {
    const mhd_reply reply = make_file_reply(connection, method, built);
    if (reply.response == nullptr)
      return queue_fixed_reply(connection, fixed_reply::internal_error);
    add_nosniff(reply.response);
    MHD_Result result = MHD_queue_response(connection, reply.status, reply.response);
    MHD_destroy_response(reply.response);
    if (result == MHD_YES) context.file_watched = watch_file(*context.files, connection, reply);
    return result;
  }

  const unsigned status = built.status != 0 ? static_cast<unsigned>(built.status) : 200;
  auto* body = new std::string(std::move(built.body));
  MHD_Response* response = MHD_create_response_from_buffer_with_free_callback_cls(
      body->size(), body->data(), free_string, body);
  if (response == nullptr) {
    delete body;
    return queue_fixed_reply(connection, fixed_reply::internal_error);
  }
  if (!built.content_type.empty()) {
    MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, built.content_type.c_str());
  }
  add_handler_headers(response, built);
  add_nosniff(response);
  MHD_Result result = MHD_queue_response(connection, status, response);
  MHD_destroy_response(response);
  return result;
}

MHD_Result collect_header(void* cls, MHD_ValueKind, const char* key, size_t key_size,
                          const char* value, size_t value_size) {
  auto* headers = static_cast<std::vector<tamsel_header>*>(cls);
  headers->push_back(tamsel_header{{key, key_size}, {value, value_size}});
  return MHD_YES;
}

std::string peer_address(MHD_Connection* connection) {
  const MHD_ConnectionInfo* info =
      MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CLIENT_ADDRESS);
  if (info == nullptr || info->client_addr == nullptr) return "";
  if (info->client_addr->sa_family != AF_INET) return "";
  const auto* in = reinterpret_cast<const sockaddr_in*>(info->client_addr);
  char text[INET_ADDRSTRLEN] = "";
  ::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text);
  return std::string(text) + ":" + std::to_string(ntohs(in->sin_port));
}

// Calls the backend's handler; whatever it throws becomes a 500.
MHD_Result dispatch(http_server& server, MHD_Connection* connection, const char* method,
                    request_context& context) {
  const std::string peer = peer_address(connection);

  tamsel_request request{};
  request.struct_size = sizeof request;
  request.method = str(method);
  request.path = str(context.target.path);
  request.query = str(context.target.query);
  request.headers = context.headers.data();
  request.header_count = context.headers.size();
  request.body = str(context.body);
  request.peer = str(peer);
  request.raw_path = str(context.target.raw_path);

  tamsel_response response;
  int handled = 0;
  try {
    handled =
        server.config.app->handle(server.config.app_state, &request, &response, &kResponseApi);
  } catch (const std::exception& e) {
    log(server, TAMSEL_LOG_ERROR, std::string("backend handler threw: ") + e.what());
    return queue_fixed_reply(connection, fixed_reply::internal_error);
  } catch (...) {
    log(server, TAMSEL_LOG_ERROR, "backend handler threw an unknown exception");
    return queue_fixed_reply(connection, fixed_reply::internal_error);
  }
  if (!handled) return queue_fixed_reply(connection, fixed_reply::internal_error);
  return queue_app_response(connection, method, response, context);
}

fixed_reply refusal(unsigned status) {
  switch (status) {
    case MHD_HTTP_FORBIDDEN:
      return fixed_reply::forbidden;
    case MHD_HTTP_CONTENT_TOO_LARGE:
      return fixed_reply::payload_too_large;
    case MHD_HTTP_URI_TOO_LONG:
      return fixed_reply::uri_too_long;
    case MHD_HTTP_MISDIRECTED_REQUEST:
      return fixed_reply::misdirected;
    case MHD_HTTP_REQUEST_HEADER_FIELDS_TOO_LARGE:
      return fixed_reply::headers_too_large;
    case MHD_HTTP_NOT_IMPLEMENTED:
      return fixed_reply::not_implemented;
    default:
      return fixed_reply::bad_request;
  }
}

// What libmicrohttpd keeps of the request's head in the connection's memory
// (see check_head_room); 0 when the head leaves room for the reply.
unsigned check_room(MHD_Connection* connection, size_t head_bytes, const request_context& context,
                    size_t pool_bytes) {
  const int records = MHD_get_connection_values_n(
      connection,
      static_cast<MHD_ValueKind>(MHD_HEADER_KIND | MHD_COOKIE_KIND | MHD_GET_ARGUMENT_KIND),
      nullptr, nullptr);
  const char* cookie =
      MHD_lookup_connection_value(connection, MHD_HEADER_KIND, MHD_HTTP_HEADER_COOKIE);
  const size_t copied = cookie == nullptr ? 0 : std::strlen(cookie) + 1;
  return check_head_room(head_bytes, context.raw_uri.size(), records < 0 ? 0 : records, copied,
                         pool_bytes);
}

// The checks of a request's head, on its first call, before its body is
// read and before any handler runs; 0 to go on, else the status to refuse
// with (see http/request_guard.h). The body budget is not touched here.
unsigned check_head(const http_server& server, MHD_Connection* connection, const char* method,
                    const char* version, request_context& context) {
  MHD_get_connection_values_n(connection, MHD_HEADER_KIND, collect_header, &context.headers);
  if (unsigned status = check_framing(context.headers)) return status;
  // The head's size as it arrived, from the request line to the empty line.
  const MHD_ConnectionInfo* info =
      MHD_get_connection_info(connection, MHD_CONNECTION_INFO_REQUEST_HEADER_SIZE);
  const size_t head_bytes = info == nullptr ? 0 : info->header_size;
  if (!header_fields_intact(method, version, head_bytes, context.headers)) {
    return MHD_HTTP_BAD_REQUEST;
  }
  if (unsigned status =
          check_room(connection, head_bytes, context, server.config.connection_memory_bytes)) {
    return status;
  }
  context.target = parse_request_target(method, context.raw_uri,
                                        {server.names.loopback(), server.names.localhost()});
  if (context.target.status != 0) return context.target.status;
  return check_origin(method, version, context.headers, server.names);
}

// --- libmicrohttpd callbacks ---

// What the server keeps per connection, as its socket context: the guard's
// record, and the request in progress. libmicrohttpd does not report every
// request's end (a request whose head it refuses while parsing it may never
// reach NOTIFY_COMPLETED), so the connection owns its request's context and
// frees a leftover one at the next request or at its close.
struct connection_state {
  connection_guard::connection* record = nullptr;
  std::unique_ptr<request_context> request;
};

connection_state* state_of(MHD_Connection* connection) {
  const MHD_ConnectionInfo* info =
      MHD_get_connection_info(connection, MHD_CONNECTION_INFO_SOCKET_CONTEXT);
  return info == nullptr ? nullptr : static_cast<connection_state*>(info->socket_context);
}

connection_guard::connection* guard_record(MHD_Connection* connection) {
  connection_state* state = state_of(connection);
  return state == nullptr ? nullptr : state->record;
}

void on_connection(void* cls, MHD_Connection* connection, void** socket_context,
                   MHD_ConnectionNotificationCode code) {
  auto& server = *static_cast<http_server*>(cls);
  if (code == MHD_CONNECTION_NOTIFY_STARTED) {
    const MHD_ConnectionInfo* info =
        MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD);
    auto* state = new connection_state;
    state->record = info == nullptr ? nullptr : server.guard->opened(info->connect_fd);
    *socket_context = state;
  } else {
    auto* state = static_cast<connection_state*>(*socket_context);
    if (state != nullptr) {
      state->request.reset();
      server.guard->closed(state->record);
      delete state;
    }
    *socket_context = nullptr;
  }
}

// libmicrohttpd would percent-decode the URL (in place) and each query
// argument before the access handler runs. The server decodes the path itself,
// after removing dot-segments (http/request_target.h), from the target as sent
// (on_uri), and hands the query on raw; so its decoding is skipped.
size_t keep_escaped(void*, MHD_Connection*, char* text) {
  return std::strlen(text);
}

void* on_uri(void* cls, const char* uri, MHD_Connection* connection) {
  auto& server = *static_cast<http_server*>(cls);
  server.guard->request_started(guard_record(connection));
  connection_state* state = state_of(connection);
  if (state == nullptr) return nullptr;                  // on_request then refuses the request
  state->request = std::make_unique<request_context>();  // frees one never completed
  request_context* context = state->request.get();
  context->bodies = server.bodies.get();
  context->files = server.files.get();
  context->raw_uri = uri != nullptr ? uri : "";
  return context;
}

// A piece of the body: kept whole up to the limit and within the budget,
// else the rest is read and dropped (the refusal goes out once it is in).
void receive_body_piece(const http_server& server, request_context& context, const char* data,
                        size_t size) {
  if (context.body_too_large || context.body_over_budget) return;
  if (context.body.size() + size > server.config.max_body_bytes) {
    context.body_too_large = true;
  } else if (!take_body_room(context, size)) {
    context.body_over_budget = true;
  } else {
    context.body.append(data, size);
    return;
  }
  release_body(context);
}

// The refusal of a body that Content-Length announces: too large, or more
// than the budget has room for (its room is taken before it is read).
std::optional<fixed_reply> check_announced_body(const http_server& server,
                                                MHD_Connection* connection,
                                                request_context& context) {
  const char* length =
      MHD_lookup_connection_value(connection, MHD_HEADER_KIND, MHD_HTTP_HEADER_CONTENT_LENGTH);
  if (length == nullptr) return std::nullopt;
  errno = 0;
  char* end = nullptr;
  const unsigned long long announced = std::strtoull(length, &end, 10);
  if (errno != 0 || end == length) return std::nullopt;
  if (announced > server.config.max_body_bytes) return fixed_reply::payload_too_large;
  if (!take_body_room(context, announced)) return fixed_reply::uploads_busy;
  return std::nullopt;
}

// The first call, headers only: refuses a connection beyond the cap, a
// request its head refuses (check_head), and an announced body it cannot
// take before reading it; else goes on to receive the body.
MHD_Result on_head(http_server& server, MHD_Connection* connection, const char* method,
                   const char* version, request_context& context) {
  context.headers_seen = true;
  connection_guard::connection* record = guard_record(connection);
  std::optional<fixed_reply> refused;
  if (!server.guard->admit(record, kAdmitGrace)) {
    refused = fixed_reply::unavailable;
  } else if (unsigned status = check_head(server, connection, method, version, context)) {
    refused = refusal(status);
  } else {
    refused = check_announced_body(server, connection, context);
  }
  if (!refused) return MHD_YES;
  server.guard->request_arrived(record);
  return queue_fixed_reply(connection, *refused);
}

// The last call, once the whole body is in: the handler's reply, or the
// refusal of a body that turned out too large for the limit or the budget.
MHD_Result on_request_read(http_server& server, MHD_Connection* connection, const char* method,
                           request_context& context) {
  server.guard->request_arrived(guard_record(connection));
  if (context.body_too_large) return queue_fixed_reply(connection, fixed_reply::payload_too_large);
  if (context.body_over_budget) return queue_fixed_reply(connection, fixed_reply::uploads_busy);
  const MHD_Result result = dispatch(server, connection, method, context);
  release_body(context);
  return result;
}

// libmicrohttpd calls this for a request once with its head, then for each
// piece of its body, then once more with none.
MHD_Result on_request(void* cls, MHD_Connection* connection, const char* /*url*/,
                      const char* method, const char* version, const char* upload_data,
                      size_t* upload_data_size, void** con_cls) {
  auto& server = *static_cast<http_server*>(cls);
  auto* context = static_cast<request_context*>(*con_cls);
  if (context == nullptr) return MHD_NO;  // the URI callback always sets one
  if (*upload_data_size != 0) {
    receive_body_piece(server, *context, upload_data, *upload_data_size);
    *upload_data_size = 0;
    return MHD_YES;
  }
  if (!context->headers_seen) return on_head(server, connection, method, version, *context);
  return on_request_read(server, connection, method, *context);
}

void on_completed(void* cls, MHD_Connection* connection, void** con_cls,
                  MHD_RequestTerminationCode) {
  static_cast<http_server*>(cls)->guard->request_done(guard_record(connection));
  connection_state* state = state_of(connection);
  if (state != nullptr && state->request.get() == *con_cls) state->request.reset();
  *con_cls = nullptr;
}

// What libmicrohttpd reports about a client's own fault (a malformed or
// oversized request, a client gone): the client got its status, so this is
// not worth a warning on the console. A reply whose head finds no room left
// in the connection's memory is one too: the server keeps a reserve for the
// reply head (check_head_room), so only a head that filled the memory while
// it arrived, and whose 431 then has no room either, comes to this.
bool is_client_fault(std::string_view message) {
  for (std::string_view prefix : {
           "Error processing request",
           "Closing connection (failed to create response header)",
           "Not enough memory in pool",
           "Failed to send",
           "Failed to parse `Content-Length'",
           "Too large value of 'Content-Length'",
           "Received HTTP/1.1 request without",
           "Socket has been disconnected",
           "Connection socket is closed",
           "Connection was closed by remote side",
           "The socket is no longer available",
           "The connection was forcibly closed",
       }) {
    if (message.substr(0, prefix.size()) == prefix) return true;
  }
  return false;
}

void on_log(void* cls, const char* format, va_list args) {
  const http_server& server = *static_cast<const http_server*>(cls);
  if (server.config.log == nullptr) return;
  char text[1024];
  std::vsnprintf(text, sizeof text, format, args);
  std::string_view message(text);
  while (!message.empty() && (message.back() == '\n' || message.back() == '\r')) {
    message.remove_suffix(1);
  }
  server.config.log(is_client_fault(message) ? TAMSEL_LOG_INFO : TAMSEL_LOG_WARNING,
                    std::string("http server: ") + std::string(message));
}

// A close-on-exec IPv4 listener, so the reason of a failure is ours to report.
int open_listener(const std::string& address, uint16_t port, std::string* err) {
  const std::string where = address + ":" + std::to_string(port);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  if (::inet_pton(AF_INET, address.c_str(), &addr.sin_addr) != 1) {
    *err = "cannot listen on " + where + ": not an IPv4 address";
    return -1;
  }
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) {
    *err = "cannot listen on " + where + ": " + std::strerror(errno);
    return -1;
  }
  int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(fd, SOMAXCONN) != 0) {
    *err = "cannot listen on " + where + ": " + std::strerror(errno);
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

http_server* http_server_start(const http_server_config& config, std::string* err) {
  if (config.app == nullptr || config.app->handle == nullptr) {
    *err = "no application to serve";
    return nullptr;
  }
  int listener = open_listener(config.address, config.port, err);
  if (listener < 0) return nullptr;

  sockaddr_in bound{};
  socklen_t bound_size = sizeof bound;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&bound), &bound_size);

  auto* server = new http_server;
  server->config = config;
  server->port = ntohs(bound.sin_port);
  server->names = own_names(server->port);
  // One server thread per connection. Handlers may block (the ABI allows
  // it), and with libmicrohttpd's epoll thread pool a blocked handler stalls
  // every other connection its worker thread happens to hold. Suspending each
  // request and running handlers on a pool of our own avoids that, but costs
  // a thread hand-off and four more system calls per request (epoll_ctl out
  // and in, the wake-up write and read), which measured well below
  // thread-per-connection; the price of this is a context switch per request
  // (docs/architecture.md and docs/benchmarks.md have the figures). The
  // connection cap bounds the threads. poll(), not
  // select(): descriptors may exceed FD_SETSIZE. The inter-thread channel
  // (ITC) lets a connection's thread wake the listening thread when it ends,
  // so the connection is cleaned up and its place freed at once; without it
  // that waits for the next accepted connection, and at the connection limit
  // (where libmicrohttpd stops accepting) possibly until a timeout.
  server->guard = std::make_unique<connection_guard>(
      config.connection_limit, std::chrono::milliseconds(config.request_timeout_ms));
  server->bodies = std::make_unique<body_budget>(config.body_budget_bytes);
  server->files = std::make_unique<file_watch>(kFileWatchPeriod, config.log);
  // libmicrohttpd's own cap, a hard bound above ours. The guard closes idle
  // connections beyond its cap, and answers 503 when all are busy; but the
  // closed ones hold their place until libmicrohttpd has cleaned them up,
  // so room is left for a flood of them: beyond this bound new connections
  // are closed unanswered.
  const unsigned hard_limit = 2 * config.connection_limit + 16;
  // Options one a line, each value cast to the type libmicrohttpd reads it
  // as (they pass through varargs). The logger comes first, so that errors
  // in the later options reach it.
  // clang-format off
  server->daemon = MHD_start_daemon(
      MHD_USE_THREAD_PER_CONNECTION | MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_POLL |
          MHD_USE_ITC | MHD_USE_ERROR_LOG,
      0, nullptr, nullptr, on_request, server,
      MHD_OPTION_EXTERNAL_LOGGER, on_log, static_cast<void*>(server),
      MHD_OPTION_LISTEN_SOCKET, static_cast<MHD_socket>(listener),
      MHD_OPTION_CONNECTION_LIMIT, static_cast<unsigned int>(hard_limit),
      MHD_OPTION_CONNECTION_TIMEOUT, static_cast<unsigned int>(config.connection_timeout_seconds),
      MHD_OPTION_CONNECTION_MEMORY_LIMIT, static_cast<size_t>(config.connection_memory_bytes),
      // The request guard refuses HTTP/1.1 without Host and a target with
      // spaces itself, with a clear 400: at 1, libmicrohttpd 0.9.75 sends its
      // own 400 for a missing Host twice, and closes on a space unanswered.
      MHD_OPTION_STRICT_FOR_CLIENT, static_cast<int>(0),
      MHD_OPTION_UNESCAPE_CALLBACK, keep_escaped, static_cast<void*>(nullptr),
      MHD_OPTION_NOTIFY_CONNECTION, on_connection, static_cast<void*>(server),
      MHD_OPTION_URI_LOG_CALLBACK, on_uri, static_cast<void*>(server),
      MHD_OPTION_NOTIFY_COMPLETED, on_completed, static_cast<void*>(server),
      MHD_OPTION_END);
  // clang-format on
  if (server->daemon == nullptr) {
    *err = "cannot serve on " + config.address + ":" + std::to_string(server->port) +
           ": the HTTP server did not start";
    ::close(listener);
    delete server;
    return nullptr;
  }
  return server;
}

uint16_t http_server_port(const http_server* server) {
  return server->port;
}

void http_server_wait(http_server*) {
  // The server's own threads do all the work; this thread only stands for the
  // server's life. It is never woken: the server runs until the process ends.
  for (;;) ::pause();
}

void http_server_stop(http_server* server) {
  MHD_stop_daemon(server->daemon);  // also closes the listener it was given
  delete server;                    // the guard last: the daemon's threads use it until they end
}

}  // namespace tamsel
