#include "index/schema.h"

#include <unistd.h>

#include <algorithm>
#include <set>
#include <tuple>
#include <vector>

#include "index/id_marks.h"
#include "index/sort_key.h"
#include "index/writer.h"

namespace tamsel::player {
namespace {

// Bump when the schema changes: an older index is then rebuilt from scratch.
// 2: names sort by ICU sort keys (the *_key columns), not SQLite's NOCASE.
// 3: files without an album tag form an album per folder (albums.folder).
// 4: ids are AUTOINCREMENT, never given twice, and carried over a rebuild.
// 5: indexes by genre, for the genres list and the genre filters.
// 6: a track is in every genre its tag names (track_genres); the tracks'
//    ReplayGain gains and peaks (NULL: not tagged).
// 7: the writer indexes a batch's new tracks for search in one statement
//    (no trigger per row, which cost three quarters of a first scan's writing).
// 8: a track's device and inode, so a file moved keeps its id.
// 9: whether a track's music folder is there (an unplugged disk's are kept).
// 10: a genre is one whatever its case (track_genres.genre_key); a track of
//     a folder's album has the folder's name as its album.
constexpr int kSchemaVersion = 10;

constexpr const char* kSchema = R"sql(
CREATE TABLE index_meta(
  key TEXT PRIMARY KEY,
  value TEXT NOT NULL
) WITHOUT ROWID;

CREATE TABLE albums(
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  artist TEXT NOT NULL,
  title TEXT NOT NULL,
  folder TEXT NOT NULL,       -- without an album tag: the files' folder; else ''
  folder_name TEXT NOT NULL,  -- its last part, shown for the album
  artist_key BLOB NOT NULL,
  title_key BLOB NOT NULL,    -- of the title, else of the folder's name
  year INTEGER NOT NULL DEFAULT 0,
  track_count INTEGER NOT NULL DEFAULT 0,
  duration REAL NOT NULL DEFAULT 0,
  has_cover INTEGER NOT NULL DEFAULT 0,
  added INTEGER NOT NULL,
  UNIQUE(artist, title, folder)
);
CREATE INDEX albums_by_artist ON albums(artist_key, title_key, id);
CREATE INDEX albums_by_title ON albums(title_key, artist_key, id);
CREATE INDEX albums_by_year ON albums(year, artist_key, title_key, id);
CREATE INDEX albums_by_added ON albums(added, id);
-- The artists list: the albums grouped by artist, in the artists' order.
CREATE INDEX albums_by_artist_name ON albums(artist_key, artist);

CREATE TABLE tracks(
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  path TEXT NOT NULL UNIQUE,
  size INTEGER NOT NULL,
  mtime_ns INTEGER NOT NULL,
  device INTEGER NOT NULL,
  inode INTEGER NOT NULL,
  title TEXT NOT NULL,
  artist TEXT NOT NULL,
  album TEXT NOT NULL,          -- the tag, else the name of its folder's album
  album_artist TEXT NOT NULL,
  group_artist TEXT NOT NULL,
  title_key BLOB NOT NULL,
  artist_key BLOB NOT NULL,
  album_key BLOB NOT NULL,
  track INTEGER NOT NULL,
  disc INTEGER NOT NULL,
  year INTEGER NOT NULL,
  genre TEXT NOT NULL,         -- every value of the tag, joined with ", "
  genres TEXT NOT NULL,        -- the same apart, joined with U+001F
  duration REAL NOT NULL,
  format TEXT NOT NULL,
  album_id INTEGER NOT NULL REFERENCES albums(id),
  has_picture INTEGER NOT NULL,
  cover_file TEXT,
  added INTEGER NOT NULL,
  rg_track_gain REAL,
  rg_track_peak REAL,
  rg_album_gain REAL,
  rg_album_peak REAL,
  available INTEGER NOT NULL DEFAULT 1  -- 0: its music folder is missing
);
CREATE INDEX tracks_by_album ON tracks(album_id, disc, track, title_key, id);
CREATE INDEX tracks_by_artist ON tracks(artist_key, album_key, disc, track, id);
CREATE INDEX tracks_by_album_title ON tracks(album_key, artist_key, disc, track, id);
CREATE INDEX tracks_by_title ON tracks(title_key, id);
CREATE INDEX tracks_by_year ON tracks(year, artist_key, album_key, disc, track, id);
CREATE INDEX tracks_by_duration ON tracks(duration, id);
CREATE INDEX tracks_by_added ON tracks(added, id);

CREATE TABLE unreadable(
  path TEXT PRIMARY KEY,
  size INTEGER NOT NULL,
  mtime_ns INTEGER NOT NULL
) WITHOUT ROWID;

CREATE VIRTUAL TABLE tracks_fts USING fts5(title, artist, album, content='tracks',
  content_rowid='id', tokenize='unicode61 remove_diacritics 2');
CREATE TRIGGER tracks_fts_delete AFTER DELETE ON tracks BEGIN
  INSERT INTO tracks_fts(tracks_fts, rowid, title, artist, album) VALUES ('delete', old.id,
    old.title, old.artist, old.album);
END;
CREATE TRIGGER tracks_fts_update AFTER UPDATE OF title, artist, album ON tracks BEGIN
  INSERT INTO tracks_fts(tracks_fts, rowid, title, artist, album) VALUES ('delete', old.id,
    old.title, old.artist, old.album);
  INSERT INTO tracks_fts(rowid, title, artist, album) VALUES (new.id, new.title, new.artist,
    new.album);
END;

CREATE VIRTUAL TABLE albums_fts USING fts5(title, artist, folder_name, content='albums',
  content_rowid='id', tokenize='unicode61 remove_diacritics 2');
CREATE TRIGGER albums_fts_insert AFTER INSERT ON albums BEGIN
  INSERT INTO albums_fts(rowid, title, artist, folder_name) VALUES (new.id, new.title, new.artist,
    new.folder_name);
END;
CREATE TRIGGER albums_fts_delete AFTER DELETE ON albums BEGIN
  INSERT INTO albums_fts(albums_fts, rowid, title, artist, folder_name) VALUES ('delete', old.id,
    old.title, old.artist, old.folder_name);
END;
)sql";

// Each genre a track names (one row of '' for a track without one), once
// per genre_key (index/sort_key.h; the writer keeps the first of a track's
// values of one key), as the track spells it: the genres list with its
// album counts, and a genre's tracks and albums. The key's spellings come
// first in the primary key, so a key's first and last spelling are a look-up
// each.
constexpr const char* kGenreSchema = R"sql(
CREATE TABLE track_genres(
  genre_key TEXT NOT NULL,
  genre TEXT NOT NULL,
  track_id INTEGER NOT NULL,
  album_id INTEGER NOT NULL,
  PRIMARY KEY(genre_key, genre, track_id)
) WITHOUT ROWID;
CREATE INDEX track_genres_by_track ON track_genres(track_id);
CREATE INDEX track_genres_by_album ON track_genres(genre_key, album_id);
-- A spelling's tracks, exactly: what the smart playlists' genre rule reads.
CREATE INDEX track_genres_by_genre ON track_genres(genre);
CREATE TRIGGER track_genres_delete AFTER DELETE ON tracks BEGIN
  DELETE FROM track_genres WHERE track_id = old.id;
END;
)sql";

