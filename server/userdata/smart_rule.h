// A smart playlist's rule: which songs it holds, from the index's tags and
// the user's history, evaluated whenever it is opened. A rule becomes SQL
// made of fixed fragments only, its values bound as parameters.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace tamsel::player {

enum class smart_order { artist, title, year, added, played, plays };

struct smart_rule {
  std::optional<std::string> genre;   // one of the genres a track names, exactly
  std::optional<std::string> artist;  // the track's artist or its album's, exactly
  std::optional<int64_t> year_from, year_to;
  std::optional<int64_t> added_within_days;
  std::optional<int64_t> played_within_days;
  std::optional<int64_t> not_played_within_days;  // never played counts too
  std::optional<int64_t> min_plays;
  std::optional<bool> favourite;
  smart_order order = smart_order::artist;
  std::optional<int64_t> limit;  // at most this many songs
};

// From its JSON form ({"genre": "Jazz", "year_from": 1950, ...}); unknown
// keys and values of the wrong kind are refused with one line.
bool parse_smart_rule(const nlohmann::json& json, smart_rule* rule, std::string* err);
nlohmann::json smart_rule_json(const smart_rule& rule);

// How a rule's query finds its songs: over `idx.tracks t LEFT JOIN songs s`
// matched by path (what is always right), or, while the songs follow the
// index (each one's track_id that of its file), matched by id: from the
// songs (those with a history), from the genre's tracks
// (`idx.track_genres g`, then the songs), or from the tracks.
enum class smart_plan { by_path, songs_first, genre_first, tracks_first };

// The WHERE and ORDER BY of a rule, with the values for its numbered
// parameters (?1, ?2, ...), times counted back from `now` (Unix seconds).
// Of the plans by id, the conditions on the song alone and on the track
// alone are also given apart (" AND ..." each), for counting from one side.
struct smart_sql {
  std::string where;  // " WHERE ..." or ""
  std::string song_where, track_where;
  std::string order_by;  // " ORDER BY ..."
  std::vector<std::variant<int64_t, std::string>> values;
};
smart_sql smart_rule_sql(const smart_rule& rule, int64_t now,
                         smart_plan plan = smart_plan::by_path);

}  // namespace tamsel::player
