#include "api/routes.h"

#include <nlohmann/json.hpp>

#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "api/json_reply.h"
#include "api/query_params.h"
#include "index/search_expression.h"
#include "library/safe_open.h"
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

bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

std::string_view header_value(const tamsel_request* request, std::string_view name) {
  for (size_t i = 0; i < request->header_count; ++i) {
    if (ascii_iequals(view(request->headers[i].name), name)) {
      return view(request->headers[i].value);
    }
  }
  return {};
}

// Whether an If-None-Match list names `etag` (weakly, as RFC 9110 says for it).
bool none_match_hits(std::string_view list, std::string_view etag) {
  size_t pos = 0;
  while (pos < list.size()) {
    size_t end = list.find(',', pos);
    if (end == std::string_view::npos) end = list.size();
    std::string_view item = list.substr(pos, end - pos);
    pos = end + 1;
    while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
    while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
    if (item.substr(0, 2) == "W/") item.remove_prefix(2);
    if (item == "*" || item == etag) return true;
  }
  return false;
}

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
              {"duration", t.duration},
              {"format", t.format},
              {"album_id", t.album_id},
              {"has_cover", t.has_cover}};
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

class api_request {
 public:
  api_request(library& lib, const tamsel_request* request, const reply& out)
      : lib_(lib), request_(request), out_(out), method_(view(request->method)) {}

  void dispatch() {
    const std::vector<std::string_view> parts = split_path(view(request_->path));
    // parts[0] is "api". Each route checks its method first.
    const size_t n = parts.size();
    if (n == 2 && parts[1] == "library") {
      if (only_get()) status();
    } else if (n == 2 && parts[1] == "tracks") {
      if (only_get()) tracks();
    } else if (n == 2 && parts[1] == "albums") {
      if (only_get()) albums();
    } else if (n == 2 && parts[1] == "artists") {
      if (only_get()) artists();
    } else if (n == 2 && parts[1] == "genres") {
      if (only_get()) genres();
    } else if (n == 2 && parts[1] == "years") {
      if (only_get()) years();
    } else if (n == 3 && parts[1] == "tracks" && parts[2] == "ids") {
      if (only_get()) track_ids();
    } else if (n == 2 && parts[1] == "rescan") {
      if (only_post()) rescan();
    } else if (n >= 3 && n <= 4 && (parts[1] == "tracks" || parts[1] == "albums")) {
      const bool track = parts[1] == "tracks";
      const bool known = n == 3 || (track ? parts[3] == "audio" : parts[3] == "cover");
      int64_t id = 0;
      if (!known) {
        not_found("no such API route");
      } else if (!parse_id(parts[2], &id)) {
        not_found(track ? "no such track" : "no such album");
      } else if (only_get()) {
        if (n == 3) {
          track ? one_track(id) : one_album(id);
        } else {
          track ? audio(id) : cover(id);
        }
      }
    } else {
      not_found("no such API route");
    }
  }

 private:
  bool only_get() {
    if (method_ == "GET" || method_ == "HEAD") return true;
    return method_not_allowed("GET, HEAD");
  }
  bool only_post() {
    if (method_ == "POST") return true;
    return method_not_allowed("POST");
  }
  bool method_not_allowed(const char* allow) {
    out_.api->add_header(out_.response, str("Allow"), str(allow));
    reply_error(out_, 405, "method not allowed");
    return false;
  }
  bool not_found(std::string_view message) {
    reply_error(out_, 404, message);
    return true;
  }
  bool bad_request(std::string_view message) {
    reply_error(out_, 400, message);
    return false;
  }

  // Reads offset, limit and q (and artist, when `with_artist`) into `*query`.
  bool list_params(list_query* query, bool with_artist) {
    return paging_params(query) && filter_params(query, with_artist);
  }

