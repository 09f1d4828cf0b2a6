// The user store's playlists: lists of songs in an order of the user's (a
// song may be in one twice), and smart playlists, whose songs are those
// their rule selects now.
#include <algorithm>
#include <cctype>
#include <cmath>
#include <ctime>

#include "index/sort_key.h"
#include "userdata/m3u.h"
#include "userdata/user_sql.h"
#include "userdata/user_store.h"

namespace tamsel::player {
namespace {

// Counted in bytes after trimming, not in characters.
constexpr size_t kMaxNameBytes = 256;
// Places closer than this are renumbered before a song goes between them.
constexpr double kSmallestStep = 1e-7;

// Seconds since the epoch, stored as the created, modified and deleted times.
int64_t now_seconds() {
  return static_cast<int64_t>(std::time(nullptr));
}

// A name: trimmed, not empty, one line, at most 256 bytes.
std::string checked_name(const std::string& name) {
  // Only spaces and tabs are trimmed, at both ends, and a name made of nothing else is refused.
  // The byte limit applies to what is left, so padding does not count against it.
  const size_t first = name.find_first_not_of(" \t");
  if (first == std::string::npos) {
    throw user_data_error(user_data_error::bad_request, "a playlist needs a name");
  }
  const size_t last = name.find_last_not_of(" \t");
  std::string out = name.substr(first, last - first + 1);
  if (out.size() > kMaxNameBytes) {
    throw user_data_error(user_data_error::bad_request,
                          "a playlist's name may be at most 256 bytes");
  }
  // Every byte below 0x20 and DEL is refused, which also rules out line breaks.
  for (char c : out) {
    if (static_cast<unsigned char>(c) < 0x20 || c == '\x7f') {
      throw user_data_error(user_data_error::bad_request,
                            "a playlist's name may not hold control characters");
    }
  }
  return out;
}

user_data_error no_playlist() {
  return user_data_error(user_data_error::not_found, "no such playlist");
}

user_data_error no_entry() {
  return user_data_error(user_data_error::not_found, "no such entry in the playlist");
}

// A NULL rule marks a plain playlist and gives nullopt. Any text, even broken JSON, gives a rule,
// so the playlist still counts as smart.
std::optional<smart_rule> rule_of(const sqlite_stmt& stmt, int column) {
  if (stmt.null_at(column)) return std::nullopt;
  const nlohmann::json json = nlohmann::json::parse(stmt.text_at(column), nullptr, false);
  smart_rule rule;
  std::string err;
  // A rule a hand edit broke selects nothing rather than everything.
  if (json.is_discarded() || !parse_smart_rule(json, &rule, &err)) rule.limit = 0;
  return rule;
}

// Column order follows kPlaylistColumns.
playlist_info playlist_at(const sqlite_stmt& stmt) {
  playlist_info p;
  p.id = stmt.int_at(0);
  p.name = stmt.text_at(1);
  p.rule = rule_of(stmt, 2);
  p.created = stmt.int_at(3);
  p.modified = stmt.int_at(4);
  p.entries = stmt.int_at(5);
  return p;
}

}  // namespace

// entries counts every entry row of the playlist, including those whose songs are not in the index
// now.
constexpr const char* kPlaylistColumns =
    "p.id, p.name, p.rule, p.created, p.modified,"
    " (SELECT count(*) FROM playlist_entries e WHERE e.playlist_id = p.id)";

// Deleted playlists are left out. Names sort without regard to ASCII case, with the id breaking
// ties between equal names. Without a database the list is empty.
std::vector<playlist_info> user_store::playlists() {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<playlist_info> out;
  if (db_ == nullptr) return out;
  sqlite_stmt& stmt = statement(std::string("SELECT ") + kPlaylistColumns +
                                " FROM playlists p WHERE p.deleted IS NULL"
                                " ORDER BY p.name COLLATE NOCASE, p.id");
  statement_reset guard{stmt};
  while (stmt.step()) out.push_back(playlist_at(stmt));
  return out;
}

// A deleted playlist is treated as absent.
std::optional<playlist_info> user_store::playlist(int64_t id) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (db_ == nullptr) return std::nullopt;
  sqlite_stmt& stmt = statement(std::string("SELECT ") + kPlaylistColumns +
                                " FROM playlists p WHERE p.id = ?1 AND p.deleted IS NULL");
  statement_reset guard{stmt};
  stmt.bind(1, id);
  if (!stmt.step()) return std::nullopt;
  return playlist_at(stmt);
}

