#include "userdata/user_sql.h"

#include "index/sort_key.h"

namespace tamsel::player {

song_stats stats_at(const sqlite_stmt& stmt, int first) {
  song_stats s;
  s.plays = stmt.int_at(first);
  s.skips = stmt.int_at(first + 1);
  s.last_played = stmt.int_at(first + 2);
  s.first_added = stmt.int_at(first + 3);
  s.favourite = stmt.int_at(first + 4) != 0;
  return s;
}

std::string json_id_list(const std::vector<int64_t>& ids) {
  std::string list = "[";
  for (size_t i = 0; i < ids.size(); ++i) {
    if (i > 0) list += ',';
    list += std::to_string(ids[i]);
  }
  return list + "]";
}

track_filter_sql index_track_filter(const list_query& query, bool genre_first) {
  track_filter_sql out;
  auto add = [&out](const char* clause, const std::string& value) {
    out.and_clauses += " AND ";
    out.and_clauses += clause;
    out.key += value;
    out.key += '\x1f';
  };
  if (!query.match.empty()) {
    add("t.id IN (SELECT rowid FROM idx.tracks_fts WHERE tracks_fts MATCH ?1)", query.match);
  }
  if (query.artist) add("t.group_artist = ?2", *query.artist);
  if (query.album_id) add("t.album_id = ?3", std::to_string(*query.album_id));
  // EXISTS, a look-up of the genre's row for the track, rather than IN (a
  // list SQLite may probe once per value for every row). A genre is matched
  // whatever its case, by its folded key, as the library's lists match it.
  if (query.genre) {
    add(genre_first ? "t.id IN (SELECT track_id FROM idx.track_genres WHERE genre_key = ?6)"
                    : "EXISTS (SELECT 1 FROM idx.track_genres g WHERE g.genre_key = ?6"
                      " AND g.track_id = t.id)",
        genre_key(*query.genre));
  }
  if (query.year) add("t.year = ?7", std::to_string(*query.year));
  return out;
}

void bind_track_filter(sqlite_stmt& stmt, const list_query& query) {
  if (!query.match.empty()) stmt.bind(1, std::string_view(query.match));
  if (query.artist) stmt.bind(2, std::string_view(*query.artist));
  if (query.album_id) stmt.bind(3, *query.album_id);
  if (query.genre) stmt.bind(6, genre_key(*query.genre));
  if (query.year) stmt.bind(7, *query.year);
}

}  // namespace tamsel::player
