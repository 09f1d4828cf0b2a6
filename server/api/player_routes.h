// The player's routes under /api/player, /api/queue and /api/events
// (documented in server/README.md). The handlers change the player's state
// under its lock and return; none waits for the audio engine. Only
// /api/events waits, for a change (at most about 25 s).
#pragma once

#include <nlohmann/json.hpp>

#include <functional>
#include <string_view>
#include <vector>

#include "api/json_reply.h"
#include "index/reader.h"
#include "playback/playback.h"
#include "tamsel/app.h"

namespace tamsel::player {

struct player_request {
  index_reader_pool& readers;
  playback& player;
  const tamsel_request* request;
  reply out;
  // Reads a track list's filters and order from the query, as
  // /api/tracks/ids does; answers 400 itself and returns false on a bad one.
  std::function<bool(list_query*, track_order*)> track_list;
  // A track as every route gives it.
  std::function<nlohmann::json(const track_row&)> track_json;
};

// `parts` is the path split at '/', parts[0] being "api" and parts[1] one of
// "player", "queue" or "events".
void handle_player_route(const player_request& r, const std::vector<std::string_view>& parts);

}  // namespace tamsel::player
