// The routes of the user's own data (documented in server/README.md):
// /api/history/..., /api/favourites/..., /api/playlists/..., and the songs
// list sorted by the history (sort=plays, sort=played on /api/tracks and
// /api/tracks/ids).
#pragma once

#include <nlohmann/json.hpp>

#include <functional>
#include <string_view>
#include <vector>

#include "api/json_reply.h"
#include "index/reader.h"
#include "library/library.h"
#include "tamsel/app.h"
#include "userdata/user_store.h"

namespace tamsel::player {

class playback;

struct user_request {
  library& lib;
  user_store& users;
  playback* player;  // null: no audio engine (then no queue to add)
  const tamsel_request* request;
  reply out;
  // Reads a track list's filters (q, artist, genre, year, album_id) from
  // the query, as /api/tracks does; answers 400 itself and returns false on
  // a bad one.
  std::function<bool(list_query*)> track_filters;
  // A track and an album as every route gives them.
  std::function<nlohmann::json(const track_row&)> track_json;
  std::function<nlohmann::json(const album_row&)> album_json;
};

// Whether `segments` (the path after /api/) is one of these routes.
bool is_user_route(const std::vector<std::string_view>& segments);
void handle_user_route(const user_request& r, const std::vector<std::string_view>& segments);

// Whether sort= names an order of the history ("plays", "-played", ...).
bool is_history_sort(std::string_view sort);
// /api/tracks (a page) or /api/tracks/ids (every id) in that order.
void history_sorted_tracks(const user_request& r, bool ids_only);

}  // namespace tamsel::player
