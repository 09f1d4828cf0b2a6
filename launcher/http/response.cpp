/*
 * Host functions that a handler calls through kResponseApi to fill a tamsel_response. Each returns
 * 1 when it took the value, and 0 when it refused it and left the response as it was. Header names
 * must be tokens, and values and content types must hold no CR, LF or NUL, so nothing a handler
 * passes can split the reply's head.
 */
#include "http/response.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string_view>
#include "base/ascii.h"
#include "tamsel/app.hpp"

// Closes a descriptor still owned; after release_fd handed it over, fd is -1 and nothing is
// closed.
tamsel_response::~tamsel_response() {
  if (fd >= 0) ::close(fd);
}

namespace tamsel {
namespace {

bool is_token_char(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
  return c != '\0' && std::strchr("!#$%&'*+-.^_`|~", c) != nullptr;
}

bool safe_value(std::string_view value) {
  for (char c : value) {
    if (c == '\r' || c == '\n' || c == '\0') return false;
  }
  return true;
}

int api_set_status(tamsel_response* response, int status) {
  // A 1xx status is not a final reply: libmicrohttpd would send it and then
  // wait, with the client, for one that never comes.
  if (status < 200 || status > 599) return 0;
  response->status = status;
  return 1;
}

int api_add_header(tamsel_response* response, tamsel_str name, tamsel_str value) {
  std::string_view n = view(name), v = view(value);
  if (n.empty()) return 0;
  for (unsigned char c : n) {
    if (!is_token_char(c)) return 0;
  }
  if (!safe_value(v) || ascii_iequals(n, "Content-Length")) return 0;
  response->headers.emplace_back(n, v);
  return 1;
}

int api_set_body(tamsel_response* response, tamsel_str content_type, tamsel_str data) {
  if (!safe_value(view(content_type))) return 0;
  // A body replaces any earlier one: a file given before is closed, so set_body after set_body_fd
  // sends the string.
  if (response->fd >= 0) ::close(response->release_fd());
  response->has_body = true;
  response->content_type = view(content_type);
  response->body = view(data);
  return 1;
}

int api_set_body_fd(tamsel_response* response, tamsel_str content_type, int fd) {
  struct stat st {};
  // Only a regular file is taken. The descriptor belongs to the response from the call on, so it
  // is closed even when refused.
  if (fd < 0 || !safe_value(view(content_type)) || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    if (fd >= 0) ::close(fd);
    return 0;
  }
  if (response->fd >= 0) ::close(response->release_fd());
  response->has_body = true;
  response->content_type = view(content_type);
  response->body.clear();
  response->fd = fd;
  return 1;
}

}  // namespace

const tamsel_response_api kResponseApi = {
    sizeof(tamsel_response_api), api_set_status, api_add_header, api_set_body, api_set_body_fd,
};

}  // namespace tamsel
