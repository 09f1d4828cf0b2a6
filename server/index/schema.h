// The library index: one SQLite file in WAL mode, so the scanner writes while
// request threads read. Tables:
//   tracks      one row per audio file: its path, size and mtime (to tell a
//               changed file), its tags, its album; `id` is the API's track id
//   albums      one row per (album artist, album title), with counts kept up
//               to date by the scanner; `id` is the API's album id
//   unreadable  files that looked like audio but could not be read, with
//               size and mtime, so an unchanged one is not read again
//   tracks_fts, albums_fts   FTS5 indexes over titles, artists and albums,
//               kept in step by triggers, but for the tracks a batch adds:
//               the writer indexes those in one statement (index/writer.cpp)
// A connection belongs to one thread at a time: the scanner has its own
// (index_writer), request threads borrow readers from a pool (index_reader).
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "index/sqlite.h"

namespace tamsel::player {

// The index file inside INDEX_DIR.
std::string index_path(const std::string& index_dir);

// Opens the index for writing, creating its schema when it has none (in a
// transaction of its own: another player may open it at the same moment).
// An index of another schema version or shape, or a file that is damaged or
// no database, is a cache: it is rebuilt empty in place, with ids above
// those it gave (see rebuild_index), and `*rebuilt_because` says why.
// Throws sqlite_error when the index cannot be opened for another reason (it
// is busy, an I/O error, a full disk), std::runtime_error when ICU's
// collator cannot be opened.
std::unique_ptr<sqlite_db> open_index_for_writing(const std::string& path,
                                                  std::string* rebuilt_because = nullptr);

// Empties the index in place and makes its schema anew; ids given later are
// above the marks kept beside it (index/id_marks.h) and above those it holds
// as far as they can be read, which become the new marks.
void rebuild_index(sqlite_db& db, const std::string& path);

// SQLite's quick check of the whole file: "" when it is sound, else the first
// problem found. Takes a moment per 10,000 tracks.
std::string quick_check(sqlite_db& db);

// Whether the index's sort keys were made under another ICU collation
// version than this process's (after an ICU upgrade): they may order
// differently, and must not be mixed with new ones.
bool sort_keys_outdated(sqlite_db& db);

// Remakes every sort key in one transaction (ids stay); seconds for a large
// library, so the scanner's thread does it, not `open`.
void remake_sort_keys(sqlite_db& db);

// Opens a reading connection (the schema must exist).
std::unique_ptr<sqlite_db> open_index_for_reading(const std::string& path);

// An empty index in memory: what readers read while the index file cannot
// be read (not made yet by another player, or damaged and being rebuilt).
std::unique_ptr<sqlite_db> open_empty_index();

// Whether `db` has the index's tables (another player may be making them).
bool has_index_tables(sqlite_db& db);

}  // namespace tamsel::player
