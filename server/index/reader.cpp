#include "index/reader.h"

#include <algorithm>
#include <cctype>
#include <map>
#include <utility>

#include "index/schema.h"
#include "index/search_expression.h"

namespace tamsel::player {
namespace {

// Idle readers kept open; more are closed when given back.
constexpr size_t kMaxIdleReaders = 16;

constexpr const char* kTrackColumns =
    "t.id, t.title, t.artist, t.album, t.album_artist, t.track, t.disc, t.year, t.genre, "
    "t.duration, t.format, t.album_id, a.has_cover, t.path, t.rg_track_gain, t.rg_track_peak, "
    "t.rg_album_gain, t.rg_album_peak, t.genres, t.available";

std::optional<double> real_or_null(const sqlite_stmt& stmt, int column) {
  if (stmt.null_at(column)) return std::nullopt;
  return stmt.real_at(column);
}

std::vector<std::string> split_values(const std::string& text) {
  std::vector<std::string> values;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find(kTagValueSeparator, pos);
    if (end == std::string::npos) end = text.size();
    values.push_back(text.substr(pos, end - pos));
    pos = end + 1;
  }
  return values;
}

track_row track_at(const sqlite_stmt& stmt) {
  track_row row;
  row.id = stmt.int_at(0);
  row.title = stmt.text_at(1);
  row.artist = stmt.text_at(2);
  row.album = stmt.text_at(3);
  row.album_artist = stmt.text_at(4);
  row.track = stmt.int_at(5);
  row.disc = stmt.int_at(6);
  row.year = stmt.int_at(7);
  row.genre = stmt.text_at(8);
  row.duration = stmt.real_at(9);
  row.format = stmt.text_at(10);
  row.album_id = stmt.int_at(11);
  row.has_cover = stmt.int_at(12) != 0;
  row.path = stmt.text_at(13);
  row.replaygain.track_gain = real_or_null(stmt, 14);
  row.replaygain.track_peak = real_or_null(stmt, 15);
  row.replaygain.album_gain = real_or_null(stmt, 16);
  row.replaygain.album_peak = real_or_null(stmt, 17);
  row.genres = split_values(stmt.text_at(18));
  row.available = stmt.int_at(19) != 0;
  return row;
}

constexpr const char* kAlbumColumns =
    "id, title, artist, year, track_count, duration, has_cover, folder_name";

album_row album_at(const sqlite_stmt& stmt) {
  album_row row;
  row.id = stmt.int_at(0);
  row.title = stmt.text_at(1);
  row.artist = stmt.text_at(2);
  row.year = stmt.int_at(3);
  row.track_count = stmt.int_at(4);
  row.duration = stmt.real_at(5);
  row.has_cover = stmt.int_at(6) != 0;
  row.folder_name = stmt.text_at(7);
  return row;
}

// An ORDER BY from fixed column lists (never from request text); every term
// reversed for a descending order, the id last so that paging is stable.
std::string order_by(std::initializer_list<const char*> terms, bool descending) {
  std::string out = " ORDER BY ";
  bool first = true;
  for (const char* term : terms) {
    if (!first) out += ", ";
    first = false;
    out += term;
    if (descending) out += " DESC";
  }
  return out;
}

std::string track_order_sql(track_order order, bool descending) {
  switch (order) {
    case track_order::artist:
      return order_by({"t.artist_key", "t.album_key", "t.disc", "t.track", "t.id"}, descending);
    case track_order::album:
      return order_by({"t.album_key", "t.artist_key", "t.disc", "t.track", "t.id"}, descending);
    case track_order::title:
      return order_by({"t.title_key", "t.id"}, descending);
    case track_order::year:
      return order_by({"t.year", "t.artist_key", "t.album_key", "t.disc", "t.track", "t.id"},
                      descending);
    case track_order::duration:
      return order_by({"t.duration", "t.id"}, descending);
    case track_order::added:
      return order_by({"t.added", "t.id"}, descending);
  }
  return "";
}

std::string album_order_sql(album_order order, bool descending) {
  switch (order) {
    case album_order::artist:
      return order_by({"artist_key", "title_key", "id"}, descending);
    case album_order::title:
      return order_by({"title_key", "artist_key", "id"}, descending);
    case album_order::year:
      return order_by({"year", "artist_key", "title_key", "id"}, descending);
    case album_order::added:
      return order_by({"added", "id"}, descending);
  }
  return "";
}

// The index that holds the tracks in `order` (either way round), for walking
// it instead of sorting the matches of a search.
const char* track_order_index(track_order order) {
  switch (order) {
    case track_order::artist:
      return "tracks_by_artist";
    case track_order::album:
      return "tracks_by_album_title";
    case track_order::title:
      return "tracks_by_title";
    case track_order::year:
      return "tracks_by_year";
    case track_order::duration:
      return "tracks_by_duration";
    case track_order::added:
      return "tracks_by_added";
  }
  return "tracks_by_added";
}

// A page of a search comes out of one of two plans: sort every match (SQLite
// fetches each matching row and sorts them in a temporary B-tree, so the cost
// grows with `total`), or walk the index of the order and keep the rows whose
// id is among the matches (the cost grows with the rows walked before the page
// is full: about (offset + limit) * library / total when matches are spread
// over the order). Measured with 100,000 tracks, a walked index row costs
// about a tenth of a sorted match, hence the factor.
constexpr double kSortedMatchCost = 8;

bool walk_the_order(const list_query& query, int64_t total) {
  if (query.library_tracks <= 0 || total <= 0) return false;
  const double walked = static_cast<double>(query.offset + query.limit) *
                        static_cast<double>(query.library_tracks) / static_cast<double>(total);
  return walked < kSortedMatchCost * static_cast<double>(total);
}

// What a walk may cost before it gives way to sorting: as many index rows as
// the choice above allows, at about 8 SQLite instructions a row walked.
int64_t walk_budget(int64_t total) {
  constexpr int64_t kInstructionsPerRow = 8;
  return static_cast<int64_t>(kSortedMatchCost) * kInstructionsPerRow * total;
}

// The WHERE clause of a track list: fixed fragments, parameters ?1 (the FTS
// expression), ?2 (artist), ?3 (album id), ?6 (genre) and ?7 (year); ?4 and
// ?5 are the page's limit and offset.
std::string track_filter(const list_query& query) {
  std::string where;
  auto add = [&](const char* clause) {
    where += where.empty() ? " WHERE " : " AND ";
    where += clause;
  };
  if (!query.match.empty()) add("t.id IN (SELECT rowid FROM tracks_fts WHERE tracks_fts MATCH ?1)");
  if (query.artist) add("t.group_artist = ?2");
  if (query.album_id) add("t.album_id = ?3");
  if (query.genre) add("t.id IN (SELECT track_id FROM track_genres WHERE genre_key = ?6)");
  if (query.year) add("t.year = ?7");
  return where;
}

void bind_filter(sqlite_stmt& stmt, const list_query& query, const std::string& match) {
  if (!match.empty()) stmt.bind(1, match);
  if (query.artist) stmt.bind(2, *query.artist);
  if (query.album_id) stmt.bind(3, *query.album_id);
  if (query.genre) stmt.bind(6, std::string_view(genre_key(*query.genre)));
  if (query.year) stmt.bind(7, *query.year);
}

std::string album_filter(const list_query& query) {
  std::string where;
  auto add = [&](const char* clause) {
    where += where.empty() ? " WHERE " : " AND ";
    where += clause;
  };
  if (!query.match.empty()) add("id IN (SELECT rowid FROM albums_fts WHERE albums_fts MATCH ?1)");
  if (query.artist) add("artist = ?2");
  if (query.genre) add("id IN (SELECT album_id FROM track_genres WHERE genre_key = ?6)");
  if (query.year) add("year = ?7");
  return where;
}

// Statements are kept for the next request; reset on every way out.
struct reset_on_exit {
  sqlite_stmt& stmt;
  ~reset_on_exit() { stmt.reset(); }
};

}  // namespace

