#include "library_index.h"

#include <unistd.h>

namespace tamsel::player {
namespace {

// Bump when the schema changes: an older index is then rebuilt from scratch.
constexpr int kSchemaVersion = 1;

// Every index ends in id, so rows with equal sort keys still come back in a fixed order. The FTS5
// tables are external-content, so they store only tokens. Their delete triggers therefore pass the
// old column values with the 'delete' command, which removes exactly the tokens that were indexed.
constexpr const char* kSchema = R"sql(
CREATE TABLE albums(
  id INTEGER PRIMARY KEY,
  artist TEXT NOT NULL,
  title TEXT NOT NULL,
  year INTEGER NOT NULL DEFAULT 0,
  track_count INTEGER NOT NULL DEFAULT 0,
  duration REAL NOT NULL DEFAULT 0,
  has_cover INTEGER NOT NULL DEFAULT 0,
  added INTEGER NOT NULL,
  UNIQUE(artist, title)
);
CREATE INDEX albums_by_artist ON albums(artist COLLATE NOCASE, title COLLATE NOCASE, id);
CREATE INDEX albums_by_title ON albums(title COLLATE NOCASE, artist COLLATE NOCASE, id);
CREATE INDEX albums_by_year ON albums(year, artist COLLATE NOCASE, title COLLATE NOCASE, id);
CREATE INDEX albums_by_added ON albums(added, id);

CREATE TABLE tracks(
  id INTEGER PRIMARY KEY,
  path TEXT NOT NULL UNIQUE,
  size INTEGER NOT NULL,
  mtime_ns INTEGER NOT NULL,
  title TEXT NOT NULL,
  artist TEXT NOT NULL,
  album TEXT NOT NULL,
  album_artist TEXT NOT NULL,
  group_artist TEXT NOT NULL,
  track INTEGER NOT NULL,
  disc INTEGER NOT NULL,
  year INTEGER NOT NULL,
  genre TEXT NOT NULL,
  duration REAL NOT NULL,
  format TEXT NOT NULL,
  album_id INTEGER NOT NULL REFERENCES albums(id),
  has_picture INTEGER NOT NULL,
  cover_file TEXT,
  added INTEGER NOT NULL
);
CREATE INDEX tracks_by_album ON tracks(album_id, disc, track, title COLLATE NOCASE, id);
CREATE INDEX tracks_by_artist ON tracks(group_artist COLLATE NOCASE, album COLLATE NOCASE, disc,
  track, id);
CREATE INDEX tracks_by_album_title ON tracks(album COLLATE NOCASE, group_artist COLLATE NOCASE,
  disc, track, id);
CREATE INDEX tracks_by_title ON tracks(title COLLATE NOCASE, id);
CREATE INDEX tracks_by_year ON tracks(year, group_artist COLLATE NOCASE, album COLLATE NOCASE,
  disc, track, id);
CREATE INDEX tracks_by_duration ON tracks(duration, id);
CREATE INDEX tracks_by_added ON tracks(added, id);

CREATE TABLE unreadable(
  path TEXT PRIMARY KEY,
  size INTEGER NOT NULL,
  mtime_ns INTEGER NOT NULL
) WITHOUT ROWID;

CREATE VIRTUAL TABLE tracks_fts USING fts5(title, artist, album, content='tracks',
  content_rowid='id', tokenize='unicode61 remove_diacritics 2');
CREATE TRIGGER tracks_fts_insert AFTER INSERT ON tracks BEGIN
  INSERT INTO tracks_fts(rowid, title, artist, album) VALUES (new.id, new.title, new.artist,
    new.album);
END;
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

CREATE VIRTUAL TABLE albums_fts USING fts5(title, artist, content='albums', content_rowid='id',
  tokenize='unicode61 remove_diacritics 2');
CREATE TRIGGER albums_fts_insert AFTER INSERT ON albums BEGIN
  INSERT INTO albums_fts(rowid, title, artist) VALUES (new.id, new.title, new.artist);
END;
CREATE TRIGGER albums_fts_delete AFTER DELETE ON albums BEGIN
  INSERT INTO albums_fts(albums_fts, rowid, title, artist) VALUES ('delete', old.id, old.title,
    old.artist);
END;
)sql";

// A fresh file reads 0 here, as does a query that returns no row.
int schema_version(sqlite_db& db) {
  sqlite_stmt stmt(db, "PRAGMA user_version");
  return stmt.step() ? static_cast<int>(stmt.int_at(0)) : 0;
}

// Counts every schema object, not only tables. Any object at all means the file already holds a
// schema, which then must match kSchemaVersion.
bool has_tables(sqlite_db& db) {
  sqlite_stmt stmt(db, "SELECT count(*) FROM sqlite_master");
  return stmt.step() && stmt.int_at(0) > 0;
}

// The tables and the version number commit together, so a crash part way leaves neither behind.
void create_schema(sqlite_db& db) {
  sqlite_transaction transaction(db);
  db.exec(kSchema);
  db.exec(("PRAGMA user_version = " + std::to_string(kSchemaVersion)).c_str());
  transaction.commit();
}

// Errors are ignored, so files that do not exist are fine. The WAL and shm files go too, so a
// leftover log cannot be replayed into the new file.
void remove_index_files(const std::string& path) {
  for (const char* suffix : {"", "-wal", "-shm"}) ::unlink((path + suffix).c_str());
}

std::unique_ptr<sqlite_db> try_open(const std::string& path) {
  auto db = std::make_unique<sqlite_db>(path, false);
  // WAL lets the read-only connections keep reading while this one commits.
  db->exec("PRAGMA journal_mode = WAL");
  // WAL with synchronous NORMAL stays consistent after a crash; the index is
  // a cache, so losing the last commits to a power cut is acceptable.
  db->exec("PRAGMA synchronous = NORMAL");
  if (!has_tables(*db)) {
    create_schema(*db);
  } else if (schema_version(*db) != kSchemaVersion) {
    // Caught in open_index_for_writing, which deletes the files and builds a fresh index.
    throw sqlite_error("index of another version");
  }
  return db;
}

}  // namespace

// For example, "/data/idx" gives "/data/idx/library.sqlite3". The directory is joined as given,
// with no check for a trailing slash.
std::string index_path(const std::string& index_dir) {
  return index_dir + "/library.sqlite3";
}

std::unique_ptr<sqlite_db> open_index_for_writing(const std::string& path) {
  try {
    return try_open(path);
  } catch (const sqlite_error&) {
    // Not a database, damaged, or another schema: start again.
    remove_index_files(path);
    // The second attempt is not caught, so a second failure, such as an unwritable directory,
    // reaches the caller.
    return try_open(path);
  }
}

std::unique_ptr<sqlite_db> open_index_for_reading(const std::string& path) {
  auto db = std::make_unique<sqlite_db>(path, true);
  // Any write statement on this connection now fails instead of changing the index.
  db->exec("PRAGMA query_only = ON");
  return db;
}

}  // namespace tamsel::player