// Called with mutex_ held. A deleted or unknown id is not_found; with plain set, a smart playlist
// is a bad request because its songs come from its rule.
void user_store::check_playlist(int64_t id, bool plain) {
  if (db_ == nullptr) throw no_playlist();
  sqlite_stmt& stmt =
      statement("SELECT rule IS NOT NULL FROM playlists WHERE id = ?1 AND deleted IS NULL");
  statement_reset guard{stmt};
  stmt.bind(1, id);
  if (!stmt.step()) throw no_playlist();
  if (plain && stmt.int_at(0) != 0) {
    throw user_data_error(user_data_error::bad_request,
                          "a smart playlist's songs come from its rule");
  }
}

// Called with mutex_ held, after the change it records, and also counts one change in changes_.
void user_store::touch_playlist(int64_t id) {
  sqlite_stmt& stmt = statement("UPDATE playlists SET modified = ?2 WHERE id = ?1");
  statement_reset guard{stmt};
  stmt.bind(1, id).bind(2, now_seconds());
  stmt.step();
  ++changes_;
}

int64_t user_store::create_playlist(const std::string& name,
                                    const std::optional<smart_rule>& rule) {
  // The name is checked before the lock is taken, so a bad name throws without touching the store.
  const std::string checked = checked_name(name);
  std::lock_guard<std::mutex> lock(mutex_);
  if (db_ == nullptr) throw user_data_error(user_data_error::not_found, "no user data store");
  // ?3 fills both created and modified, and a smart rule is stored as its JSON text.
  sqlite_stmt& stmt =
      statement("INSERT INTO playlists(name, rule, created, modified) VALUES (?1, ?2, ?3, ?3)");
  statement_reset guard{stmt};
  stmt.bind(1, std::string_view(checked)).bind(3, now_seconds());
  if (rule) {
    stmt.bind(2, std::string_view(smart_rule_json(*rule).dump()));
  } else {
    stmt.bind_null(2);
  }
  stmt.step();
  ++changes_;
  return db_->last_insert_id();
}

void user_store::rename_playlist(int64_t id, const std::string& name) {
  const std::string checked = checked_name(name);
  std::lock_guard<std::mutex> lock(mutex_);
  // Smart and plain playlists alike can be renamed.
  check_playlist(id, false);
  sqlite_stmt& stmt = statement("UPDATE playlists SET name = ?2 WHERE id = ?1");
  statement_reset guard{stmt};
  stmt.bind(1, id).bind(2, std::string_view(checked));
  stmt.step();
  touch_playlist(id);
}

void user_store::set_playlist_rule(int64_t id, const smart_rule& rule) {
  std::lock_guard<std::mutex> lock(mutex_);
  check_playlist(id, false);
  // The rule IS NOT NULL condition leaves a plain playlist untouched, and the zero change count
  // below turns that into an error. A plain playlist never becomes smart through this call.
  sqlite_stmt& stmt =
      statement("UPDATE playlists SET rule = ?2 WHERE id = ?1 AND rule IS NOT NULL");
  statement_reset guard{stmt};
  stmt.bind(1, id).bind(2, std::string_view(smart_rule_json(rule).dump()));
  stmt.step();
  if (db_->changes() == 0) {
    throw user_data_error(user_data_error::bad_request, "only a smart playlist has a rule");
  }
  touch_playlist(id);
}

void user_store::delete_playlist(int64_t id) {
  std::lock_guard<std::mutex> lock(mutex_);
  check_playlist(id, false);
  // Only one deleted playlist is kept for restore_playlist. Inside one transaction, any earlier
  // deleted playlist and its entries are purged before this one is marked with its deletion time.
  user_transaction transaction(*db_);
  // The one deleted before is gone for good now.
  db_->exec(
      "DELETE FROM playlist_entries WHERE playlist_id IN"
      " (SELECT id FROM playlists WHERE deleted IS NOT NULL);"
      "DELETE FROM playlists WHERE deleted IS NOT NULL;");
  sqlite_stmt& stmt = statement("UPDATE playlists SET deleted = ?2 WHERE id = ?1");
  statement_reset guard{stmt};
  stmt.bind(1, id).bind(2, now_seconds());
  stmt.step();
  transaction.commit();
  ++changes_;
}

