// The library index: one SQLite file in WAL mode, so the scanner writes while
// request threads read. Tables:
//   tracks      one row per audio file: its path, size and mtime (to tell a
//               changed file), its tags, its album; `id` is the API's track id
//   albums      one row per (album artist, album title), with counts kept up
//               to date by the scanner; `id` is the API's album id
//   unreadable  files that looked like audio but could not be read, with
//               size and mtime, so an unchanged one is not read again
//   tracks_fts, albums_fts   FTS5 indexes over titles, artists and albums,
//               kept in step by triggers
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

// Opens the index for writing, creating its schema. An index of another
// schema version or shape, or a file that is not a database, is a cache: it
// is replaced by an empty one. Throws sqlite_error when even that fails,
// std::runtime_error when ICU's collator cannot be opened.
std::unique_ptr<sqlite_db> open_index_for_writing(const std::string& path);

// Whether the index's sort keys were made under another ICU collation
// version than this process's (after an ICU upgrade): they may order
// differently, and must not be mixed with new ones.
bool sort_keys_outdated(sqlite_db& db);

// Remakes every sort key in one transaction (ids stay); seconds for a large
// library, so the scanner's thread does it, not `open`.
void remake_sort_keys(sqlite_db& db);

// Opens a reading connection (the schema must exist).
std::unique_ptr<sqlite_db> open_index_for_reading(const std::string& path);

}  // namespace tamsel::player
