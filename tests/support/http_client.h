// A small blocking HTTP/1.1 client for tests: raw requests to 127.0.0.1 only,
// every call bounded by a timeout.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <string>

namespace tamsel::test {

struct http_reply {
  int status = 0;  // 0: no reply (refused, closed, timed out or unparsable)
  std::string status_line;
  std::map<std::string, std::string> headers;  // names lower-cased
  std::string body;
  std::string raw;  // everything read

  std::string header(const std::string& lower_name) const {
    auto it = headers.find(lower_name);
    return it == headers.end() ? "" : it->second;
  }
};

// A port on 127.0.0.1 that was free a moment ago (the system picked it).
uint16_t free_port();

// Connects to 127.0.0.1:port; -1 when refused or timed out.
int connect_loopback(uint16_t port, std::chrono::milliseconds timeout = std::chrono::seconds(5));

// `raw` with each "{host}" replaced by "127.0.0.1:PORT", the Host the server
// answers to.
std::string with_host(uint16_t port, std::string raw);

// Sends `raw_request` (after with_host) and reads one response: headers, then a body of
// Content-Length bytes, or until the peer closes. `head` says the request was
// HEAD, so no body follows.
http_reply http_exchange(uint16_t port, const std::string& raw_request, bool head = false,
                         std::chrono::milliseconds timeout = std::chrono::seconds(10));

// A plain GET of `target` with "Connection: close" and `extra_headers`
// (each ending in CRLF).
http_reply http_get(uint16_t port, const std::string& target, const std::string& extra_headers = "",
                    std::chrono::milliseconds timeout = std::chrono::seconds(10));

// Reads one response from an open connection (for keep-alive tests). Bytes
// read past its end are kept in `*pending` (when given) for the next call.
http_reply read_reply(int fd, bool head, std::chrono::milliseconds timeout,
                      std::string* pending = nullptr);

}  // namespace tamsel::test