// check_playlist is not used here because it rejects deleted playlists. The WHERE clause alone
// makes a live or unknown id fail with zero changes.
void user_store::restore_playlist(int64_t id) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (db_ == nullptr) throw no_playlist();
  sqlite_stmt& stmt =
      statement("UPDATE playlists SET deleted = NULL WHERE id = ?1 AND deleted IS NOT NULL");
  statement_reset guard{stmt};
  stmt.bind(1, id);
  stmt.step();
  if (db_->changes() == 0) {
    throw user_data_error(user_data_error::not_found, "no deleted playlist of that id");
  }
  ++changes_;
}

// Entry places are 1, 2, 3... again, in their order.
void user_store::renumber(int64_t id) {
  // row_number over (place, id) gives 1..n in the current order, with entries of equal place kept
  // in id order.
  sqlite_stmt& stmt = statement(
      "UPDATE playlist_entries SET place = r.n FROM (SELECT id, row_number() OVER"
      " (ORDER BY place, id) AS n FROM playlist_entries WHERE playlist_id = ?1) r"
      " WHERE playlist_entries.id = r.id");
  statement_reset guard{stmt};
  stmt.bind(1, id);
  stmt.step();
}

// The place of the first of `count` entries going before `before` (at the
// end when there is none), and the step between them; `except` is the entry
// moved, not counted among its neighbours.
double user_store::place_before(int64_t id, std::optional<int64_t> before, int64_t count,
                                double* step, int64_t except) {
  // With no before, the songs go after the largest place other than except's, one apart. In an
  // empty playlist they start at 1.
  if (!before) {
    sqlite_stmt& last =
        statement("SELECT max(place) FROM playlist_entries WHERE playlist_id = ?1 AND id <> ?2");
    statement_reset guard{last};
    last.bind(1, id).bind(2, except);
    const double end = last.step() && !last.null_at(0) ? last.real_at(0) : 0;
    *step = 1;
    return end + 1;
  }
  // At most two tries. If the gap is too narrow, the playlist is renumbered and the gap computed
  // again. After renumbering, neighbours are at least 1 apart, so the step is at least 1/(count+1)
  // and only a count of ten million or more can still fail.
  for (int attempt = 0; attempt < 2; ++attempt) {
    double next = 0;
    {
      sqlite_stmt& at =
          statement("SELECT place FROM playlist_entries WHERE id = ?1 AND playlist_id = ?2");
      statement_reset guard{at};
      at.bind(1, *before).bind(2, id);
      // The before entry must belong to this playlist; an entry of another one is no_entry.
      if (!at.step()) throw no_entry();
      next = at.real_at(0);
    }
    std::optional<double> previous;
    {
      sqlite_stmt& prev = statement(
          "SELECT max(place) FROM playlist_entries WHERE playlist_id = ?1 AND place < ?2"
          " AND id <> ?3");
      statement_reset guard{prev};
      prev.bind(1, id).bind(2, next).bind(3, except);
      if (prev.step() && !prev.null_at(0)) previous = prev.real_at(0);
    }
    // With entries at places 1 and 2 and three songs going before the one at 2, low is 1 and the
    // step is (2-1)/4 = 0.25, giving places 1.25, 1.5 and 1.75. With nothing before next, low is
    // next - count - 1 and the step is 1, giving next - count up to next - 1.
    const double low = previous.value_or(next - static_cast<double>(count) - 1);
    *step = (next - low) / static_cast<double>(count + 1);
    if (*step >= kSmallestStep) return low + *step;
    renumber(id);
  }
  throw user_data_error(user_data_error::bad_request, "the playlist's order cannot take more");
}

int64_t user_store::add_songs(int64_t id, const std::vector<int64_t>& songs,
                              std::optional<int64_t> before) {
  // Called with mutex_ held and inside a transaction. Places ascend by step from the first,
  // keeping the list's order. An empty list touches nothing.
  if (songs.empty()) return 0;
  double step = 1;
  double place = place_before(id, before, static_cast<int64_t>(songs.size()), &step);
  sqlite_stmt& insert =
      statement("INSERT INTO playlist_entries(playlist_id, song_id, place) VALUES (?1, ?2, ?3)");
  for (int64_t song : songs) {
    statement_reset guard{insert};
    insert.bind(1, id).bind(2, song).bind(3, place);
    insert.step();
    place += step;
  }
  touch_playlist(id);
  return static_cast<int64_t>(songs.size());
}

