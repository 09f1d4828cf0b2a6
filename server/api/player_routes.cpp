/*
 * Answers the /api/events, /api/player and /api/queue routes. handle_player_route builds a
 * player_route for each request, and dispatch picks a handler from the path parts and the method.
 * Handlers check the query or JSON body first and answer 400 on bad input, 405 on a wrong method,
 * 404 on an unknown route or command and 409 when playback refuses. Otherwise they reply with the
 * playback state or a queue page. Playback goes through r_.player, and track rows come from index
 * readers borrowed from r_.readers for as short a time as a lookup needs.
 */
#include "api/player_routes.h"

#include <cmath>
#include <map>
#include <optional>
#include <string>

#include "api/query_params.h"
#include "tamsel/app.hpp"

namespace tamsel::player {
namespace {

using nlohmann::json;

// /api/events answers at the latest after this long without a change, well
// within the server's timeouts and a browser's patience.
constexpr int64_t kLongestWaitSeconds = 25;
// Largest limit a GET /api/queue page may ask for; queue_page also refuses a limit of 0.
constexpr int64_t kMaxQueuePage = 1000;
// Ids in one request (a list as long as a big library).
constexpr size_t kMaxIds = 1000000;

// The text after the last slash, or the whole path when it has none. For example, "/music/a.flac"
// gives "a.flac".
std::string base_name(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The row a queue entry names: by id while the id names the same file, else
// by path (an index deleted and built again numbers its tracks anew).
std::optional<track_row> find_row(const index_reader_pool::lease& reader, int64_t id,
                                  const std::string& path) {
  // The id is tried first. The path lookup runs only when that row is absent or holds another
  // path, and it too may find nothing.
  std::optional<track_row> row = reader->track(id);
  if (row && row->path == path) return row;
  return reader->track_at_path(path);
}

// Keeps a reference to the request and views of its method and query. It must not outlive the
// player_request, and handle_player_route uses it only within one call.
class player_route {
 public:
  explicit player_route(const player_request& r)
      : r_(r), method_(view(r.request->method)), query_(view(r.request->query)) {}

  // parts[1] names the resource and parts[2], when there are exactly three parts, the command; at
  // least two parts are read. When only() returns false it has already sent 405. For /api/queue a
  // POST replaces the queue, while GET or HEAD pages it, and only("GET, POST") rejects any other
  // method with both named in Allow.
  void dispatch(const std::vector<std::string_view>& parts) {
    const size_t n = parts.size();
    const std::string_view what = parts[1];
    const std::string_view command = n == 3 ? parts[2] : std::string_view();
    if (what == "events" && n == 2) {
      if (only("GET")) events();
    } else if (what == "player" && n == 2) {
      if (only("GET")) reply_state(200);
    } else if (what == "player" && n == 3) {
      if (only("POST")) player_command(command);
    } else if (what == "queue" && n == 2) {
      if (method_ == "POST") {
        replace();
      } else if (only("GET, POST")) {
        queue_page();
      }
    } else if (what == "queue" && n == 3) {
      if (only("POST")) queue_command(command);
    } else {
      reply_error(r_.out, 404, "no such API route");
    }
  }

 private:
  bool only(const char* allowed) {
    const std::string_view allow(allowed);
    // Matches by substring of the allowed list, so "GET" admits both GET and HEAD. Otherwise Allow
    // lists the route's methods, adding HEAD for a GET-only route, and 405 is sent.
    if (method_ == "POST" && allow.find("POST") != std::string_view::npos) return true;
    if ((method_ == "GET" || method_ == "HEAD") && allow.find("GET") != std::string_view::npos) {
      return true;
    }
    const std::string header = allow == "GET" ? "GET, HEAD" : std::string(allowed);
    r_.out.api->add_header(r_.out.response, str("Allow"), str(header));
    reply_error(r_.out, 405, "method not allowed");
    return false;
  }

  // Sends 400 and returns false, so a check can end with return bad(...) and its caller stops on
  // false.
  bool bad(std::string_view message) {
    reply_error(r_.out, 400, message);
    return false;
  }

  // The request's body as a JSON object ({} when empty).
  bool body(json* out) {
    // An empty body counts as {}, so commands that read nothing accept none. Parsing throws no
    // exceptions: a syntax error gives a discarded value, and a valid array or number is refused
    // as well.
    const std::string_view text = view(r_.request->body);
    if (text.empty()) {
      *out = json::object();
      return true;
    }
    *out = json::parse(text.begin(), text.end(), nullptr, false);
    if (out->is_discarded() || !out->is_object()) return bad("the body must be a JSON object");
    return true;
  }

  // A whole number in `key` of the body: nothing when absent, false (and 400)
  // when it is not a whole number from `low` to `high`.
  bool whole(const json& body, const char* key, int64_t low, int64_t high,
             std::optional<int64_t>* out) {
    // A null counts as absent, and a float such as 1.5 is refused. An unsigned value above 2^62
    // becomes high + 1, so it fails the range check instead of possibly reading as negative
    // through int64_t.
    auto it = body.find(key);
    if (it == body.end() || it->is_null()) return true;
    if (!it->is_number_integer() && !it->is_number_unsigned()) {
      return bad(std::string(key) + " must be a whole number");
    }
    const auto value = it->is_number_unsigned() && it->get<uint64_t>() > uint64_t{1} << 62
                           ? high + 1
                           : it->get<int64_t>();
    if (value < low || value > high) {
      return bad(std::string(key) + " must be from " + std::to_string(low) + " to " +
                 std::to_string(high));
    }
    *out = value;
    return true;
  }

  // Any JSON number, integer or floating, is read as a double, and one that is not finite gets
  // 400.
  bool real(const json& body, const char* key, std::optional<double>* out) {
    auto it = body.find(key);
    if (it == body.end() || it->is_null()) return true;
    if (!it->is_number() || !std::isfinite(it->get<double>())) {
      return bad(std::string(key) + " must be a number");
    }
    *out = it->get<double>();
    return true;
  }

  // Only JSON true or false is accepted; 0, 1 or "true" get 400.
  bool flag(const json& body, const char* key, std::optional<bool>* out) {
    auto it = body.find(key);
    if (it == body.end() || it->is_null()) return true;
    if (!it->is_boolean()) return bad(std::string(key) + " must be true or false");
    *out = it->get<bool>();
    return true;
  }

  // The tracks of body.ids (an array of ids) the library has, in order.
  bool tracks_of_ids(const json& body, std::vector<queue_track>* out) {
    // An unsigned id above 2^62 is looked up as 0 rather than read as int64_t. The reader is
    // borrowed only for the one tracks_by_id call, and the rows it returns are appended in the
    // order they come.
    auto it = body.find("ids");
    if (it == body.end() || !it->is_array()) return bad("ids must be an array of track ids");
    if (it->size() > kMaxIds) return bad("too many ids");
    std::vector<int64_t> ids;
    ids.reserve(it->size());
    for (const json& id : *it) {
      if (!id.is_number_integer() && !id.is_number_unsigned()) {
        return bad("ids must be an array of track ids");
      }
      ids.push_back(id.is_number_unsigned() && id.get<uint64_t>() > uint64_t{1} << 62
                        ? 0
                        : id.get<int64_t>());
    }
    for (const track_row& row : r_.readers.borrow()->tracks_by_id(ids)) {
      out->push_back({row.id, row.path, row.album_id});
    }
    return true;
  }

  // With no row, the object keeps the entry's id and path-derived title, with empty artist and
  // album, zero duration and missing set to true.
  json track_or_stub(const std::optional<track_row>& row, int64_t id, const std::string& path) {
    if (row) return r_.track_json(*row);
    // Not (yet) in the index (a rebuild under way): its file's name.
    return json{{"id", id},      {"title", base_name(path)}, {"artist", ""}, {"album", ""},
                {"duration", 0}, {"missing", true}};
  }

  // A uid of 0 means no current entry, so entry and track go out as null. The reader lease sits in
  // its own block, so it is returned before the JSON is built. A snapshot duration of 0 or less is
  // taken from the index row when there is one. Position is rounded to milliseconds, so 12.34567
  // becomes 12.346.
  json state(const playback_snapshot& s) {
    json track = nullptr;
    double duration = s.duration;
    if (s.uid != 0) {
      std::optional<track_row> row;
      {
        auto reader = r_.readers.borrow();
        row = find_row(reader, s.track_id, s.path);
      }
      if (duration <= 0 && row) duration = row->duration;
      track = track_or_stub(row, s.track_id, s.path);
    }
    json notice = nullptr;
    // A notice_id of 0 means no notice, sent as null.
    if (s.notice_id != 0) notice = json{{"id", s.notice_id}, {"text", s.notice}};
    return json{
        {"revision", s.revision},
        {"status", status_name(s.status)},
        {"entry", s.uid != 0 ? json(s.uid) : json(nullptr)},
        {"track", track},
        {"position", std::round(s.position * 1000) / 1000},
        {"duration", duration},
        {"volume", s.volume},
        {"muted", s.muted},
        {"shuffle", s.shuffle},
        {"repeat", repeat_name(s.repeat)},
        {"replaygain",
         {{"mode", replaygain_name(s.replaygain)}, {"preamp", s.replaygain_preamp_db}}},
        {"error", s.error.empty() ? json(nullptr) : json(s.error)},
        {"notice", notice},
        {"queue",
         {{"length", s.queue_length},
          {"position", s.queue_position},
          {"revision", s.queue_revision},
          {"label", s.label}}},
    };
  }

  // Takes a fresh snapshot at reply time, so a command's reply shows the state after it ran.
  void reply_state(int status) { reply_json(r_.out, status, state(r_.player.snapshot())); }

  // On success the current state goes out with 200. On failure the client gets 409 with `why`, the
  // text naming what stopped the command.
  void done(bool ok, std::string_view why) {
    if (ok) {
      reply_state(200);
    } else {
      reply_error(r_.out, 409, why);
    }
  }

  // Without since (left at -1) the state comes back at once. Otherwise wait_for_change gets the
  // revision and the wait in milliseconds, so wait=10 gives 10000. The malformed flag may be set
  // by either query_param call and is checked only after both numbers.
  void events() {
    bool malformed = false;
    int64_t since = -1;
    if (auto text = query_param(query_, "since", &malformed)) {
      // since is capped at 2^53, the range of integers a JavaScript number holds exactly.
      if (!parse_count(*text, int64_t{1} << 53, &since)) {
        bad("since must be a revision (a whole number)");
        return;
      }
    }
    int64_t wait = kLongestWaitSeconds;
    if (auto text = query_param(query_, "wait", &malformed)) {
      if (!parse_count(*text, kLongestWaitSeconds, &wait)) {
        bad("wait must be a whole number of seconds from 0 to 25");
        return;
      }
    }
    if (malformed) {
      bad("malformed percent-encoding in the query");
      return;
    }
    playback_snapshot s = since < 0 ? r_.player.snapshot()
                                    : r_.player.wait_for_change(static_cast<uint64_t>(since),
                                                                static_cast<int>(wait * 1000));
    reply_json(r_.out, 200, state(s));
  }

  // The body is parsed for every command, so an invalid body gets 400 even for play or pause,
  // which read nothing from it. pause and stop always answer 200. The others pass their playback
  // result to done with the text sent on false.
  void player_command(std::string_view command) {
    json b;
    if (!body(&b)) return;
    playback& p = r_.player;
    if (command == "play") {
      done(p.play(), "nothing is queued");
    } else if (command == "pause") {
      p.pause();
      done(true, "");
    } else if (command == "toggle") {
      done(p.toggle(), "nothing is queued");
    } else if (command == "stop") {
      p.stop();
      done(true, "");
    } else if (command == "next") {
      done(p.next(), "there is no next song");
    } else if (command == "previous") {
      done(p.previous(), "nothing is queued");
    } else if (command == "seek") {
      seek(b);
    } else if (command == "volume") {
      volume(b);
    } else if (command == "shuffle" || command == "repeat") {
      modes(command, b);
    } else {
      reply_error(r_.out, 404, "no such player command");
    }
  }

  // Exactly one of position and by must be given; both or neither gets 400. position goes to seek
  // and by to seek_by, and false from either gives 409.
  void seek(const json& b) {
    std::optional<double> position, by;
    if (!real(b, "position", &position) || !real(b, "by", &by)) return;
    if (position.has_value() == by.has_value()) {
      bad("seek takes position (seconds) or by (seconds, may be negative)");
      return;
    }
    done(position ? r_.player.seek(*position) : r_.player.seek_by(*by), "nothing is queued");
  }

  // Either or both keys may be given. The range check comes before any change, so
  // {"volume":1.5,"muted":true} gets 400 and leaves muted as it was. {"volume":0.5,"muted":true}
  // sets both.
  void volume(const json& b) {
    std::optional<double> volume;
    std::optional<bool> muted;
    if (!real(b, "volume", &volume) || !flag(b, "muted", &muted)) return;
    if (!volume && !muted) {
      bad("volume takes volume (0 to 1) or muted (true or false)");
      return;
    }
    if (volume && (*volume < 0 || *volume > 1)) {
      bad("volume must be from 0 to 1");
      return;
    }
    if (volume) r_.player.set_volume(*volume);
    if (muted) r_.player.set_muted(*muted);
    done(true, "");
  }

  // shuffle needs a boolean under the key shuffle. repeat needs a string that repeat_from_name
  // turns into a mode, so an absent key, a number or an unknown name all get 400.
  void modes(std::string_view command, const json& b) {
    if (command == "shuffle") {
      std::optional<bool> on;
      if (!flag(b, "shuffle", &on)) return;
      if (!on) {
        bad("shuffle takes shuffle (true or false)");
        return;
      }
      r_.player.set_shuffle(*on);
      done(true, "");
      return;
    }
    auto it = b.find("repeat");
    std::optional<repeat_mode> mode;
    if (it != b.end() && it->is_string()) mode = repeat_from_name(it->get<std::string>());
    if (!mode) {
      bad("repeat must be \"off\", \"all\" or \"one\"");
      return;
    }
    r_.player.set_repeat(*mode);
    done(true, "");
  }

  // Defaults to offset 0 and limit 100. The page's ids are fetched in one batch and mapped by id.
  // An entry whose id is found with the same path uses that row, and any other entry is looked up
  // by path, the rule find_row follows. One reader lease serves every lookup on the page.
  void queue_page() {
    bool malformed = false;
    int64_t offset = 0, limit = 100;
    if (auto text = query_param(query_, "offset", &malformed)) {
      // The offset is capped at 2^40, the same bound as queue positions elsewhere in this file.
      if (!parse_count(*text, int64_t{1} << 40, &offset)) {
        bad("offset must be a whole number from 0");
        return;
      }
    }
    if (auto text = query_param(query_, "limit", &malformed)) {
      if (!parse_count(*text, kMaxQueuePage, &limit) || limit == 0) {
        bad("limit must be a whole number from 1 to 1000");
        return;
      }
    }
    if (malformed) {
      bad("malformed percent-encoding in the query");
      return;
    }
    const tamsel::player::queue_page page = r_.player.queue(offset, limit);
    std::vector<int64_t> ids;
    for (const queue_entry& e : page.entries) ids.push_back(e.track.id);
    // Keyed by id, so queue entries repeating a track share its row; emplace keeps the first row
    // for a repeated id.
    std::map<int64_t, track_row> found;
    auto reader = r_.readers.borrow();
    for (track_row& row : reader->tracks_by_id(ids)) found.emplace(row.id, std::move(row));
    json entries = json::array();
    for (const queue_entry& e : page.entries) {
      std::optional<track_row> row;
      if (auto it = found.find(e.track.id); it != found.end() && it->second.path == e.track.path) {
        row = it->second;
      } else {
        row = reader->track_at_path(e.track.path);
      }
      entries.push_back(json{{"entry", e.uid},
                             {"added", e.added()},
                             {"track", track_or_stub(row, e.track.id, e.track.path)}});
    }
    reply_json(r_.out, 200,
               json{{"total", page.total},
                    {"offset", offset},
                    {"position", page.position},
                    {"revision", page.queue_revision},
                    {"entries", entries}});
  }

  // POST /api/queue: the queue becomes a list, given as the filters and order
  // of /api/tracks/ids in the query, or as {"ids": [...]} in the body.
  void replace() {
    // start runs from -1 to 2^40 and defaults to 0. shuffle stays an empty optional when absent,
    // and play defaults to true. Any "ids" key, even an invalid one, selects the id list.
    // Otherwise the query is read through r_.track_list, and a false result stops the handler.
    json b;
    if (!body(&b)) return;
    std::optional<int64_t> start;
    std::optional<bool> shuffle, play;
    if (!whole(b, "start", -1, int64_t{1} << 40, &start) || !flag(b, "shuffle", &shuffle) ||
        !flag(b, "play", &play)) {
      return;
    }
    std::string label;
    if (auto it = b.find("label"); it != b.end() && !it->is_null()) {
      if (!it->is_string() || it->get<std::string>().size() > 1024) {
        bad("label must be a string of at most 1024 bytes");
        return;
      }
      label = it->get<std::string>();
    }
    std::vector<queue_track> list;
    if (b.contains("ids")) {
      if (!tracks_of_ids(b, &list)) return;
    } else {
      list_query query;
      // Artist order unless r_.track_list sets another from the query.
      track_order order = track_order::artist;
      if (!r_.track_list(&query, &order)) return;
      for (track_ref& ref : r_.readers.borrow()->track_refs(query, order)) {
        list.push_back({ref.id, std::move(ref.path), ref.album_id});
      }
    }
    r_.player.replace(list, start.value_or(0), std::move(label), shuffle, play.value_or(true));
    reply_state(200);
  }

  // Checks that the entry at `position` is `entry` when the request names
  // one, so that two windows editing at once never take out the wrong song.
  bool entry_matches(const json& b, int64_t position) {
    // entry runs from 1 to 2^53, and leaving it out skips the check. The single queue entry at
    // `position` is fetched and its uid compared. Both an empty page (position past the end) and a
    // different uid give 409.
    std::optional<int64_t> entry;
    if (!whole(b, "entry", 1, int64_t{1} << 53, &entry)) return false;
    if (!entry) return true;
    const tamsel::player::queue_page page = r_.player.queue(position, 1);
    if (page.entries.empty() || page.entries[0].uid != static_cast<uint64_t>(*entry)) {
      reply_error(r_.out, 409, "the queue changed: that song is not at that place any more");
      return false;
    }
    return true;
  }

  // Positions run from 0 to 2^40. next and append read the same ids body and differ only in the
  // playback call. Both answer with the state even when no id was found.
  void queue_command(std::string_view command) {
    json b;
    if (!body(&b)) return;
    playback& p = r_.player;
    constexpr int64_t kMaxPosition = int64_t{1} << 40;
    if (command == "next" || command == "append") {
      std::vector<queue_track> tracks;
      if (!tracks_of_ids(b, &tracks)) return;
      if (command == "next") {
        p.play_next(tracks);
      } else {
        p.append(tracks);
      }
      reply_state(200);
    } else if (command == "remove" || command == "jump") {
      std::optional<int64_t> position;
      if (!whole(b, "position", 0, kMaxPosition, &position)) return;
      if (!position) {
        bad("position must be given");
        return;
      }
      if (!entry_matches(b, *position)) return;
      // remove and jump share the same checks. Only the playback call differs, and false from it
      // gives 409.
      const bool ok = command == "remove" ? p.remove(*position) : p.jump(*position);
      done(ok, "no song at that place in the queue");
    } else if (command == "move") {
      std::optional<int64_t> from, to;
      if (!whole(b, "from", 0, kMaxPosition, &from) || !whole(b, "to", 0, kMaxPosition, &to)) {
        return;
      }
      if (!from || !to) {
        bad("move takes from and to (places in the queue)");
        return;
      }
      if (!entry_matches(b, *from)) return;
      // Moving an entry to its own place, such as from 3 to 3, answers 200 whatever p.move
      // returns.
      done(p.move(*from, *to) || *from == *to, "no song at that place in the queue");
    } else if (command == "clear") {
      // Always succeeds; the reply is the state after the queue is emptied.
      p.clear();
      reply_state(200);
    } else {
      reply_error(r_.out, 404, "no such queue command");
    }
  }

  const player_request& r_;
  std::string_view method_;
  std::string_view query_;
};

}  // namespace

// A new route object for each call; nothing is kept between requests.
void handle_player_route(const player_request& r, const std::vector<std::string_view>& parts) {
  player_route(r).dispatch(parts);
}

}  // namespace tamsel::player
