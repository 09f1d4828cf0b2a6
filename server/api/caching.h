// How the player's replies are cached. Files go out with Cache-Control
// no-cache: the browser may keep them but asks again each time, and the
// launcher answers that with 304 for a file (set_body_fd). A reply made in
// memory has no file for the launcher to validate, so it carries its own
// ETag and is answered here.
#pragma once

#include <string_view>

#include "api/json_reply.h"
#include "tamsel/app.h"

namespace tamsel::player {

// Cache-Control: no-cache, for a reply the client revalidates before reuse.
void revalidate_each_time(const reply& out);

// Sends `etag` (a quoted entity tag) with no-cache and, when the request's
// If-None-Match names it, answers 304: true when that reply is made.
bool answered_not_modified(const tamsel_request* request, const reply& out, std::string_view etag);

// Whether an If-None-Match list names `etag` (weakly, as RFC 9110 says for
// it), or is "*".
bool none_match_hits(std::string_view list, std::string_view etag);

}  // namespace tamsel::player