index_reader::index_reader(const std::string& path) : db_(open_index_for_reading(path)) {}

index_reader::index_reader(std::unique_ptr<sqlite_db> db) : db_(std::move(db)) {}

bool index_reader::has_tables() {
  return has_index_tables(*db_);
}

int64_t index_reader::data_version() {
  sqlite_stmt& stmt = statement("PRAGMA data_version");
  reset_on_exit guard{stmt};
  return stmt.step() ? stmt.int_at(0) : 0;
}

sqlite_stmt& index_reader::statement(const std::string& sql) {
  auto it = statements_.find(sql);
  if (it == statements_.end()) {
    it = statements_.emplace(sql, std::make_unique<sqlite_stmt>(*db_, sql)).first;
  }
  it->second->reset();
  return *it->second;
}

library_counts index_reader::counts() {
  library_counts counts;
  sqlite_stmt& stmt = statement(
      "SELECT (SELECT count(*) FROM tracks), (SELECT count(*) FROM albums), "
      "(SELECT count(DISTINCT artist) FROM albums), (SELECT count(*) FROM unreadable)");
  reset_on_exit guard{stmt};
  if (stmt.step()) {
    counts.tracks = stmt.int_at(0);
    counts.albums = stmt.int_at(1);
    counts.artists = stmt.int_at(2);
    counts.unreadable = stmt.int_at(3);
  }
  return counts;
}

