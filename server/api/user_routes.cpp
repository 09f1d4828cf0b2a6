/*
 * Answers the user-data API: history views, favourite tracks and albums, the user's playlists, and
 * the .m3u/.m3u8 files found in the music folders, which appear as read-only playlists.
 * handle_user_route builds one user_route per request, and its dispatch picks a handler from the
 * path segments and the method. Handlers report failure by throwing refusal, while the store
 * throws user_data_error, and handle_user_route turns both into error replies. Track pages come
 * from user_store as ids with their history and are joined with index rows by tracks_with_history.
 * history_sorted_tracks serves /api/tracks ordered by play count or last play.
 */
#include "api/user_routes.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <set>
#include <stdexcept>
#include <string>

#include "api/query_params.h"
#include "library/safe_open.h"
#include "library/scan.h"
#include "playback/playback.h"
#include "settings/settings.h"
#include "tamsel/app.hpp"
#include "userdata/m3u.h"

namespace tamsel::player {
namespace {

using nlohmann::json;

// Paging bounds: a page holds 1 to 1000 tracks and an offset may not exceed 2^40. paging and
// history_sorted_tracks both apply them.
constexpr int64_t kMaxLimit = 1000;
constexpr int64_t kMaxOffset = int64_t{1} << 40;
// The most ids one add request may carry; ids_in refuses a longer array before reading any
// element.
constexpr size_t kMaxIds = 100000;
// What an M3U import reads of a file at most; the rest is not read.
constexpr int64_t kMaxM3uBytes = int64_t{64} << 20;
// What a playlist file in the music folders is read of, each time it is
// shown: its songs are found anew, so a huge one costs a bounded time.
constexpr int64_t kMaxPlaylistFileBytes = int64_t{16} << 20;

// The playlists of .m3u and .m3u8 files in the music folders have ids of
// their own, from 2^52 up (the user's count from 1): a hash of the file's
// path, the same at every start, below 2^53 (a JavaScript number's exact
// integers).
constexpr int64_t kFilePlaylistIds = int64_t{1} << 52;

// 64-bit FNV-1a over the path's bytes, reduced modulo 2^52 and raised by 2^52. Every id therefore
// lands in [2^52, 2^53), and playlist_route sends any id at or above 2^52 to the file playlists.
int64_t file_playlist_id(const std::string& path) {
  uint64_t hash = 14695981039346656037ULL;  // FNV-1a
  for (unsigned char c : path) {
    hash ^= c;
    hash *= 1099511628211ULL;
  }
  return kFilePlaylistIds + static_cast<int64_t>(hash % (uint64_t{1} << 52));
}

struct file_playlist {
  int64_t id = 0;
  std::string path;      // absolute
  std::string relative;  // to its music folder
  std::string name;      // the file's, without its extension
  int64_t modified = 0;  // Unix seconds
};

// The playlist files the last scan found that are there still, by name.
std::vector<file_playlist> file_playlists(library& lib) {
  const std::vector<std::string> dirs = lib.music_dirs();
  std::vector<file_playlist> out;
  std::set<int64_t> ids;
  // A path is kept only when it lies strictly inside some music folder and stat still finds a
  // regular file there. The first matching folder supplies `relative`; paths failing either test
  // are skipped without error.
  for (const std::string& path : lib.playlist_files()) {
    auto dir = std::find_if(dirs.begin(), dirs.end(),
                            [&](const std::string& d) { return is_within(path, d) && path != d; });
    struct stat st {};
    if (dir == dirs.end() || ::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    file_playlist p;
    p.id = file_playlist_id(path);
    if (!ids.insert(p.id).second) continue;  // two paths of one hash: the first is shown
    p.path = path;
    // Cuts off the folder and its separating slash: folder "/music" and path "/music/a/b.m3u" give
    // "a/b.m3u". A folder already ending in '/' needs no extra character removed.
    p.relative = path.substr(dir->size() + (dir->back() == '/' ? 0 : 1));
    p.name = path.substr(path.rfind('/') + 1);
    // Drops the last extension, so "Mix.m3u8" becomes "Mix". A name without '.' stays whole,
    // because rfind gives npos and substr keeps everything.
    p.name = p.name.substr(0, p.name.rfind('.'));
    p.modified = static_cast<int64_t>(st.st_mtime);
    out.push_back(std::move(p));
  }
  // Orders by name, comparing bytes through tolower so case is ignored; stable_sort keeps equal
  // names in the order playlist_files gave them.
  std::stable_sort(out.begin(), out.end(), [](const file_playlist& a, const file_playlist& b) {
    return std::lexicographical_compare(a.name.begin(), a.name.end(), b.name.begin(), b.name.end(),
                                        [](char x, char y) {
                                          return std::tolower(static_cast<unsigned char>(x)) <
                                                 std::tolower(static_cast<unsigned char>(y));
                                        });
  });
  return out;
}

// A file has no creation time of its own, so created and modified both carry its mtime. file and
// path stand where a user playlist has entries or a rule.
nlohmann::json file_playlist_json(const file_playlist& p) {
  return nlohmann::json{
      {"id", p.id},     {"name", p.name},        {"smart", false},        {"file", p.relative},
      {"path", p.path}, {"created", p.modified}, {"modified", p.modified}};
}

// A request turned down: answered as {"error": message} with `status`.
struct refusal : std::runtime_error {
  refusal(int status, const std::string& message) : std::runtime_error(message), status(status) {}
  int status;
};

refusal bad_request(const std::string& message) {
  return {400, message};
}

// Ids run from 1 to 2^53, the largest integer a JavaScript number holds exactly; zero is refused
// even when parse_count accepts it.
bool parse_id(std::string_view text, int64_t* id) {
  return parse_count(text, int64_t{1} << 53, id) && *id > 0;
}

// A last_played of zero means the song has never been played and is sent as null.
json stats_json(const song_stats& s) {
  return json{{"plays", s.plays},
              {"skips", s.skips},
              {"last_played", s.last_played != 0 ? json(s.last_played) : json(nullptr)},
              {"first_added", s.first_added},
              {"favourite", s.favourite}};
}

json playlist_json(const playlist_info& p) {
  json out{{"id", p.id},
           {"name", p.name},
           {"smart", p.rule.has_value()},
           {"created", p.created},
           {"modified", p.modified}};
  // A playlist carries either its smart rule or its entries, never both.
  if (p.rule) {
    out["rule"] = smart_rule_json(*p.rule);
  } else {
    out["entries"] = p.entries;
  }
  return out;
}

// The tracks of `page` that the index still has, with their history.
json tracks_with_history(const user_request& r, const user_track_page& page) {
  // Walks page.ids and rows side by side, expecting rows in the order of the requested ids with
  // missing ones left out. On a mismatch only i advances. Example: ids {5, 7, 9} and rows {5, 9}
  // give tracks 5 and 9, each with stats[i] of its own position. entries may be shorter than ids,
  // and then no entry field is set.
  const std::vector<track_row> rows = r.lib.readers().borrow()->tracks_by_id(page.ids);
  json list = json::array();
  size_t k = 0;
  for (size_t i = 0; i < page.ids.size() && k < rows.size(); ++i) {
    if (rows[k].id != page.ids[i]) continue;  // gone since (a rescan)
    json t = r.track_json(rows[k++]);
    t.update(stats_json(page.stats[i]));
    if (i < page.entries.size()) t["entry"] = page.entries[i];
    list.push_back(std::move(t));
  }
  return list;
}

class user_route {
 public:
  explicit user_route(const user_request& r)
      : r_(r), method_(view(r.request->method)), query_(view(r.request->query)) {}

  // The first segment picks the area and the segment count picks the route. Unknown paths throw
  // 404 before any method check.
  void dispatch(const std::vector<std::string_view>& s) {
    const size_t n = s.size();
    if (s[0] == "history" && n == 2) {
      if (only("GET")) history(s[1]);
    } else if (s[0] == "favourites" && n >= 2 && n <= 3 && (s[1] == "tracks" || s[1] == "albums")) {
      favourites(s[1] == "tracks", n == 3 ? std::optional<std::string_view>(s[2]) : std::nullopt);
    } else if (s[0] == "playlists" && n == 1) {
      // POST is tested before only() so it reaches create; only() still lists POST in Allow when
      // answering 405.
      if (method_ == "POST") return create();
      if (only("GET, POST")) list();
    } else if (s[0] == "playlists" && n == 2 && s[1] == "import") {
      if (only("POST")) import();
    } else if (s[0] == "playlists") {
      playlist_route(s);
    } else {
      throw refusal(404, "no such API route");
    }
  }

 private:
  // ---- The request ----

  bool only(const char* allowed) {
    // Accepts a method found in the ", "-separated list, with HEAD counting as GET. Otherwise it
    // sets Allow to the list with HEAD placed after GET and throws 405. Example: "GET, POST" with
    // DELETE gives Allow: GET, HEAD, POST.
    const std::string_view allow(allowed);
    const std::string_view m = method_ == "HEAD" ? "GET" : method_;
    size_t pos = 0;
    while (pos < allow.size()) {
      size_t end = allow.find(", ", pos);
      if (end == std::string_view::npos) end = allow.size();
      if (allow.substr(pos, end - pos) == m) return true;
      // Adding 2 steps over the ", " separator; after the last item pos passes the size and ends
      // the loop.
      pos = end + 2;
    }
    std::string header(allowed);
    if (const size_t get = header.find("GET"); get != std::string::npos) {
      header.replace(get, 3, "GET, HEAD");
    }
    r_.out.api->add_header(r_.out.response, str("Allow"), str(header));
    throw refusal(405, "method not allowed");
  }

  // Bad percent-encoding anywhere in the query is a 400, so callers only ever get a value or
  // nothing.
  std::optional<std::string_view> param(std::string_view key) {
    bool malformed = false;
    auto value = query_.find(key, &malformed);
    if (malformed) throw bad_request("malformed percent-encoding in the query");
    return value;
  }

  // Defaults to the first 100 tracks. A given offset must parse within 0 to 2^40, and a limit
  // within 1 to 1000; anything else is a 400.
  void paging(int64_t* offset, int64_t* limit) {
    *offset = 0;
    *limit = 100;
    if (auto o = param("offset"); o && !parse_count(*o, kMaxOffset, offset)) {
      throw bad_request("offset must be a whole number from 0");
    }
    if (auto l = param("limit"); l && (!parse_count(*l, kMaxLimit, limit) || *limit == 0)) {
      throw bad_request("limit must be a whole number from 1 to 1000");
    }
  }

  // An empty body counts as {}. Parsing runs with exceptions off (the false argument), so invalid
  // JSON shows up as is_discarded, and that or any non-object is a 400.
  json body() {
    const std::string_view text = view(r_.request->body);
    if (text.empty()) return json::object();
    json out = json::parse(text.begin(), text.end(), nullptr, false);
    if (out.is_discarded() || !out.is_object()) throw bad_request("the body must be a JSON object");
    return out;
  }

  // The JSON library stores parsed non-negative integers as unsigned and negative ones as signed,
  // so both kinds are checked against 1 to 2^53. Floats, strings and booleans fall through to 400.
  static int64_t id_in(const json& value, const char* what) {
    if (value.is_number_unsigned() && value.get<uint64_t>() <= uint64_t{1} << 53 &&
        value.get<uint64_t>() > 0) {
      return static_cast<int64_t>(value.get<uint64_t>());
    }
    if (value.is_number_integer() && value.get<int64_t>() > 0 &&
        value.get<int64_t>() <= int64_t{1} << 53) {
      return value.get<int64_t>();
    }
    throw bad_request(std::string(what) + " must be an id");
  }

  // A missing key and an explicit null both mean absent; any other value must be a valid id, or
  // the request is a 400.
  static std::optional<int64_t> optional_id(const json& b, const char* key) {
    auto it = b.find(key);
    if (it == b.end() || it->is_null()) return std::nullopt;
    return id_in(*it, key);
  }

  // The whole array is checked: a single bad element refuses the request, and nothing is handed on
  // partly read.
  static std::vector<int64_t> ids_in(const json& b) {
    auto it = b.find("ids");
    if (it == b.end() || !it->is_array()) throw bad_request("ids must be an array of track ids");
    if (it->size() > kMaxIds) throw bad_request("ids may name at most 100000 tracks");
    std::vector<int64_t> ids;
    ids.reserve(it->size());
    for (const json& id : *it) ids.push_back(id_in(id, "each of ids"));
    return ids;
  }

  static std::string text_in(const json& b, const char* key) {
    auto it = b.find(key);
    if (it == b.end() || !it->is_string())
      throw bad_request(std::string(key) + " must be a string");
    return it->get<std::string>();
  }

  // ---- Replies ----

  void reply_page(const user_track_page& page, int64_t offset, json extra = json::object()) {
    // extra carries route-specific fields such as missing; total, offset and tracks are added to
    // it.
    extra["total"] = page.total;
    extra["offset"] = offset;
    extra["tracks"] = tracks_with_history(r_, page);
    reply_json(r_.out, 200, extra);
  }

  // ---- History and favourites ----

  void history(std::string_view name) {
    // An unknown view name is a 404 before the query is even read.
    history_view v = history_view::added;
    if (name == "added") {
      v = history_view::added;
    } else if (name == "played") {
      v = history_view::played;
    } else if (name == "most-played") {
      v = history_view::most_played;
    } else if (name == "favourites") {
      v = history_view::favourites;
    } else {
      throw refusal(404, "no such history view");
    }
    int64_t offset = 0, limit = 0;
    paging(&offset, &limit);
    reply_page(r_.users.history(v, offset, limit), offset);
  }

  void favourites(bool tracks, std::optional<std::string_view> id_text) {
    // Without an id, favourite tracks come as every id at once while albums are paged. Albums the
    // index no longer has are left out of the list but still count in total.
    if (!id_text) {
      only("GET");
      if (tracks) {
        reply_json(r_.out, 200, json{{"ids", r_.users.favourite_track_ids()}});
        return;
      }
      int64_t offset = 0, limit = 0;
      paging(&offset, &limit);
      const result_page<int64_t> page = r_.users.favourite_albums(offset, limit);
      json list = json::array();
      {
        // The reader is borrowed only for this block, so it is released before the reply is built.
        auto reader = r_.lib.readers().borrow();
        for (int64_t id : page.rows) {
          if (auto album = reader->album(id)) list.push_back(r_.album_json(*album));
        }
      }
      reply_json(r_.out, 200, json{{"total", page.total}, {"offset", offset}, {"albums", list}});
      return;
    }
    int64_t id = 0;
    if (!parse_id(*id_text, &id)) throw refusal(404, tracks ? "no such track" : "no such album");
    if (method_ == "GET" || method_ == "HEAD") {
      const bool on =
          tracks ? r_.users.stats_of({id})[id].favourite : r_.users.album_is_favourite(id);
      reply_json(r_.out, 200, json{{"id", id}, {"favourite", on}});
      return;
    }
    // Only PUT and DELETE get past here: PUT sets the favourite and DELETE clears it. A false from
    // the store means the track or album is unknown.
    only("GET, PUT, DELETE");
    const bool on = method_ == "PUT";
    const bool known =
        tracks ? r_.users.set_track_favourite(id, on) : r_.users.set_album_favourite(id, on);
    if (!known) throw refusal(404, tracks ? "no such track" : "no such album");
    reply_json(r_.out, 200, json{{"id", id}, {"favourite", on}});
  }

  // ---- Playlists ----

  void list() {
    json list = json::array();
    // User playlists come first, then the file playlists in name order. file_playlists stats every
    // file again on each call.
    for (const playlist_info& p : r_.users.playlists()) list.push_back(playlist_json(p));
    for (const file_playlist& p : file_playlists(r_.lib)) list.push_back(file_playlist_json(p));
    reply_json(r_.out, 200, json{{"playlists", list}});
  }

  // ---- Playlist files in the music folders ----

  [[noreturn]] void read_only() {
    // Any change to a file playlist is a 405 with Allow: GET, HEAD, pointing the user to import.
    r_.out.api->add_header(r_.out.response, str("Allow"), str("GET, HEAD"));
    throw refusal(405,
                  "a playlist file of the music folder cannot be changed here: import it as a "
                  "playlist of your own (POST /api/playlists/import) to change that");
  }

  // Its songs found in the library now, and how many of its entries are not.
  user_track_page file_songs(const file_playlist& p, int64_t offset, int64_t limit, bool all) {
    // The path is resolved and checked against the music folders and home again on every call,
    // then at most kMaxPlaylistFileBytes are read. songs_at_paths matches the file's locations to
    // library songs.
    const std::string path = checked_m3u(p.path, p.path);
    struct stat st {};
    std::string why;
    const int fd = open_regular_file(path, &st, &why);
    if (fd < 0) throw refusal(404, p.relative + ": " + why);
    const m3u_reader reader = read_m3u(fd, path, kMaxPlaylistFileBytes);
    return r_.users.songs_at_paths(reader.paths(), reader.unreadable(), offset, limit, all);
  }

  void file_playlist_route(int64_t id, const std::vector<std::string_view>& s) {
    // The file list is rebuilt to find the id, so a file deleted or no longer regular since the
    // scan is a 404.
    const std::vector<file_playlist> files = file_playlists(r_.lib);
    auto it = std::find_if(files.begin(), files.end(),
                           [id](const file_playlist& p) { return p.id == id; });
    if (it == files.end()) throw refusal(404, "no such playlist");
    const bool reading = method_ == "GET" || method_ == "HEAD";
    const size_t n = s.size();
    const std::string_view what = n >= 3 ? s[2] : std::string_view();
    if (n == 2) {
      if (!reading) read_only();
      reply_json(r_.out, 200, file_playlist_json(*it));
    } else if (n == 3 && what == "tracks") {
      if (!reading) read_only();
      int64_t offset = 0, limit = 0;
      paging(&offset, &limit);
      const user_track_page page = file_songs(*it, offset, limit, false);
      reply_page(page, offset, json{{"missing", page.missing}});
    } else if (n == 4 && what == "tracks" && s[3] == "ids") {
      only("GET");
      // The ids route passes offset and limit 0 with all set and uses page.ids as the full list.
      const user_track_page page = file_songs(*it, 0, 0, true);
      reply_json(r_.out, 200, json{{"total", page.ids.size()}, {"ids", page.ids}});
    } else if ((n == 4 && what == "tracks") || (n == 3 && (what == "move" || what == "restore"))) {
      read_only();
    } else {
      throw refusal(404, "no such API route");
    }
  }

  // An absent or null rule means a plain playlist; a rule that fails parse_smart_rule returns that
  // function's message as the 400.
  static std::optional<smart_rule> rule_in(const json& b) {
    auto it = b.find("rule");
    if (it == b.end() || it->is_null()) return std::nullopt;
    smart_rule rule;
    std::string err;
    if (!parse_smart_rule(*it, &rule, &err)) throw bad_request(err);
    return rule;
  }

  void create() {
    const json b = body();
    // name must be a JSON string; the reply is the stored playlist, read back, with 201.
    const int64_t id = r_.users.create_playlist(text_in(b, "name"), rule_in(b));
    reply_json(r_.out, 201, playlist_json(*r_.users.playlist(id)));
  }

  void playlist_route(const std::vector<std::string_view>& s) {
    int64_t id = 0;
    // An id that does not parse is a 404, not a 400, since it is part of the path. Ids from 2^52
    // up belong to the file playlists.
    if (!parse_id(s[1], &id)) throw refusal(404, "no such playlist");
    if (id >= kFilePlaylistIds) return file_playlist_route(id, s);
    const size_t n = s.size();
    const std::string_view what = n >= 3 ? s[2] : std::string_view();
    if (n == 2) {
      // POST and DELETE are tested before only(), which then names all three methods in Allow.
      if (method_ == "POST") return update(id);
      if (method_ == "DELETE") {
        r_.users.delete_playlist(id);
        reply_json(r_.out, 200, json{{"deleted", id}});
        return;
      }
      only("GET, POST, DELETE");
      auto p = r_.users.playlist(id);
      if (!p) throw refusal(404, "no such playlist");
      reply_json(r_.out, 200, playlist_json(*p));
    } else if (n == 3 && what == "restore") {
      only("POST");
      r_.users.restore_playlist(id);
      reply_json(r_.out, 200, playlist_json(*r_.users.playlist(id)));
    } else if (n == 3 && what == "tracks") {
      if (method_ == "POST") return add(id);
      only("GET, POST");
      int64_t offset = 0, limit = 0;
      paging(&offset, &limit);
      const user_track_page page = r_.users.playlist_tracks(id, offset, limit);
      reply_page(page, offset, json{{"missing", page.missing}});
    } else if (n == 4 && what == "tracks" && s[3] == "ids") {
      only("GET");
      const std::vector<int64_t> ids = r_.users.playlist_track_ids(id);
      reply_json(r_.out, 200, json{{"total", ids.size()}, {"ids", ids}});
    } else if (n == 4 && what == "tracks") {
      only("DELETE");
      int64_t entry = 0;
      // An entry id is parsed with the same 1 to 2^53 range as playlist ids.
      if (!parse_id(s[3], &entry)) throw refusal(404, "no such entry in the playlist");
      r_.users.remove_from_playlist(id, entry);
      reply_json(r_.out, 200, json{{"removed", entry}});
    } else if (n == 3 && what == "move") {
      only("POST");
      const json b = body();
      auto entry = optional_id(b, "entry");
      if (!entry) throw bad_request("entry must be an id");
      // A missing or null before is passed as nullopt; entry is required.
      r_.users.move_in_playlist(id, *entry, optional_id(b, "before"));
      reply_json(r_.out, 200, json{{"moved", *entry}});
    } else if (n == 3 && what == "m3u") {
      only("GET");
      export_m3u(id);
    } else {
      throw refusal(404, "no such API route");
    }
  }

  // The playlist's existence is checked before any change. name changes only when present, and an
  // absent or null rule leaves the current rule as it is.
  void update(int64_t id) {
    const json b = body();
    if (!r_.users.playlist(id)) throw refusal(404, "no such playlist");
    if (b.contains("name")) r_.users.rename_playlist(id, text_in(b, "name"));
    if (auto rule = rule_in(b)) r_.users.set_playlist_rule(id, *rule);
    reply_json(r_.out, 200, playlist_json(*r_.users.playlist(id)));
  }

  // {"ids": [...]} (songs, a folder's tracks), {"album": id} or
  // {"queue": true}; "before": an entry to add them before.
  void add(int64_t id) {
    // The first key present wins, in the order ids, album, queue: a body with both ids and album
    // adds only the ids.
    const json b = body();
    int64_t added = 0;
    if (b.contains("ids")) {
      added = r_.users.add_to_playlist(id, ids_in(b), optional_id(b, "before"));
    } else if (auto album = optional_id(b, "album")) {
      std::vector<int64_t> ids;
      for (const track_row& t : r_.lib.readers().borrow()->album_tracks(*album)) {
        ids.push_back(t.id);
      }
      // An album with no tracks in the index counts as unknown and gives a 404.
      if (ids.empty()) throw refusal(404, "no such album");
      added = r_.users.add_to_playlist(id, ids, optional_id(b, "before"));
    } else if (b.value("queue", false)) {
      if (r_.player == nullptr) throw refusal(404, "playback is not available");
      // INT64_MAX / 2 as the limit asks for the queue in one page. Each song goes with its path,
      // through add_songs_to_playlist.
      const queue_page queue = r_.player->queue(0, INT64_MAX / 2);
      std::vector<song_ref> songs;
      for (const queue_entry& e : queue.entries) songs.push_back({e.track.id, e.track.path});
      added = r_.users.add_songs_to_playlist(id, songs);
    } else {
      throw bad_request("say what to add: ids, album or queue");
    }
    reply_json(r_.out, 200, json{{"added", added}});
  }

  void export_m3u(int64_t id) {
    auto p = r_.users.playlist(id);
    if (!p) throw refusal(404, "no such playlist");
    // Relative to the first music folder: saved at its top, the file plays as it is.
    const std::vector<std::string> dirs = r_.lib.music_dirs();
    // With no music folder the base is empty.
    const std::string text = r_.users.export_m3u(id, dirs.empty() ? "" : dirs.front());
    std::string encoded;
    // filename* carries the name's UTF-8 bytes percent-encoded: letters, digits, '.', '-' and '_'
    // pass unchanged, and every other byte becomes %XX from its high and low nibble. Example:
    // "Road trip" gives "Road%20trip.m3u8". The plain filename stays a fixed ASCII fallback.
    for (unsigned char c : p->name + ".m3u8") {
      static const char* kHex = "0123456789ABCDEF";
      if (std::isalnum(c) != 0 || c == '.' || c == '-' || c == '_') {
        encoded += static_cast<char>(c);
      } else {
        encoded += '%';
        encoded += kHex[c >> 4];
        encoded += kHex[c & 15];
      }
    }
    r_.out.api->add_header(
        r_.out.response, str("Content-Disposition"),
        str("attachment; filename=\"playlist.m3u8\"; filename*=UTF-8''" + encoded));
    r_.out.api->set_status(r_.out.response, 200);
    r_.out.api->set_body(r_.out.response, str("audio/x-mpegurl; charset=utf-8"), str(text));
  }

  // ---- Importing an M3U file ----

  static std::string real_path(const std::string& path) {
    // Resolves links, "." and ".."; any failure, such as a missing file, yields "", which callers
    // treat as not found.
    char resolved[PATH_MAX];
    if (::realpath(path.c_str(), resolved) == nullptr) return "";
    return resolved;
  }

  // True only strictly below folder at a '/' boundary, so "/music2/x" is not inside "/music". "/"
  // contains every path, and an empty folder (a failed real_path) contains none.
  static bool inside(const std::string& path, const std::string& folder) {
    if (folder.empty()) return false;
    if (folder == "/") return true;
    return path.size() > folder.size() && path.compare(0, folder.size(), folder) == 0 &&
           path[folder.size()] == '/';
  }

  // Checks the last component without regard to case. The name must be longer than the extension,
  // so a bare ".m3u" fails.
  static bool m3u_name(const std::string& path) {
    std::string lower;
    for (char c : path.substr(path.rfind('/') + 1)) {
      lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    auto ends = [&lower](const char* ext) {
      const size_t n = std::strlen(ext);
      return lower.size() > n && lower.compare(lower.size() - n, n, ext) == 0;
    };
    return ends(".m3u") || ends(".m3u8");
  }

  // Where the file `given` really is (links resolved), when that may be
  // read: in a music folder or the home.
  std::string checked_m3u(const std::string& given, const std::string& shown) {
    // The file and each folder are both resolved with realpath before comparing, so a link is
    // judged by where it leads. shown is used only in the message.
    const std::string path = real_path(given);
    if (path.empty()) throw refusal(404, "no such file: " + shown);
    const std::string home = real_path(current_environment().home);
    const std::vector<std::string> dirs = r_.lib.music_dirs();
    const bool in_music = std::any_of(dirs.begin(), dirs.end(), [&](const std::string& dir) {
      return inside(path, real_path(dir));
    });
    if (!in_music && !inside(path, home)) {
      throw refusal(403, "only files in the music folder or the home folder are read");
    }
    return path;
  }

  // The locations of the open file `fd` (closed here), at most `max_bytes`
  // of it read.
  static m3u_reader read_m3u(int fd, const std::string& path, int64_t max_bytes) {
    // The reader gets the file's directory as its base. Reading goes in 64 KiB chunks, retrying on
    // EINTR and stopping at end of file, on an error, or once total reaches max_bytes; the last
    // chunk can take total past max_bytes by less than one chunk.
    m3u_reader reader(path.substr(0, path.rfind('/')));
    char buffer[65536];
    int64_t total = 0;
    while (total < max_bytes) {
      const ssize_t got = ::read(fd, buffer, sizeof buffer);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) break;
      reader.feed(std::string_view(buffer, static_cast<size_t>(got)));
      total += got;
    }
    ::close(fd);
    // finish runs after all input has been fed and the descriptor closed, before the reader is
    // returned.
    reader.finish();
    return reader;
  }

  // {"path": a .m3u or .m3u8 file in the music folder or the home, "name"}.
  void import() {
    const json b = body();
    const std::string given = text_in(b, "path");
    // Checks run cheapest first: the body's shape, an absolute path and the extension, then the
    // realpath folder check, then the open.
    if (given.empty() || given.front() != '/') throw bad_request("path must be an absolute path");
    if (!m3u_name(given)) throw bad_request("path must name a .m3u or .m3u8 file");
    const std::string path = checked_m3u(given, given);
    struct stat st {};
    std::string why;
    const int fd = open_regular_file(path, &st, &why);
    if (fd < 0) throw refusal(404, given + ": " + why);
    const m3u_reader reader = read_m3u(fd, path, kMaxM3uBytes);
    std::string name = b.contains("name") ? text_in(b, "name") : "";
    // A missing or empty name falls back to the file's name without its extension.
    if (name.empty()) {
      name = path.substr(path.rfind('/') + 1);
      name = name.substr(0, name.rfind('.'));
    }
    const m3u_import_result result =
        r_.users.import_playlist(name, reader.paths(), reader.unreadable());
    json out = playlist_json(*r_.users.playlist(result.playlist_id));
    reply_json(
        r_.out, 201,
        json{{"playlist", out}, {"matched", result.matched}, {"unmatched", result.unmatched}});
  }

  const user_request& r_;
  std::string_view method_;
  query_string query_;
};

}  // namespace

bool is_user_route(const std::vector<std::string_view>& segments) {
  return !segments.empty() &&
         (segments[0] == "history" || segments[0] == "favourites" || segments[0] == "playlists");
}

void handle_user_route(const user_request& r, const std::vector<std::string_view>& segments) {
  // Only refusal and user_data_error become replies here: a not_found kind maps to 404 and every
  // other kind to 400. Any other exception reaches the caller.
  try {
    user_route(r).dispatch(segments);
  } catch (const refusal& e) {
    reply_error(r.out, e.status, e.what());
  } catch (const user_data_error& e) {
    reply_error(r.out, e.what_kind == user_data_error::not_found ? 404 : 400, e.what());
  }
}

bool is_history_sort(std::string_view sort) {
  // A leading '-' marks descending order and is ignored here, so "-plays" and "played" both count.
  if (!sort.empty() && sort.front() == '-') sort.remove_prefix(1);
  return sort == "plays" || sort == "played";
}

void history_sorted_tracks(const user_request& r, bool ids_only) {
  query_string query(view(r.request->query));
  bool malformed = false;
  std::string_view sort = query.find("sort", &malformed).value_or("");
  list_query q;
  // track_filters has already sent its own 400 when it returns false, so nothing more is answered.
  if (!r.track_filters(&q)) return;
  if (!sort.empty() && sort.front() == '-') {
    q.descending = true;
    sort.remove_prefix(1);
  }
  // Anything but "plays", including an empty sort, orders by last play.
  const history_order order = sort == "plays" ? history_order::plays : history_order::played;
  if (ids_only) {
    const std::vector<int64_t> ids = r.users.sorted_track_ids(q, order);
    reply_json(r.out, 200, json{{"total", ids.size()}, {"ids", ids}});
    return;
  }
  auto offset = query.find("offset", &malformed);
  auto limit = query.find("limit", &malformed);
  // malformed collects problems from sort, offset and limit alike, but it is only checked on the
  // paged branch.
  if (malformed) return reply_error(r.out, 400, "malformed percent-encoding in the query");
  if (offset && !parse_count(*offset, kMaxOffset, &q.offset)) {
    return reply_error(r.out, 400, "offset must be a whole number from 0");
  }
  if (limit && (!parse_count(*limit, kMaxLimit, &q.limit) || q.limit == 0)) {
    return reply_error(r.out, 400, "limit must be a whole number from 1 to 1000");
  }
  const user_track_page page = r.users.sorted_tracks(q, order);
  reply_json(
      r.out, 200,
      json{{"total", page.total}, {"offset", q.offset}, {"tracks", tracks_with_history(r, page)}});
}

}  // namespace tamsel::player