int64_t user_store::add_to_playlist(int64_t id, const std::vector<int64_t>& track_ids,
                                    std::optional<int64_t> before) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Smart playlists are refused before anything is added.
  check_playlist(id, true);
  sync_locked();
  user_transaction transaction(*db_);
  // The count returned is the size of the list songs_of_tracks gives, not of track_ids.
  const int64_t added = add_songs(id, songs_of_tracks(track_ids), before);
  transaction.commit();
  return added;
}

int64_t user_store::add_songs_to_playlist(int64_t id, const std::vector<song_ref>& refs) {
  std::lock_guard<std::mutex> lock(mutex_);
  check_playlist(id, true);
  sync_locked();
  user_transaction transaction(*db_);
  std::vector<int64_t> songs;
  for (const song_ref& ref : refs) {
    // Refs for which song_of_ref gives 0 are skipped; the rest are appended at the end.
    if (const int64_t song = song_of_ref(ref); song != 0) songs.push_back(song);
  }
  const int64_t added = add_songs(id, songs, std::nullopt);
  transaction.commit();
  return added;
}

void user_store::remove_from_playlist(int64_t id, int64_t entry) {
  std::lock_guard<std::mutex> lock(mutex_);
  check_playlist(id, true);
  sqlite_stmt& stmt = statement("DELETE FROM playlist_entries WHERE id = ?1 AND playlist_id = ?2");
  statement_reset guard{stmt};
  stmt.bind(1, entry).bind(2, id);
  stmt.step();
  // An entry of another playlist is not deleted and counts as no entry. The gap left in the places
  // needs no renumbering.
  if (db_->changes() == 0) throw no_entry();
  touch_playlist(id);
}

void user_store::move_in_playlist(int64_t id, int64_t entry, std::optional<int64_t> before) {
  std::lock_guard<std::mutex> lock(mutex_);
  check_playlist(id, true);
  {
    // The entry is checked first, so a missing entry throws even when it is moved before itself.
    sqlite_stmt& at =
        statement("SELECT 1 FROM playlist_entries WHERE id = ?1 AND playlist_id = ?2");
    statement_reset guard{at};
    at.bind(1, entry).bind(2, id);
    if (!at.step()) throw no_entry();
  }
  // Moving an entry before itself changes nothing, not even the modified time.
  if (before == entry) return;
  user_transaction transaction(*db_);
  double step = 1;
  // The entry itself is excluded as a neighbour. Moving the last entry to the end therefore takes
  // the largest other place plus 1, not its own place plus 1.
  const double place = place_before(id, before, 1, &step, entry);
  sqlite_stmt& move = statement("UPDATE playlist_entries SET place = ?2 WHERE id = ?1");
  statement_reset guard{move};
  move.bind(1, entry).bind(2, place);
  move.step();
  touch_playlist(id);
  transaction.commit();
}