result_page<track_row> index_reader::tracks(const list_query& query, track_order order) {
  result_page<track_row> page;
  const std::string where = track_filter(query);
  // A search alone is counted in the FTS index: it has a row for every track.
  const bool search_only =
      !query.match.empty() && !query.artist && !query.album_id && !query.genre && !query.year;
  {
    sqlite_stmt& count =
        statement(search_only ? "SELECT count(*) FROM tracks_fts WHERE tracks_fts MATCH ?1"
                              : "SELECT count(*) FROM tracks t" + where);
    reset_on_exit guard{count};
    bind_filter(count, query, query.match);
    if (count.step()) page.total = count.int_at(0);
  }
  if (query.offset >= page.total) return page;
  const std::string select = std::string("SELECT ") + kTrackColumns + " FROM tracks t";
  const std::string rest = " JOIN albums a ON a.id = t.album_id" + where +
                           track_order_sql(order, query.descending) + " LIMIT ?4 OFFSET ?5";
  if (search_only && walk_the_order(query, page.total)) {
    // The estimate assumes matches spread over the order; when they
    // cluster past the part walked (an artist's name searched in artist
    // order), the walk is cut off once it has cost what sorting would, and
    // the matches are sorted after all.
    sqlite_stmt& walk = statement(select + " INDEXED BY " + track_order_index(order) + rest);
    reset_on_exit guard{walk};
    bind_filter(walk, query, query.match);
    walk.bind(4, query.limit).bind(5, query.offset);
    try {
      sqlite_instruction_budget budget(*db_, walk_budget(page.total));
      while (walk.step()) page.rows.push_back(track_at(walk));
      return page;
    } catch (const sqlite_error& e) {
      if (!e.interrupted()) throw;
      page.rows.clear();
    }
  }
  sqlite_stmt& list = statement(select + rest);
  reset_on_exit guard{list};
  bind_filter(list, query, query.match);
  list.bind(4, query.limit).bind(5, query.offset);
  while (list.step()) page.rows.push_back(track_at(list));
  return page;
}

std::vector<int64_t> index_reader::track_ids(const list_query& query, track_order order) {
  // The order's index holds the ids (its last column), so without a search
  // this walks that index alone; a search sorts its matches.
  sqlite_stmt& stmt = statement("SELECT t.id FROM tracks t" + track_filter(query) +
                                track_order_sql(order, query.descending));
  reset_on_exit guard{stmt};
  bind_filter(stmt, query, query.match);
  std::vector<int64_t> ids;
  while (stmt.step()) ids.push_back(stmt.int_at(0));
  return ids;
}

std::vector<track_ref> index_reader::track_refs(const list_query& query, track_order order) {
  sqlite_stmt& stmt = statement("SELECT t.id, t.path, t.album_id FROM tracks t" +
                                track_filter(query) + track_order_sql(order, query.descending));
  reset_on_exit guard{stmt};
  bind_filter(stmt, query, query.match);
  std::vector<track_ref> refs;
  while (stmt.step()) refs.push_back({stmt.int_at(0), stmt.text_at(1), stmt.int_at(2)});
  return refs;
}

std::optional<track_row> index_reader::track_at_path(const std::string& path) {
  sqlite_stmt& stmt =
      statement(std::string("SELECT ") + kTrackColumns +
                " FROM tracks t JOIN albums a ON a.id = t.album_id WHERE t.path = ?1");
  reset_on_exit guard{stmt};
  stmt.bind(1, std::string_view(path));
  if (!stmt.step()) return std::nullopt;
  return track_at(stmt);
}

