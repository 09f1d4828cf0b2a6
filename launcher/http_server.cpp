/*
 * Runs the embedded HTTP server on libmicrohttpd (MHD): it opens its own IPv4 listener, hands it
 * to an MHD daemon, and turns each request into a tamsel_request for the backend's handle
 * function. For each request, on_uri creates a request_context that MHD passes back through
 * *con_cls to on_request. on_request collects the body piece by piece, then dispatch calls the
 * handler with kResponseApi, through which the handler fills a tamsel_response. queue_app_response
 * turns that into an MHD response, and on_completed frees the context however the request ended.
 */
#include "http_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <microhttpd.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <exception>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "console.h"

// The response a handler builds through the response API.
struct tamsel_response {
  // 0 means the handler set no status; queue_app_response then sends 200 if a body was set and 500
  // if not.
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  bool has_body = false;
  std::string content_type;
  std::string body;
  int fd = -1;  // owned; closed by the MHD response or by the destructor

  // Closes a file the handler set but that was never handed to MHD, for instance when the handler
  // failed or threw.
  ~tamsel_response() {
    if (fd >= 0) ::close(fd);
  }
};

namespace tamsel {

// Holds its own copy of the config, so the app pointers and limits stay valid after the caller's
// config is gone.
struct http_server {
  http_server_config config;
  MHD_Daemon* daemon = nullptr;
  uint16_t port = 0;
};

namespace {

// State of one request, from the first line until the response is queued.
struct request_context {
  std::string raw_uri;  // as sent: path and query, still percent-encoded
  std::string body;
  bool headers_seen = false;  // the first call, with the headers only, is over
  // Set once the body would pass max_body_bytes; from then on later pieces are dropped and the
  // request ends in 413.
  bool body_too_large = false;
};

// The '\0' test is needed because strchr also finds the string's terminator.
bool is_token_char(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
  return std::strchr("!#$%&'*+-.^_`|~", c) != nullptr && c != '\0';
}

// A size of 0 gives an empty view without reading data, which may then be null.
std::string_view view(tamsel_str s) {
  return s.size == 0 ? std::string_view() : std::string_view(s.data, s.size);
}

tamsel_str str(std::string_view s) {
  return tamsel_str{s.data(), s.size()};
}

// Compares with bit 0x20 set on both sides, so ASCII letters match regardless of case.
bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if ((a[i] | 0x20) != (b[i] | 0x20)) return false;
  }
  return true;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'f') return (c | 0x20) - 'a' + 10;
  return -1;
}