namespace {

// Binds those of `sql`'s values that `text` names (a count from one side
// names only some).
void bind_named(sqlite_stmt& stmt, const smart_sql& sql, const std::string& text) {
  // A value's ?N counts as named only where no digit follows it, so '?1' is not found inside
  // '?12'. With 12 values and a text naming only ?12, just the twelfth value is bound.
  for (size_t i = 0; i < sql.values.size(); ++i) {
    const std::string name = "?" + std::to_string(i + 1);
    bool named = false;
    for (size_t at = text.find(name); at != std::string::npos && !named;
         at = text.find(name, at + 1)) {
      const size_t end = at + name.size();
      named = end == text.size() || std::isdigit(static_cast<unsigned char>(text[end])) == 0;
    }
    if (!named) continue;
    const int n = static_cast<int>(i + 1);
    if (const auto* number = std::get_if<int64_t>(&sql.values[i])) {
      stmt.bind(n, *number);
    } else {
      stmt.bind(n, std::string_view(std::get<std::string>(sql.values[i])));
    }
  }
}

// Joins the values, integers in decimal, each followed by the 0x1F byte, as the key under which
// counts are kept. Values 3 and "x" give "3", 0x1F, "x", 0x1F.
std::string values_key(const smart_sql& sql) {
  std::string key;
  for (const auto& v : sql.values) {
    key += std::holds_alternative<int64_t>(v) ? std::to_string(std::get<int64_t>(v))
                                              : std::get<std::string>(v);
    key += '\x1f';
  }
  return key;
}

// Counts the songs that have a track id, reading the songs table alone.
constexpr const char* kSongsInIndex = "SELECT count(*) FROM songs s WHERE s.track_id IS NOT NULL";

// What a rule's songs are selected from (" FROM ... WHERE ..."), and the
// query counting them (`index_only`: of the index's tracks alone).
void rule_query(smart_plan plan, bool needs_history, const smart_sql& sql, std::string* from,
                std::string* count, bool* index_only) {
  // In SQLite a CROSS JOIN keeps its left table as the outer loop, so each plan fixes which side
  // is walked.
  switch (plan) {
    // When songs do not follow the index, songs and tracks are matched by path. With history
    // conditions the songs are walked; otherwise the tracks are, with a LEFT JOIN so tracks
    // without a song row still count.
    case smart_plan::by_path:
      *from = (needs_history ? " FROM songs s CROSS JOIN idx.tracks t ON t.path = s.path"
                             : " FROM idx.tracks t LEFT JOIN songs s ON s.path = t.path") +
              sql.where;
      *count = "SELECT count(*)" + *from;
      break;
    // The songs are walked and each one's track is found; when the rule has no track conditions,
    // the count reads the songs alone.
    case smart_plan::songs_first:
      *from =
          " FROM songs s CROSS JOIN idx.tracks t ON t.id = s.track_id"
          " WHERE s.track_id IS NOT NULL" +
          sql.song_where + sql.track_where;
      // Counted from the songs' own indexes when nothing of the track counts.
      *count = sql.track_where.empty() ? kSongsInIndex + sql.song_where : "SELECT count(*)" + *from;
      break;
    // The genre's track list is walked, then each track's song, then the track itself.
    case smart_plan::genre_first:
      *from =
          " FROM idx.track_genres g CROSS JOIN songs s ON s.track_id = g.track_id"
          " CROSS JOIN idx.tracks t ON t.id = s.track_id WHERE s.track_id IS NOT NULL" +
          sql.song_where + sql.track_where;
      *count = "SELECT count(*)" + *from;
      break;
    case smart_plan::tracks_first:
      *from =
          " FROM idx.tracks t CROSS JOIN songs s ON s.track_id = t.id"
          " WHERE s.track_id IS NOT NULL" +
          sql.track_where + sql.song_where;
      // The count reads the tracks alone when there are no song conditions, and is then marked
      // index_only. It reads the songs alone when there are no track conditions, and uses the full
      // join otherwise.
      if (sql.song_where.empty()) {
        // Of the tracks alone: kept until the index changes.
        *count = "SELECT count(*) FROM idx.tracks t WHERE 1" + sql.track_where;
        *index_only = true;
      } else if (sql.track_where.empty()) {
        *count = kSongsInIndex + sql.song_where;
      } else {
        *count = "SELECT count(*)" + *from;
      }
      break;
  }
}

}  // namespace

// A page in the order of one of the tracks' indexes walks it, each track
// looked up in the genre's, when a page's worth is near its start (the
// genre holds one track in 50 or more); else the genre's tracks are sorted.
std::string user_store::rule_page_from(const smart_rule& rule, smart_plan plan,
                                       const std::string& from) {
  // Only the page query changes; the count keeps the unmodified from.
  std::string page_from = from;
  const bool indexed_order = rule.order == smart_order::artist ||
                             rule.order == smart_order::title || rule.order == smart_order::year;
  if (plan == smart_plan::tracks_first && rule.genre && indexed_order) {
    const int64_t of_genre = cached_count(
        "SELECT count(*) FROM idx.track_genres WHERE genre_key = ?1", genre_key(*rule.genre),
        [&](sqlite_stmt& st) { st.bind(1, genre_key(*rule.genre)); }, true);
    const int64_t tracks = cached_count(
        "SELECT count(*) FROM idx.tracks", "", [](sqlite_stmt&) {}, true);
    constexpr int64_t kDenseGenre = 50;
    const std::string lead = " t.id IN (SELECT track_id FROM idx.track_genres";
    // The unary + before t.id stops SQLite from using an index for that term, so the planner walks
    // the order's index and tests each track's genre. With 100000 tracks, a genre of 2000
    // qualifies (2000 × 50 ≥ 100000) but one of 1000 does not. The text is replaced only where
    // from holds it exactly.
    if (of_genre * kDenseGenre >= tracks && page_from.find(lead) != std::string::npos) {
      page_from.replace(page_from.find(lead), lead.size(),
                        " +t.id IN (SELECT track_id FROM idx.track_genres");
    }
  }
  return page_from;
}