  bool paging_params(list_query* query) {
    const std::string_view raw = view(request_->query);
    bool malformed = false;
    if (auto offset = query_param(raw, "offset", &malformed)) {
      if (!parse_count(*offset, kMaxOffset, &query->offset)) {
        return bad_request("offset must be a whole number from 0");
      }
    }
    if (auto limit = query_param(raw, "limit", &malformed)) {
      if (!parse_count(*limit, kMaxLimit, &query->limit) || query->limit == 0) {
        return bad_request("limit must be a whole number from 1 to 1000");
      }
    }
    if (malformed) return bad_request("malformed percent-encoding in the query");
    return true;
  }

  bool filter_params(list_query* query, bool with_artist) {
    const std::string_view raw = view(request_->query);
    bool malformed = false;
    if (auto q = query_param(raw, "q", &malformed)) {
      if (q->size() > kMaxSearchBytes) return bad_request("q is too long");
      query->match = fts_match_expression(*q);
    }
    if (with_artist) query->artist = query_param(raw, "artist", &malformed);
    if (malformed) return bad_request("malformed percent-encoding in the query");
    return true;
  }

  // genre= (the tag's exact text; empty: the tracks without one) and year=
  // (a whole number; 0: the tracks without one), on tracks and albums.
  bool genre_year_params(list_query* query) {
    const std::string_view raw = view(request_->query);
    bool malformed = false;
    query->genre = query_param(raw, "genre", &malformed);
    if (auto year = query_param(raw, "year", &malformed)) {
      int64_t value = 0;
      if (!parse_count(*year, kMaxYear, &value)) {
        return bad_request("year must be a whole number from 0 to 4294967295");
      }
      query->year = value;
    }
    if (malformed) return bad_request("malformed percent-encoding in the query");
    return true;
  }

  // The filters and the order of a track list (q, artist, album_id, genre,
  // year, sort): the same for its pages and for its ids.
  bool track_list_params(list_query* query, track_order* order) {
    if (!filter_params(query, true) || !genre_year_params(query)) return false;
    const int index = sort_param({"artist", "album", "title", "year", "duration", "added"}, query);
    if (index < 0) {
      return bad_request("sort must be one of artist, album, title, year, duration, added");
    }
    *order = static_cast<track_order>(index);
    bool malformed = false;
    if (auto album = query_param(view(request_->query), "album_id", &malformed)) {
      int64_t id = 0;
      if (!parse_id(*album, &id)) return bad_request("album_id must be an id");
      query->album_id = id;
    }
    if (malformed) return bad_request("malformed percent-encoding in the query");
    return true;
  }

  // sort=NAME or sort=-NAME: the index among `names`, or -1.
  int sort_param(std::initializer_list<const char*> names, list_query* query) {
    bool malformed = false;
    std::optional<std::string> sort = query_param(view(request_->query), "sort", &malformed);
    if (malformed) return -1;
    if (!sort) return 0;
    std::string_view name = *sort;
    if (!name.empty() && name.front() == '-') {
      query->descending = true;
      name.remove_prefix(1);
    }
    int index = 0;
    for (const char* candidate : names) {
      if (name == candidate) return index;
      ++index;
    }
    return -1;
  }

