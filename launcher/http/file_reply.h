// The reply for a body a handler gave as a file descriptor: the server sends
// the file's bytes itself, zero-copy (libmicrohttpd uses sendfile), and
// answers Range, HEAD and conditional requests for it. A file that turns out
// shorter than the reply promised is the file_watch's to end
// (http/file_watch.h).
#pragma once

#include <microhttpd.h>

#include <cstdint>

#include "http/response.h"

namespace tamsel {

struct mhd_reply {
  unsigned status = 0;
  MHD_Response* response = nullptr;  // nullptr when it could not be made
  // When the reply sends file bytes: the descriptor (the response owns it)
  // and the offset just past the last byte promised, for a file_watch
  // (http/file_watch.h); -1 and 0 otherwise.
  int file_fd = -1;
  uint64_t file_end = 0;
};

// Builds the reply to `method` on `connection` for `built`, whose body is a
// file (built.fd >= 0); takes the descriptor over. With status 200 (or none)
// the server owns the validators and ranges: ETag, Last-Modified and
// Accept-Ranges on every reply, and 206, 304, 412 or 416 as the request's
// headers ask (see http/range.h); the handler's own headers of those names are
// dropped. With any other status the whole file is sent as it is.
// Headers the handler added are kept.
mhd_reply make_file_reply(MHD_Connection* connection, const char* method, tamsel_response& built);

}  // namespace tamsel