user_track_page user_store::rule_page(const smart_rule& rule, int64_t offset, int64_t limit,
                                      bool all) {
  user_track_page page;
  // Without the index attached, every rule gives an empty page.
  if (!index_attached_) return page;
  // To the minute, so that the count of a rule with times in it is kept
  // from one request to the next.
  const int64_t now = now_seconds() / 60 * 60;
  // A rule that only songs with a history can meet (played, played often, a
  // favourite) walks those songs, each one's track found, or the genre's
  // tracks when they are fewer; any other walks the tracks, each one's song
  // found.
  const bool needs_history = rule.played_within_days || (rule.min_plays && *rule.min_plays > 0) ||
                             (rule.favourite && *rule.favourite);
  // now is rounded down to the minute, so 3599 becomes 3540. The plan is by_path when songs do not
  // follow the index; otherwise it is songs_first for rules needing history and tracks_first for
  // the rest.
  smart_plan plan = !songs_follow_index() ? smart_plan::by_path
                    : needs_history       ? smart_plan::songs_first
                                          : smart_plan::tracks_first;
  smart_sql sql = smart_rule_sql(rule, now, plan);
  // For a history rule with a genre, the songs meeting the song conditions are counted against the
  // genre's tracks. When the genre has fewer, the plan switches to genre_first and the SQL is
  // rebuilt for it.
  if (plan == smart_plan::songs_first && rule.genre) {
    const std::string songs = kSongsInIndex + sql.song_where;
    const int64_t with_history =
        cached_count(songs, values_key(sql), [&](sqlite_stmt& st) { bind_named(st, sql, songs); });
    const int64_t of_genre = cached_count(
        "SELECT count(*) FROM idx.track_genres WHERE genre_key = ?1", genre_key(*rule.genre),
        [&](sqlite_stmt& st) { st.bind(1, genre_key(*rule.genre)); }, true);
    if (of_genre < with_history) {
      plan = smart_plan::genre_first;
      sql = smart_rule_sql(rule, now, plan);
    }
  }
  std::string from, count;
  bool index_only = false;
  rule_query(plan, needs_history, sql, &from, &count, &index_only);
  // Here the genre is the only track condition, so the count joins the genre's track list to the
  // songs instead of reading tracks.
  if (plan == smart_plan::tracks_first && rule.genre && !rule.artist && !rule.year_from &&
      !rule.year_to && !sql.song_where.empty()) {
    // Of the genre (?1) alone among the tracks' conditions: counted from its
    // list of tracks and the songs' index by track, never reading a track.
    count =
        "SELECT count(*) FROM idx.track_genres g CROSS JOIN songs s ON s.track_id = g.track_id"
        " WHERE g.genre_key = ?1 AND s.track_id IS NOT NULL" +
        sql.song_where;
  }
  const std::string key = values_key(sql);
  // LIMIT and OFFSET take the parameter numbers after the rule's n values, ?n+1 and ?n+2.
  const int n = static_cast<int>(sql.values.size());
  const std::string page_from = rule_page_from(rule, plan, from);
  const std::string page_sql = std::string("SELECT t.id, ") + kStatsColumns + page_from +
                               sql.order_by + " LIMIT ?" + std::to_string(n + 1) + " OFFSET ?" +
                               std::to_string(n + 2);
  auto read_page = [&](int64_t want, int64_t at) {
    sqlite_stmt& stmt = statement(page_sql);
    statement_reset guard{stmt};
    bind_named(stmt, sql, page_sql);
    stmt.bind(n + 1, want).bind(n + 2, at);
    read_rows(stmt, &page, false);
  };
  // kept_count gives a count already kept for this query and key, or nothing.
  std::optional<int64_t> total = kept_count(count, key, index_only);
  // Where every song of the rule is walked for the page's order anyway
  // (from the history or the genre, the count needing the tracks), the
  // page is counted in the same walk.
  const bool sorts_all = (plan == smart_plan::genre_first || plan == smart_plan::songs_first) &&
                         count == "SELECT count(*)" + from;
  // The window count(*) OVER () gives every row the number of matching rows before LIMIT. It is
  // read from column 6, after t.id and the stats columns.
  if (!total && sorts_all && !all && limit > 0) {
    // Not kept (a change since): the page and its total in one walk of the
    // songs, which a sorted page makes anyway.
    const std::string counted = std::string("SELECT t.id, ") + kStatsColumns +
                                ", count(*) OVER ()" + from + sql.order_by + " LIMIT ?" +
                                std::to_string(n + 1) + " OFFSET ?" + std::to_string(n + 2);
    // A rule's limit caps how far the page goes: rule limit 50 at offset 40 asks for at most 10
    // rows. A page past the end reads no row, leaves total empty and falls through to the separate
    // count.
    const int64_t want = rule.limit ? std::min(limit, *rule.limit - offset) : limit;
    if (want > 0) {
      sqlite_stmt& stmt = statement(counted);
      statement_reset guard{stmt};
      bind_named(stmt, sql, counted);
      stmt.bind(n + 1, want).bind(n + 2, offset);
      while (stmt.step()) {
        page.ids.push_back(stmt.int_at(0));
        page.stats.push_back(stats_at(stmt, 1));
        total = stmt.int_at(6);
      }
      if (total) {
        keep_count(count, key, *total, index_only);
        page.total = rule.limit ? std::min(*total, *rule.limit) : *total;
        return page;
      }
    }
  }
  if (!total) {
    total = cached_count(
        count, key, [&](sqlite_stmt& st) { bind_named(st, sql, count); }, index_only);
  }
  // The total shown is capped by the rule's limit.
  page.total = rule.limit ? std::min(*total, *rule.limit) : *total;
  // all reads from the start every row the total allows.
  if (all) {
    offset = 0;
    limit = page.total;
  }
  // The page is clipped to what remains: total 30, offset 25 and limit 10 give 5 rows. At or past
  // the end, nothing is read.
  limit = std::min(limit, page.total - offset);
  if (limit <= 0) return page;
  read_page(limit, offset);
  return page;
}