  bool status() {
    const tamsel::player::library_status s = lib_.status();
    const library_counts counts = lib_.counts();
    struct stat st {};
    const bool exists = ::stat(lib_.settings().music_dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    reply_json(out_, 200,
               json{{"music_dir", lib_.settings().music_dir},
                    {"music_dir_exists", exists},
                    {"scanning", s.scanning},
                    {"files_seen", s.files_seen},
                    {"files_done", s.files_done},
                    {"tracks", counts.tracks},
                    {"albums", counts.albums},
                    {"artists", counts.artists},
                    {"skipped", s.skipped},
                    {"revision", s.revision}});
    return true;
  }

  bool tracks() {
    const std::string_view raw = view(request_->query);
    bool malformed = false;
    if (auto ids = query_param(raw, "ids", &malformed)) return tracks_by_id(*ids);
    if (malformed) return bad_request("malformed percent-encoding in the query");
    list_query query;
    track_order order = track_order::artist;
    if (!paging_params(&query) || !track_list_params(&query, &order)) return false;
    if (!query.match.empty()) query.library_tracks = lib_.counts().tracks;
    auto page = lib_.readers().borrow()->tracks(query, order);
    json list = json::array();
    for (const track_row& t : page.rows) list.push_back(track_json(t));
    reply_json(out_, 200, json{{"total", page.total}, {"offset", query.offset}, {"tracks", list}});
    return true;
  }

  // ids=7,3,12: those tracks, in that order, leaving out ids the library
  // does not have (any more). A list is the whole request: no paging, filter
  // or order goes with it.
  bool tracks_by_id(std::string_view text) {
    for (const char* other :
         {"offset", "limit", "q", "sort", "artist", "album_id", "genre", "year"}) {
      bool malformed = false;
      if (query_param(view(request_->query), other, &malformed) || malformed) {
        return bad_request(std::string("ids cannot be combined with ") + other);
      }
    }
    std::vector<int64_t> ids;
    size_t pos = 0;
    while (true) {
      const size_t end = std::min(text.find(',', pos), text.size());
      int64_t id = 0;
      if (!parse_id(text.substr(pos, end - pos), &id)) {
        return bad_request("ids must be ids (whole numbers from 1) separated by commas");
      }
      if (ids.size() == static_cast<size_t>(kMaxIdsPerLookup)) {
        return bad_request("ids may name at most 500 tracks");
      }
      ids.push_back(id);
      if (end == text.size()) break;
      pos = end + 1;
    }
    const std::vector<track_row> rows = lib_.readers().borrow()->tracks_by_id(ids);
    json list = json::array();
    for (const track_row& t : rows) list.push_back(track_json(t));
    reply_json(out_, 200, json{{"total", rows.size()}, {"tracks", list}});
    return true;
  }

  // Every id of a track list, in its order: what the interface's queue holds
  // of a list it plays, so that the library changing under it (a rescan)
  // cannot turn a later song of the queue into another one.
  bool track_ids() {
    list_query query;
    track_order order = track_order::artist;
    if (!track_list_params(&query, &order)) return false;
    const std::vector<int64_t> ids = lib_.readers().borrow()->track_ids(query, order);
    reply_json(out_, 200, json{{"total", ids.size()}, {"ids", ids}});
    return true;
  }

  bool one_track(int64_t id) {
    auto row = lib_.readers().borrow()->track(id);
    if (!row) return not_found("no such track");
    reply_json(out_, 200, track_json(*row));
    return true;
  }

  bool albums() {
    list_query query;
    if (!list_params(&query, true) || !genre_year_params(&query)) return false;
    const int order = sort_param({"artist", "title", "year", "added"}, &query);
    if (order < 0) return bad_request("sort must be one of artist, title, year, added");
    auto page = lib_.readers().borrow()->albums(query, static_cast<album_order>(order));
    json list = json::array();
    for (const album_row& a : page.rows) list.push_back(album_json(a));
    reply_json(out_, 200, json{{"total", page.total}, {"offset", query.offset}, {"albums", list}});
    return true;
  }

  bool one_album(int64_t id) {
    auto reader = lib_.readers().borrow();
    auto row = reader->album(id);
    if (!row) return not_found("no such album");
    json body = album_json(*row);
    json list = json::array();
    for (const track_row& t : reader->album_tracks(id)) list.push_back(track_json(t));
    body["tracks"] = std::move(list);
    reply_json(out_, 200, body);
    return true;
  }

  bool artists() {
    list_query query;
    if (!list_params(&query, false)) return false;
    auto page = lib_.readers().borrow()->artists(query);
    json list = json::array();
    for (const artist_row& a : page.rows) {
      list.push_back(
          json{{"name", a.name}, {"album_count", a.album_count}, {"track_count", a.track_count}});
    }
    reply_json(out_, 200, json{{"total", page.total}, {"offset", query.offset}, {"artists", list}});
    return true;
  }

  bool genres() {
    list_query query;
    if (!paging_params(&query)) return false;
    auto page = lib_.readers().borrow()->genres(query);
    json list = json::array();
    for (const genre_row& g : page.rows) {
      list.push_back(
          json{{"name", g.name}, {"album_count", g.album_count}, {"track_count", g.track_count}});
    }
    reply_json(out_, 200, json{{"total", page.total}, {"offset", query.offset}, {"genres", list}});
    return true;
  }

  bool years() {
    json list = json::array();
    for (const year_row& y : lib_.readers().borrow()->years()) {
      list.push_back(
          json{{"year", y.year}, {"album_count", y.album_count}, {"track_count", y.track_count}});
    }
    reply_json(out_, 200, json{{"years", list}});
    return true;
  }

  bool rescan() {
    lib_.request_rescan();
    reply_json(out_, 202, json{{"scanning", true}});
    return true;
  }

  bool audio(int64_t id) {
    auto file = lib_.readers().borrow()->file_of(id);
    if (!file) return not_found("no such track");
    struct stat st {};
    std::string why;
    const int fd = open_regular_file(file->path, &st, &why);
    if (fd < 0) return not_found("the track's file cannot be read: " + why);
    out_.api->set_body_fd(out_.response, str(format_content_type(file->format)), fd);
    return true;
  }

  bool cover(int64_t id) {
    auto source = lib_.readers().borrow()->cover_of(id);
    if (!source) return not_found("the album has no cover");
    struct stat st {};
    std::string why;
    if (!source->embedded) {
      const int fd = open_regular_file(source->path, &st, &why);
      if (fd < 0) return not_found("the cover cannot be read: " + why);
      const size_t dot = source->path.rfind('.');
      std::string ext = dot == std::string::npos ? "" : source->path.substr(dot + 1);
      for (char& c : ext) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
      const char* type = ext == "png"    ? "image/png"
                         : ext == "webp" ? "image/webp"
                         : ext == "gif"  ? "image/gif"
                                         : "image/jpeg";
      out_.api->add_header(out_.response, str("Cache-Control"), str("no-cache"));
      out_.api->set_body_fd(out_.response, str(type), fd);
      return true;
    }
    // An embedded picture has no file of its own: its tag is the track's
    // id, size and mtime, all of which change when the picture can.
    const std::string etag = "\"t" + std::to_string(source->track_id) + "-" +
                             std::to_string(source->size) + "-" + std::to_string(source->mtime_ns) +
                             "\"";
    out_.api->add_header(out_.response, str("ETag"), str(etag));
    out_.api->add_header(out_.response, str("Cache-Control"), str("no-cache"));
    const std::string_view if_none_match = header_value(request_, "If-None-Match");
    if (!if_none_match.empty() && none_match_hits(if_none_match, etag)) {
      out_.api->set_status(out_.response, 304);
      return true;
    }
    const int fd = open_regular_file(source->path, &st, &why);
    embedded_picture picture;
    if (fd < 0 || !read_embedded_picture(fd, source->format, &picture)) {
      return not_found("the cover cannot be read");
    }
    out_.api->set_status(out_.response, 200);
    out_.api->set_body(out_.response, str(picture.content_type), str(picture.data));
    return true;
  }

  library& lib_;
  const tamsel_request* request_;
  reply out_;
  std::string_view method_;
};

}  // namespace

bool handle_api(library& lib, const tamsel_request* request, tamsel_response* response,
                const tamsel_response_api* api) {
  const std::string_view path = view(request->path);
  if (path != "/api" && path.substr(0, 5) != "/api/") return false;
  api_request(lib, request, reply{response, api}).dispatch();
  return true;
}

}  // namespace tamsel::player