std::vector<track_row> index_reader::tracks_by_id(const std::vector<int64_t>& ids) {
  std::vector<track_row> rows;
  if (ids.empty()) return rows;
  // The ids travel as one JSON array bound as text (json_each reads it), so
  // one prepared statement serves any count.
  std::string list = "[";
  for (size_t i = 0; i < ids.size(); ++i) {
    if (i > 0) list += ',';
    list += std::to_string(ids[i]);
  }
  list += ']';
  sqlite_stmt& stmt = statement(std::string("SELECT ") + kTrackColumns +
                                " FROM json_each(?1) j JOIN tracks t ON t.id = j.value"
                                " JOIN albums a ON a.id = t.album_id ORDER BY j.key");
  reset_on_exit guard{stmt};
  stmt.bind(1, std::string_view(list));
  rows.reserve(ids.size());
  while (stmt.step()) rows.push_back(track_at(stmt));
  return rows;
}

std::optional<track_row> index_reader::track(int64_t id) {
  sqlite_stmt& stmt =
      statement(std::string("SELECT ") + kTrackColumns +
                " FROM tracks t JOIN albums a ON a.id = t.album_id WHERE t.id = ?1");
  reset_on_exit guard{stmt};
  stmt.bind(1, id);
  if (!stmt.step()) return std::nullopt;
  return track_at(stmt);
}

std::optional<track_file> index_reader::file_of(int64_t track_id) {
  sqlite_stmt& stmt = statement("SELECT path, format FROM tracks WHERE id = ?1");
  reset_on_exit guard{stmt};
  stmt.bind(1, track_id);
  if (!stmt.step()) return std::nullopt;
  auto format = format_from_api_name(stmt.text_at(1));
  if (!format) return std::nullopt;
  return track_file{stmt.text_at(0), *format};
}

result_page<album_row> index_reader::albums(const list_query& query, album_order order) {
  result_page<album_row> page;
  const std::string where = album_filter(query);
  {
    sqlite_stmt& count = statement("SELECT count(*) FROM albums" + where);
    reset_on_exit guard{count};
    bind_filter(count, query, query.match);
    if (count.step()) page.total = count.int_at(0);
  }
  sqlite_stmt& list = statement(std::string("SELECT ") + kAlbumColumns + " FROM albums" + where +
                                album_order_sql(order, query.descending) + " LIMIT ?4 OFFSET ?5");
  reset_on_exit guard{list};
  bind_filter(list, query, query.match);
  list.bind(4, query.limit).bind(5, query.offset);
  while (list.step()) page.rows.push_back(album_at(list));
  return page;
}

std::optional<album_row> index_reader::album(int64_t id) {
  sqlite_stmt& stmt =
      statement(std::string("SELECT ") + kAlbumColumns + " FROM albums WHERE id = ?1");
  reset_on_exit guard{stmt};
  stmt.bind(1, id);
  if (!stmt.step()) return std::nullopt;
  return album_at(stmt);
}

std::vector<track_row> index_reader::album_tracks(int64_t album_id) {
  sqlite_stmt& stmt = statement(std::string("SELECT ") + kTrackColumns +
                                " FROM tracks t JOIN albums a ON a.id = t.album_id"
                                " WHERE t.album_id = ?1"
                                " ORDER BY t.disc, t.track, t.title_key, t.id");
  reset_on_exit guard{stmt};
  stmt.bind(1, album_id);
  std::vector<track_row> rows;
  while (stmt.step()) rows.push_back(track_at(stmt));
  return rows;
}

result_page<artist_row> index_reader::artists(const list_query& query) {
  result_page<artist_row> page;
  // Artists are searched by name alone: the artist column of the albums.
  const std::string match = query.match.empty() ? "" : "{artist} : (" + query.match + ")";
  const std::string where =
      match.empty() ? "" : " WHERE id IN (SELECT rowid FROM albums_fts WHERE albums_fts MATCH ?1)";
  {
    sqlite_stmt& count = statement("SELECT count(DISTINCT artist) FROM albums" + where);
    reset_on_exit guard{count};
    if (!match.empty()) count.bind(1, match);
    if (count.step()) page.total = count.int_at(0);
  }
  sqlite_stmt& list =
      statement("SELECT artist, count(*), total(track_count) FROM albums" + where +
                " GROUP BY artist_key, artist ORDER BY artist_key, artist LIMIT ?4 OFFSET ?5");
  reset_on_exit guard{list};
  if (!match.empty()) list.bind(1, match);
  list.bind(4, query.limit).bind(5, query.offset);
  while (list.step()) {
    artist_row row;
    row.name = list.text_at(0);
    row.album_count = list.int_at(1);
    row.track_count = list.int_at(2);
    page.rows.push_back(std::move(row));
  }
  return page;
}

