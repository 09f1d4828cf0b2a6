#include "api/routes.h"

#include <nlohmann/json.hpp>

#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <array>
#include <map>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "api/caching.h"
#include "api/json_reply.h"
#include "api/media_types.h"
#include "api/player_routes.h"
#include "api/query_params.h"
#include "api/settings_routes.h"
#include "api/user_routes.h"
#include "index/search_expression.h"
#include "library/covers.h"
#include "library/lyrics.h"
#include "library/safe_open.h"
#include "library/scan.h"
#include "library/tags.h"
#include "tamsel/app.hpp"

namespace tamsel::player {
namespace {

using nlohmann::json;

constexpr int64_t kMaxLimit = 1000;
constexpr int64_t kMaxOffset = int64_t{1} << 40;
// Tracks asked for by id in one request (GET /api/tracks?ids=...).
constexpr int64_t kMaxIdsPerLookup = 500;
// Longer search text is refused rather than cut at a byte that may split a
// character.
constexpr size_t kMaxSearchBytes = 512;
// A year tag is an unsigned 32-bit number (ID3v2, Vorbis comments and MP4
// are read into one by TagLib).
constexpr int64_t kMaxYear = (int64_t{1} << 32) - 1;

// How a handler or a parameter reader turns a request down: thrown, and
// answered by the dispatcher as {"error": message} with `status`. Every
// reader and handler uses it, so none of them returns a success flag.
class refusal : public std::runtime_error {
 public:
  refusal(int status, const std::string& message) : std::runtime_error(message), status_(status) {}
  int status() const { return status_; }