// Percent-decodes a path; a '%' not followed by two hex digits stays as it is.
std::string percent_decode(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  for (size_t i = 0; i < in.size(); ++i) {
    // Two characters must follow the '%': "%41" becomes "A", while a trailing "%4" or "%zz" is
    // copied unchanged.
    if (in[i] == '%' && i + 2 < in.size()) {
      int hi = hex_value(in[i + 1]), lo = hex_value(in[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    out += in[i];
  }
  return out;
}

// --- the response API given to handlers ---

int api_set_status(tamsel_response* response, int status) {
  // An out-of-range status is refused and the earlier status stays.
  if (status < 100 || status > 599) return 0;
  response->status = status;
  return 1;
}

int api_add_header(tamsel_response* response, tamsel_str name, tamsel_str value) {
  std::string_view n = view(name), v = view(value);
  if (n.empty()) return 0;
  for (unsigned char c : n) {
    if (!is_token_char(c)) return 0;
  }
  for (char c : v) {
    // CR, LF and NUL are refused so a value cannot split into extra header lines.
    if (c == '\r' || c == '\n' || c == '\0') return 0;
  }
  // MHD sets Content-Length itself from the body it is given.
  if (iequals(n, "Content-Length")) return 0;
  response->headers.emplace_back(n, v);
  return 1;
}

bool valid_content_type(std::string_view type) {
  for (char c : type) {
    if (c == '\r' || c == '\n' || c == '\0') return false;
  }
  return true;
}

// The bytes are copied, so data need only live for this call; any earlier file body is closed and
// replaced.
int api_set_body(tamsel_response* response, tamsel_str content_type, tamsel_str data) {
  if (!valid_content_type(view(content_type))) return 0;
  if (response->fd >= 0) {
    ::close(response->fd);
    response->fd = -1;
  }
  response->has_body = true;
  response->content_type = view(content_type);
  response->body = view(data);
  return 1;
}

// Takes ownership of fd in every case: it is closed when refused. Only regular files are accepted,
// because the response length comes from fstat.
int api_set_body_fd(tamsel_response* response, tamsel_str content_type, int fd) {
  struct stat st {};
  if (fd < 0 || !valid_content_type(view(content_type)) || ::fstat(fd, &st) != 0 ||
      !S_ISREG(st.st_mode)) {
    if (fd >= 0) ::close(fd);
    return 0;
  }
  if (response->fd >= 0) ::close(response->fd);
  response->has_body = true;
  response->content_type = view(content_type);
  response->body.clear();
  response->fd = fd;
  return 1;
}

// The values follow the member order of tamsel_response_api, starting with its size.
const tamsel_response_api kResponseApi = {
    sizeof(tamsel_response_api), api_set_status, api_add_header, api_set_body, api_set_body_fd,
};

// --- building MHD responses ---

MHD_Result queue_plain(MHD_Connection* connection, unsigned status, std::string_view text) {
  // MUST_COPY lets text be a temporary.
  MHD_Response* response = MHD_create_response_from_buffer(
      text.size(), const_cast<char*>(text.data()), MHD_RESPMEM_MUST_COPY);
  if (response == nullptr) return MHD_NO;
  MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, "text/plain; charset=utf-8");
  MHD_Result result = MHD_queue_response(connection, status, response);
  MHD_destroy_response(response);
  return result;
}

MHD_Result queue_internal_error(MHD_Connection* connection) {
  return queue_plain(connection, MHD_HTTP_INTERNAL_SERVER_ERROR, "Internal Server Error\n");
}

void free_string(void* cls) {
  delete static_cast<std::string*>(cls);
}

// Turns what the handler built into an MHD response and queues it.
MHD_Result queue_app_response(MHD_Connection* connection, tamsel_response& built) {
  // A handler that set neither a status nor a body built nothing to send.
  if (built.status == 0 && !built.has_body) return queue_internal_error(connection);
  const unsigned status = built.status != 0 ? static_cast<unsigned>(built.status) : 200;

  MHD_Response* response = nullptr;
  if (built.fd >= 0) {
    struct stat st {};
    if (::fstat(built.fd, &st) != 0) return queue_internal_error(connection);
    // The length is the file size at this moment, read from offset 0.
    response = MHD_create_response_from_fd64(static_cast<uint64_t>(st.st_size), built.fd);
    if (response != nullptr) built.fd = -1;  // MHD closes it now
  } else {
    // The body moves to the heap so it outlives this call; MHD frees it through free_string when
    // the response is destroyed.
    auto* body = new std::string(std::move(built.body));
    response = MHD_create_response_from_buffer_with_free_callback_cls(body->size(), body->data(),
                                                                      free_string, body);
    if (response == nullptr) delete body;
  }
  if (response == nullptr) return queue_internal_error(connection);

  if (built.has_body && !built.content_type.empty()) {
    MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, built.content_type.c_str());
  }
  for (const auto& [name, value] : built.headers) {
    MHD_add_response_header(response, name.c_str(), value.c_str());
  }
  MHD_Result result = MHD_queue_response(connection, status, response);
  // Once queued, MHD holds its own reference, so this only drops ours.
  MHD_destroy_response(response);
  return result;
}

MHD_Result collect_header(void* cls, MHD_ValueKind, const char* key, size_t key_size,
                          const char* value, size_t value_size) {
  auto* headers = static_cast<std::vector<tamsel_header>*>(cls);
  // The key and value point into MHD's connection memory, which stays valid while the request is
  // handled.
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
  // For "/a%20b?x=1", path becomes "/a b" and query "x=1", with the query still percent-encoded.
  std::string_view uri = context.raw_uri;
  const size_t question = uri.find('?');
  const std::string path = percent_decode(uri.substr(0, question));
  const std::string_view query =
      question == std::string_view::npos ? std::string_view() : uri.substr(question + 1);
  std::vector<tamsel_header> headers;
  MHD_get_connection_values_n(connection, MHD_HEADER_KIND, collect_header, &headers);
  const std::string peer = peer_address(connection);

  // Every pointer in request borrows from path, query, peer, headers or context.body, all alive
  // until handle returns.
  tamsel_request request{};
  request.struct_size = sizeof request;
  request.method = str(method);
  request.path = str(path);
  request.query = str(query);
  request.headers = headers.data();
  request.header_count = headers.size();
  request.body = str(context.body);
  request.peer = str(peer);

  tamsel_response response;
  int handled = 0;
  try {
    handled =
        server.config.app->handle(server.config.app_state, &request, &response, &kResponseApi);
  } catch (const std::exception& e) {
    log_message(TAMSEL_LOG_ERROR, std::string("backend handler threw: ") + e.what());
    return queue_internal_error(connection);
  } catch (...) {
    log_message(TAMSEL_LOG_ERROR, "backend handler threw an unknown exception");
    return queue_internal_error(connection);
  }
  // A handler that returns 0 has failed, whatever it built.
  if (!handled) return queue_internal_error(connection);
  return queue_app_response(connection, response);
}

// --- libmicrohttpd callbacks ---

void* on_uri(void*, const char* uri, MHD_Connection*) {
  // MHD passes this return value to on_request as *con_cls, so each request has a context before
  // its first call.
  auto* context = new request_context;
  context->raw_uri = uri != nullptr ? uri : "";
  return context;
}

MHD_Result on_request(void* cls, MHD_Connection* connection, const char* /*url*/,
                      const char* method, const char* /*version*/, const char* upload_data,
                      size_t* upload_data_size, void** con_cls) {
  auto& server = *static_cast<http_server*>(cls);
  auto* context = static_cast<request_context*>(*con_cls);
  if (context == nullptr) return MHD_NO;  // the URI callback always sets one

  // MHD calls once with the headers, once for each body piece (a nonzero size), and then once more
  // with size 0. Setting the size to 0 marks the piece as consumed.
  if (*upload_data_size != 0) {
    // A body arrives in pieces; keep it whole up to the limit.
    if (!context->body_too_large) {
      // With a 16 MiB limit, 16 MiB already held plus any further piece sets the flag and frees
      // the memory at once.
      if (context->body.size() + *upload_data_size > server.config.max_body_bytes) {
        context->body_too_large = true;
        context->body.clear();
        context->body.shrink_to_fit();
      } else {
        context->body.append(upload_data, *upload_data_size);
      }
    }
    *upload_data_size = 0;
    return MHD_YES;
  }
  if (!context->headers_seen) {
    // First call, headers only: refuse an announced oversized body before
    // reading it, else go on to receive the body.
    context->headers_seen = true;
    const char* length =
        MHD_lookup_connection_value(connection, MHD_HEADER_KIND, MHD_HTTP_HEADER_CONTENT_LENGTH);
    if (length != nullptr) {
      errno = 0;
      char* end = nullptr;
      unsigned long long announced = std::strtoull(length, &end, 10);
      // A missing, non-numeric or overflowing Content-Length is ignored here; the running size
      // check above still applies to the body.
      if (errno == 0 && end != length && announced > server.config.max_body_bytes) {
        return queue_plain(connection, MHD_HTTP_CONTENT_TOO_LARGE, "Payload Too Large\n");
      }
    }
    return MHD_YES;
  }
  // This is the final call after the whole body was read; the 413 goes out only now.
  if (context->body_too_large) {
    return queue_plain(connection, MHD_HTTP_CONTENT_TOO_LARGE, "Payload Too Large\n");
  }
  return dispatch(server, connection, method, *context);
}

// MHD calls this for every way a request ends, including errors and timeouts, so each context is
// freed exactly once.
void on_completed(void*, MHD_Connection*, void** con_cls, MHD_RequestTerminationCode) {
  delete static_cast<request_context*>(*con_cls);
  *con_cls = nullptr;
}

void on_log(void*, const char* format, va_list args) {
  // Longer messages are cut to 1023 characters.
  char text[1024];
  std::vsnprintf(text, sizeof text, format, args);
  std::string_view message(text);
  while (!message.empty() && (message.back() == '\n' || message.back() == '\r')) {
    message.remove_suffix(1);
  }
  // libmicrohttpd only reports problems: all of them are warnings or worse.
  log_message(TAMSEL_LOG_WARNING, std::string("http server: ") + std::string(message));
}

// A close-on-exec IPv4 listener, so the reason of a failure is ours to report.
int open_listener(const std::string& address, uint16_t port, std::string* err) {
  const std::string where = address + ":" + std::to_string(port);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  // Only a dotted IPv4 address is accepted; host names fail here.
  if (::inet_pton(AF_INET, address.c_str(), &addr.sin_addr) != 1) {
    *err = "cannot listen on " + where + ": not an IPv4 address";
    return -1;
  }
  // SOCK_CLOEXEC keeps the listener out of any program the launcher execs.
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

  // Reads back the real port, so port 0 resolves to the one the kernel chose.
  sockaddr_in bound{};
  socklen_t bound_size = sizeof bound;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&bound), &bound_size);

  auto* server = new http_server;
  server->config = config;
  server->port = ntohs(bound.sin_port);
  const unsigned threads = config.threads < 2 ? 2 : config.threads;

  // The logger goes first, so that errors while starting reach it too.
  server->daemon = MHD_start_daemon(
      MHD_USE_EPOLL_INTERNAL_THREAD | MHD_USE_ERROR_LOG, 0, nullptr, nullptr, on_request, server,
      MHD_OPTION_EXTERNAL_LOGGER, on_log, nullptr, MHD_OPTION_LISTEN_SOCKET, listener,
      MHD_OPTION_THREAD_POOL_SIZE, threads, MHD_OPTION_CONNECTION_LIMIT, config.connection_limit,
      MHD_OPTION_CONNECTION_TIMEOUT, config.connection_timeout_seconds, MHD_OPTION_URI_LOG_CALLBACK,
      on_uri, nullptr, MHD_OPTION_NOTIFY_COMPLETED, on_completed, nullptr, MHD_OPTION_END);
  // If the daemon did not start, the listener is still ours to close.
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

// The server's threads do all the serving; this thread only waits.
void http_server_wait(http_server*) {
  // The server's own threads do all the work; this thread only stands for the
  // server's life. It is never woken: the server runs until the process ends.
  for (;;) ::pause();
}

// The server pointer is invalid after this call.
void http_server_stop(http_server* server) {
  MHD_stop_daemon(server->daemon);  // also closes the listener it was given
  delete server;
}

}  // namespace tamsel