user_track_page user_store::playlist_page(int64_t id, int64_t offset, int64_t limit, bool all) {
  // Its callers hold mutex_.
  check_playlist(id, false);
  sync_locked();
  user_track_page page;
  {
    sqlite_stmt& stmt = statement("SELECT rule FROM playlists WHERE id = ?1");
    statement_reset guard{stmt};
    stmt.bind(1, id);
    if (stmt.step() && !stmt.null_at(0)) {
      const std::optional<smart_rule> rule = rule_of(stmt, 0);
      // Reset now, because the guard would only reset it after rule_page, which runs its own
      // statements, has returned.
      stmt.reset();
      return rule_page(*rule, offset, limit, all);
    }
  }
  if (!index_attached_) return page;
  // Entries reach tracks through their song's path. An entry whose path is not in the index drops
  // out of total and shows in missing, which is the entries minus those found.
  const std::string from =
      " FROM playlist_entries e CROSS JOIN songs s ON s.id = e.song_id"
      " CROSS JOIN idx.tracks t ON t.path = s.path WHERE e.playlist_id = ?1";
  const std::string key = std::to_string(id);
  auto bind = [id](sqlite_stmt& stmt) { stmt.bind(1, id); };
  page.total = cached_count("SELECT count(*)" + from, key, bind);
  const int64_t entries =
      cached_count("SELECT count(*) FROM playlist_entries WHERE playlist_id = ?1", key, bind);
  page.missing = entries - page.total;
  sqlite_stmt& stmt = statement(std::string("SELECT t.id, ") + kStatsColumns + ", e.id" + from +
                                " ORDER BY e.place, e.id LIMIT ?2 OFFSET ?3");
  statement_reset guard{stmt};
  // In SQLite LIMIT -1 means no limit, so all gives every entry in place order, with ties in entry
  // id order.
  stmt.bind(1, id).bind(2, all ? int64_t{-1} : limit).bind(3, all ? int64_t{0} : offset);
  read_rows(stmt, &page, true);
  return page;
}

user_track_page user_store::playlist_tracks(int64_t id, int64_t offset, int64_t limit) {
  std::lock_guard<std::mutex> lock(mutex_);
  return playlist_page(id, offset, limit, false);
}

std::vector<int64_t> user_store::playlist_track_ids(int64_t id) {
  std::lock_guard<std::mutex> lock(mutex_);
  return playlist_page(id, 0, 0, true).ids;
}

// Tracks come in the page's order. json_each's key is each id's position in the list, so ORDER BY
// j.key keeps that order and repeated tracks stay repeated. m3u_text leaves out songs whose path
// or tags hold a line break.
std::string user_store::export_m3u(int64_t id, const std::string& base_dir) {
  std::lock_guard<std::mutex> lock(mutex_);
  const user_track_page page = playlist_page(id, 0, 0, true);
  std::vector<m3u_song> songs;
  if (!page.ids.empty()) {
    sqlite_stmt& stmt = statement(
        "SELECT t.path, t.artist, t.title, t.duration FROM json_each(?1) j"
        " CROSS JOIN idx.tracks t ON t.id = j.value ORDER BY j.key");
    statement_reset guard{stmt};
    stmt.bind(1, std::string_view(json_id_list(page.ids)));
    while (stmt.step()) {
      songs.push_back({stmt.text_at(0), stmt.text_at(1), stmt.text_at(2), stmt.real_at(3)});
    }
  }
  return m3u_text(songs, base_dir);
}

