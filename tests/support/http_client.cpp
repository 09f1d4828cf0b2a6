/*
 * A blocking HTTP/1.1 client over loopback TCP. http_get builds a request, and http_exchange fills
 * in the host, connects with connect_loopback, sends all of it and hands the socket to read_reply.
 * read_reply reads up to the blank line that ends the head and parses it with parse_head. It then
 * decides how much body to read from the status, the HEAD flag and Content-Length. Within
 * read_reply every wait is measured against one deadline fixed at the start, so its timeout bounds
 * the whole reply rather than each read.
 */
#include "http_client.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>

namespace tamsel::test {
namespace {

using clock = std::chrono::steady_clock;

// Clamped at 0 once the deadline has passed, so poll returns at once instead of blocking forever
// on a negative timeout.
int remaining_ms(clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now());
  return left.count() < 0 ? 0 : static_cast<int>(left.count());
}

// Reads more bytes into `buffer`; false on close, error or deadline.
bool read_more(int fd, std::string& buffer, clock::time_point deadline) {
  pollfd p{fd, POLLIN, 0};
  // A poll result of 0 (deadline) or -1 ends reading, and so does recv returning 0, which means
  // the peer closed.
  if (::poll(&p, 1, remaining_ms(deadline)) <= 0) return false;
  char chunk[16384];
  ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
  if (n <= 0) return false;
  buffer.append(chunk, static_cast<size_t>(n));
  return true;
}

// Fills status, status_line and headers from the head, which excludes its final blank line. It
// gives false when the first line does not start with "HTTP/" or has no space. E.g. "HTTP/1.1 404
// Not Found" gives 404, since atoi stops at the next space.
bool parse_head(const std::string& head, http_reply& reply) {
  size_t line_end = head.find("\r\n");
  reply.status_line = head.substr(0, line_end);
  if (reply.status_line.compare(0, 5, "HTTP/") != 0) return false;
  size_t space = reply.status_line.find(' ');
  if (space == std::string::npos) return false;
  reply.status = std::atoi(reply.status_line.c_str() + space + 1);
  size_t pos = line_end + 2;
  while (pos < head.size()) {
    size_t end = head.find("\r\n", pos);
    if (end == std::string::npos) end = head.size();
    std::string line = head.substr(pos, end - pos);
    size_t colon = line.find(':');
    if (colon != std::string::npos) {
      std::string name = line.substr(0, colon);
      // Names are lower-cased so header() lookups ignore the server's case; a repeated header
      // keeps its last value.
      for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      // Only spaces are skipped; a line with nothing after the colon gets an empty value.
      size_t value_start = line.find_first_not_of(' ', colon + 1);
      reply.headers[name] = value_start == std::string::npos ? "" : line.substr(value_start);
    }
    pos = end + 2;
  }
  return true;
}

}  // namespace

// Port 0 from the zeroed address lets the kernel choose. The socket is closed at once, so another
// process may take the port before the test uses it.
uint16_t free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t size = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &size);
  ::close(fd);
  return ntohs(addr.sin_port);
}

int connect_loopback(uint16_t port, std::chrono::milliseconds timeout) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The socket is non-blocking so the connect can be bounded: EINPROGRESS means it is under way,
  // and writability followed by a zero SO_ERROR means it succeeded.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    if (errno != EINPROGRESS) {
      ::close(fd);
      return -1;
    }
    pollfd p{fd, POLLOUT, 0};
    int error = 0;
    socklen_t size = sizeof error;
    if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0 ||
        ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0 || error != 0) {
      ::close(fd);
      return -1;
    }
  }
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

http_reply read_reply(int fd, bool head, std::chrono::milliseconds timeout, std::string* pending) {
  const auto deadline = clock::now() + timeout;
  http_reply reply;
  // buffer is reply.raw itself, so on an early return the caller still sees every byte read.
  std::string& buffer = reply.raw;
  if (pending != nullptr) {
    buffer = std::move(*pending);
    pending->clear();
  }
  size_t head_end;
  while ((head_end = buffer.find("\r\n\r\n")) == std::string::npos) {
    if (!read_more(fd, buffer, deadline)) return reply;
  }
  http_reply parsed;
  // An unparsable head returns status 0 with only raw filled.
  if (!parse_head(buffer.substr(0, head_end), parsed)) return reply;
  parsed.raw = buffer;
  const size_t body_start = head_end + 4;
  const std::string length = parsed.header("content-length");
  // HEAD replies, 204, 304 and every 1xx carry no body, whatever their Content-Length says.
  const bool no_body = head || parsed.status == 204 || parsed.status == 304 ||
                       (parsed.status >= 100 && parsed.status < 200);
  if (no_body) {
    parsed.body.clear();
    if (pending != nullptr && parsed.raw.size() > body_start) {
      *pending = parsed.raw.substr(body_start);
      parsed.raw.resize(body_start);
    }
  } else if (!length.empty()) {
    // E.g. Content-Length 5 with body_start 40 reads until raw holds 45 bytes. A short read at the
    // deadline leaves the body shorter than 5.
    const size_t want = std::strtoull(length.c_str(), nullptr, 10);
    while (parsed.raw.size() - body_start < want) {
      if (!read_more(fd, parsed.raw, deadline)) break;
    }
    parsed.body = parsed.raw.substr(body_start, want);
    if (pending != nullptr && parsed.raw.size() > body_start + want) {
      *pending = parsed.raw.substr(body_start + want);
      parsed.raw.resize(body_start + want);
    }
  } else {
    // With no length, the body runs until the peer closes or the deadline passes.
    while (read_more(fd, parsed.raw, deadline)) {
    }
    parsed.body = parsed.raw.substr(body_start);
  }
  return parsed;
}

std::string with_host(uint16_t port, std::string raw) {
  const std::string host = "127.0.0.1:" + std::to_string(port);
  // The search resumes after the inserted text, so a replacement is never scanned again.
  for (size_t at = raw.find("{host}"); at != std::string::npos; at = raw.find("{host}", at)) {
    raw.replace(at, 6, host);
    at += host.size();
  }
  return raw;
}

http_reply http_exchange(uint16_t port, const std::string& raw, bool head,
                         std::chrono::milliseconds timeout) {
  const std::string raw_request = with_host(port, raw);
  int fd = connect_loopback(port, timeout);
  if (fd < 0) return {};
  size_t sent = 0;
  while (sent < raw_request.size()) {
    ssize_t n = ::send(fd, raw_request.data() + sent, raw_request.size() - sent, MSG_NOSIGNAL);
    // The socket is non-blocking, so a full send buffer gives EAGAIN: wait for room, then retry.
    // Any other failure stops sending, and the reply is still read.
    if (n < 0 && errno == EAGAIN) {
      pollfd p{fd, POLLOUT, 0};
      if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) break;
      continue;
    }
    if (n <= 0) break;
    sent += static_cast<size_t>(n);
  }
  // No pending buffer is passed, so bytes past the first response stay in raw. The timeout is
  // spent anew on the connect, on each send wait and on the reply, so the whole call can take
  // longer than timeout.
  http_reply reply = read_reply(fd, head, timeout);
  ::close(fd);
  return reply;
}

http_reply http_get(uint16_t port, const std::string& target, const std::string& extra_headers,
                    std::chrono::milliseconds timeout) {
  // The extra headers go before the final CRLF that ends the head.
  return http_exchange(port,
                       "GET " + target + " HTTP/1.1\r\nHost: {host}\r\nConnection: close\r\n" +
                           extra_headers + "\r\n",
                       false, timeout);
}

}  // namespace tamsel::test