void make_schema(sqlite_db& db) {
  db.exec(kSchema);
  db.exec(kGenreSchema);
}

int schema_version(sqlite_db& db) {
  sqlite_stmt stmt(db, "PRAGMA user_version");
  return stmt.step() ? static_cast<int>(stmt.int_at(0)) : 0;
}

bool has_tables(sqlite_db& db) {
  sqlite_stmt stmt(db, "SELECT count(*) FROM sqlite_master");
  return stmt.step() && stmt.int_at(0) > 0;
}

// Every table and column the code uses, so an index of the right version
// number but another shape (damaged, or written by hand) fails here, at open,
// and is rebuilt, rather than failing at every query.
void check_shape(sqlite_db& db) {
  sqlite_stmt(db, "SELECT key, value FROM index_meta");
  sqlite_stmt(db,
              "SELECT id, artist, title, folder, folder_name, artist_key, title_key, year, "
              "track_count, duration, has_cover, added FROM albums");
  sqlite_stmt(
      db,
      "SELECT id, path, size, mtime_ns, device, inode, title, artist, album, album_artist, "
      "group_artist, "
      "title_key, artist_key, album_key, track, disc, year, genre, genres, duration, format, "
      "album_id, has_picture, cover_file, added, available FROM tracks");
  sqlite_stmt(db, "SELECT path, size, mtime_ns FROM unreadable");
  sqlite_stmt(db, "SELECT genre_key, genre, track_id, album_id FROM track_genres");
  sqlite_stmt(db, "SELECT rowid FROM tracks_fts WHERE tracks_fts MATCH 'x'");
  sqlite_stmt(db, "SELECT rowid FROM albums_fts WHERE albums_fts MATCH 'x'");
}

