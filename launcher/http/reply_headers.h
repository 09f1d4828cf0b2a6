// Headers of a reply built from what a handler gave (include/tamsel/app.h):
// one Content-Type, the handler's own headers, and nosniff.
#pragma once

#include <microhttpd.h>

#include <string_view>

#include "http/response.h"

namespace tamsel {

// Makes `built` carry at most one content type, in `built.content_type`, and
// no "Content-Type" among its headers: the one given with the body
// (set_body / set_body_fd) when it is not empty, else the last one the
// handler added as a header. Called once, after the handler returned.
void settle_content_type(tamsel_response& built);

// Adds the handler's headers to `response`, but those `skip` says the server
// owns (nullptr: none).
void add_handler_headers(MHD_Response* response, const tamsel_response& built,
                         bool (*skip)(std::string_view name) = nullptr);

// "X-Content-Type-Options: nosniff" unless the response has that header, so
// a browser never reads a reply as another type than the one it says.
void add_nosniff(MHD_Response* response);

}  // namespace tamsel
