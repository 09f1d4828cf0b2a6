/*
 * Checks a smart playlist's rule read from JSON, writes it back as JSON, and turns it into SQL
 * fragments with numbered parameters. parse_smart_rule fills a fresh smart_rule key by key through
 * the whole and text helpers. Those helpers set an optional only for a value of the right kind and
 * range, and leave it unset on JSON null. smart_rule_json writes each set field back under the key
 * it was read from. smart_rule_sql appends one condition per set field, numbers each bound value
 * in the order it is added, and picks the ORDER BY from the rule's order and the plan.
 */
#include "userdata/smart_rule.h"

#include <array>
#include <utility>

#include "index/sort_key.h"

namespace tamsel::player {
namespace {

using nlohmann::json;

// Days back a rule may reach: 36500, about a hundred years.
constexpr int64_t kMaxDays = 36500;
// Year bounds run up to 4294967295, that is 2^32 − 1.
constexpr int64_t kMaxYear = (int64_t{1} << 32) - 1;
constexpr int64_t kMaxLimit = 1000000;
constexpr size_t kMaxText = 512;

constexpr std::array<std::pair<smart_order, const char*>, 6> kOrders = {{
    {smart_order::artist, "artist"},
    {smart_order::title, "title"},
    {smart_order::year, "year"},
    {smart_order::added, "added"},
    {smart_order::played, "played"},
    {smart_order::plays, "plays"},
}};

// Reads an optional whole number for one key into out. JSON null leaves out unset and succeeds; a
// non-integer or out-of-range value sets err to one line and fails. A float such as 1950.0 is
// refused, since it is neither of nlohmann::json's integer kinds.
bool whole(const json& value, const char* key, int64_t low, int64_t high,
           std::optional<int64_t>* out, std::string* err) {
  if (value.is_null()) return true;
  if (!value.is_number_integer() && !value.is_number_unsigned()) {
    *err = std::string(key) + " must be a whole number";
    return false;
  }
  // An unsigned value above 2^62 is replaced by high + 1, so it fails the range check below
  // instead of being read as an int64_t it may not fit. For example, 2^63 becomes high + 1 and
  // gives the range error.
  const int64_t n = value.is_number_unsigned() && value.get<uint64_t>() > uint64_t{1} << 62
                        ? high + 1
                        : value.get<int64_t>();
  if (n < low || n > high) {
    *err =
        std::string(key) + " must be from " + std::to_string(low) + " to " + std::to_string(high);
    return false;
  }
  *out = n;
  return true;
}

// Reads an optional string of at most kMaxText (512) bytes; the limit counts bytes of the UTF-8
// text, not characters. JSON null leaves out unset.
bool text(const json& value, const char* key, std::optional<std::string>* out, std::string* err) {
  if (value.is_null()) return true;
  if (!value.is_string() || value.get_ref<const std::string&>().size() > kMaxText) {
    *err = std::string(key) + " must be a string of at most 512 bytes";
    return false;
  }
  *out = value.get<std::string>();
  return true;
}

}  // namespace

// Builds a fresh rule and moves it into *rule only when every key has passed, so a refused rule
// leaves *rule as it was. For any key but order, JSON null leaves that field unset.
bool parse_smart_rule(const json& in, smart_rule* rule, std::string* err) {
  if (!in.is_object()) {
    *err = "rule must be a JSON object";
    return false;
  }
  smart_rule r;
  for (const auto& [key, value] : in.items()) {
    bool ok = true;
    if (key == "genre") {
      ok = text(value, "genre", &r.genre, err);
    } else if (key == "artist") {
      ok = text(value, "artist", &r.artist, err);
    } else if (key == "year_from") {
      ok = whole(value, "year_from", 0, kMaxYear, &r.year_from, err);
    } else if (key == "year_to") {
      ok = whole(value, "year_to", 0, kMaxYear, &r.year_to, err);
    } else if (key == "added_within_days") {
      ok = whole(value, "added_within_days", 1, kMaxDays, &r.added_within_days, err);
    } else if (key == "played_within_days") {
      ok = whole(value, "played_within_days", 1, kMaxDays, &r.played_within_days, err);
    } else if (key == "not_played_within_days") {
      ok = whole(value, "not_played_within_days", 1, kMaxDays, &r.not_played_within_days, err);
    } else if (key == "min_plays") {
      ok = whole(value, "min_plays", 0, int64_t{1} << 40, &r.min_plays, err);
    } else if (key == "limit") {
      ok = whole(value, "limit", 1, kMaxLimit, &r.limit, err);
    } else if (key == "favourite") {
      // Null leaves favourite unset; true and false both set it, and false is a condition of its
      // own.
      if (!value.is_null() && !value.is_boolean()) {
        *err = "favourite must be true or false";
        return false;
      }
      if (value.is_boolean()) r.favourite = value.get<bool>();
    } else if (key == "order") {
      bool known = false;
      // A non-string value matches no name, so an order of null or a number is refused.
      for (const auto& [order, name] : kOrders) {
        if (value.is_string() && value.get_ref<const std::string&>() == name) {
          r.order = order;
          known = true;
        }
      }
      if (!known) {
        *err = "order must be one of artist, title, year, added, played, plays";
        return false;
      }
    } else {
      *err = "a rule has no key \"" + key + "\"";
      return false;
    }
    if (!ok) return false;
  }
  // Checked once both keys have been read. Equal bounds pass; for example, 1990 to 1990 keeps a
  // single year.
  if (r.year_from && r.year_to && *r.year_from > *r.year_to) {
    *err = "year_from must not be after year_to";
    return false;
  }
  *rule = std::move(r);
  return true;
}

// Writes only the fields that are set, under the keys parse_smart_rule reads, so a parsed rule
// written back parses to the same rule. order is written every time, because each of the six enum
// values has a name in kOrders.
json smart_rule_json(const smart_rule& r) {
  json out = json::object();
  if (r.genre) out["genre"] = *r.genre;
  if (r.artist) out["artist"] = *r.artist;
  if (r.year_from) out["year_from"] = *r.year_from;
  if (r.year_to) out["year_to"] = *r.year_to;
  if (r.added_within_days) out["added_within_days"] = *r.added_within_days;
  if (r.played_within_days) out["played_within_days"] = *r.played_within_days;
  if (r.not_played_within_days) out["not_played_within_days"] = *r.not_played_within_days;
  if (r.min_plays) out["min_plays"] = *r.min_plays;
  if (r.favourite) out["favourite"] = *r.favourite;
  if (r.limit) out["limit"] = *r.limit;
  for (const auto& [order, name] : kOrders) {
    if (order == r.order) out["order"] = name;
  }
  return out;
}

// Each field that is set adds one AND condition; fields left unset add none, and a rule with no
// fields gives an empty where.
smart_sql smart_rule_sql(const smart_rule& r, int64_t now, smart_plan plan) {
  smart_sql out;
  // Each value gets the next parameter number; the fragments name it.
  auto value = [&out](std::variant<int64_t, std::string> v) {
    out.values.push_back(std::move(v));
    // Numbering starts at 1: the first value returns "?1" and the second "?2". A value used twice,
    // as the artist is, is pushed once and its name reused.
    return "?" + std::to_string(out.values.size());
  };
  auto add = [&out](const std::string& clause, bool of_song) {
    // where gets " WHERE " before its first condition and " AND " before the others. In song_where
    // and track_where, every condition starts with " AND ".
    out.where += out.where.empty() ? " WHERE " : " AND ";
    out.where += clause;
    (of_song ? out.song_where : out.track_where) += " AND " + clause;
  };
  const bool by_path = plan == smart_plan::by_path;
  constexpr int64_t kDay = 86400;
  if (r.genre) {
    // From the tracks, the genre's tracks are where the walk may start;
    // from the songs, each one is looked up in them (the unary + keeps
    // SQLite from starting there instead), listed once.
    // A genre is one whatever its case, as the library lists it: the rows
    // are matched by their folded key.
    const std::string p = value(genre_key(*r.genre));
    // genre_first filters the joined g rows by key. songs_first tests each song's track against
    // the genre's tracks. tracks_first and by_path test t.id in the same way. Each case counts as
    // a track condition.
    add(plan == smart_plan::genre_first   ? "g.genre_key = " + p
        : plan == smart_plan::songs_first ? "+s.track_id IN (SELECT track_id FROM"
                                            " idx.track_genres WHERE genre_key = " +
                                                p + ")"
                                          : "t.id IN (SELECT track_id FROM idx.track_genres"
                                            " WHERE genre_key = " +
                                                p + ")",
        false);
  }
  if (r.artist) {
    const std::string p = value(*r.artist);
    // Matches the exact stored value in any of the three columns, with the one parameter named
    // three times.
    add("(t.artist = " + p + " OR t.album_artist = " + p + " OR t.group_artist = " + p + ")",
        false);
  }
  if (r.year_from) add("t.year >= " + value(*r.year_from), false);
  if (r.year_to) add("t.year <= " + value(*r.year_to), false);
  if (r.added_within_days) {
    // A song the index has always has its row (and its date) then.
    const std::string p = value(now - *r.added_within_days * kDay);
    // For example, 30 days with now at 1000000000 binds 1000000000 − 30 × 86400 = 997408000. By
    // path, a track with no songs row has no first_added, so the index's added time stands in.
    add((by_path ? "coalesce(s.first_added, t.added) >= " : "s.first_added >= ") + p, true);
  }
  // The literal conditions beside the bound ones let SQLite use the partial
  // indexes of played and favourite songs.
  if (r.played_within_days) {
    add("s.last_played IS NOT NULL AND s.last_played >= " +
            value(now - *r.played_within_days * kDay),
        true);
  }
  if (r.not_played_within_days) {
    add("(s.last_played IS NULL OR s.last_played < " +
            value(now - *r.not_played_within_days * kDay) + ")",
        true);
  }
  // A min_plays of 0 adds no condition, since every song has at least zero plays, including tracks
  // with no songs row.
  if (r.min_plays && *r.min_plays > 0) {
    add("s.play_count > 0 AND s.play_count >= " + value(*r.min_plays), true);
  }
  if (r.favourite) {
    // false matches favourite_since IS NULL, which under the by_path LEFT JOIN also holds for a
    // track with no songs row.
    add(*r.favourite ? "s.favourite_since IS NOT NULL" : "s.favourite_since IS NULL", true);
  }
  switch (r.order) {
    case smart_order::artist:
      out.order_by = " ORDER BY t.artist_key, t.album_key, t.disc, t.track, t.id";
      break;
    case smart_order::title:
      out.order_by = " ORDER BY t.title_key, t.id";
      break;
    case smart_order::year:
      out.order_by = " ORDER BY t.year, t.artist_key, t.album_key, t.disc, t.track, t.id";
      break;
    case smart_order::added:
      out.order_by = " ORDER BY coalesce(s.first_added, t.added) DESC, t.id DESC";
      break;
    case smart_order::played:
      // s.last_played IS NULL is 0 for played songs and 1 for the others, so songs never played
      // sort after the played ones, which come newest first.
      out.order_by = " ORDER BY s.last_played IS NULL, s.last_played DESC, t.id";
      break;
    // With min_plays above 0 and a plan by id, every row has plays, and the ties are broken by
    // s.track_id. Otherwise coalesce counts a missing songs row as 0 plays.
    case smart_order::plays:
      // Of the songs with plays, in the order of their index of plays.
      out.order_by = by_path || !(r.min_plays && *r.min_plays > 0)
                         ? " ORDER BY coalesce(s.play_count, 0) DESC, s.last_played IS NULL,"
                           " s.last_played DESC, t.id"
                         : " ORDER BY s.play_count DESC, s.last_played IS NULL, s.last_played DESC,"
                           " s.track_id";
      break;
  }
  return out;
}

}  // namespace tamsel::player