std::string stored_collation(sqlite_db& db) {
  sqlite_stmt stmt(db, "SELECT value FROM index_meta WHERE key = 'collation'");
  return stmt.step() ? stmt.text_at(0) : "";
}

void store_collation(sqlite_db& db, const std::string& version) {
  sqlite_stmt stmt(db, "INSERT OR REPLACE INTO index_meta(key, value) VALUES ('collation', ?1)");
  stmt.bind(1, version);
  stmt.step();
}

// Makes each genre's key again: ICU of another version may fold another way.
// A track's two spellings whose keys become one keep one row (the least).
void remake_genre_keys(sqlite_db& db) {
  std::vector<std::string> genres;
  {
    sqlite_stmt distinct(db, "SELECT DISTINCT genre FROM track_genres");
    while (distinct.step()) genres.push_back(distinct.text_at(0));
  }
  sqlite_stmt update(db, "UPDATE track_genres SET genre_key = ?2 WHERE genre = ?1");
  for (const std::string& genre : genres) {
    update.reset();
    update.bind(1, std::string_view(genre)).bind(2, std::string_view(genre_key(genre)));
    update.step();
  }
  db.exec(
      "DELETE FROM track_genres AS a WHERE EXISTS (SELECT 1 FROM track_genres b"
      " WHERE b.genre_key = a.genre_key AND b.track_id = a.track_id AND b.genre < a.genre)");
}

// Remakes every sort key with `collator`: keys of another ICU version may
// order differently, and an index must never mix two orders. Ids stay.
void remake_sort_keys(sqlite_db& db, sort_collator& collator) {
  sqlite_transaction transaction(db);
  std::vector<std::tuple<int64_t, std::string, std::string, std::string>> rows;
  {
    sqlite_stmt tracks(db, "SELECT id, title, group_artist, album FROM tracks");
    while (tracks.step()) {
      rows.emplace_back(tracks.int_at(0), tracks.text_at(1), tracks.text_at(2), tracks.text_at(3));
    }
  }
  sqlite_stmt update_track(
      db, "UPDATE tracks SET title_key = ?2, artist_key = ?3, album_key = ?4 WHERE id = ?1");
  for (const auto& [id, title, artist, album] : rows) {
    update_track.reset();
    update_track.bind(1, id)
        .bind_blob(2, collator.key(title))
        .bind_blob(3, collator.key(artist))
        .bind_blob(4, collator.key(album));
    update_track.step();
  }
  rows.clear();
  {
    sqlite_stmt albums(db, "SELECT id, artist, title, folder_name FROM albums");
    while (albums.step()) {
      rows.emplace_back(albums.int_at(0), albums.text_at(1), albums.text_at(2), albums.text_at(3));
    }
  }
  sqlite_stmt update_album(db, "UPDATE albums SET artist_key = ?2, title_key = ?3 WHERE id = ?1");
  for (const auto& [id, artist, title, folder_name] : rows) {
    update_album.reset();
    update_album.bind(1, id)
        .bind_blob(2, collator.key(artist))
        .bind_blob(3, collator.key(album_sort_name(title, folder_name)));
    update_album.step();
  }
  remake_genre_keys(db);
  store_collation(db, collator.version());
  transaction.commit();
}

// The highest track and album ids `db` has given, as far as it can be read
// (0 when not): a damaged index may still tell.
int64_t highest_id(sqlite_db& db, const char* table) {
  int64_t high = 0;
  try {
    sqlite_stmt max(db, std::string("SELECT max(id) FROM ") + table);
    if (max.step()) high = max.int_at(0);
  } catch (const sqlite_error&) {
  }
  try {
    sqlite_stmt seq(db, "SELECT seq FROM sqlite_sequence WHERE name = :name");
    seq.bind(":name", std::string_view(table));
    if (seq.step()) high = std::max(high, seq.int_at(0));
  } catch (const sqlite_error&) {
  }
  return high;
}

id_marks readable_id_marks(sqlite_db& db) {
  return {highest_id(db, "tracks"), highest_id(db, "albums")};
}

// The new index gives ids above `marks`, so an id the interface kept (a
// saved queue) never names another file.
void carry_id_marks(sqlite_db& db, const id_marks& marks) {
  sqlite_stmt insert(db, "INSERT INTO sqlite_sequence(name, seq) VALUES (:name, :seq)");
  for (const auto& [table, high] :
       {std::pair<const char*, int64_t>{"tracks", marks.tracks}, {"albums", marks.albums}}) {
    if (high <= 0) continue;
    insert.reset();
    insert.bind(":name", std::string_view(table)).bind(":seq", high);
    insert.step();
  }
}