m3u_import_result user_store::import_playlist(const std::string& name,
                                              const std::vector<std::string>& paths,
                                              int64_t unreadable) {
  // The name is checked before the lock, as in create_playlist.
  const std::string checked = checked_name(name);
  std::lock_guard<std::mutex> lock(mutex_);
  if (!ready_locked()) {
    throw user_data_error(user_data_error::not_found, "the library's index is not there yet");
  }
  m3u_import_result result;
  std::vector<int64_t> tracks;
  {
    sqlite_stmt& find = statement("SELECT id FROM idx.tracks WHERE path = ?1");
    // Each path is looked up on its own, so repeated paths give repeated entries, in the file's
    // order.
    for (const std::string& path : paths) {
      statement_reset guard{find};
      find.bind(1, std::string_view(path));
      if (find.step()) tracks.push_back(find.int_at(0));
    }
  }
  result.matched = static_cast<int64_t>(tracks.size());
  // Ten paths with seven found, plus two unreadable lines, give matched 7 and unmatched 5.
  result.unmatched = static_cast<int64_t>(paths.size()) - result.matched + unreadable;
  // The playlist and its entries are written in one transaction.
  user_transaction transaction(*db_);
  {
    sqlite_stmt& stmt =
        statement("INSERT INTO playlists(name, rule, created, modified) VALUES (?1, NULL, ?2, ?2)");
    statement_reset guard{stmt};
    stmt.bind(1, std::string_view(checked)).bind(2, now_seconds());
    stmt.step();
  }
  result.playlist_id = db_->last_insert_id();
  add_songs(result.playlist_id, songs_of_tracks(tracks), std::nullopt);
  transaction.commit();
  ++changes_;
  return result;
}

user_track_page user_store::songs_at_paths(const std::vector<std::string>& paths,
                                           int64_t unreadable, int64_t offset, int64_t limit,
                                           bool all) {
  std::lock_guard<std::mutex> lock(mutex_);
  user_track_page page;
  // Before the index is ready, every path and every unreadable line counts as missing.
  if (!ready_locked()) {
    page.missing = static_cast<int64_t>(paths.size()) + unreadable;
    return page;
  }
  std::vector<int64_t> found;
  {
    sqlite_stmt& find = statement("SELECT id FROM idx.tracks WHERE path = ?1");
    for (const std::string& path : paths) {
      statement_reset guard{find};
      find.bind(1, std::string_view(path));
      if (find.step()) found.push_back(find.int_at(0));
    }
  }
  page.total = static_cast<int64_t>(found.size());
  page.missing = static_cast<int64_t>(paths.size()) - page.total + unreadable;
  // offset is clamped to the total and a negative limit counts as 0. With 8 tracks found, offset 5
  // and limit 10 give the ids at positions 5 to 7.
  const size_t first = all ? 0 : static_cast<size_t>(std::min(offset, page.total));
  const size_t end =
      all ? found.size()
          : static_cast<size_t>(std::min(page.total, offset + std::max<int64_t>(limit, 0)));
  page.ids.assign(found.begin() + static_cast<std::ptrdiff_t>(first),
                  found.begin() + static_cast<std::ptrdiff_t>(end));
  // Their history, where the user's data has one.
  std::map<int64_t, song_stats> stats;
  if (!page.ids.empty()) {
    // The LEFT JOIN keeps tracks that have no song row.
    sqlite_stmt& stmt = statement(std::string("SELECT t.id, ") + kStatsColumns +
                                  " FROM json_each(?1) j CROSS JOIN idx.tracks t ON t.id = j.value"
                                  " LEFT JOIN songs s ON s.path = t.path");
    statement_reset guard{stmt};
    stmt.bind(1, std::string_view(json_id_list(page.ids)));
    while (stmt.step()) stats[stmt.int_at(0)] = stats_at(stmt, 1);
  }
  // std::map's operator[] gives default stats for any id the query returned no row for.
  for (int64_t id : page.ids) page.stats.push_back(stats[id]);
  return page;
}

}  // namespace tamsel::player