result_page<genre_row> index_reader::genres(const list_query& query, std::string_view search) {
  // Libraries have tens or hundreds of genres, not thousands: all of them
  // are read (the counts from track_genres_by_album alone) and sorted here,
  // as names are elsewhere, by their ICU sort keys, the text breaking ties.
  sqlite_stmt& stmt = statement(
      "SELECT genre_key, count(*), count(DISTINCT album_id)"
      " FROM track_genres INDEXED BY track_genres_by_album GROUP BY genre_key");
  reset_on_exit guard{stmt};
  const name_search wanted(search);
  collator();
  std::vector<std::pair<std::string, genre_row>> keyed;
  while (stmt.step()) {
    genre_row row;
    row.name = shown_spelling(stmt.text_at(0));
    row.track_count = stmt.int_at(1);
    row.album_count = stmt.int_at(2);
    // "" (the tracks without a genre) is no name a search finds.
    if (!wanted.empty() && (row.name.empty() || !wanted.matches(row.name))) continue;
    keyed.emplace_back(collator().key(row.name), std::move(row));
  }
  std::sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) {
    return a.first != b.first ? a.first < b.first : a.second.name < b.second.name;
  });
  result_page<genre_row> page;
  page.total = static_cast<int64_t>(keyed.size());
  const size_t first = static_cast<size_t>(std::min(query.offset, page.total));
  const size_t last = static_cast<size_t>(std::min(query.offset + query.limit, page.total));
  for (size_t i = first; i < last; ++i) page.rows.push_back(std::move(keyed[i].second));
  return page;
}

namespace {

// Whether `year` is one that `search` names: its digits, or their start
// ("199": the 1990s, "19": 1900 to 1999), or a decade ("1990s"), blanks
// around it aside. The year 0 (no year tag) is none of them.
bool year_matches(int64_t year, std::string_view search) {
  while (!search.empty() && std::isspace(static_cast<unsigned char>(search.front()))) {
    search.remove_prefix(1);
  }
  while (!search.empty() && std::isspace(static_cast<unsigned char>(search.back()))) {
    search.remove_suffix(1);
  }
  if (search.empty()) return true;
  if (year == 0) return false;
  std::string_view digits = search;
  if (digits.size() >= 2 && (digits.back() == 's' || digits.back() == 'S') &&
      digits[digits.size() - 2] == '0') {
    digits.remove_suffix(2);  // "1990s": the years "199x"
  }
  if (digits.empty()) return false;
  for (char c : digits) {
    if (c < '0' || c > '9') return false;
  }
  return std::to_string(year).starts_with(digits);
}

}  // namespace

std::vector<year_row> index_reader::years(std::string_view search) {
  // Both walk an index by year (tracks_by_year, albums_by_year).
  sqlite_stmt& stmt = statement(
      "SELECT year, sum(tracks), sum(albums) FROM ("
      " SELECT year, count(*) AS tracks, 0 AS albums FROM tracks GROUP BY year"
      " UNION ALL SELECT year, 0, count(*) FROM albums GROUP BY year)"
      " GROUP BY year ORDER BY year");
  reset_on_exit guard{stmt};
  std::vector<year_row> rows;
  while (stmt.step()) {
    year_row row;
    row.year = stmt.int_at(0);
    if (!year_matches(row.year, search)) continue;
    row.track_count = stmt.int_at(1);
    row.album_count = stmt.int_at(2);
    rows.push_back(row);
  }
  return rows;
}