 private:
  int status_;
};

refusal bad_request(const std::string& message) {
  return refusal(400, message);
}
refusal not_found(const std::string& message) {
  return refusal(404, message);
}

// The non-empty segments of a path ("/a//b/" is "a", "b").
std::vector<std::string_view> split_path(std::string_view path) {
  std::vector<std::string_view> parts;
  size_t pos = 0;
  while (pos <= path.size()) {
    size_t end = path.find('/', pos);
    if (end == std::string_view::npos) end = path.size();
    if (end > pos) parts.push_back(path.substr(pos, end - pos));
    pos = end + 1;
  }
  return parts;
}

// An id in a path: digits only, from 1 to 2^53 (what a JSON number holds).
bool parse_id(std::string_view text, int64_t* id) {
  return parse_count(text, int64_t{1} << 53, id) && *id > 0;
}

json gain_json(const std::optional<double>& value) {
  return value ? json(*value) : json(nullptr);
}

json track_json(const track_row& t) {
  return json{{"id", t.id},
              {"title", t.title},
              {"artist", t.artist},
              {"album", t.album},
              {"album_artist", t.album_artist},
              {"track", t.track},
              {"disc", t.disc},
              {"year", t.year},
              {"genre", t.genre},
              {"genres", t.genres},
              {"duration", t.duration},
              {"format", t.format},
              {"album_id", t.album_id},
              {"has_cover", t.has_cover},
              {"available", t.available},
              {"replaygain",
               {{"track_gain", gain_json(t.replaygain.track_gain)},
                {"track_peak", gain_json(t.replaygain.track_peak)},
                {"album_gain", gain_json(t.replaygain.album_gain)},
                {"album_peak", gain_json(t.replaygain.album_peak)}}}};
}

json album_json(const album_row& a) {
  return json{{"id", a.id},
              {"title", a.title},
              {"artist", a.artist},
              {"year", a.year},
              {"track_count", a.track_count},
              {"duration", a.duration},
              {"has_cover", a.has_cover},
              {"folder", a.folder_name}};
}

// One request to the API, as its handler sees it.
struct api_call {
  library& lib;
  playback* player;  // null: no audio engine
  const tamsel_request* request;
  reply out;
  query_string params;  // the request's query, split once
  int64_t id = 0;       // the {track} or {album} of the route's path
  user_settings* prefs = nullptr;
  user_store* users = nullptr;  // null: no user data store
};

// ---- Query parameters ----------------------------------------------------

// The decoded value of a parameter, nullopt when it is absent.
std::optional<std::string_view> param(const api_call& call, std::string_view key) {
  bool malformed = false;
  std::optional<std::string_view> value = call.params.find(key, &malformed);
  if (malformed) throw bad_request("malformed percent-encoding in the query");
  return value;
}

// offset= and limit=.
void read_paging(const api_call& call, list_query* query) {
  if (auto offset = param(call, "offset")) {
    if (!parse_count(*offset, kMaxOffset, &query->offset)) {
      throw bad_request("offset must be a whole number from 0");
    }
  }
  if (auto limit = param(call, "limit")) {
    if (!parse_count(*limit, kMaxLimit, &query->limit) || query->limit == 0) {
      throw bad_request("limit must be a whole number from 1 to 1000");
    }
  }
}

// q= (the search text) and, when `with_artist`, artist=.
void read_text_filters(const api_call& call, list_query* query, bool with_artist) {
  if (auto q = param(call, "q")) {
    if (q->size() > kMaxSearchBytes) throw bad_request("q is too long");
    query->match = fts_match_expression(*q);
  }
  if (!with_artist) return;
  if (auto artist = param(call, "artist")) query->artist = std::string(*artist);
}

// genre= (the tag's text, its case aside; empty: the tracks without one) and year=
// (a whole number; 0: the tracks without one), on tracks and albums.
void read_genre_year(const api_call& call, list_query* query) {
  if (auto genre = param(call, "genre")) query->genre = std::string(*genre);
  if (auto year = param(call, "year")) {
    int64_t value = 0;
    if (!parse_count(*year, kMaxYear, &value)) {
      throw bad_request("year must be a whole number from 0 to 4294967295");
    }
    query->year = value;
  }
}

// sort=NAME or sort=-NAME (descending): the index of NAME among `names`,
// the first when there is no sort=.
template <size_t N>
size_t read_sort(const api_call& call, const std::array<std::string_view, N>& names,
                 list_query* query) {
  const std::optional<std::string_view> sort = param(call, "sort");
  if (!sort) return 0;
  std::string_view name = *sort;
  if (!name.empty() && name.front() == '-') {
    query->descending = true;
    name.remove_prefix(1);
  }
  const auto it = std::find(names.begin(), names.end(), name);
  if (it != names.end()) return static_cast<size_t>(it - names.begin());
  std::string message = "sort must be one of ";
  for (std::string_view candidate : names) {
    if (candidate != names.front()) message += ", ";
    message += candidate;
  }
  throw bad_request(message);
}

// The filters of a track list (q, artist, genre, year, album_id).
void read_track_filters(const api_call& call, list_query* query) {
  read_text_filters(call, query, true);
  read_genre_year(call, query);
  if (auto album = param(call, "album_id")) {
    int64_t id = 0;
    if (!parse_id(*album, &id)) throw bad_request("album_id must be an id");
    query->album_id = id;
  }
}

// The filters and the order of a track list: the same for its pages and for
// its ids.
track_order read_track_list(const api_call& call, list_query* query) {
  static constexpr std::array<std::string_view, 6> kTrackOrders = {"artist", "album",    "title",
                                                                   "year",   "duration", "added"};
  read_track_filters(call, query);
  return static_cast<track_order>(read_sort(call, kTrackOrders, query));
}

// The user's data's routes and the history's orders (api/user_routes.h).
user_request user_call(api_call& call) {
  return user_request{call.lib,
                      *call.users,
                      call.player,
                      call.request,
                      call.out,
                      [&call](list_query* query) {
                        try {
                          read_track_filters(call, query);
                          return true;
                        } catch (const refusal& e) {
                          reply_error(call.out, e.status(), e.what());
                          return false;
                        }
                      },
                      [](const track_row& t) { return track_json(t); },
                      [](const album_row& a) { return album_json(a); }};
}

bool sorted_by_history(const api_call& call) {
  const std::optional<std::string_view> sort = param(call, "sort");
  return call.users != nullptr && sort && is_history_sort(*sort);
}

// ---- Handlers ------------------------------------------------------------

void status(api_call& call) {
  const library_status s = call.lib.status();
  const library_counts counts = call.lib.counts();
  // Each folder as given, and whether it is there; music_dir(_exists): the
  // first, and whether any is there, for a client of one folder.
  json dirs = json::array();
  bool any_exists = false;
  for (const std::string& dir : call.lib.music_dirs()) {
    struct stat st {};
    const bool exists = ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    any_exists = any_exists || exists;
    dirs.push_back(json{{"path", dir}, {"exists", exists}});
  }
  reply_json(call.out, 200,
             json{{"music_dir", dirs.empty() ? json("") : dirs[0]["path"]},
                  {"music_dir_exists", any_exists},
                  {"music_dirs", dirs},
                  {"scanning", s.scanning},
                  {"files_seen", s.files_seen},
                  {"files_done", s.files_done},
                  {"tracks", counts.tracks},
                  {"albums", counts.albums},
                  {"artists", counts.artists},
                  {"skipped", s.skipped},
                  {"revision", s.revision}});
}

// "7,3,12": ids separated by commas, at most kMaxIdsPerLookup of them.
std::vector<int64_t> read_id_list(std::string_view text) {
  std::vector<int64_t> ids;
  size_t pos = 0;
  while (true) {
    const size_t end = std::min(text.find(',', pos), text.size());
    int64_t id = 0;
    if (!parse_id(text.substr(pos, end - pos), &id)) {
      throw bad_request("ids must be ids (whole numbers from 1) separated by commas");
    }
    if (ids.size() == static_cast<size_t>(kMaxIdsPerLookup)) {
      throw bad_request("ids may name at most 500 tracks");
    }
    ids.push_back(id);
    if (end == text.size()) return ids;
    pos = end + 1;
  }
}

// The tracks as JSON, each with the user's plays and last play (when there
// is a user data store), read for all their ids in one query: a list shows
// them without asking again, and a track is the same object whichever
// route gave it.
json tracks_with_plays(const api_call& call, const std::vector<track_row>& rows) {
  std::map<int64_t, song_stats> stats;
  if (call.users != nullptr && !rows.empty()) {
    std::vector<int64_t> ids;
    ids.reserve(rows.size());
    for (const track_row& t : rows) ids.push_back(t.id);
    stats = call.users->stats_of(ids);
  }
  json list = json::array();
  for (const track_row& t : rows) {
    json item = track_json(t);
    if (call.users != nullptr) {
      const auto found = stats.find(t.id);
      const song_stats s = found == stats.end() ? song_stats{} : found->second;
      item["plays"] = s.plays;
      item["last_played"] = s.last_played != 0 ? json(s.last_played) : json(nullptr);
    }
    list.push_back(std::move(item));
  }
  return list;
}

// ids=7,3,12: those tracks, in that order, leaving out ids the library
// does not have (any more). A list is the whole request: no paging, filter
// or order goes with it.
void tracks_by_id(api_call& call, std::string_view text) {
  for (const char* other :
       {"offset", "limit", "q", "sort", "artist", "album_id", "genre", "year"}) {
    if (call.params.has(other)) {
      throw bad_request(std::string("ids cannot be combined with ") + other);
    }
  }
  const std::vector<track_row> rows = call.lib.readers().borrow()->tracks_by_id(read_id_list(text));
  const json list = tracks_with_plays(call, rows);
  reply_json(call.out, 200, json{{"total", rows.size()}, {"tracks", list}});
}

void tracks(api_call& call) {
  if (auto ids = param(call, "ids")) return tracks_by_id(call, *ids);
  if (sorted_by_history(call)) return history_sorted_tracks(user_call(call), false);
  list_query query;
  read_paging(call, &query);
  const track_order order = read_track_list(call, &query);
  if (!query.match.empty()) query.library_tracks = call.lib.counts().tracks;
  auto page = call.lib.readers().borrow()->tracks(query, order);
  const json list = tracks_with_plays(call, page.rows);
  reply_json(call.out, 200,
             json{{"total", page.total}, {"offset", query.offset}, {"tracks", list}});
}

// Every id of a track list, in its order: what the interface's queue holds
// of a list it plays, so that the library changing under it (a rescan)
// cannot turn a later song of the queue into another one.
void track_ids(api_call& call) {
  if (sorted_by_history(call)) return history_sorted_tracks(user_call(call), true);
  list_query query;
  const track_order order = read_track_list(call, &query);
  const std::vector<int64_t> ids = call.lib.readers().borrow()->track_ids(query, order);
  reply_json(call.out, 200, json{{"total", ids.size()}, {"ids", ids}});
}

void one_track(api_call& call) {
  auto row = call.lib.readers().borrow()->track(call.id);
  if (!row) throw not_found("no such track");
  reply_json(call.out, 200, tracks_with_plays(call, {*row}).at(0));
}

void albums(api_call& call) {
  list_query query;
  read_paging(call, &query);
  read_text_filters(call, &query, true);
  read_genre_year(call, &query);
  static constexpr std::array<std::string_view, 4> kAlbumOrders = {"artist", "title", "year",
                                                                   "added"};
  const auto order = static_cast<album_order>(read_sort(call, kAlbumOrders, &query));
  auto page = call.lib.readers().borrow()->albums(query, order);
  json list = json::array();
  for (const album_row& a : page.rows) list.push_back(album_json(a));
  reply_json(call.out, 200,
             json{{"total", page.total}, {"offset", query.offset}, {"albums", list}});
}

void one_album(api_call& call) {
  auto reader = call.lib.readers().borrow();
  auto row = reader->album(call.id);
  if (!row) throw not_found("no such album");
  json body = album_json(*row);
  json list = json::array();
  for (const track_row& t : reader->album_tracks(call.id)) list.push_back(track_json(t));
  body["tracks"] = std::move(list);
  reply_json(call.out, 200, body);
}

// A list of names with their album and track counts (artists, genres).
template <typename Row>
json counted_names(const std::vector<Row>& rows) {
  json list = json::array();
  for (const Row& r : rows) {
    list.push_back(
        json{{"name", r.name}, {"album_count", r.album_count}, {"track_count", r.track_count}});
  }
  return list;
}

void artists(api_call& call) {
  list_query query;
  read_paging(call, &query);
  read_text_filters(call, &query, false);
  auto page = call.lib.readers().borrow()->artists(query);
  reply_json(
      call.out, 200,
      json{{"total", page.total}, {"offset", query.offset}, {"artists", counted_names(page.rows)}});
}

// q= of a list searched by name outside the search index (genres, years):
// what the user typed, "" when nothing.
std::string_view read_name_search(const api_call& call) {
  const std::optional<std::string_view> q = param(call, "q");
  if (!q) return {};
  if (q->size() > kMaxSearchBytes) throw bad_request("q is too long");
  return *q;
}

void genres(api_call& call) {
  list_query query;
  read_paging(call, &query);
  auto page = call.lib.readers().borrow()->genres(query, read_name_search(call));
  reply_json(
      call.out, 200,
      json{{"total", page.total}, {"offset", query.offset}, {"genres", counted_names(page.rows)}});
}

void years(api_call& call) {
  json list = json::array();
  for (const year_row& y : call.lib.readers().borrow()->years(read_name_search(call))) {
    list.push_back(
        json{{"year", y.year}, {"album_count", y.album_count}, {"track_count", y.track_count}});
  }
  reply_json(call.out, 200, json{{"years", list}});
}

void rescan(api_call& call) {
  call.lib.request_rescan();
  reply_json(call.out, 202, json{{"scanning", true}});
}

void audio(api_call& call) {
  auto file = call.lib.readers().borrow()->file_of(call.id);
  if (!file) throw not_found("no such track");
  struct stat st {};
  std::string why;
  const int fd = open_regular_file(file->path, &st, &why);
  if (fd < 0) throw not_found("the track's file cannot be read: " + why);
  call.out.api->set_body_fd(call.out.response, str(format_content_type(file->format)), fd);
}

// Read from the file (and an .lrc beside it) at each request, not kept in
// the index: lyrics are wanted for one song at a time.
void lyrics(api_call& call) {
  auto file = call.lib.readers().borrow()->file_of(call.id);
  if (!file) throw not_found("no such track");
  const std::optional<song_lyrics> found = read_lyrics(file->path, file->format);
  if (!found) throw not_found("the track has no lyrics");
  json lines = json::array();
  for (const lyric_line& line : found->lines) {
    lines.push_back(
        json{{"time", found->synced ? json(line.time) : json(nullptr)}, {"text", line.text}});
  }
  reply_json(call.out, 200,
             json{{"synced", found->synced}, {"source", found->source}, {"lines", lines}});
}

// ---- Folders ------------------------------------------------------------

// The music folder `path` is in (or is), from `roots`; nullptr when none.
const std::string* root_of(const std::string& path, const std::vector<std::string>& roots) {
  for (const std::string& root : roots) {
    if (is_within(path, root)) return &root;
  }
  return nullptr;
}

// path=: an absolute path inside a music folder, without "." or ".."
// parts or empty ones (a trailing slash aside); refused otherwise, so no
// request reads outside the music folders. nullopt when absent.
std::optional<std::string> read_folder_path(const api_call& call,
                                            const std::vector<std::string>& roots) {
  auto raw = param(call, "path");
  if (!raw) return std::nullopt;
  std::string path(*raw);
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  if (path.empty() || path[0] != '/') throw bad_request("path must be an absolute path");
  for (std::string_view part : split_path(path)) {
    if (part == "." || part == "..") throw bad_request("path must not hold . or .. parts");
  }
  if (path.find("//") != std::string::npos) throw bad_request("path must not hold empty parts");
  if (root_of(path, roots) == nullptr) throw bad_request("path is not inside the music folders");
  return path;
}

bool is_directory(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The music folders as a tree: without path=, the music folders; with it,
// that folder's folders, then its tracks.
void folders(api_call& call) {
  const std::vector<std::string> roots = distinct_music_dirs(call.lib.music_dirs());
  const std::optional<std::string> path = read_folder_path(call, roots);
  json folders = json::array();
  if (!path) {
    auto reader = call.lib.readers().borrow();
    for (const std::string& root : roots) {
      const size_t slash = root.find_last_of('/');
      const std::string name = root == "/" ? root : root.substr(slash + 1);
      folders.push_back(json{{"name", name},
                             {"path", root},
                             {"track_count", reader->track_count_under(root)},
                             {"available", is_directory(root)}});
    }
    reply_json(call.out, 200,
               json{{"path", nullptr},
                    {"parent", nullptr},
                    {"folders", folders},
                    {"tracks", json::array()}});
    return;
  }
  const folder_view view = call.lib.readers().borrow()->folder(*path);
  const bool available = is_directory(*root_of(*path, roots));
  for (const folder_row& entry : view.folders) {
    folders.push_back(json{{"name", entry.name},
                           {"path", (*path == "/" ? "" : *path) + "/" + entry.name},
                           {"track_count", entry.track_count},
                           {"available", available}});
  }
  json tracks = json::array();
  for (const track_row& t : view.tracks) {
    json track = track_json(t);
    track["file"] = t.path.substr(t.path.find_last_of('/') + 1);
    tracks.push_back(std::move(track));
  }
  const bool is_root = std::find(roots.begin(), roots.end(), *path) != roots.end();
  const std::string parent = path->substr(0, std::max<size_t>(1, path->find_last_of('/')));
  reply_json(call.out, 200,
             json{{"path", *path},
                  {"parent", is_root ? json(nullptr) : json(parent)},
                  {"folders", folders},
                  {"tracks", tracks}});
}

// The available tracks under path=, at any depth, in the folder view's
// order: what playing a folder queues.
void folder_track_ids(api_call& call) {
  const std::vector<std::string> roots = distinct_music_dirs(call.lib.music_dirs());
  const std::optional<std::string> path = read_folder_path(call, roots);
  if (!path) throw bad_request("path is required");
  const std::vector<int64_t> ids = call.lib.readers().borrow()->folder_track_ids(*path);
  reply_json(call.out, 200, json{{"total", ids.size()}, {"ids", ids}});
}

// How long a request waits for its cover to be made before a 503.
constexpr int kCoverWaitMs = 20000;

// The cover from a file of the cache (or the folder's own cover file), so
// the launcher answers Range and If-None-Match from the file; size= asks
// for a thumbnail (256 or 512 pixels).
void cover(api_call& call) {
  int size = 0;
  if (auto asked = param(call, "size")) {
    const auto known = std::find_if(std::begin(kThumbnailSizes), std::end(kThumbnailSizes),
                                    [&](int s) { return *asked == std::to_string(s); });
    if (known == std::end(kThumbnailSizes)) throw bad_request("size must be 256 or 512");
    size = *known;
  }
  auto source = call.lib.readers().borrow()->cover_of(call.id);
  if (!source) throw not_found("the album has no cover");
  std::string why;
  bool busy = false;
  const auto file = call.lib.covers().file_for(call.id, *source, size, kCoverWaitMs, &why, &busy);
  if (!file) {
    if (!busy) throw not_found(why);
    call.out.api->add_header(call.out.response, str("Retry-After"), str("5"));
    throw refusal(503, why);
  }
  struct stat st {};
  const int fd = open_regular_file(*file, &st, &why);
  if (fd < 0) throw not_found("the cover cannot be read: " + why);
  const char* type = sniff_file_image_type(fd);
  if (type == nullptr) {
    ::close(fd);
    throw not_found("the cover is no image");
  }
  revalidate_each_time(call.out);
  call.out.api->set_body_fd(call.out.response, str(type), fd);
}

// /api/settings and /api/browse (api/settings_routes.h).
void settings(api_call& call) {
  handle_settings_route({call.prefs, call.lib, call.player, call.request, call.out},
                        split_path(view(call.request->path)).back());
}

// ---- Routing -------------------------------------------------------------

struct route {
  // "GET" (which answers HEAD too), "POST", ...
  std::string_view method;
  // The path's segments after /api/. "{track}" and "{album}" stand for an
  // id; a segment there that is not one answers 404 with the id's text.
  std::string_view pattern;
  void (*handle)(api_call& call);
};

// The first route whose pattern and method fit a request answers it; a
// literal pattern goes before a pattern with an id that it would also fit.
constexpr route kRoutes[] = {
    {"GET", "library", status},
    {"GET", "tracks", tracks},
    {"GET", "tracks/ids", track_ids},
    {"GET", "tracks/{track}", one_track},
    {"GET", "tracks/{track}/audio", audio},
    {"GET", "tracks/{track}/lyrics", lyrics},
    {"GET", "albums", albums},
    {"GET", "albums/{album}", one_album},
    {"GET", "albums/{album}/cover", cover},
    {"GET", "artists", artists},
    {"GET", "genres", genres},
    {"GET", "years", years},
    {"POST", "rescan", rescan},
    {"GET", "folders", folders},
    {"GET", "folders/tracks/ids", folder_track_ids},
    {"GET", "settings", settings},
    {"PUT", "settings", settings},
    {"POST", "settings", settings},
    {"GET", "browse", settings},
};

struct id_segment {
  std::string_view name;
  const char* not_found;
};
constexpr id_segment kIdSegments[] = {
    {"{track}", "no such track"},
    {"{album}", "no such album"},
};

// How a path fits a route's pattern.
struct fit {
  bool shape = false;            // the segments line up
  const char* bad_id = nullptr;  // an id segment's 404 text, when it is no id
  int64_t id = 0;
};

fit fit_pattern(std::string_view pattern, const std::vector<std::string_view>& segments) {
  const std::vector<std::string_view> want = split_path(pattern);
  fit result;
  if (want.size() != segments.size()) return result;
  for (size_t i = 0; i < want.size(); ++i) {
    const auto id = std::find_if(std::begin(kIdSegments), std::end(kIdSegments),
                                 [&](const id_segment& s) { return s.name == want[i]; });
    if (id == std::end(kIdSegments)) {
      if (want[i] != segments[i]) return result;
    } else if (!parse_id(segments[i], &result.id)) {
      result.bad_id = id->not_found;
    }
  }
  result.shape = true;
  return result;
}

bool answers(const route& r, std::string_view method) {
  return method == r.method || (r.method == "GET" && method == "HEAD");
}

// What the table says of a request's method and path.
struct routing {
  const route* chosen = nullptr;          // the route that answers it
  int64_t id = 0;                         // the id in its path
  const char* bad_id = nullptr;           // the 404 text of an id segment that is no id
  std::vector<std::string_view> allowed;  // the methods of the routes the path fits
};

routing find_route(const std::vector<std::string_view>& segments, std::string_view method) {
  routing result;
  for (const route& r : kRoutes) {
    const fit f = fit_pattern(r.pattern, segments);
    if (!f.shape) continue;
    if (f.bad_id != nullptr) {
      if (result.bad_id == nullptr) result.bad_id = f.bad_id;
    } else if (answers(r, method)) {
      result.chosen = &r;
      result.id = f.id;
      return result;
    } else if (std::find(result.allowed.begin(), result.allowed.end(), r.method) ==
               result.allowed.end()) {
      result.allowed.push_back(r.method);
    }
  }
  return result;
}

// The Allow header's value for `methods` ("GET" stands for HEAD too).
std::string allow_value(const std::vector<std::string_view>& methods) {
  std::string allow;
  for (std::string_view m : methods) {
    if (!allow.empty()) allow += ", ";
    allow += m == "GET" ? "GET, HEAD" : m;
  }
  return allow;
}

// /api/player, /api/queue and /api/events: the player's own routes (see
// api/player_routes.h), which take the track list parameters from here.
bool is_player_route(const std::vector<std::string_view>& segments) {
  return !segments.empty() && segments.size() <= 2 &&
         (segments[0] == "player" || segments[0] == "queue" || segments[0] == "events");
}

void player_route(api_call& call, const std::vector<std::string_view>& segments) {
  if (call.player == nullptr) throw not_found("playback is not available");
  std::vector<std::string_view> parts = {"api"};
  parts.insert(parts.end(), segments.begin(), segments.end());
  const player_request r{call.lib.readers(),
                         *call.player,
                         call.request,
                         call.out,
                         [&call](list_query* query, track_order* order) {
                           try {
                             *order = read_track_list(call, query);
                             return true;
                           } catch (const refusal& e) {
                             reply_error(call.out, e.status(), e.what());
                             return false;
                           }
                         },
                         [](const track_row& t) { return track_json(t); }};
  handle_player_route(r, parts);
}

void dispatch(api_call& call, const std::vector<std::string_view>& segments) {
  if (is_player_route(segments)) return player_route(call, segments);
  if (is_user_route(segments)) {
    if (call.users == nullptr) throw not_found("the user's data is not available");
    return handle_user_route(user_call(call), segments);
  }
  const routing found = find_route(segments, view(call.request->method));
  if (found.chosen != nullptr) {
    call.id = found.id;
    return found.chosen->handle(call);
  }
  if (found.allowed.empty()) {
    throw not_found(found.bad_id != nullptr ? found.bad_id : "no such API route");
  }
  call.out.api->add_header(call.out.response, str("Allow"), str(allow_value(found.allowed)));
  throw refusal(405, "method not allowed");
}

// The segments of the path as sent, each decoded on its own: an encoded '/'
// is part of its segment ("/api/tracks/1%2Faudio" names no route), never a
// separator. False when an escape is malformed.
bool decoded_segments(const tamsel_request* request, std::vector<std::string>* segments) {
  const std::string_view raw =
      TAMSEL_STRUCT_HAS(tamsel_request, request, raw_path) && request->raw_path.data != nullptr
          ? view(request->raw_path)
          : view(request->path);
  for (std::string_view part : split_path(raw)) {
    std::string decoded;
    if (!percent_decode_segment(part, &decoded)) return false;
    segments->push_back(std::move(decoded));
  }
  return true;
}

}  // namespace

bool handle_api(library& lib, playback* player, const tamsel_request* request,
                tamsel_response* response, const tamsel_response_api* api, user_settings* prefs,
                user_store* users) {
  const std::string_view path = view(request->path);
  if (path != "/api" && path.substr(0, 5) != "/api/") return false;
  api_call call{lib, player, request, reply{response, api}, query_string(view(request->query))};
  call.prefs = prefs;
  call.users = users;
  try {
    std::vector<std::string> decoded;
    if (!decoded_segments(request, &decoded)) throw bad_request("malformed escape in the path");
    // "/api%2Ftracks" is one segment, not the API.
    if (decoded.empty() || decoded[0] != "api") throw not_found("no such API route");
    const std::vector<std::string_view> segments(decoded.begin() + 1, decoded.end());
    dispatch(call, segments);
  } catch (const refusal& r) {
    reply_error(call.out, r.status(), r.what());
  }
  return true;
}

}  // namespace tamsel::player
