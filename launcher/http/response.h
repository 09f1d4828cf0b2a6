// The response a backend handler builds through the response API of
// include/tamsel/app.h, and that API's host functions. The HTTP server turns
// a finished `tamsel_response` into a libmicrohttpd response.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "tamsel/app.h"

struct tamsel_response {
  int status = 0;  // 0: not set
  std::vector<std::pair<std::string, std::string>> headers;
  bool has_body = false;
  std::string content_type;
  std::string body;
  int fd = -1;  // owned; a regular file, given by set_body_fd

  tamsel_response() = default;
  tamsel_response(const tamsel_response&) = delete;
  tamsel_response& operator=(const tamsel_response&) = delete;
  ~tamsel_response();

  // Hands the descriptor over (to the libmicrohttpd response that now owns it).
  int release_fd() { return std::exchange(fd, -1); }
};

namespace tamsel {

// The host functions handed to every `handle` call.
extern const tamsel_response_api kResponseApi;

}  // namespace tamsel