// An index of an older version that only lacks columns is brought up to
// date in place, so its ids (a saved queue's) and its scan are kept; older
// ones are made anew. Columns added get the value a file not yet looked at
// again has, which the next scan fills in.
constexpr int kOldestUpgradable = 7;

// Version 10's genres: the table made anew with each genre's key, from the
// rows of the old one.
void add_genre_keys(sqlite_db& db) {
  std::vector<std::tuple<std::string, int64_t, int64_t>> rows;
  {
    sqlite_stmt old(db, "SELECT genre, track_id, album_id FROM track_genres");
    while (old.step()) rows.emplace_back(old.text_at(0), old.int_at(1), old.int_at(2));
  }
  db.exec("DROP TRIGGER track_genres_delete");
  db.exec("DROP TABLE track_genres");
  db.exec(kGenreSchema);
  sqlite_stmt insert(db,
                     "INSERT INTO track_genres(genre_key, genre, track_id, album_id)"
                     " VALUES (?1, ?2, ?3, ?4)");
  // A track's rows came in the old primary key's order, by genre: the first
  // of a key is kept, as the writer keeps it.
  std::set<std::pair<std::string, int64_t>> seen;
  for (const auto& [genre, track_id, album_id] : rows) {
    std::string key = genre_key(genre);
    if (!seen.emplace(key, track_id).second) continue;
    insert.reset();
    insert.bind(1, std::string_view(key))
        .bind(2, std::string_view(genre))
        .bind(3, track_id)
        .bind(4, album_id);
    insert.step();
  }
}

// Version 10's albums of tracks: a track without an album tag takes its
// folder album's name, and the album's sort key of that name.
void name_folder_albums(sqlite_db& db) {
  db.exec(
      "UPDATE tracks SET album = (SELECT folder_name FROM albums WHERE albums.id = tracks.album_id)"
      " WHERE album = '' AND album_id IN (SELECT id FROM albums WHERE folder != '')");
  std::vector<std::pair<int64_t, std::string>> rows;
  {
    sqlite_stmt named(db,
                      "SELECT id, album FROM tracks"
                      " WHERE album_id IN (SELECT id FROM albums WHERE folder != '')");
    while (named.step()) rows.emplace_back(named.int_at(0), named.text_at(1));
  }
  sort_collator collator;
  sqlite_stmt update(db, "UPDATE tracks SET album_key = ?2 WHERE id = ?1");
  for (const auto& [id, album] : rows) {
    update.reset();
    update.bind(1, id).bind_blob(2, collator.key(album));
    update.step();
  }
}

void upgrade_schema(sqlite_db& db, int version) {
  if (version < 8) {
    db.exec("ALTER TABLE tracks ADD COLUMN device INTEGER NOT NULL DEFAULT 0");
    db.exec("ALTER TABLE tracks ADD COLUMN inode INTEGER NOT NULL DEFAULT 0");
  }
  if (version < 9) db.exec("ALTER TABLE tracks ADD COLUMN available INTEGER NOT NULL DEFAULT 1");
  if (version < 10) {
    add_genre_keys(db);
    name_folder_albums(db);
  }
  db.exec(("PRAGMA user_version = " + std::to_string(kSchemaVersion)).c_str());
}

// Sets the connection up and makes the schema when the index is empty, in
// one IMMEDIATE transaction, so two players opening one index at once never
// both make it. Returns why the index cannot be used as it is ("" when it
// can): another schema version, or another shape.
std::string prepare_schema(sqlite_db& db, const id_marks& marks) {
  db.exec("PRAGMA journal_mode = WAL");
  // WAL with synchronous NORMAL stays consistent after a crash; the index is
  // a cache, so losing the last commits to a power cut is acceptable.
  db.exec("PRAGMA synchronous = NORMAL");
  sqlite_transaction transaction(db);
  if (!has_tables(db)) {
    make_schema(db);
    db.exec(("PRAGMA user_version = " + std::to_string(kSchemaVersion)).c_str());
    store_collation(db, sort_collator().version());
    carry_id_marks(db, marks);
    transaction.commit();
    return "";
  }
  int version = schema_version(db);
  if (version >= kOldestUpgradable && version < kSchemaVersion) {
    // An index of that version but not its shape cannot be brought up to
    // date: it is rebuilt (the transaction, left, undoes the upgrade begun).
    try {
      upgrade_schema(db, version);
    } catch (const sqlite_error& e) {
      if (e.damaged()) throw;
      return "of schema version " + std::to_string(version) + " and another shape: " + e.what();
    }
    version = kSchemaVersion;
  }
  if (version != kSchemaVersion) {
    return "of schema version " + std::to_string(version) + ", not " +
           std::to_string(kSchemaVersion);
  }
  std::string shape;
  try {
    check_shape(db);
  } catch (const sqlite_error& e) {
    if (e.damaged()) throw;
    shape = std::string("of another shape: ") + e.what();
  }
  transaction.commit();
  return shape;
}