std::optional<cover_source> index_reader::cover_of(int64_t album_id) {
  // The first track (in album order) with an embedded picture, else the
  // first with a cover file beside it.
  sqlite_stmt& stmt = statement(
      "SELECT id, path, format, size, mtime_ns, has_picture, cover_file FROM tracks"
      " WHERE album_id = ?1 AND (has_picture OR cover_file IS NOT NULL)"
      " ORDER BY has_picture DESC, disc, track, id LIMIT 1");
  reset_on_exit guard{stmt};
  stmt.bind(1, album_id);
  if (!stmt.step()) return std::nullopt;
  cover_source source;
  source.track_id = stmt.int_at(0);
  source.embedded = stmt.int_at(5) != 0;
  if (source.embedded) {
    source.path = stmt.text_at(1);
    auto format = format_from_api_name(stmt.text_at(2));
    if (!format) return std::nullopt;
    source.format = *format;
    source.size = stmt.int_at(3);
    source.mtime_ns = stmt.int_at(4);
  } else {
    source.path = stmt.text_at(6);
  }
  return source;
}

std::string index_reader::shown_spelling(const std::string& key) {
  // Most genres have one spelling: their least and their greatest, a
  // look-up each in the primary key, are the same, and nothing is counted.
  std::string least, greatest;
  for (const bool first : {true, false}) {
    sqlite_stmt& edge = statement(first ? "SELECT genre FROM track_genres WHERE genre_key = ?1"
                                          " ORDER BY genre LIMIT 1"
                                        : "SELECT genre FROM track_genres WHERE genre_key = ?1"
                                          " ORDER BY genre DESC LIMIT 1");
    reset_on_exit guard{edge};
    edge.bind(1, std::string_view(key));
    (first ? least : greatest) = edge.step() ? edge.text_at(0) : "";
  }
  if (least == greatest) return least;
  sqlite_stmt& stmt = statement(
      "SELECT genre FROM track_genres WHERE genre_key = ?1"
      " GROUP BY genre ORDER BY count(*) DESC, min(track_id) LIMIT 1");
  reset_on_exit guard{stmt};
  stmt.bind(1, std::string_view(key));
  return stmt.step() ? stmt.text_at(0) : least;
}

sort_collator& index_reader::collator() {
  if (collator_ == nullptr) collator_ = std::make_unique<sort_collator>();
  return *collator_;
}

namespace {

// The paths below folder `dir` are those from "dir/" up to "dir0": '0'
// follows '/' in bytes, as SQLite compares text.
std::pair<std::string, std::string> range_below(const std::string& dir) {
  const std::string base = dir == "/" ? "" : dir;
  return {base + "/", base + "0"};
}

}  // namespace

