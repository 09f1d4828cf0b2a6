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

// The WHERE and ORDER BY of a rule over `idx.tracks t LEFT JOIN songs s`,
// with the values for its numbered parameters (?1, ?2, ...), times counted
// back from `now` (Unix seconds).
struct smart_sql {
  std::string where;     // " WHERE ..." or ""
  std::string order_by;  // " ORDER BY ..."
  std::vector<std::variant<int64_t, std::string>> values;
};
smart_sql smart_rule_sql(const smart_rule& rule, int64_t now);

}  // namespace tamsel::player
