// The player's HTTP API under /api/ (documented in server/README.md).
#pragma once

#include "library/library.h"
#include "settings/user_settings.h"
#include "tamsel/app.h"

namespace tamsel::player {

class playback;
class user_store;

// True when `request->path` is /api or below it: then the reply is filled.
// Without `player` (no audio engine) the player's routes answer 404; without
// `prefs` (the user's settings), /api/settings and /api/browse do; without
// `users` (no user data store), the history and playlist routes do.
bool handle_api(library& lib, playback* player, const tamsel_request* request,
                tamsel_response* response, const tamsel_response_api* api,
                user_settings* prefs = nullptr, user_store* users = nullptr);

}  // namespace tamsel::player