// Empties the index in place: SQLite's documented way to reset a database,
// damaged or not. The file is never unlinked: another player, or this one's
// readers, may have it open, and a connection left on an unlinked file
// would go on reading (or writing) it unseen.
void reset_database(sqlite_db& db) {
  // Reads the schema first, as the reset needs when the file is in WAL mode;
  // a damaged one may fail to, which is what the reset is for.
  sqlite3_table_column_metadata(db.get(), nullptr, "tracks", "id", nullptr, nullptr, nullptr,
                                nullptr, nullptr);
  sqlite3_db_config(db.get(), SQLITE_DBCONFIG_RESET_DATABASE, 1, 0);
  try {
    db.exec("VACUUM");
  } catch (...) {
    sqlite3_db_config(db.get(), SQLITE_DBCONFIG_RESET_DATABASE, 0, 0);
    throw;
  }
  sqlite3_db_config(db.get(), SQLITE_DBCONFIG_RESET_DATABASE, 0, 0);
}

}  // namespace

std::string index_path(const std::string& index_dir) {
  return index_dir + "/library.sqlite3";
}

std::unique_ptr<sqlite_db> open_index_for_writing(const std::string& path,
                                                  std::string* rebuilt_because) {
  auto db = std::make_unique<sqlite_db>(path, false);
  std::string problem;
  try {
    problem = prepare_schema(*db, read_id_marks(id_marks_path(path)));
  } catch (const sqlite_error& e) {
    // Busy, an I/O error, a full disk: the index may be fine, and is not
    // ours to throw away. Only a file that is damaged or no database is.
    if (!e.damaged()) throw;
    problem = e.what();
  }
  if (!problem.empty()) {
    rebuild_index(*db, path);
    if (rebuilt_because != nullptr) *rebuilt_because = problem;
  }
  return db;
}

void rebuild_index(sqlite_db& db, const std::string& path) {
  const std::string marks_file = id_marks_path(path);
  const id_marks marks = highest(read_id_marks(marks_file), readable_id_marks(db));
  reset_database(db);
  if (std::string err;
      marks.tracks + marks.albums > 0 && !write_id_marks(marks_file, marks, &err)) {
    throw sqlite_error("cannot keep the index's ids: " + err);
  }
  const std::string problem = prepare_schema(db, marks);
  if (!problem.empty()) throw sqlite_error("the index rebuilt is " + problem);
}

std::string quick_check(sqlite_db& db) {
  try {
    sqlite_stmt check(db, "PRAGMA quick_check(1)");
    const std::string first = check.step() ? check.text_at(0) : "no answer";
    return first == "ok" ? "" : first;
  } catch (const sqlite_error& e) {
    if (!e.damaged()) throw;
    return e.what();
  }
}

bool sort_keys_outdated(sqlite_db& db) {
  return stored_collation(db) != sort_collator().version();
}

void remake_sort_keys(sqlite_db& db) {
  sort_collator collator;
  remake_sort_keys(db, collator);
}

std::unique_ptr<sqlite_db> open_empty_index() {
  auto db = std::make_unique<sqlite_db>(":memory:", false);
  make_schema(*db);
  db->exec("PRAGMA query_only = ON");
  return db;
}

bool has_index_tables(sqlite_db& db) {
  sqlite_stmt stmt(db, "SELECT count(*) FROM sqlite_master WHERE name = 'tracks'");
  return stmt.step() && stmt.int_at(0) > 0;
}

std::unique_ptr<sqlite_db> open_index_for_reading(const std::string& path) {
  auto db = std::make_unique<sqlite_db>(path, true);
  db->exec("PRAGMA query_only = ON");
  return db;
}

}  // namespace tamsel::player