folder_view index_reader::folder(const std::string& dir) {
  const auto [low, high] = range_below(dir);
  // One look-up per entry: the first path from `cursor` on; a path in a
  // folder below makes the next look-up start past that whole folder.
  sqlite_stmt& first =
      statement("SELECT path, id FROM tracks WHERE path >= ?1 AND path < ?2 ORDER BY path LIMIT 1");
  std::vector<std::pair<std::string, folder_row>> folders;  // by sort key
  std::vector<std::pair<std::string, int64_t>> files;       // sort key, id
  std::string cursor = low;
  while (true) {
    first.reset();
    first.bind(1, std::string_view(cursor)).bind(2, std::string_view(high));
    if (!first.step()) break;
    const std::string path = first.text_at(0);
    const int64_t id = first.int_at(1);
    const std::string rest = path.substr(low.size());
    const size_t slash = rest.find('/');
    if (slash == std::string::npos) {
      files.emplace_back(collator().key(rest) + '\0' + rest, id);
      cursor = path + '\x01';  // the next path after it (paths hold no NUL)
      continue;
    }
    folder_row entry{rest.substr(0, slash), 0};
    entry.track_count = track_count_under(low + entry.name);
    cursor = range_below(low + entry.name).second;
    folders.emplace_back(collator().key(entry.name) + '\0' + entry.name, std::move(entry));
  }
  first.reset();
  std::sort(folders.begin(), folders.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  std::sort(files.begin(), files.end());
  folder_view view;
  for (auto& [key, entry] : folders) view.folders.push_back(std::move(entry));
  std::vector<int64_t> ids;
  for (const auto& [key, id] : files) ids.push_back(id);
  view.tracks = tracks_by_id(ids);
  return view;
}

int64_t index_reader::track_count_under(const std::string& dir) {
  const auto [low, high] = range_below(dir);
  sqlite_stmt& count = statement("SELECT count(*) FROM tracks WHERE path >= ?1 AND path < ?2");
  reset_on_exit guard{count};
  count.bind(1, std::string_view(low)).bind(2, std::string_view(high));
  return count.step() ? count.int_at(0) : 0;
}

std::vector<int64_t> index_reader::folder_track_ids(const std::string& dir) {
  const auto [low, high] = range_below(dir);
  sqlite_stmt& stmt = statement(
      "SELECT id, path FROM tracks WHERE path >= ?1 AND path < ?2 AND available ORDER BY path");
  reset_on_exit guard{stmt};
  stmt.bind(1, std::string_view(low)).bind(2, std::string_view(high));
  // Each path as the sort keys of its parts below `dir`, a folder's parts
  // keyed once.
  struct keyed_track {
    std::vector<const std::string*> parts;  // keys; the last is the file's
    int64_t id;
  };
  std::map<std::string, std::string> keys;  // a part's name: its key
  std::vector<keyed_track> tracks;
  while (stmt.step()) {
    keyed_track track{{}, stmt.int_at(0)};
    const std::string path = stmt.text_at(1);
    size_t pos = low.size();
    while (pos <= path.size()) {
      size_t end = path.find('/', pos);
      if (end == std::string::npos) end = path.size();
      const std::string name = path.substr(pos, end - pos);
      auto it = keys.find(name);
      if (it == keys.end()) it = keys.emplace(name, collator().key(name) + '\0' + name).first;
      track.parts.push_back(&it->second);
      pos = end + 1;
    }
    tracks.push_back(std::move(track));
  }
  // At the first part where two paths differ, a folder goes before a file,
  // else the names' order decides.
  std::stable_sort(tracks.begin(), tracks.end(), [](const keyed_track& a, const keyed_track& b) {
    for (size_t i = 0; i < a.parts.size() && i < b.parts.size(); ++i) {
      if (a.parts[i] == b.parts[i]) continue;
      const bool a_file = i + 1 == a.parts.size(), b_file = i + 1 == b.parts.size();
      if (a_file != b_file) return b_file;
      return *a.parts[i] < *b.parts[i];
    }
    return a.parts.size() < b.parts.size();
  });
  std::vector<int64_t> ids;
  ids.reserve(tracks.size());
  for (const keyed_track& track : tracks) ids.push_back(track.id);
  return ids;
}

index_reader_pool::lease index_reader_pool::borrow() {
  std::unique_lock<std::mutex> lock(mutex_);
  if (std::chrono::steady_clock::now() < unavailable_until_) return empty_reader(lock);
  const uint64_t generation = generation_;
  if (!idle_.empty()) {
    auto reader = std::move(idle_.back());
    idle_.pop_back();
    return lease(*this, std::move(reader), generation);
  }
  lock.unlock();
  std::unique_ptr<index_reader> reader;
  try {
    reader = std::make_unique<index_reader>(path_);
    if (!reader->has_tables()) reader.reset();
  } catch (const sqlite_error&) {
    reader.reset();  // not there yet, or damaged: the empty index meanwhile
  }
  lock.lock();
  if (reader == nullptr) return empty_reader(lock);
  return lease(*this, std::move(reader), generation);
}

index_reader_pool::lease index_reader_pool::empty_reader(std::unique_lock<std::mutex>& lock) {
  if (!idle_empty_.empty()) {
    auto reader = std::move(idle_empty_.back());
    idle_empty_.pop_back();
    return lease(*this, std::move(reader), 0);
  }
  lock.unlock();
  return lease(*this, std::make_unique<index_reader>(open_empty_index()), 0);
}

void index_reader_pool::index_unavailable(std::chrono::steady_clock::duration duration) {
  std::lock_guard<std::mutex> lock(mutex_);
  unavailable_until_ = std::chrono::steady_clock::now() + duration;
  ++generation_;
  idle_.clear();
}

void index_reader_pool::index_available() {
  std::lock_guard<std::mutex> lock(mutex_);
  unavailable_until_ = {};
}

void index_reader_pool::give_back(std::unique_ptr<index_reader> reader, uint64_t generation) {
  if (reader == nullptr) return;
  std::lock_guard<std::mutex> lock(mutex_);
  auto& idle = generation == 0 ? idle_empty_ : idle_;
  if ((generation == 0 || generation == generation_) && idle.size() < kMaxIdleReaders) {
    idle.push_back(std::move(reader));
  }
}

}  // namespace tamsel::player
