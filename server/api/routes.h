// The player's HTTP API under /api/ (documented in server/README.md).
#pragma once

#include "library/library.h"
#include "tamsel/app.h"

namespace tamsel::player {

// True when `request->path` is /api or below it: then the reply is filled.
bool handle_api(library& lib, const tamsel_request* request, tamsel_response* response,
                const tamsel_response_api* api);

}  // namespace tamsel::player
